#!/usr/bin/env bash
# Builds one sanitizer preset and runs its tests. Usage:
#   scripts/sanitize.sh asan   address + undefined behaviour (clang), the whole
#                              suite, the desktop app's GUI tests included
#   scripts/sanitize.sh tsan   threads (GCC), the tests that do not load WebRTC
# Extra arguments go to ctest. Every process writes its sanitizer reports to
# build/<preset>/sanitizer-reports/ (child programs a test starts included,
# whose exit status the test may not look at); any report there fails the
# run even when every test passed. Exit status: 0 only when the build
# succeeded, no test failed and nothing was reported.
set -uo pipefail
cd "$(dirname "$0")/.."
preset="${1:?usage: scripts/sanitize.sh asan|tsan [ctest arguments]}"
shift
build="build/$preset"

# Tests that run the real WebRTC stack (tg_owt, which is not instrumented;
# Tunnels is the GUI suite over real tunnels):
# TSan reports races inside the stack there, so the thread run leaves them
# out, as it leaves out the Node peers and the programs driven as a whole.
webrtc_tests='^(PeerConn|ICEServers|AgentE2E|TunnelE2E|TunnelTest|TunnelThroughTURN|RelayedTunnel|Tunnels)\.'

case "$preset" in
  asan)
    targets=(all)
    # The Node peers' own suites run none of our code: nothing to check.
    select=(-E "^(relay|agent_simulator_.*)$|$webrtc_tests")
    ;;
  tsan)
    targets=(base_tests crypto_tests proto_tests nostr_tests pairing_tests mux_tests rtc_tests state_tests client_tests enroll_tests tunnel_tests appmodel_tests)
    # Folders not built here register a "<name>_NOT_BUILT" placeholder.
    select=(-L unit -E "_NOT_BUILT|$webrtc_tests")
    ;;
  *)
    echo "unknown preset $preset" >&2
    exit 2
    ;;
esac

# As many compile jobs as there are cores, and no more than one per 2 GiB
# of memory (a sanitized GUI test file takes over a gigabyte to compile).
mem_gib=$(awk '/^MemTotal:/ {print int($2 / 1048576)}' /proc/meminfo)
jobs=$(nproc)
if [ $((mem_gib / 2)) -lt "$jobs" ]; then jobs=$((mem_gib / 2)); fi
if [ "$jobs" -lt 1 ]; then jobs=1; fi

start=$SECONDS
cmake --preset "$preset" >/dev/null || exit 1
if ! ninja -C "$build" -j"$jobs" "${targets[@]}"; then
  echo "== $preset: build failed"
  exit 1
fi
built=$SECONDS
echo "== $preset: build $((built - start)) s"

reports="$PWD/$build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
# The suppressions name the uninstrumented libraries only (see the file).
supp="$PWD/scripts/sanitizers"
export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:strict_init_order=1"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="log_path=$reports/tsan:second_deadlock_stack=1:suppressions=$supp/tsan.supp"

ctest --test-dir "$build" -j2 --timeout 600 --output-on-failure "${select[@]}" "$@"
rc=$?
echo "== $preset: tests $((SECONDS - built)) s"

found=$(find "$reports" -type f | sort)
if [ -n "$found" ]; then
  n=$(wc -l <<<"$found")
  echo "== $preset: $n sanitizer report(s)"
  for f in $found; do
    echo "---- $f"
    head -n 60 "$f"
  done
  # Counted apart from the tests so a report in a passing test still fails.
  echo "sanitizer reports: $n"
  exit 1
fi
echo "sanitizer reports: 0"
exit "$rc"
