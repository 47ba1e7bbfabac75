#!/usr/bin/env bash
# Wall time of the program's quick answers, as a farm would measure them:
# each case run $CLI_STARTUP_RUNS times (50 unless set) after two warm-up
# runs, in a temporary HOME with a login shell that never answers (a slow
# profile must cost these nothing). Prints one JSON line per case:
#   {"case":"--version","runs":50,"min_ms":…,"median_ms":…,"p90_ms":…}
# Builds nothing: takes the program from $VELLUMTIDE_BUILD_DIR, else build/;
# measure a release build (the sanitized test build is several times slower).
#   bench/cli_startup.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${VELLUMTIDE_BUILD_DIR:-$root/build}
program=$build/cli/vellumtide
[ -x "$program" ] || { echo "cli_startup: $program is not built" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '#!/bin/sh\nsleep 30\n' > "$work/slow-shell"
chmod +x "$work/slow-shell"
mkdir -p "$work/home"

python3 - "$program" "$work" "${CLI_STARTUP_RUNS:-50}" <<'PY'
import json, os, statistics, subprocess, sys, time
program, work, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
env = {"HOME": os.path.join(work, "home"), "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
       "SHELL": os.path.join(work, "slow-shell"), "NO_COLOR": "1"}
cases = [("--version", ["--version"]), ("--help", ["--help"]),
         ("usage error", ["workspace", "create", "--bogus"]), ("auth status", ["auth", "status"])]
for name, args in cases:
    times = []
    for i in range(runs + 2):
        start = time.perf_counter()
        subprocess.run([program] + args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if i >= 2:
            times.append((time.perf_counter() - start) * 1000)
    times.sort()
    print(json.dumps({"case": name, "runs": runs, "min_ms": round(times[0], 2),
                      "median_ms": round(statistics.median(times), 2),
                      "p90_ms": round(times[int(len(times) * 0.9) - 1], 2)}))
PY
