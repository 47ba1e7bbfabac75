#!/usr/bin/env bash
# A remote edit of the demo's projects, made as a collaborator in the hosted
# editor would make it: run it while scripts/demo.sh runs and watch the state
# file in the synced folder change.
#
#   bash scripts/demo-peer.sh           add a line to demo/checkout's first state
#   bash scripts/demo-peer.sh --help    list, show, append, set, add
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
demo=${VELLUMTIDE_DEMO_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/vellumtide/demo}
if [ ! -f "$demo/url" ] || [ ! -f "$demo/password" ]; then
  echo "demo-peer: no demo in $demo; start it first: bash scripts/demo.sh" >&2
  exit 1
fi
if [ $# -eq 0 ]; then
  set -- append demo/checkout "Initial State" "// edited remotely at $(date +%T)"
fi
VELLUMTIDE_PASSWORD=$(cat "$demo/password") exec node "$root/tests/fake-backend/remote-edit.js" \
  --url "$(cat "$demo/url")" --email "$(cat "$demo/email")" "$@"
