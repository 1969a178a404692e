#!/usr/bin/env bash
# Cross-builds Qt 6 (qtbase: Core, Gui, Widgets and Test, as DLLs) for the
# Windows desktop app with MinGW-w64, from Debian's own source package
# qt6-base and with the project's toolchain (cmake/mingw-w64.cmake). Debian's
# Qt serves as the host Qt (moc, rcc, uic), which must be the same version.
#
#   scripts/win-qt.sh [CACHE_ROOT]
#
# The build lives outside the clone, in CACHE_ROOT (default
# $TINDRELL_CACHE/win-qt, TINDRELL_CACHE defaulting to /var/cache/tindrell),
# under a key hashed from this script, its patches (scripts/win-qt/*.patch),
# the toolchain file, the source tarball's name and the cross compiler's
# version. build/win-qt in the clone links to the keyed folder, where the
# toolchain file finds Qt (build/win-qt/prefix). TINDRELL_WIN_JOBS sets the
# build's jobs (default: one per core it may run on).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
CACHE_ROOT=${1:-${TINDRELL_CACHE:-/var/cache/tindrell}/win-qt}
HOST=x86_64-w64-mingw32
JOBS=${TINDRELL_WIN_JOBS:-$(nproc)}

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

WIN_SCRIPT=win-qt
. "$ROOT/scripts/lib/win-cache.sh"

need_packages g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 dpkg-dev \
  cmake ninja-build perl xz-utils qt6-base-dev qt6-base-dev-tools
need_deb_src
patches=()
for p in "$ROOT"/scripts/win-qt/*.patch; do [ -f "$p" ] && patches+=("$p"); done
open_cache "$CACHE_ROOT" win-qt "$ROOT/scripts/win-qt.sh" "$ROOT/scripts/lib/win-cache.sh" \
  "$ROOT/cmake/mingw-w64.cmake" ${patches[@]+"${patches[@]}"} "$(tarball_names qt6-base)"
PREFIX=$CACHE/prefix
cd "$CACHE_ROOT/src"
t=$(orig qt6-base)

# The host Qt must be the version being built: its moc writes what the
# target's headers expect.
host=$(dpkg-query -W -f='${Version}' qt6-base-dev-tools | sed 's/[+~-].*//')
src_version=$(echo "$t" | sed -E 's/^qt6-base_([0-9.]+).*/\1/')
if [ "$host" != "$src_version" ]; then
  echo "win-qt: the host Qt is $host but the source is $src_version" >&2
  exit 1
fi

if [ -f "$PREFIX/.built" ] && [ "$(cat "$PREFIX/.built")" = "$t" ]; then
  echo "win-qt: Qt in $PREFIX"
  exit 0
fi

echo "win-qt: building $t with $JOBS jobs"
start=$(date +%s)
# One build folder for every key (the cache's lock is held): the compiler
# sees the same paths each time, so ccache serves a key that changed only
# in what does not reach the compiler.
work=$CACHE_ROOT/work
rm -rf "$PREFIX" "$work"
mkdir -p "$work"
cd "$work"
d=$(unpack "$CACHE_ROOT/src/$t")
for p in ${patches[@]+"${patches[@]}"}; do patch -s -d "$d" -p1 <"$p"; done

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# Only what the app uses. The traps: FEATURE_opengl=OFF leaves dynamic GL
# on, which the windows plugin does not compile without (INPUT_opengl=no
# turns both off); the windows plugin does not link with DirectWrite 3; and
# Debian's tarball lacks the bundled wintab that tablet events need. Every
# library Qt can take from the system comes from its own bundled copy: the
# system's are Linux's.
off=(sql network dbus vulkan concurrent xml printsupport tabletevent zstd icu directwrite3
     system_zlib system_pcre2 system_freetype system_harfbuzz system_png system_jpeg
     system_doubleconversion)
features=()
for f in "${off[@]}"; do features+=("-DFEATURE_$f=OFF"); done
log=$CACHE/build.log
{
  cmake -G Ninja -S "$d" -B build \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" -DTINDRELL_BUILDING_QT=ON \
    -DCMAKE_STRIP="$(command -v $HOST-strip)" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON -DCMAKE_INSTALL_PREFIX="$PREFIX" \
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
    -DINPUT_opengl=no -DFEATURE_testlib=ON -DFEATURE_widgets=ON "${features[@]}" "${launcher[@]}" &&
  cmake --build build -j"$JOBS" &&
  cmake --install build --strip
} >"$log" 2>&1 || { tail -n 60 "$log" >&2; echo "win-qt: the build failed; its log is $log" >&2; exit 1; }

for f in bin/Qt6Core.dll bin/Qt6Gui.dll bin/Qt6Widgets.dll bin/Qt6Test.dll plugins/platforms/qwindows.dll \
         plugins/platforms/qoffscreen.dll plugins/styles/qwindowsvistastyle.dll lib/cmake/Qt6/Qt6Config.cmake; do
  if [ ! -f "$PREFIX/$f" ]; then
    echo "win-qt: the build installed no $f" >&2
    exit 1
  fi
done
cd "$CACHE"
rm -rf "$work"
echo "$t" >"$PREFIX/.built"
echo "win-qt: Qt in $PREFIX ($(du -sm "$PREFIX" | cut -f1) MB), built in $(($(date +%s) - start)) s"
