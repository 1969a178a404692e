#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz", clang) and runs each of them
# for a bounded time. Usage:
#   scripts/fuzz.sh [seconds per target, default 20] [target ...]
# With TINDRELL_FUZZ_RUNS=N each target runs N executions instead (for the
# long runs; the time bound is then lifted).
# Each target starts from the seed corpus kept in the repo (fuzz/corpus/<target>),
# copied into build/fuzz/corpus/<target>, where what the fuzzer finds is kept,
# so the repo stays clean. A crash stops that target with the fuzzer's exit
# status and leaves the reproducer in build/fuzz/artifacts; the script goes on
# with the next target and fails at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
shift || true

cmake --preset fuzz >/dev/null
if [ "$#" -gt 0 ]; then
  ninja -C build/fuzz -j2 "$@"
else
  ninja -C build/fuzz -j2 fuzzers
fi

if [ -n "${TINDRELL_FUZZ_RUNS:-}" ]; then
  bound=(-runs="$TINDRELL_FUZZ_RUNS")
  what="$TINDRELL_FUZZ_RUNS runs"
else
  bound=(-max_total_time="$seconds")
  what="${seconds}s"
fi

mkdir -p build/fuzz/artifacts
status=0
for target in build/fuzz/fuzz/*_fuzz; do
  [ -x "$target" ] || continue
  name="$(basename "$target")"
  if [ "$#" -gt 0 ] && ! printf '%s\n' "$@" | grep -qx "$name"; then continue; fi
  corpus="build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  if [ -d "fuzz/corpus/$name" ]; then
    cp -n fuzz/corpus/"$name"/* "$corpus"/ 2>/dev/null || true
  fi
  echo "== $name for $what ($(find "$corpus" -type f | wc -l) inputs to start from)"
  if ! "$target" "${bound[@]}" -print_final_stats=1 \
      -artifact_prefix="build/fuzz/artifacts/$name-" "$corpus"; then
    echo "!! $name failed" >&2
    status=1
  fi
done
exit "$status"
