# The splash page: npm ci from its lockfile, esbuild bundles it
# (splash/build.mjs), a build-time tool compresses the three files with brotli
# and writes their asset table's source, and the assembler pulls the
# compressed files into the program with .incbin (EmbeddedScripts.cmake's
# route, as for the embedded checker scripts).
enable_language(ASM)
pkg_check_modules(VT_BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)

# The two web-font stylesheets are settings of the build. A test build points
# them at the local backend, which answers an empty stylesheet, so no test
# makes a request beyond loopback and the page falls back to system fonts,
# as it does offline.
if(VELLUMTIDE_TRAY_TEST_HOOKS)
  set(vt_fonts_origin "http://127.0.0.1:8417")
  set(vt_sans_default "${vt_fonts_origin}/_fonts/switzer.css")
  set(vt_mono_default "${vt_fonts_origin}/_fonts/jetbrains-mono.css")
  set(vt_font_files_default "${vt_fonts_origin}")
else()
  set(vt_sans_default "https://api.fontshare.com/v2/css?f%5B%5D=switzer@300,400,500,600,700&display=swap")
  set(vt_mono_default
    "https://fonts.googleapis.com/css2?family=JetBrains+Mono:wght@300;400;500;600;700&display=swap")
  set(vt_font_files_default "https://cdn.fontshare.com https://fonts.gstatic.com")
endif()
set(VELLUMTIDE_SPLASH_SANS_FONTS "${vt_sans_default}" CACHE STRING "Stylesheet of the splash page's sans font")
set(VELLUMTIDE_SPLASH_MONO_FONTS "${vt_mono_default}" CACHE STRING "Stylesheet of the splash page's mono font")
set(VELLUMTIDE_SPLASH_FONT_FILES "${vt_font_files_default}" CACHE STRING
  "Origins the web-font files are served from (space-separated)")
foreach(setting VELLUMTIDE_SPLASH_SANS_FONTS VELLUMTIDE_SPLASH_MONO_FONTS VELLUMTIDE_SPLASH_FONT_FILES)
  if("${${setting}}" MATCHES "[\"\\\\\n']")
    message(FATAL_ERROR "${setting} holds a quote, backslash or line break")
  endif()
endforeach()

set(vt_splash_dir ${CMAKE_CURRENT_SOURCE_DIR}/splash)
set(vt_splash_out ${PROJECT_BINARY_DIR}/tray/splash)
configure_file(${vt_splash_dir}/splash_settings.hpp.in ${PROJECT_BINARY_DIR}/tray/splash/splash_settings.hpp @ONLY)
file(CONFIGURE OUTPUT ${vt_splash_out}/settings.json
  CONTENT "{\"sansFonts\": \"@VELLUMTIDE_SPLASH_SANS_FONTS@\", \"monoFonts\": \"@VELLUMTIDE_SPLASH_MONO_FONTS@\"}\n"
  @ONLY)

set(vt_splash_stamp ${vt_splash_out}/npm-ci.stamp)
add_custom_command(
  OUTPUT ${vt_splash_stamp}
  COMMAND ${VT_NODE} ${PROJECT_SOURCE_DIR}/scripts/build/npm-ci.mjs ${vt_splash_dir} ${vt_splash_stamp}
  DEPENDS ${vt_splash_dir}/package-lock.json ${PROJECT_SOURCE_DIR}/scripts/build/npm-ci.mjs
  JOB_POOL vt_npm
  COMMENT "npm ci in tray/splash"
  VERBATIM)

file(GLOB vt_splash_sources CONFIGURE_DEPENDS ${vt_splash_dir}/src/*)
set(vt_splash_page ${vt_splash_out}/page)
set(vt_splash_built ${vt_splash_page}/index.html ${vt_splash_page}/script.js ${vt_splash_page}/style.css
  ${vt_splash_page}/assets.txt ${vt_splash_page}/test/splash-test.mjs)
add_custom_command(
  OUTPUT ${vt_splash_built}
  COMMAND ${VT_NODE} ${vt_splash_dir}/build.mjs --out ${vt_splash_page} --settings ${vt_splash_out}/settings.json
  DEPENDS ${vt_splash_stamp} ${vt_splash_sources} ${vt_splash_dir}/build.mjs ${vt_splash_out}/settings.json
  COMMENT "Bundling the splash page"
  VERBATIM)
add_custom_target(vellumtide_splash_page DEPENDS ${vt_splash_built})

add_executable(vt_pack_assets ${vt_splash_dir}/build_tools/pack_assets.cpp)
target_link_libraries(vt_pack_assets PRIVATE PkgConfig::VT_BROTLI OpenSSL::Crypto)
vt_warnings(vt_pack_assets)

set(vt_splash_compressed ${vt_splash_out}/document.br ${vt_splash_out}/script.br ${vt_splash_out}/style.br)
set(vt_splash_table_source ${vt_splash_out}/splash_assets.cpp)
add_custom_command(
  OUTPUT ${vt_splash_compressed} ${vt_splash_table_source}
  COMMAND vt_pack_assets ${vt_splash_page}/assets.txt ${vt_splash_out} ${vt_splash_table_source}
  DEPENDS vt_pack_assets ${vt_splash_built}
  COMMENT "Compressing the splash page"
  VERBATIM)

vt_embed_files(vellumtide_splash_assets ${vt_splash_out}/splash_assets.S
  vt_splash_document ${vt_splash_out}/document.br
  vt_splash_script ${vt_splash_out}/script.br
  vt_splash_style ${vt_splash_out}/style.br)
add_custom_target(vellumtide_splash_compressed DEPENDS ${vt_splash_compressed} ${vt_splash_table_source})
add_dependencies(vellumtide_splash_assets vellumtide_splash_compressed)
