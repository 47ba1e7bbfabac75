#!/usr/bin/env bash
# install-deps.sh installs the tests' Node programs only when they are
# asked for: the main job (`--main-job`) gets the build's and the local
# backend's, not the tests' pinned Node 22. Runs on a copy of the script in a
# scratch tree, with npm, node, corepack and dpkg-query stood in for.
#   install_deps_test.sh <scripts/install-deps.sh>
set -uo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

tree=$work/tree
mkdir -p "$tree/scripts" "$work/bin"
cp "$script" "$tree/scripts/install-deps.sh"
for dir in scripts/build tests/fake-backend tests/tools tests/interop bench; do
  mkdir -p "$tree/$dir"
  echo '{}' >"$tree/$dir/package-lock.json"
done
cat >"$work/bin/npm" <<'NPM'
#!/bin/sh
[ "$1" = ci ] && pwd >>"$NPM_CALLS"
exit 0
NPM
printf '#!/bin/sh\necho v18.19.0\n' >"$work/bin/node"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/corepack"
printf '#!/bin/sh\nprintf "install ok installed"\n' >"$work/bin/dpkg-query"
chmod +x "$work/bin"/*

calls() {
  rm -f "$work/calls"
  NPM_CALLS=$work/calls PATH="$work/bin:/usr/bin:/bin" bash "$tree/scripts/install-deps.sh" "$@" >"$work/out" 2>&1 ||
    fail "install-deps.sh $*: exit $? ($(cat "$work/out"))"
  sed "s|^$tree/||" "$work/calls" 2>/dev/null | sort | tr '\n' ' '
}

got=$(calls --main-job)
[ "$got" = "scripts/build tests/fake-backend " ] || fail "--main-job installed: $got"
got=$(calls)
[ "$got" = "bench scripts/build tests/fake-backend tests/interop tests/tools " ] || fail "a full install installed: $got"
PATH="$work/bin:/usr/bin:/bin" bash "$tree/scripts/install-deps.sh" --tests-too >/dev/null 2>&1
[ $? -eq 2 ] || fail "an unknown argument is not a usage error"

[ "$failures" -eq 0 ] && echo "install-deps checks passed"
exit $((failures > 0))
