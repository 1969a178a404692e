#!/usr/bin/env bash
# Cross-builds the C libraries the Windows build links (OpenSSL, libsodium,
# libsecp256k1, libcurl with Schannel) with MinGW-w64 from Debian's own
# source packages. Boost is used header-only and GoogleTest is built by the
# Windows CMake build from Debian's sources.
#
#   scripts/win-deps.sh [CACHE_ROOT]
#
# The build lives outside the clone, in CACHE_ROOT (default
# $TINDRELL_CACHE/win-deps, TINDRELL_CACHE defaulting to /var/cache/tindrell),
# under a key hashed from everything that shapes it: this script, the source
# packages' versions and the cross compiler's version. A key that differs
# builds anew beside the old one; nothing is used without its key, and a
# machine without the cache builds everything from nothing. build/win-deps
# in the clone is a link to the keyed folder, where the Windows preset looks.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
CACHE_ROOT=${1:-${TINDRELL_CACHE:-/var/cache/tindrell}/win-deps}
HOST=x86_64-w64-mingw32
JOBS=$(nproc)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

WIN_SCRIPT=win-deps
. "$ROOT/scripts/lib/win-cache.sh"

# The cross compiler and what the libraries' build scripts need.
need_packages g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools dpkg-dev \
  autoconf automake libtool make perl xz-utils
need_deb_src
open_cache "$CACHE_ROOT" win-deps "$ROOT/scripts/win-deps.sh" "$ROOT/scripts/lib/win-cache.sh" \
  "$(tarball_names libsecp256k1 libsodium openssl curl)"
PREFIX=$CACHE/prefix
mkdir -p "$PREFIX"
cd "$CACHE_ROOT/src"

done_stamp() { [ -f "$PREFIX/.$1" ] && [ "$(cat "$PREFIX/.$1")" = "$2" ]; }
stamp() { echo "$2" >"$PREFIX/.$1"; }

export CC=$HOST-gcc-posix CXX=$HOST-g++-posix AR=$HOST-ar RANLIB=$HOST-ranlib

# libsecp256k1: one translation unit plus its precomputed tables, with the
# modules the client uses; no autotools needed.
t=$(orig libsecp256k1)
if ! done_stamp secp256k1 "$t"; then
  echo "win-deps: building $t"
  d=$(unpack "$t")
  defs=(-DENABLE_MODULE_SCHNORRSIG=1 -DENABLE_MODULE_EXTRAKEYS=1 -DENABLE_MODULE_ECDH=1
        -DECMULT_WINDOW_SIZE=15 -DECMULT_GEN_PREC_BITS=4)
  objs=()
  for c in secp256k1 precomputed_ecmult precomputed_ecmult_gen; do
    $CC -O2 -I"$d/include" -I"$d/src" -I"$d" "${defs[@]}" -c "$d/src/$c.c" -o "$d/$c.o"
    objs+=("$d/$c.o")
  done
  mkdir -p "$PREFIX/lib" "$PREFIX/include"
  rm -f "$PREFIX/lib/libsecp256k1.a"
  $AR rcs "$PREFIX/lib/libsecp256k1.a" "${objs[@]}"
  cp "$d"/include/*.h "$PREFIX/include/"
  rm -rf "$d"
  stamp secp256k1 "$t"
fi

t=$(orig libsodium)
if ! done_stamp sodium "$t"; then
  echo "win-deps: building $t"
  d=$(unpack "$t")
  # Debian's upstream tarball is a git export without the generated script.
  (cd "$d" && { [ -x configure ] || ./autogen.sh -s; } && ./configure -q --host=$HOST --prefix="$PREFIX" \
     --disable-shared --enable-static --disable-dependency-tracking && make -s -j"$JOBS" && make -s install) >"$CACHE/sodium.log" 2>&1 ||
    { tail -n 40 "$CACHE/sodium.log" >&2; exit 1; }
  rm -rf "$d"
  stamp sodium "$t"
fi

t=$(orig openssl)
if ! done_stamp openssl "$t"; then
  echo "win-deps: building $t"
  d=$(unpack "$t")
  # Configure adds the prefix to the tools itself.
  (cd "$d" && env -u CC -u CXX -u AR -u RANLIB ./Configure mingw64 --cross-compile-prefix=$HOST- \
     --prefix="$PREFIX" --libdir=lib no-shared no-tests no-module no-legacy \
     && make -s -j"$JOBS" build_libs && make -s install_dev) >"$CACHE/openssl.log" 2>&1 ||
    { tail -n 40 "$CACHE/openssl.log" >&2; exit 1; }
  rm -rf "$d"
  stamp openssl "$t"
fi

t=$(orig curl)
if ! done_stamp curl "$t"; then
  echo "win-deps: building $t"
  d=$(unpack "$t")
  # HTTPS through Windows' own TLS (Schannel) and its certificate store.
  (cd "$d" && ./configure -q --host=$HOST --prefix="$PREFIX" --disable-shared --enable-static \
     --disable-dependency-tracking --with-schannel --without-openssl --without-zlib --without-brotli \
     --without-zstd --without-libpsl --without-libidn2 --without-nghttp2 --without-libssh2 \
     --disable-ldap --disable-ldaps --disable-rtsp --disable-dict --disable-telnet --disable-tftp \
     --disable-pop3 --disable-imap --disable-smtp --disable-gopher --disable-mqtt --disable-manual \
     && make -s -j"$JOBS" -C lib && make -s -C lib install && make -s -C include install) \
     >"$CACHE/curl.log" 2>&1 || { tail -n 40 "$CACHE/curl.log" >&2; exit 1; }
  rm -rf "$d"
  stamp curl "$t"
fi

echo "win-deps: libraries in $PREFIX"
