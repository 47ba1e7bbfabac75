#!/usr/bin/env bash
# The layering check against small trees: it passes downward includes and
# names each upward, sideways or program include it meets.
set -euo pipefail
check=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

tree() {
  rm -rf "$tmp/t"
  mkdir -p "$tmp/t/core"
  while [ $# -gt 1 ]; do
    mkdir -p "$(dirname "$tmp/t/$1")"
    printf '#pragma once\n#include "%s"\n' "$2" >> "$tmp/t/$1"
    shift 2
  done
}
expect_ok() {
  if ! out=$(bash "$check" "$tmp/t" 2>&1); then
    echo "FAIL: $1: the check refused a tree it should pass:"; echo "$out"; exit 1
  fi
}
expect_refused() {
  if out=$(bash "$check" "$tmp/t" 2>&1); then
    echo "FAIL: $1: the check passed"; exit 1
  fi
  if ! grep -qF -- "$2" <<<"$out"; then
    echo "FAIL: $1: expected \"$2\" in:"; echo "$out"; exit 1
  fi
}

tree core/sync/a.cpp core/live_source/b.hpp core/live_source/b.hpp core/manifest/c.hpp \
  core/manifest/c.hpp core/base/d.hpp core/sync/e.hpp core/ycrdt/f.hpp core/sync/a.cpp core/sync/e.hpp
expect_ok "downward, within a folder, and sync/ using ycrdt/"

tree core/manifest/a.cpp core/importer/b.hpp
expect_refused "upward" "core/manifest/a.cpp:2: includes core/importer/b.hpp: importer/ is above manifest/"

tree core/importer/sub/a.cpp core/live_source/b.hpp
expect_refused "upward from a sub-folder" "core/importer/sub/a.cpp:2: includes core/live_source/b.hpp"

tree core/net/a.hpp core/platform/b.hpp
expect_refused "sideways" "platform/ and net/ are side by side"

tree core/ycrdt/a.hpp core/base/b.hpp
expect_refused "the CRDT using the base" "ycrdt/ includes no other folder"

tree core/sync/a.cpp cli/b.hpp
expect_refused "core using the program" "core/ includes the program cli/"

tree core/tray_support/a.cpp core/base/b.hpp
expect_refused "a folder in no layer" "core/tray_support/ is in no layer"

# The summary counts every refusal.
tree core/base/a.cpp core/sync/b.hpp core/base/c.cpp core/state/d.hpp
expect_refused "two at once" "check-layers: 2 upward includes"
echo "check-layers: every case as expected"
