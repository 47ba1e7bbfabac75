#!/bin/sh
# One test's result from its suite's run (see GTestBatches.cmake):
#   gtest_batch_result.sh <suite's log> <Suite.Test> <program>
# Prints the test's own part of the log and passes or fails with it. A test
# the suite's process never started (it ended early, or left no log) runs on
# its own instead. A shell and awk, not `cmake -P`: this runs once per test.
log=$1
test=$2
program=$3

run_alone() {
  echo "[ RUN ALONE ] $test: $1"
  exec "$program" --gtest_filter="$test"
}

[ -f "$log" ] || run_alone "its suite's run left no log"

awk -v test="$test" '
  BEGIN { state = "before"; exited = ""; finished = 0; any_failed = 0 }
  /^\[ EXITED   \] [0-9]+$/ { exited = $4; next }
  /^\[==========\] [0-9]+ tests? from [0-9]+ test suites? ran/ { finished = 1; tail = "" }
  /^\[  FAILED  \] .* \([0-9]+ ms\)$/ { any_failed = 1 }
  { tail = tail $0 "\n" }
  state == "before" && $0 == "[ RUN      ] " test { state = "in"; part = $0 "\n"; next }
  state == "in" {
    part = part $0 "\n"
    if (index($0, "[       OK ] " test " (") == 1) { state = "ok" }
    else if (index($0, "[  FAILED  ] " test " (") == 1) { state = "failed" }
    else if (index($0, "[  SKIPPED ] " test " (") == 1) { state = "skipped" }
  }
  END {
    if (state == "before") exit 3
    printf "%s", part
    if (state == "in") {
      if (exited == 124 || exited == 137 || exited == "") print test " did not finish: its suite'"'"'s process was stopped at its time limit"
      else print test " did not finish: its suite'"'"'s process ended with status " exited
      exit 1
    }
    if (state == "failed") exit 1
    # Every test passed and gtest finished its run, but the process failed
    # after it: a leak report or a crash at exit. (CTest would count the
    # failure as a skip on gtest'"'"'s skip mark.)
    if (exited != "" && exited != 0 && finished && !any_failed) {
      gsub(/\[  SKIPPED \]/, "[  skipped ]", tail)
      printf "\n%s", tail
      print test " passed, but its suite'"'"'s process ended with status " exited " after its tests"
      exit 1
    }
    exit 0
  }
' "$log"
status=$?
[ "$status" -eq 3 ] && run_alone "its suite's run ended before it"
exit "$status"
