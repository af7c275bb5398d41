#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs the real launcher with --help and --version in an empty home and without a display: each prints, leaves
# with status 0 and creates nothing (a window could not open here; it would leave with 101).
# Usage: program_options_run.sh LAUNCHER VERSION
# Exits 77 (skipped) when the build left the window program out, as the sanitizer builds do.
set -eu
launcher=$1
version=$2
if [ ! -x "$launcher" ]; then
  echo "the launcher is not built in this build tree"
  exit 77
fi
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
for option in --help --version; do
  status=0
  out=$(env -i HOME="$home" PATH=/usr/bin:/bin "$launcher" "$option") || status=$?
  if [ "$status" -ne 0 ]; then
    echo "$option: exit status $status"
    exit 1
  fi
  case "$option" in
    --version) expected="brisvane-launcher $version" ;;
    --help) expected="Usage: brisvane-launcher [--help | --version]" ;;
  esac
  first=$(printf '%s\n' "$out" | head -n 1)
  if [ "$first" != "$expected" ]; then
    echo "$option printed \"$first\", not \"$expected\""
    exit 1
  fi
  if [ -n "$(ls -A "$home")" ]; then
    echo "$option created: $(ls -A "$home")"
    exit 1
  fi
done
echo "--help and --version printed and created nothing"
