#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz", clang) and runs each of them
# for a bounded time. Usage: scripts/fuzz.sh [seconds per target, default 20]
# Corpora are kept in build/fuzz/corpus/<target>; a crash stops the script
# with the fuzzer's exit status and leaves the reproducer in build/fuzz/artifacts.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"

cmake --preset fuzz >/dev/null
ninja -C build/fuzz -j2 fuzzers

mkdir -p build/fuzz/artifacts
status=0
for target in build/fuzz/fuzz/*_fuzz; do
  [ -x "$target" ] || continue
  name="$(basename "$target")"
  corpus="build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  echo "== $name for ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="build/fuzz/artifacts/$name-" "$corpus"; then
    echo "!! $name failed" >&2
    status=1
  fi
done
exit "$status"
