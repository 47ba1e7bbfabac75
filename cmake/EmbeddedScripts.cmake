# The embedded Node checker scripts: each npm project under scripts/ gets its
# locked dependencies (`npm ci`, re-run only when its lockfile changes), then
# scripts/build/build.mjs bundles every script into one ES module, and an
# assembler file pulls the bundles into the binaries with `.incbin`, byte for
# byte (a C++ literal of megabytes would cost the compiler minutes).
#
# Included from core/: defines vellumtide_embedded_scripts (linked by the
# core library) and vellumtide_render_check_script (linked by the program
# alone, so the other programs do not carry the render check's bundle).

enable_language(ASM)
find_program(VT_NODE node REQUIRED)

set(vt_scripts_dir ${PROJECT_SOURCE_DIR}/scripts)
set(vt_scripts_out ${PROJECT_BINARY_DIR}/scripts/dist)
set(vt_script_projects build state-validator ds-validator bundle-load-check render-check)
set(vt_core_scripts state-validator validator validator-loader bundle-load-check)

# One npm at a time: they share the cache and the network.
set_property(GLOBAL APPEND PROPERTY JOB_POOLS vt_npm=1)

set(vt_script_stamps)
# scripts/shared: modules more than one checker imports.
file(GLOB vt_script_sources CONFIGURE_DEPENDS ${vt_scripts_dir}/shared/*.mjs)
list(APPEND vt_script_sources ${vt_scripts_dir}/build/build.mjs)
foreach(project ${vt_script_projects})
  set(stamp ${PROJECT_BINARY_DIR}/scripts/${project}.npm-ci.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${VT_NODE} ${vt_scripts_dir}/build/npm-ci.mjs ${vt_scripts_dir}/${project} ${stamp}
    DEPENDS ${vt_scripts_dir}/${project}/package-lock.json ${vt_scripts_dir}/build/npm-ci.mjs
    JOB_POOL vt_npm
    COMMENT "npm ci in scripts/${project}"
    VERBATIM)
  list(APPEND vt_script_stamps ${stamp})
  file(GLOB_RECURSE project_sources CONFIGURE_DEPENDS ${vt_scripts_dir}/${project}/src/*)
  list(APPEND vt_script_sources ${project_sources})
endforeach()

set(vt_script_outputs)
foreach(id ${vt_core_scripts} render-check)
  list(APPEND vt_script_outputs ${vt_scripts_out}/${id}.mjs)
endforeach()
# The test build of the validator and its loader, for the script tests.
set(vt_script_test_outputs ${vt_scripts_out}/test/validator.mjs ${vt_scripts_out}/test/validator-loader.mjs)
add_custom_command(
  OUTPUT ${vt_script_outputs} ${vt_script_test_outputs}
  COMMAND ${VT_NODE} ${vt_scripts_dir}/build/build.mjs --out ${vt_scripts_out}
  DEPENDS ${vt_script_stamps} ${vt_script_sources} ${PROJECT_SOURCE_DIR}/core/base/build_settings.hpp
  COMMENT "Bundling the embedded checker scripts"
  VERBATIM)
add_custom_target(vellumtide_scripts DEPENDS ${vt_script_outputs} ${vt_script_test_outputs})

# Files pulled into a static library byte for byte: the arguments after the
# assembler file are pairs of a symbol and a file; each file is bracketed by
# <symbol>_begin and <symbol>_end (a NUL byte follows the end).
function(vt_embed_files target asm_file)
  set(text "")
  if(APPLE)
    set(section ".section __TEXT,__const")
    set(prefix "_")
  else()
    set(section ".section .rodata.vt_embedded,\"a\",@progbits")
    set(prefix "")
  endif()
  set(files)
  list(LENGTH ARGN count)
  math(EXPR last "${count} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET ARGN ${i} symbol)
    list(GET ARGN ${j} file)
    list(APPEND files ${file})
    string(APPEND text
      "${section}\n"
      "  .balign 16\n"
      "  .globl ${prefix}${symbol}_begin\n"
      "${prefix}${symbol}_begin:\n"
      "  .incbin \"${file}\"\n"
      "  .globl ${prefix}${symbol}_end\n"
      "${prefix}${symbol}_end:\n"
      "  .byte 0\n")
  endforeach()
  if(NOT APPLE)
    string(APPEND text ".section .note.GNU-stack,\"\",@progbits\n")
  endif()
  file(CONFIGURE OUTPUT ${asm_file} CONTENT "${text}" @ONLY)
  add_library(${target} STATIC ${asm_file})
  # The assembler's dependency list does not name .incbin files.
  set_source_files_properties(${asm_file} PROPERTIES OBJECT_DEPENDS "${files}")
endfunction()

# One symbol pair per script: vt_script_<id>_begin / _end, ids with "_".
function(vt_embed_scripts target asm_file)
  set(pairs)
  foreach(id ${ARGN})
    string(REPLACE "-" "_" symbol ${id})
    list(APPEND pairs vt_script_${symbol} ${vt_scripts_out}/${id}.mjs)
  endforeach()
  vt_embed_files(${target} ${asm_file} ${pairs})
  add_dependencies(${target} vellumtide_scripts)
endfunction()

vt_embed_scripts(vellumtide_embedded_scripts ${PROJECT_BINARY_DIR}/scripts/embedded_scripts.S ${vt_core_scripts})
vt_embed_scripts(vellumtide_render_check_script ${PROJECT_BINARY_DIR}/scripts/render_check_script.S render-check)
