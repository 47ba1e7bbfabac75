# Run after a GoogleTest program is built (see GTestBatches.cmake): lists its
# tests and writes CTEST_FILE with an entry per suite and one per test.
cmake_minimum_required(VERSION 3.25)

set(filter)
if(TEST_FILTER)
  set(filter "--gtest_filter=${TEST_FILTER}")
endif()
execute_process(
  COMMAND "${PROGRAM}" --gtest_list_tests ${filter}
  WORKING_DIRECTORY "${WORKING_DIR}"
  TIMEOUT ${DISCOVERY_TIMEOUT}
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_errors
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "listing the tests of ${PROGRAM} failed (${status}):\n${listing}${listing_errors}")
endif()

# gtest filter patterns to one regular expression.
set(own_regex "")
if(OWN_PROCESS)
  string(REPLACE ":" ";" patterns "${OWN_PROCESS}")
  foreach(pattern IN LISTS patterns)
    string(REGEX REPLACE "([][.+^$(){}|\\\\])" "\\\\\\1" pattern "${pattern}")
    string(REPLACE "*" ".*" pattern "${pattern}")
    string(REPLACE "?" "." pattern "${pattern}")
    if(own_regex)
      string(APPEND own_regex "|")
    endif()
    string(APPEND own_regex "^${pattern}$")
  endforeach()
endif()

# Every name below is a C++ identifier (or two joined by a dot), so a plain
# bracket argument quotes it.
set(props "WORKING_DIRECTORY [==[${WORKING_DIR}]==] LABELS [==[${LABELS}]==]")
set(skip_regex [==[SKIP_REGULAR_EXPRESSION [=[\[  SKIPPED \]]=]]==])
math(EXPR suite_timeout "${TIMEOUT} * 3")
math(EXPR suite_ctest_timeout "${suite_timeout} + 30")
math(EXPR result_timeout "${TIMEOUT} + 30")
file(REMOVE_RECURSE "${RESULTS_DIR}")
file(MAKE_DIRECTORY "${RESULTS_DIR}")
get_filename_component(batch_id "${CTEST_FILE}" NAME_WE)

set(script "")
set(suite "")
set(batched "")
macro(flush_suite)
  if(batched)
    set(log "${RESULTS_DIR}/${suite}.log")
    list(JOIN batched ":" joined)
    set(fixture "${batch_id}:${suite}")
    # It passes whatever the tests do, within a time limit of its own (a
    # failed fixture would keep CTest from reporting them); the log it leaves,
    # its exit status at the end, holds their results. A log left by an
    # earlier run must not stand in for this one.
    string(APPEND script
      "add_test([==[${suite}.*]==] /bin/sh -c "
      "[==[rm -f -- \"$0\"; timeout -k 5 \"$@\" >\"$0\" 2>&1; echo \"[ EXITED   ] $?\" >>\"$0\"; cat -- \"$0\"]==] "
      "[==[${log}]==] ${suite_timeout} [==[${PROGRAM}]==] [==[--gtest_filter=${joined}]==])\n"
      "set_tests_properties([==[${suite}.*]==] PROPERTIES ${props} TIMEOUT ${suite_ctest_timeout} "
      "FIXTURES_SETUP [==[${fixture}]==])\n")
    foreach(test IN LISTS batched)
      string(APPEND script
        "add_test([==[${test}]==] /bin/sh [==[${RESULT_SCRIPT}]==] [==[${log}]==] [==[${test}]==] "
        "[==[${PROGRAM}]==])\n"
        "set_tests_properties([==[${test}]==] PROPERTIES ${props} TIMEOUT ${result_timeout} ${skip_regex} "
        "FIXTURES_REQUIRED [==[${fixture}]==])\n")
    endforeach()
  endif()
  set(batched "")
endmacro()

string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  string(REGEX REPLACE " *#.*" "" line "${line}")
  if(line STREQUAL "" OR line MATCHES "^Running main")
    continue()
  endif()
  if(NOT line MATCHES "^  ")
    flush_suite()
    string(REGEX REPLACE "\\.$" "" suite "${line}")
    continue()
  endif()
  string(STRIP "${line}" name)
  set(test "${suite}.${name}")
  if(suite MATCHES "^DISABLED_" OR name MATCHES "^DISABLED_")
    string(APPEND script
      "add_test([==[${test}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${test}]==] --gtest_also_run_disabled_tests)\n"
      "set_tests_properties([==[${test}]==] PROPERTIES ${props} DISABLED TRUE)\n")
  elseif(own_regex AND test MATCHES "${own_regex}")
    string(APPEND script
      "add_test([==[${test}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${test}]==])\n"
      "set_tests_properties([==[${test}]==] PROPERTIES ${props} TIMEOUT ${TIMEOUT} ${skip_regex})\n")
  else()
    list(APPEND batched "${test}")
  endif()
endforeach()
flush_suite()

file(WRITE "${CTEST_FILE}" "${script}")
