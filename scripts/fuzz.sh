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
# with the next target and fails at the end. The targets run side by side, as
# many at once as there are cores to run on (TINDRELL_FUZZ_JOBS to choose),
# each on one core for its whole time; their output is printed target by
# target once all have ended.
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
jobs="${TINDRELL_FUZZ_JOBS:-$(nproc)}"
logs="$(mktemp -d)"
trap 'rm -rf "$logs"' EXIT
names=()
for target in build/fuzz/fuzz/*_fuzz; do
  [ -x "$target" ] || continue
  name="$(basename "$target")"
  if [ "$#" -gt 0 ] && ! printf '%s\n' "$@" | grep -qx "$name"; then continue; fi
  corpus="build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  if [ -d "fuzz/corpus/$name" ]; then
    cp -n fuzz/corpus/"$name"/* "$corpus"/ 2>/dev/null || true
  fi
  names+=("$name")
  echo "== $name for $what ($(find "$corpus" -type f | wc -l) inputs to start from)" >"$logs/$name.log"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  (
    "$target" "${bound[@]}" -print_final_stats=1 \
      -artifact_prefix="build/fuzz/artifacts/$name-" "$corpus" >>"$logs/$name.log" 2>&1 ||
      touch "$logs/$name.failed"
  ) &
done
wait
status=0
for name in "${names[@]}"; do
  cat "$logs/$name.log"
  if [ -e "$logs/$name.failed" ]; then
    echo "!! $name failed" >&2
    status=1
  fi
done
exit "$status"
