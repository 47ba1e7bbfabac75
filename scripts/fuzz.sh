#!/usr/bin/env bash
# Runs every built fuzz target for the given number of seconds (default 45),
# starting from its seed corpus under fuzz/corpus/<name> when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-45}
status=0
for target in build-fuzz/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  work=$(mktemp -d)
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  echo "fuzz: $name for ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 \
      -artifact_prefix="$work/" "$work" "${seeds[@]}" >"$work/log" 2>&1; then
    tail -n 60 "$work/log"
    status=1
  else
    tail -n 1 "$work/log"
  fi
  rm -rf "$work"
done
exit $status
