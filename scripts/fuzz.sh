#!/usr/bin/env bash
# Builds the fuzz preset (clang, libFuzzer, ASan + UBSan) and runs every fuzz target it finds
# (executables named fuzz_* under build/fuzz) for the given number of seconds each.
#   scripts/fuzz.sh SECONDS [TARGET...]   only the named targets when some are given
# A target's corpus grows in build/fuzz/corpus/<target>; a <target>.seeds file next to the
# executable may name read-only seed folders. Crashes land in build/fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:?usage: scripts/fuzz.sh SECONDS [TARGET...]}
shift
cmake --preset fuzz >/dev/null
if [ $# -gt 0 ]; then
  cmake --build --preset fuzz -j "${FUZZ_JOBS:-3}" --target "$@"
else
  cmake --build --preset fuzz -j "${FUZZ_JOBS:-3}"
fi
mkdir -p build/fuzz/artifacts
status=0
while IFS= read -r exe; do
  name=$(basename "$exe")
  if [ $# -gt 0 ] && ! printf '%s\n' "$@" | grep -qx "$name"; then
    continue
  fi
  corpus=build/fuzz/corpus/$name
  mkdir -p "$corpus"
  seeds=()
  if [ -f "$exe.seeds" ]; then
    while IFS= read -r d; do [ -n "$d" ] && seeds+=("$d"); done < "$exe.seeds"
  fi
  echo "== $name: ${secs}s"
  if ! "$exe" -max_total_time="$secs" -print_final_stats=1 -artifact_prefix="build/fuzz/artifacts/$name-" \
       "$corpus" "${seeds[@]}" 2>"build/fuzz/$name.log"; then
    echo "!! $name failed; see build/fuzz/$name.log and build/fuzz/artifacts/"
    status=1
  fi
  grep -E "^stat::(number_of_executed_units|peak_rss_mb)|^#[0-9]+.*DONE" "build/fuzz/$name.log" || true
done < <(find build/fuzz -type f -name 'fuzz_*' ! -name '*.*' -perm -u+x | sort)
exit $status
