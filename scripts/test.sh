#!/usr/bin/env bash
# The test command: every CTest case of the build in ./build. At least four
# at a time: the longest tests mostly wait (the kill loop, the soak, the real
# bundle builds), and on a two-core machine they would hold every slot.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
[ "$jobs" -lt 4 ] && jobs=4
ctest --test-dir build --output-on-failure -j "$jobs" "$@"
