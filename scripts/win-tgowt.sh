#!/usr/bin/env bash
# Cross-builds the WebRTC stack for Windows with MinGW-w64 from Debian's own
# source of it (libtgowt, the source of the Linux build's libtgowt-dev),
# trimmed to a data channel by cmake/tgowt, with abseil from Debian's
# source (Debian's tarball of the stack leaves its copy out). OpenSSL comes
# from scripts/win-deps.sh, which runs first.
#
#   scripts/win-tgowt.sh [CACHE_ROOT]
#
# The build lives in CACHE_ROOT (default $TINDRELL_CACHE/win-tgowt,
# TINDRELL_CACHE defaulting to /var/cache/tindrell) under a key hashed from
# what shapes it: this script, the patches, cmake/tgowt, the toolchain file,
# the source versions, the OpenSSL build and the cross compiler. build/win-tgowt
# in the clone links to the keyed folder, where the Windows preset looks.
# WIN_TGOWT_JOBS sets the parallel compiles (default 8); WIN_TGOWT_KEEP=1
# keeps the stack's source and build folders for work on the patches.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
CACHE_ROOT=${1:-${TINDRELL_CACHE:-/var/cache/tindrell}/win-tgowt}
HOST=x86_64-w64-mingw32
JOBS=${WIN_TGOWT_JOBS:-8}

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

WIN_SCRIPT=win-tgowt
. "$ROOT/scripts/lib/win-cache.sh"

need_packages g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix dpkg-dev cmake ninja-build patch xz-utils
need_deb_src
scripts/win-deps.sh
DEPS=$(readlink -f "$ROOT/build/win-deps")
open_cache "$CACHE_ROOT" win-tgowt "$ROOT/scripts/win-tgowt.sh" "$ROOT/scripts/lib/win-cache.sh" \
  "$ROOT/cmake/mingw-w64.cmake" "$ROOT"/cmake/tgowt/* "$ROOT"/scripts/patches/tgowt/*.patch \
  "$(tarball_names libtgowt abseil)" "$DEPS"
PREFIX=$CACHE/prefix
mkdir -p "$PREFIX"
cd "$CACHE_ROOT/src"

done_stamp() { [ -f "$PREFIX/.$1" ] && [ "$(cat "$PREFIX/.$1")" = "$2" ]; }
stamp() { echo "$2" >"$PREFIX/.$1"; }
# The project's toolchain: the posix compilers, the semaphore define every
# file of the Windows build shares, and OpenSSL's prefix in the find root.
cmake_win() {
  cmake -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" -DTINDRELL_WIN_DEPS="$DEPS/prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" -DTINDRELL_WIN_TGOWT="$PREFIX" \
    -DCMAKE_PREFIX_PATH="$PREFIX" "$@"
}

# abseil, as a C++20 library: whether absl::optional and friends are the
# standard types is decided in its headers by the language version, which
# must be the one the stack and the program use.
t=$(orig abseil)
if ! done_stamp abseil "$t"; then
  echo "win-tgowt: building $t"
  d=$(unpack "$t")
  rm -rf "$CACHE/build-absl"
  (cmake_win -S "$d" -B "$CACHE/build-absl" -DCMAKE_CXX_STANDARD=20 -DABSL_PROPAGATE_CXX_STD=ON \
     -DABSL_BUILD_TESTING=OFF -DBUILD_TESTING=OFF \
     && cmake --build "$CACHE/build-absl" -j"$JOBS" && cmake --install "$CACHE/build-absl") \
     >"$CACHE/abseil.log" 2>&1 || { tail -n 40 "$CACHE/abseil.log" >&2; exit 1; }
  rm -rf "$d" "$CACHE/build-absl"
  stamp abseil "$t"
fi

# The stack itself: Debian's upstream tarball with our patches (Debian's
# own adapt it to Debian's libraries), debug checks off (see
# cmake/tgowt/CMakeLists.txt).
t=$(orig libtgowt)
if ! done_stamp tgowt "$t"; then
  echo "win-tgowt: building $t"
  d=$(unpack "$t")
  for p in "$ROOT"/scripts/patches/tgowt/*.patch; do
    patch -s -d "$d" -p1 <"$p" || { echo "win-tgowt: $(basename "$p") does not apply" >&2; exit 1; }
  done
  rm -rf "$CACHE/build-tgowt"
  s=$(date +%s)
  (cmake_win -S "$ROOT/cmake/tgowt" -B "$CACHE/build-tgowt" -DTGOWT_SOURCE="$CACHE_ROOT/src/$d" \
     -DTGOWT_DCHECK_ALWAYS_ON=OFF \
     && cmake --build "$CACHE/build-tgowt" -j"$JOBS" && cmake --install "$CACHE/build-tgowt") \
     >"$CACHE/tgowt.log" 2>&1 || { grep -m 20 -B2 -A8 'error' "$CACHE/tgowt.log" >&2 || tail -n 40 "$CACHE/tgowt.log" >&2; exit 1; }
  echo "win-tgowt: the stack built in $(( $(date +%s) - s )) s, $(grep -c '\.obj: ' <(ninja -C "$CACHE/build-tgowt" -t targets all 2>/dev/null)) objects"
  if [ -z "${WIN_TGOWT_KEEP:-}" ]; then rm -rf "$d" "$CACHE/build-tgowt"; fi
  stamp tgowt "$t"
fi

echo "win-tgowt: the stack in $PREFIX"
