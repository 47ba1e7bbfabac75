#!/usr/bin/env bash
# Installs every build and test dependency on Debian 12. Idempotent; the only
# place the project's packages are listed. Runs as root, or as a user with
# sudo (apt-get then runs through `sudo env DEBIAN_FRONTEND=noninteractive`).
#
#   --main-job   only the Node programs the main job (scripts/demo.sh) runs:
#                not the tests' own (their pinned Node 22, the yjs oracle,
#                the benchmarks' packages)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)

main_job=false
case "${1:-}" in
  "") ;;
  --main-job) main_job=true ;;
  *)
    echo "install-deps: unknown argument '$1' (only --main-job)" >&2
    exit 2
    ;;
esac
# Node programs only the tests and the benchmarks run.
test_only_node_dirs=("$here/tests/tools" "$here/tests/tools/node18" "$here/tests/interop" "$here/bench")

apt_packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates openssl
  libboost1.81-dev libboost-url1.81-dev libboost-stacktrace1.81-dev
  libssl-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libcli11-dev libre2-dev
  libyaml-dev libbrotli-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  xvfb xauth dbus dbus-daemon dbus-x11 xdotool xdg-utils
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev lld ccache
  nodejs npm
)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    env DEBIAN_FRONTEND=noninteractive "$@"
  else
    sudo env DEBIAN_FRONTEND=noninteractive "$@"
  fi
}

missing=()
for p in "${apt_packages[@]}"; do
  # nodejs/npm may come from the machine image rather than Debian.
  case "$p" in
    nodejs) command -v node >/dev/null 2>&1 && continue ;;
    npm) command -v npm >/dev/null 2>&1 && continue ;;
  esac
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  as_root apt-get update -q
  as_root apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "install-deps: Debian packages present"
fi

# Debian 12's own Node (18, with npm 9) is the oldest we support.
node_major=$(node --version 2>/dev/null | sed -E 's/^v([0-9]+).*/\1/')
if [ -z "$node_major" ] || [ "$node_major" -lt 18 ]; then
  echo "install-deps: Node 18 or later is required (found: $(node --version 2>/dev/null || echo none))" >&2
  exit 1
fi

# The package-manager tests reach pnpm and yarn through corepack, which
# Debian's nodejs does not ship.
if ! command -v corepack >/dev/null 2>&1; then
  echo "install-deps: installing corepack"
  as_root npm install -g --no-audit --no-fund --loglevel=error corepack
fi

# Node programs used by the build and the tests, each pinned by its lockfile.
while IFS= read -r lock; do
  dir=$(dirname "$lock")
  if $main_job && [[ " ${test_only_node_dirs[*]} " == *" $dir "* ]]; then
    continue
  fi
  if [ -d "$dir/node_modules" ] && [ "$dir/node_modules/.package-lock.json" -nt "$lock" ]; then
    continue
  fi
  echo "install-deps: npm ci in ${dir#$here/}"
  # The embedded checker scripts and the desktop app's splash page need no
  # install scripts (esbuild's binary comes in its platform package); the
  # build runs the same `npm ci`. The
  # real-build tests' Node (tests/tools) is a binary in its package too, and
  # so are Debian 12's Node 18 and npm 9 beside it (tests/tools/node18).
  extra=()
  case "$dir" in "$here"/scripts/*|"$here"/tests/tools|"$here"/tests/tools/node18|"$here"/tray/splash) extra+=(--ignore-scripts) ;; esac
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error "${extra[@]}")
done < <(find "$here" -name package-lock.json -not -path '*/node_modules/*' | sort)
