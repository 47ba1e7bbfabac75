# Whether a program carries the render check's bundle: its symbols, read
# with nm. Fails unless WITH does and WITHOUT does not.
#   cmake -DNM=nm -DWITH=<program> -DWITHOUT=<program> -P embeds_render_check.cmake
function(carries file out)
  execute_process(COMMAND ${NM} ${file} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} ${file} failed: ${err}")
  endif()
  string(FIND "${symbols}" "vt_script_render_check_begin" at)
  if(at EQUAL -1)
    set(${out} FALSE PARENT_SCOPE)
  else()
    set(${out} TRUE PARENT_SCOPE)
  endif()
endfunction()

carries(${WITH} with)
carries(${WITHOUT} without)
if(NOT with)
  message(FATAL_ERROR "${WITH} does not carry the render check's script")
endif()
if(without)
  message(FATAL_ERROR "${WITHOUT} carries the render check's script, but links only the core")
endif()
