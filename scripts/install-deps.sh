#!/usr/bin/env bash
# Installs everything the build, the tests, the benchmarks and the fuzzers
# need on Debian 12, then the npm test peers from their lockfiles.
# Idempotent: run it again at any time.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  # build
  cmake ninja-build g++ gcc pkg-config git ca-certificates ccache
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libsecp256k1-dev libsodium-dev libcurl4-openssl-dev libsecret-1-dev
  qt6-base-dev libtgowt-dev
  # tests, benchmarks, fuzzing
  libgtest-dev libgmock-dev libbenchmark-dev clang-14 libclang-rt-14-dev
  python3 procps python3-aiortc
  # real peers the tunnel tests talk to, and the GUI's screenshot display
  coturn openssh-server openssh-client xvfb xauth fonts-dejavu-core
)
# Node.js for the test peers: keep an existing installation (it may come
# from another source that bundles npm); otherwise take Debian's.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  PACKAGES+=(nodejs npm)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm test peers: every folder under tests/ with a lockfile.
while IFS= read -r lock; do
  dir=$(dirname "$lock")
  if [ ! -d "$dir/node_modules" ] || [ "$lock" -nt "$dir/node_modules/.package-lock.json" ]; then
    echo "install-deps: npm ci in $dir"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done < <(find tests -name package-lock.json -not -path '*/node_modules/*' | sort)
echo "install-deps: done"
