#!/usr/bin/env bash
# The Windows build's tests labelled linux_build on a tree without the default preset's build:
# ctest runs them (without their fixtures: none may start wine) with that build's folder hidden
# under an empty tmpfs in a mount namespace of this script. Each must be skipped, not failed, and
# say why.
#   skip_without_linux_build.sh <Windows build dir> <default build dir>
set -euo pipefail
build=$1 linux=$2
if [ "${QC_SKIP_CHECK_INSIDE:-}" != 1 ]; then
  QC_SKIP_CHECK_INSIDE=1 exec unshare --mount --propagation private -- "$0" "$@"
fi
if [ -d "$linux" ]; then
  mount -t tmpfs no_linux_build "$linux"
fi
# The records of this ctest run go to a folder of this namespace, not over those of the run that
# runs this script.
mkdir -p "$build/Testing"
mount -t tmpfs skip_check "$build/Testing"
total=$(ctest --test-dir "$build" -N -L '^linux_build$' -FA '.*' | sed -n 's/^Total Tests: //p')
rc=0
out=$(ctest --test-dir "$build" -L '^linux_build$' -FA '.*' -V 2>&1) || rc=$?
echo "$out"
skipped=$(grep -c '\*\*\*Skipped' <<<"$out" || true)
reasons=$(grep -c 'skipped: .*build the default preset first' <<<"$out" || true)
echo "linux_build tests: $total, skipped: $skipped, with the reason: $reasons, ctest status $rc"
[ "$total" -gt 0 ] && [ "$rc" -eq 0 ] && [ "$skipped" -eq "$total" ] && [ "$reasons" -eq "$total" ]
