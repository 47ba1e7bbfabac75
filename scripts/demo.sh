#!/usr/bin/env bash
# The main job on this machine: a local backend with a demo account and a
# workspace of three projects, and `vellumtide sync` keeping a folder in step
# with them. Installs the dependencies and builds first when needed.
#
#   bash scripts/demo.sh           runs it; Ctrl-C stops sync and the backend
#   bash scripts/demo.sh --check   the same without a terminal: checks that an edit travels each way
#                                  (a remote peer's to the file, the file's to the backend), then stops;
#                                  without a build it makes the release build first, as a run does
#   --port N                       the local backend's port (default 8417, or VELLUMTIDE_DEMO_PORT;
#                                  --check takes a free one unless given)
#
#   VELLUMTIDE_BUILD_DIR  the build to use (default build-release, configured here as a release build)
#   VELLUMTIDE_DEMO_DIR   where the demo keeps its data (default $XDG_DATA_HOME/vellumtide/demo; --check
#                         uses a temporary folder)
#   VELLUMTIDE_DEMO_PORT  the local backend's port, as --port
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

check=false
port_arg=
while [ $# -gt 0 ]; do
  case "$1" in
    --check) check=true ;;
    --port)
      [ $# -ge 2 ] || { echo "demo: --port needs a port number (see --help)" >&2; exit 2; }
      port_arg=$2
      shift
      ;;
    --port=*) port_arg=${1#--port=} ;;
    -h | --help)
      sed -n '2,16p' "$0" | sed -E 's/^# ?//'
      exit 0
      ;;
    *)
      printf 'demo: unknown argument %q (see --help)\n' "$1" >&2
      exit 2
      ;;
  esac
  shift
done

say() { printf 'demo: %s\n' "$*"; }
die() {
  printf 'demo: %s\n' "$*" >&2
  exit 1
}

# Files owned by root in a user's home would lock the user out of them.
if [ "$(id -u)" -eq 0 ] && [ -d "${HOME:-}" ] && [ "$(stat -c %u "$HOME")" -ne 0 ]; then
  die "running as root with HOME=$HOME, which belongs to another user: run it as that user (it asks sudo for the package installs only)"
fi

if $check; then
  port=${port_arg:-0}
else
  port=${port_arg:-${VELLUMTIDE_DEMO_PORT:-8417}}
fi
if ! [[ $port =~ ^[0-9]{1,5}$ ]] || [ "$((10#$port))" -gt 65535 ]; then
  printf 'demo: %q is not a port number (0 to 65535)\n' "$port" >&2
  exit 2
fi
port=$((10#$port))
# Checked before the build, which can take minutes: the backend only finds
# out when it starts after it.
if [ "$port" -ne 0 ] && timeout 2 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$0"' "$port" 2>/dev/null; then
  die "port $port on 127.0.0.1 is in use (another local backend?): choose another with --port N (or VELLUMTIDE_DEMO_PORT=N)"
fi

if $check; then
  demo=$(mktemp -d "${TMPDIR:-/tmp}/vellumtide-demo.XXXXXX")
else
  demo=${VELLUMTIDE_DEMO_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/vellumtide/demo}
fi
mkdir -p "$demo/home" "$demo/folder"
chmod 700 "$demo"
folder=$(cd "$demo/folder" && pwd -P)

# --- build -------------------------------------------------------------------
# A clean release build of vellumtide, measured on two cores with the
# compiler cache off: its steps and its seconds. The estimate before a first
# build scales it to the steps and the cores here.
clean_build_steps=55
clean_build_seconds=210
mmss() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }

# Builds with ninja's step counter and the elapsed time on one line updated
# in place (a line every tenth of the way without a terminal); the compiler's
# output goes to the log.
build_vellumtide() {
  local log=$build_log cores estimate steps
  cores=$(nproc)
  if [ ! -x "$bin" ]; then
    # A dry run stops at CMake's check for added sources, so a first build's
    # steps are counted from the commands the program needs.
    steps=$(ninja -C "$build" -t commands vellumtide 2>/dev/null | wc -l)
    estimate=$((clean_build_seconds * 2 * steps / clean_build_steps / (cores < 2 ? cores : cores > 8 ? 8 : cores)))
    say "building vellumtide: $steps steps, about $(mmss "$estimate") on $cores idle cores (longer on a busy machine, shorter with objects in the compiler cache; log: $log)"
  fi
  local start=$SECONDS status=0 done=0 total=0 shown=-1 tty=false line
  [ -t 1 ] && tty=true
  NINJA_STATUS='[%f/%t] ' cmake --build "$build" --target vellumtide -j "$cores" >"$log" 2>&1 &
  local pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    sleep 1
    line=$(grep -o '^\[[0-9]*/[0-9]*\]' "$log" | tail -n 1) || true
    if [[ $line =~ ^\[([0-9]+)/([0-9]+)\]$ ]]; then
      done=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]}
    fi
    # Only CMake's check for added sources: nothing to show.
    [ "$total" -gt 2 ] || continue
    if $tty; then
      printf '\r\033[Kdemo: building vellumtide: step %d of %d, %s elapsed' "$done" "$total" "$(mmss $((SECONDS - start)))"
    elif [ $((done * 10 / total)) -gt "$shown" ]; then
      shown=$((done * 10 / total))
      say "building vellumtide: step $done of $total, $(mmss $((SECONDS - start))) elapsed"
    fi
  done
  wait "$pid" || status=$?
  $tty && [ "$total" -gt 2 ] && printf '\r\033[K'
  if [ "$status" -ne 0 ]; then
    tail -n 30 "$log" >&2
    die "the build failed (log: $log)"
  fi
  if [ "$total" -gt 2 ]; then
    say "built vellumtide in $(mmss $((SECONDS - start)))"
  fi
  return 0
}

build=${VELLUMTIDE_BUILD_DIR:-$root/build-release}
bin=$build/cli/vellumtide
# Beside the build, not in the demo's folder: --check removes that one on
# exit, and a failed build's log must outlive it.
build_log=$build/demo-build.log
if [ ! -x "$bin" ] || [ ! -d "$root/tests/fake-backend/node_modules" ]; then
  say "installing dependencies"
  bash "$root/scripts/install-deps.sh" --main-job
fi
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
mkdir -p "$build"
if [ ! -f "$build/build.ninja" ]; then
  say "configuring a release build in $build"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLUMTIDE_UNITY_BUILD=ON >"$build_log" 2>&1 ||
    { tail -n 30 "$build_log" >&2; die "configuring failed (log: $build_log)"; }
fi
build_vellumtide

# --- the local backend ---------------------------------------------------------
backend_pid=
sync_pid=
# Waits up to 10 s for a process of ours to end, then kills it.
reap() {
  local pid=$1
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  local status=$?
  if [ -n "$sync_pid" ] && kill -0 "$sync_pid" 2>/dev/null; then
    kill -INT "$sync_pid" 2>/dev/null || true
    reap "$sync_pid"
  fi
  if [ -n "$backend_pid" ] && kill -0 "$backend_pid" 2>/dev/null; then
    kill -TERM "$backend_pid" 2>/dev/null || true
    reap "$backend_pid"
  fi
  if $check; then
    if [ "$status" -ne 0 ]; then
      for log in sync.log backend.log; do
        [ -f "$demo/$log" ] && { echo "--- $log" >&2; tail -n 40 "$demo/$log" >&2; }
      done
    fi
    rm -rf "$demo"
  fi
}
trap cleanup EXIT

# Its own session: Ctrl-C goes to sync, which still talks to the backend
# while it shuts down; the backend is stopped after it.
setsid node "$root/tests/fake-backend/server.js" --port "$port" --data "$demo/backend" >"$demo/backend.log" 2>&1 &
backend_pid=$!
url=
for _ in $(seq 300); do
  url=$(sed -n 's|^vellumtide local backend on \(http://[^ ]*\)$|\1|p' "$demo/backend.log")
  [ -n "$url" ] && break
  kill -0 "$backend_pid" 2>/dev/null || { cat "$demo/backend.log" >&2; die "the local backend did not start"; }
  sleep 0.1
done
[ -n "$url" ] || die "the local backend did not start within 30 s (log: $demo/backend.log)"

email=demo@example.com
[ -s "$demo/password" ] || (umask 077 && head -c 18 /dev/urandom | base64 >"$demo/password")
printf '%s\n' "$url" >"$demo/url"
printf '%s\n' "$email" >"$demo/email"

# `vellumtide` with the demo's own HOME: the user's own session and settings stay untouched.
vt() { env -u VITE_CONVEX_URL -u VELLUMTIDE_SITE_URL -u XDG_CONFIG_HOME HOME="$demo/home" "$bin" "$@"; }
peer() { VELLUMTIDE_DEMO_DIR=$demo bash "$root/scripts/demo-peer.sh" "$@"; }

# --- account, workspace, projects -------------------------------------------
password=$(cat "$demo/password")
if ! VELLUMTIDE_PASSWORD=$password vt login --url "$url" --email "$email" >/dev/null 2>&1; then
  VELLUMTIDE_PASSWORD=$password vt login --url "$url" --email "$email" --signup >/dev/null ||
    die "signing up $email on the local backend failed"
  say "signed up $email on the local backend"
fi
if ! vt workspace list | awk 'NR > 1 { print $2 }' | grep -qx demo; then
  vt workspace create --name Demo >/dev/null
fi
projects=$(vt project list --workspace demo | awk '{ print $1 }')

# A project of the demo workspace with its states, from scripts/demo/<slug>/.
# A new project starts with one state, "Initial State": it gets the first one's code.
add_project() {
  local name=$1 slug=$2 first=true
  shift 2
  grep -qx "demo/$slug" <<<"$projects" && return
  vt project create --workspace demo --name "$name" --design-system starter --goal "$name screens" \
    --description "A demo project" >/dev/null
  for state in "$@"; do
    if $first; then
      peer set "demo/$slug" "Initial State" "$root/scripts/demo/$slug/$state.jsx" >/dev/null
      first=false
    else
      peer add "demo/$slug" "$state" "$root/scripts/demo/$slug/$state.jsx" >/dev/null
    fi
  done
  say "created demo/$slug with $# states"
}
add_project Checkout checkout Cart Payment Confirmation
add_project Onboarding onboarding Welcome Profile
add_project Dashboard dashboard Overview Empty

# --- sync ----------------------------------------------------------------------
if ! $check; then
  cat <<EOF

The local backend runs at $url; its log: $demo/backend.log
Your synced folder: $folder

Try:
  edit $folder/demo/<project>/states/<state>.jsx and watch the backend log
    (tail -f $demo/backend.log)
  run \`bash scripts/demo-peer.sh\` in another terminal to make a remote edit
    (it adds a line to $folder/demo/checkout/states/initial-state.jsx; after
    a quiet spell it can take up to 90 s to arrive, then seconds while busy)

Ctrl-C stops sync and the backend.

EOF
  set +e
  vt sync "$folder"
  status=$?
  set -e
  exit "$status"
fi

start=$SECONDS
# A background job starts with Ctrl-C ignored; timeout (without a limit)
# starts sync with it restored and passes the signal on. --foreground: else
# it passes it on twice (to sync, then to its own group), and sync takes a
# second Ctrl-C as "stop at once".
env -u VITE_CONVEX_URL -u VELLUMTIDE_SITE_URL -u XDG_CONFIG_HOME HOME="$demo/home" timeout --foreground 0 "$bin" sync "$folder" \
  >"$demo/sync.log" 2>&1 &
sync_pid=$!

# Runs a check until it holds, for at most $1 seconds.
wait_for() {
  local limit=$1 what=$2
  shift 2
  local end=$((SECONDS + limit))
  until "$@"; do
    kill -0 "$sync_pid" 2>/dev/null || die "sync exited while waiting for $what"
    [ "$SECONDS" -lt "$end" ] || die "no $what within $limit s"
    sleep 0.2
  done
}

state_file=
find_state_file() {
  # Only the state files themselves: a writer's temporary file beside one
  # holds the same text for a moment.
  state_file=$(grep -rlF --include='*.jsx' "Your cart" "$folder/demo/checkout/states" 2>/dev/null | head -n 1)
  [ -n "$state_file" ]
}
wait_for 60 "state file of demo/checkout in $folder" find_state_file
say "sync wrote $state_file"

marker="// remote edit $RANDOM$RANDOM"
peer append demo/checkout "Initial State" "$marker" >/dev/null
wait_for 30 "remote edit in $state_file" grep -qF -- "$marker" "$state_file"
say "a remote peer's edit arrived in the file"

local_appends() { grep 'yjsUpdates:append' "$demo/backend.log" | grep -vc 'from remote-edit' || true; }
before=$(local_appends)
printf '%s\n' "// local edit $RANDOM$RANDOM" >>"$state_file"
file_reached_backend() {
  [ "$(local_appends)" -gt "$before" ] &&
    cmp -s <(peer show demo/checkout "Initial State") "$state_file"
}
wait_for 30 "local edit in the backend's log" file_reached_backend
say "the file's edit reached the backend; the peer's document equals the file"

kill -INT "$sync_pid"
for _ in $(seq 200); do
  kill -0 "$sync_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$sync_pid" 2>/dev/null && die "sync did not stop within 20 s of Ctrl-C"
sync_status=0
wait "$sync_pid" || sync_status=$?
sync_pid=
[ "$sync_status" -eq 0 ] || die "sync exited with $sync_status after Ctrl-C"
kill -TERM "$backend_pid"
backend_status=0
wait "$backend_pid" || backend_status=$?
backend_pid=
[ "$backend_status" -eq 0 ] || die "the local backend exited with $backend_status"
say "check passed: both directions, clean stop ($((SECONDS - start)) s of sync)"
