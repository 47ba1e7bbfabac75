#!/usr/bin/env bash
# demo.sh refuses a taken port before it builds, naming the option that
# picks another, and takes --port N, --port=N and VELLUMTIDE_DEMO_PORT.
#   demo_port_test.sh <scripts/demo.sh> <node>
set -uo pipefail
demo=$1
node=$2
work=$(mktemp -d)
listener=
cleanup() {
  [ -n "$listener" ] && kill "$listener" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# A port that is taken: a listener on a free one, until this script ends.
"$node" -e '
  const server = require("net").createServer().listen(0, "127.0.0.1", () => {
    console.log(server.address().port);
  });
  setTimeout(() => process.exit(0), 50000);' >"$work/port" &
listener=$!
for _ in $(seq 100); do
  [ -s "$work/port" ] && break
  sleep 0.1
done
taken=$(cat "$work/port")
[ -n "$taken" ] || { echo "FAIL: the listener did not start"; exit 1; }

# Runs demo.sh with a build folder and a data folder that must stay untouched.
run_demo() {
  env VELLUMTIDE_BUILD_DIR="$work/build" VELLUMTIDE_DEMO_DIR="$work/demo" timeout 30 bash "$demo" "$@" \
    >"$work/out" 2>&1
}
expect() {
  local want_status=$1 want_text=$2 what=$3
  shift 3
  run_demo "$@"
  local status=$?
  [ "$status" -eq "$want_status" ] || fail "$what: exit status $status, not $want_status: $(cat "$work/out")"
  grep -qF -- "$want_text" "$work/out" || fail "$what: no \"$want_text\" in: $(cat "$work/out")"
  [ ! -e "$work/build" ] && [ ! -e "$work/demo" ] || fail "$what: it went on to build or to write its data"
}

message="port $taken on 127.0.0.1 is in use (another local backend?): choose another with --port N (or VELLUMTIDE_DEMO_PORT=N)"
expect 1 "$message" "--port N" --port "$taken"
expect 1 "$message" "--port=N" "--port=$taken"
expect 1 "$message" "--check --port N" --check --port "$taken"
VELLUMTIDE_DEMO_PORT=$taken expect 1 "$message" "VELLUMTIDE_DEMO_PORT"
expect 2 "--port needs a port number" "--port without a number" --port
expect 2 "70000 is not a port number" "a port out of range" --port 70000
expect 2 "unknown argument --bogus" "an unknown argument" --bogus

[ "$failures" -eq 0 ] && echo "demo.sh port checks: all passed"
exit $((failures > 0))
