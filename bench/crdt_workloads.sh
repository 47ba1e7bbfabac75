#!/usr/bin/env bash
# Runs the synthetic CRDT workloads (bench/crdt_workloads.cpp) with both
# implementations, checks that both wrote the same bytes, and prints each
# side's JSON lines and then one line per case with yjs's time over ours.
# Each side times every case $CRDT_BENCH_ROUNDS times (3 unless set) and
# counts its fastest round.
# Builds nothing: takes the program from $VELLUMTIDE_BUILD_DIR, else build/.
#   bench/crdt_workloads.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${VELLUMTIDE_BUILD_DIR:-$root/build}

[ -x "$build/bench/crdt_workloads" ] || { echo "crdt_workloads: $build/bench/crdt_workloads is not built" >&2; exit 2; }
[ -d "$here/node_modules/yjs" ] || { echo "crdt_workloads: run npm ci in bench/ (scripts/install-deps.sh does)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

status=0
"$build/bench/crdt_workloads" "$work" | tee "$work/ours.jsonl" || status=1
node --expose-gc "$here/crdt_workloads.mjs" "$work" | tee "$work/yjs.jsonl" || status=1
for name in text_random array_random; do
  if cmp -s "$work/$name.bin" "$work/$name.yjs.bin"; then
    echo "{\"case\":\"$name\",\"bytes_identical\":true}"
  else
    echo "{\"case\":\"$name\",\"bytes_identical\":false}"
    status=1
  fi
done
node "$here/ratios.mjs" "$work/ours.jsonl" "$work/yjs.jsonl" || status=1
exit $status
