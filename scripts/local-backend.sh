#!/usr/bin/env bash
# The local backend: the project's stand-in for the hosted backend, on
# loopback, keeping its data in a folder. `--help` lists its options.
set -euo pipefail
dir=$(cd "$(dirname "$0")/.." && pwd)/tests/fake-backend
if [ ! -d "$dir/node_modules" ]; then
  echo "local-backend: its packages are not installed; run: bash scripts/install-deps.sh" >&2
  exit 1
fi
exec node "$dir/server.js" "$@"
