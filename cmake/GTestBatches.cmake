# GoogleTest programs run one process per test suite instead of one per test:
# a large sanitized program takes a second or more just to start, and most of
# the suite's time went there.
#
# After each build the program's tests are listed, and CTest gets
#   - per suite, `Suite.*`: runs the suite's tests in one process and keeps
#     their results (gtest's JSON report) for the entries below;
#   - per test, `Suite.Test`: passes or fails with that test's result in the
#     suite's run (its failure messages printed). It needs the suite's entry
#     as a fixture, so `ctest -R Suite.Test` runs the suite first. When the
#     suite's process ended before reporting (a crash, a timeout), the test
#     runs on its own instead, so one crash does not hide the others' results.
#   - tests matching OWN_PROCESS (gtest filter patterns, `:`-separated) run
#     each in its own process, as before, and are left out of their suite.
#
# vt_gtest_batches(target
#   LABELS label...            on every entry
#   TIMEOUT seconds            of one test (default 120); a suite gets three times that
#   OWN_PROCESS pattern        tests that need a process of their own
#   TEST_FILTER pattern        only the tests it matches (gtest filter syntax)
#   DISCOVERY_TIMEOUT seconds  for listing the tests (default 60))
set(_vt_gtest_batches_dir ${CMAKE_CURRENT_LIST_DIR})

function(vt_gtest_batches target)
  cmake_parse_arguments(arg "" "TIMEOUT;OWN_PROCESS;TEST_FILTER;DISCOVERY_TIMEOUT" "LABELS" ${ARGN})
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 120)
  endif()
  if(NOT arg_DISCOVERY_TIMEOUT)
    set(arg_DISCOVERY_TIMEOUT 60)
  endif()
  # One list file per call, so one program can be registered twice with
  # different filters.
  get_property(count TARGET ${target} PROPERTY VT_GTEST_BATCHES_COUNT)
  if(NOT count)
    set(count 0)
  endif()
  math(EXPR count "${count} + 1")
  set_property(TARGET ${target} PROPERTY VT_GTEST_BATCHES_COUNT ${count})
  set(ctest_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_batches_${count}.cmake)
  set(results_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_results_${count})

  add_custom_command(TARGET ${target} POST_BUILD
    BYPRODUCTS ${ctest_file}
    COMMAND ${CMAKE_COMMAND}
      -D "PROGRAM=$<TARGET_FILE:${target}>"
      -D "WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}"
      -D "CTEST_FILE=${ctest_file}"
      -D "RESULTS_DIR=${results_dir}"
      -D "LABELS=${arg_LABELS}"
      -D "TIMEOUT=${arg_TIMEOUT}"
      -D "OWN_PROCESS=${arg_OWN_PROCESS}"
      -D "TEST_FILTER=${arg_TEST_FILTER}"
      -D "DISCOVERY_TIMEOUT=${arg_DISCOVERY_TIMEOUT}"
      -D "RESULT_SCRIPT=${_vt_gtest_batches_dir}/gtest_batch_result.sh"
      -P ${_vt_gtest_batches_dir}/GTestBatchesDiscover.cmake
    VERBATIM)
  # A change to the listing relinks the program, which lists its tests again.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${_vt_gtest_batches_dir}/GTestBatchesDiscover.cmake)
  # Until the program is built there are no tests to list.
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${target}_batches_${count}_include.cmake
    "if(EXISTS \"${ctest_file}\")\n  include(\"${ctest_file}\")\nelse()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
    ${CMAKE_CURRENT_BINARY_DIR}/${target}_batches_${count}_include.cmake)
endfunction()
