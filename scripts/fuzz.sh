#!/usr/bin/env bash
# Runs every built fuzz target for the given number of seconds (default 45),
# starting from its seed corpus under fuzz/corpus/<name> when there is one.
# Targets run side by side, one per core. An input slower than 5 s or a
# process above 2 GiB is a finding; its input is kept under
# ${VELLUMTIDE_FUZZ_ARTIFACTS:-$build/fuzz-artifacts}/<name>/ (printed with a
# hex dump) so it can become a seed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-45}
build=${VELLUMTIDE_BUILD_DIR:-build}
artifacts=${VELLUMTIDE_FUZZ_ARTIFACTS:-$build/fuzz-artifacts}
mkdir -p "$artifacts"
artifacts=$(cd "$artifacts" && pwd)
export artifacts

run_one() {
  local target=$1 seconds=$2 name work status=0
  name=$(basename "$target")
  work=$(mktemp -d)
  local seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  if "$target" -max_total_time="$seconds" -timeout=5 -max_len=65536 -rss_limit_mb=2048 \
      -artifact_prefix="$work/" "$work" "${seeds[@]}" >"$work/log" 2>&1; then
    echo "fuzz: $name ${seconds}s: $(tail -n 1 "$work/log")"
  else
    echo "fuzz: $name FAILED"
    tail -n 60 "$work/log"
    status=1
    # The finding outlives the work folder: crash-, leak-, timeout-, oom-.
    local kept="$artifacts/$name" finding
    mkdir -p "$kept"
    for finding in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-* "$work"/slow-unit-*; do
      [ -f "$finding" ] || continue
      cp "$finding" "$kept/"
      echo "fuzz: $name input kept at $kept/$(basename "$finding") ($(wc -c <"$finding") bytes):"
      od -A x -t x1z -v "$finding" | head -n 64
    done
  fi
  rm -rf "$work"
  return $status
}
export -f run_one

targets=()
for target in "$build"/fuzz/fuzz_*; do
  [ -x "$target" ] && targets+=("$target")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets in $build/fuzz (configure with -DVELLUMTIDE_FUZZ=ON and clang)" >&2
  exit 1
fi
printf '%s\n' "${targets[@]}" | xargs -P "$(nproc)" -I{} bash -c 'run_one "$1" "$2"' _ {} "$seconds"
