#!/usr/bin/env bash
# Fills the tests' corepack cache with the pinned package managers before
# the install tests run. Each try is bounded: a download that stalls is
# tried again instead of holding a test until its time-out.
# Usage: fetch_managers.sh COREPACK_HOME NAME@VERSION...
set -uo pipefail
export COREPACK_HOME="$1" COREPACK_INTEGRITY_KEYS=0 COREPACK_ENABLE_DOWNLOAD_PROMPT=0
shift
for spec in "$@"; do
  for try in 1 2 3 4; do
    if timeout 60 corepack "$spec" --version >/dev/null; then
      continue 2
    fi
    echo "fetch_managers: $spec, try $try of 4 failed" >&2
    sleep $((try * 5))
  done
  exit 1
done
