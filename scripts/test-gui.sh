#!/usr/bin/env bash
# The window tests (CTest label gui) of the build in ./build: the desktop app's
# GTK shell in real windows on a virtual X display, with a session bus, a
# temporary HOME and XDG_RUNTIME_DIR. Screenshots go to build/gui-screenshots/.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VELLUMTIDE_BUILD_DIR:-build}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/run" "$build/gui-screenshots"
chmod 700 "$scratch/run"
export HOME=$scratch/home XDG_RUNTIME_DIR=$scratch/run
export WEBKIT_DISABLE_COMPOSITING_MODE=1 VT_SCREENSHOT_DIR=$PWD/$build/gui-screenshots
# One window at a time: each test starts the app anew.
xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
  ctest --test-dir "$build" --output-on-failure -L gui "$@"
