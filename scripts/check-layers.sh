#!/usr/bin/env bash
# Fails when a folder of core/ includes a folder above it. The layers, lowest
# first; folders on one line are side by side and include none of each other.
# ycrdt/ stands apart: it includes no other folder, and only sync/ and the
# layers above it include it. Programs (cli/, tray/) may include any layer;
# core/ includes no program.
#
#   scripts/check-layers.sh [root]          check the tree (default: this one)
#   scripts/check-layers.sh --graph [root]  print "from -> to count" per pair
set -euo pipefail

layers='
base
runtime
net platform
state
backend
manifest
node
checks
importer
live_source
sync
serve
'
apart=ycrdt
apart_users_from=sync

graph=0
if [ "${1:-}" = --graph ]; then
  graph=1
  shift
fi
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
[ -d "$root/core" ] || { echo "check-layers: no core/ in $root" >&2; exit 2; }
cd "$root"

# Every quoted include of core/, cli/ or tray/ from a file of core/, as
# "file:line:target".
includes=$(grep -rnE --include='*.cpp' --include='*.hpp' --include='*.h' \
  '^[[:space:]]*#[[:space:]]*include[[:space:]]*"(core|cli|tray)/' core || true)

printf '%s\n' "$includes" | awk -v layers="$layers" -v apart="$apart" -v apart_from="$apart_users_from" \
  -v graph="$graph" '
BEGIN {
  n = split(layers, lines, "\n")
  rank_no = 0
  for (i = 1; i <= n; i++) {
    if (lines[i] == "") continue
    rank_no++
    m = split(lines[i], names, " ")
    for (j = 1; j <= m; j++) rank[names[j]] = rank_no
  }
  bad = 0
}
$0 == "" { next }
{
  # file:line:text, the text holding the include.
  file = $0; sub(/:.*/, "", file)
  rest = substr($0, length(file) + 2)
  line = rest; sub(/:.*/, "", line)
  target = rest; sub(/^[^"]*"/, "", target); sub(/".*/, "", target)
  split(file, f, "/"); from = f[2]
  split(target, t, "/")
  to = (t[1] == "core") ? t[2] : t[1]
  if (t[1] == "core" && to == from) next
  count[from " -> " to]++
  why = ""
  if (t[1] != "core") why = "core/ includes the program " t[1] "/"
  else if (from == apart) why = apart "/ includes no other folder"
  else if (to == apart) { if (!(from in rank) || rank[from] < rank[apart_from]) why = "only " apart_from "/ and above include " apart "/" }
  else if (!(from in rank)) why = "core/" from "/ is in no layer of scripts/check-layers.sh"
  else if (!(to in rank)) why = "core/" to "/ is in no layer of scripts/check-layers.sh"
  else if (rank[to] > rank[from]) why = to "/ is above " from "/"
  else if (rank[to] == rank[from]) why = to "/ and " from "/ are side by side"
  if (why != "") {
    printf "%s:%s: includes %s: %s\n", file, line, target, why
    bad++
  }
}
END {
  if (graph) {
    for (k in count) printf "%s %d\n", k, count[k] | "sort"
    close("sort")
  }
  if (bad) {
    printf "check-layers: %d upward include%s\n", bad, bad == 1 ? "" : "s"
    exit 1
  }
}'
