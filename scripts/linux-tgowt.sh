#!/usr/bin/env bash
# Builds the WebRTC stack for Linux from Debian's own source of it (libtgowt,
# the source of libtgowt-dev), trimmed to a data channel by cmake/tgowt, the
# same file list and patches as scripts/win-tgowt.sh, against Debian's
# libabsl-dev (the abseil Debian's libtgowt-dev is built on) and the host
# GCC, with the stack's debug checks off. Debian's package builds without
# NDEBUG, so its RTC_DCHECKs run in every release program (the SCTP send
# queue's consistency check walks everything outstanding on each send and
# acknowledgement); this build is what TINDRELL_RTC_STACK=own links.
#
#   scripts/linux-tgowt.sh [CACHE_ROOT]
#
# The build lives in CACHE_ROOT (default $TINDRELL_CACHE/linux-tgowt,
# TINDRELL_CACHE defaulting to /var/cache/tindrell) under a key hashed from
# what shapes it: this script, the patches, cmake/tgowt, the source version,
# the installed abseil and OpenSSL and the host compiler. build/linux-tgowt
# in the clone links to the keyed folder, where the build looks.
# LINUX_TGOWT_JOBS sets the parallel compiles (default 8); LINUX_TGOWT_KEEP=1
# keeps the stack's source and build folders.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
CACHE_ROOT=${1:-${TINDRELL_CACHE:-/var/cache/tindrell}/linux-tgowt}
JOBS=${LINUX_TGOWT_JOBS:-8}

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

WIN_SCRIPT=linux-tgowt
# The shared helpers key the cache on "$HOST-gcc-posix" and "$HOST-g++-posix";
# here those are the host's compilers.
HOST=host
host-gcc-posix() { gcc "$@"; }
host-g++-posix() { g++ "$@"; }
. "$ROOT/scripts/lib/win-cache.sh"

need_packages g++ gcc dpkg-dev cmake ninja-build patch xz-utils libabsl-dev libssl-dev
need_deb_src
open_cache "$CACHE_ROOT" linux-tgowt "$ROOT/scripts/linux-tgowt.sh" "$ROOT/scripts/lib/win-cache.sh" \
  "$ROOT"/cmake/tgowt/* "$ROOT"/scripts/patches/tgowt/*.patch \
  "$(tarball_names libtgowt)" "$(dpkg-query -W -f='${Version}' libabsl-dev libssl-dev)"
PREFIX=$CACHE/prefix
mkdir -p "$PREFIX"
cd "$CACHE_ROOT/src"

t=$(orig libtgowt)
if [ -f "$PREFIX/.tgowt" ] && [ "$(cat "$PREFIX/.tgowt")" = "$t" ]; then
  echo "linux-tgowt: the stack in $PREFIX"
  exit 0
fi
echo "linux-tgowt: building $t"
d=$(unpack "$t")
# The patches for MinGW-w64 leave the Linux code as it is; the two runtime
# fixes (libsrtp's GCM tag, the stream adapter's error queue) hold for
# OpenSSL 3 on any system, so both systems run the same code.
for p in "$ROOT"/scripts/patches/tgowt/*.patch; do
  patch -s -d "$d" -p1 <"$p" || { echo "linux-tgowt: $(basename "$p") does not apply" >&2; exit 1; }
done
rm -rf "$CACHE/build-tgowt"
s=$(date +%s)
(cmake -G Ninja -S "$ROOT/cmake/tgowt" -B "$CACHE/build-tgowt" -DTGOWT_SOURCE="$CACHE_ROOT/src/$d" \
   -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" \
   -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DTGOWT_DCHECK_ALWAYS_ON=OFF \
   && cmake --build "$CACHE/build-tgowt" -j"$JOBS" && cmake --install "$CACHE/build-tgowt") \
   >"$CACHE/tgowt.log" 2>&1 || { grep -m 20 -B2 -A8 'error' "$CACHE/tgowt.log" >&2 || tail -n 40 "$CACHE/tgowt.log" >&2; exit 1; }
echo "linux-tgowt: the stack built in $(( $(date +%s) - s )) s, $(grep -c '\.o: ' <(ninja -C "$CACHE/build-tgowt" -t targets all 2>/dev/null)) objects"
if [ -z "${LINUX_TGOWT_KEEP:-}" ]; then rm -rf "$d" "$CACHE/build-tgowt"; fi
echo "$t" >"$PREFIX/.tgowt"
echo "linux-tgowt: the stack in $PREFIX"
