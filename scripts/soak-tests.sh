#!/usr/bin/env bash
# Runs the whole suite again and again under load to find the tests that fail
# only now and then. Usage:
#   scripts/soak-tests.sh [RUNS [JOBS]]      (defaults: 20 runs, 4 jobs)
# Builds preset "default" once (SOAK_BUILD_DIR=dir builds the same
# configuration into another folder, so a soak can go on while the tree is
# rebuilt), then runs every test RUNS times with `ctest -j JOBS` while two
# busy loops keep two cores occupied. A failed test is never run again: each
# failure counts. Every run's log, and each failing test's output under its
# run number, go to SOAK_OUT (default <build>/soak/<UTC time>); a table of
# the failures per test ends the output. Exit status 0 only when no test
# failed in any run.
set -uo pipefail
cd "$(dirname "$0")/.."

runs="${1:-20}"
jobs="${2:-4}"
for n in "$runs" "$jobs"; do
  if ! [[ "$n" =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: scripts/soak-tests.sh [RUNS [JOBS]] (positive whole numbers)" >&2
    exit 2
  fi
done

if [[ -n "${SOAK_BUILD_DIR:-}" ]]; then
  build="$SOAK_BUILD_DIR"
  cmake --preset default -B "$build" >/dev/null || exit 1
  cmake --build "$build" -j "${SOAK_BUILD_JOBS:-6}" || exit 1
else
  build=build/default
  cmake --preset default >/dev/null || exit 1
  cmake --build --preset default -j "${SOAK_BUILD_JOBS:-6}" || exit 1
fi

out="${SOAK_OUT:-$build/soak/$(date -u +%Y%m%dT%H%M%SZ)}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"

# The extra load: two loops that never sleep, stopped however the script ends.
load_pids=()
stop_load() {
  for pid in "${load_pids[@]}"; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  load_pids=()
}
trap stop_load EXIT
trap 'exit 130' INT TERM
for _ in 1 2; do
  sh -c 'while :; do :; done' &
  load_pids+=("$!")
done

failures="$out/failures.tsv"  # run <TAB> test <TAB> how it ended
: >"$failures"
total_tests=0
start=$SECONDS
for ((run = 1; run <= runs; run++)); do
  log="$out/run-$run.log"
  t0=$SECONDS
  # --repeat is never given: a failure is a failure.
  ctest --test-dir "$build" -j "$jobs" --output-on-failure --no-tests=error --timeout 900 >"$log" 2>&1
  rc=$?
  # ctest's closing list: "  123 - Suite.Name (Failed)".
  mapfile -t failed < <(sed -n '/^The following tests FAILED:/,$p' "$log" |
    sed -n 's/^[[:space:]]*[0-9][0-9]* - \(.*\) (\([^)]*\))[[:space:]]*$/\1\t\2/p')
  count=$(sed -n 's/.* tests passed, [0-9]* tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -n 1)
  total_tests=${count:-$total_tests}
  for line in "${failed[@]}"; do
    name="${line%%$'\t'*}"
    how="${line#*$'\t'}"
    printf '%s\t%s\t%s\n' "$run" "$name" "$how" >>"$failures"
    # The test's own output: from its result line to the next result line.
    safe="$(printf '%s' "$name" | tr -c 'A-Za-z0-9._-' '_')"
    awk -v name="$name" '
      /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / { on = (index($0, " " name " ") > 0) }
      /^ *Start +[0-9]+: / && on { on = 0 }
      /^The following tests FAILED:/ { on = 0 }
      on { print }' "$log" >"$out/run-$run-$safe.txt"
  done
  if ((rc != 0)) && ((${#failed[@]} == 0)); then
    printf '%s\t%s\t%s\n' "$run" "(ctest itself)" "exit $rc" >>"$failures"
  fi
  printf 'run %d/%d: %d failed of %s in %ds (load average %s)\n' "$run" "$runs" "${#failed[@]}" \
    "${count:-?}" $((SECONDS - t0)) "$(cut -d' ' -f1-3 /proc/loadavg)"
  for line in "${failed[@]}"; do printf '    %s\n' "${line//$'\t'/ }"; done
done
stop_load

nfail=$(wc -l <"$failures")
{
  echo
  echo "soak: $runs runs of $total_tests tests, ctest -j $jobs, two busy cores, $((SECONDS - start))s"
  echo "failures: $nfail"
  if ((nfail > 0)); then
    printf '%-70s %8s  %s\n' "test" "failures" "runs"
    cut -f2 "$failures" | sort | uniq -c | sort -rn | while read -r n name; do
      which=$(awk -F'\t' -v t="$name" '$2 == t { printf "%s%s", sep, $1; sep = "," }' "$failures")
      printf '%-70s %8d  %s\n' "$name" "$n" "$which"
    done
  fi
  echo "logs: $out"
} | tee "$out/summary.txt"
((nfail == 0))
