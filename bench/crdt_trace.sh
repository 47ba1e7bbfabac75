#!/usr/bin/env bash
# Runs the CRDT text benchmark on one editing trace with both implementations
# and prints one JSON line each, times in microseconds:
#   {"impl":"vellumtide"|"yjs","apply_us":…,"encode_us":…,"decode_us":…,"update_bytes":…,
#    "doc_rss_mb":…,"process_peak_rss_mb":…,"ok":…}
# (ours also counts the work per edit applied and per struct decoded:
#  "apply_per_edit" and "decode_per_struct", the counts of core/ycrdt's WorkCounts
#  and the allocations)
# doc_rss_mb is what the document phase (apply, encode, decode into a second
# document) adds to the resident size, measured alike on both sides; the
# process peak also counts the runtime and the trace as each side loads it.
# Then checks that both encoded the same bytes and prints the ratios (yjs's
# time over ours; our document memory over yjs's). Each side runs it all
# $CRDT_BENCH_ROUNDS times (3 unless set): times are the fastest round's,
# memory the first round's.
# Both sides run on the CPUs this script may use, as a user's would: pinning
# Node to a few cores slows yjs (its garbage collector runs on threads of its
# own) and not us, so pinned ratios flatter us. $CRDT_BENCH_CPUS (a taskset
# list such as "2-7") pins both sides alike; the first line says which CPUs
# the run had: {"cpus":"0-7","pinned":false}.
# Builds nothing: takes the programs from $VELLUMTIDE_BUILD_DIR, else build/.
#   bench/crdt_trace.sh [TRACE.json.gz]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
default_trace=$root/../shared/bench-data/automerge-paper.json.gz
# A worktree sits one level deeper than the main checkout.
[ -f "$default_trace" ] || default_trace=$root/../../shared/bench-data/automerge-paper.json.gz
trace=${1:-$default_trace}
build=${VELLUMTIDE_BUILD_DIR:-$root/build}
# A 32-bit id of five varint bytes, as most random yjs client ids are.
client=${CRDT_TRACE_CLIENT_ID:-300000000}

[ -f "$trace" ] || { echo "crdt_trace: no trace at $trace" >&2; exit 2; }
[ -x "$build/bench/crdt_trace" ] || { echo "crdt_trace: $build/bench/crdt_trace is not built" >&2; exit 2; }
[ -d "$here/node_modules/yjs" ] || { echo "crdt_trace: run npm ci in bench/ (scripts/install-deps.sh does)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
gzip -dc "$trace" > "$work/trace.json"

run=()
pinned=false
if [ -n "${CRDT_BENCH_CPUS:-}" ]; then
  run=(taskset -c "$CRDT_BENCH_CPUS")
  pinned=true
fi
cpus=$("${run[@]}" awk '/^Cpus_allowed_list:/ {print $2}' /proc/self/status)
echo "{\"cpus\":\"$cpus\",\"pinned\":$pinned}"

status=0
CRDT_TRACE_UPDATE_OUT=$work/ours.bin "${run[@]}" "$build/bench/crdt_trace" "$work/trace.json" "$client" |
  tee "$work/ours.jsonl" || status=1
CRDT_TRACE_UPDATE_OUT=$work/yjs.bin "${run[@]}" node --expose-gc "$here/crdt_trace.mjs" "$trace" "$client" |
  tee "$work/yjs.jsonl" || status=1
if cmp -s "$work/ours.bin" "$work/yjs.bin"; then
  echo '{"bytes_identical":true}'
else
  echo '{"bytes_identical":false}'
  status=1
fi
node "$here/ratios.mjs" "$work/ours.jsonl" "$work/yjs.jsonl" || status=1
exit $status
