#!/usr/bin/env bash
# The test command: every CTest case of the build in ./build.
set -euo pipefail
cd "$(dirname "$0")/.."
ctest --test-dir build --output-on-failure -j "$(nproc)" "$@"
