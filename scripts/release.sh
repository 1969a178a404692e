#!/usr/bin/env bash
# Makes every file a release publishes, from a clean tree:
#
#   scripts/release.sh [--out DIR] [--windows-only] [--allow-dirty] VERSION [< release-key.hex]
#
#   tindrell-client-gui-windows-amd64.exe  the Windows program, as Check for Updates installs it
#   tindrell-VERSION-windows-amd64-setup.exe  the installer (per user, no elevation)
#   tindrell-VERSION-windows-amd64.zip     the deployable folder, to run from anywhere
#   tindrell-client-gui-linux-amd64        the Linux program, as its self-update installs it
#   tindrell_VERSION_amd64.deb             the Debian package (CPack)
#   SHA256SUMS                             over all of the above
#   SHA256SUMS.sig                         with a release key (64 hex digits) on standard input
#
# With a key, the programs are built to trust only releases signed by it.
# The key is read once from standard input and handed to the signing tool
# the same way; it never appears on a command line, in a log or in a file
# outside this run's private temporary folder.
#
# The sources are the committed tree (git archive HEAD), built in a
# temporary folder, so nothing of the work tree's builds leaks in.
# --allow-dirty takes the work tree's files as they are instead (tests);
# --windows-only leaves out the Linux files (tests). DIR defaults to
# build/release/VERSION.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

usage() {
  echo "usage: scripts/release.sh [--out DIR] [--windows-only] [--allow-dirty] VERSION [< release-key.hex]" >&2
  exit 2
}
OUT="" VERSION="" windows_only=0 allow_dirty=0
while [ $# -gt 0 ]; do
  case $1 in
    --out) [ $# -ge 2 ] || usage; OUT=$2; shift 2 ;;
    --windows-only) windows_only=1; shift ;;
    --allow-dirty) allow_dirty=1; shift ;;
    -*) usage ;;
    *) [ -z "$VERSION" ] || usage; VERSION=$1; shift ;;
  esac
done
[ -n "$VERSION" ] || usage
VERSION=${VERSION#v}
if ! [[ $VERSION =~ ^[0-9]+\.[0-9]+\.[0-9]+(-[0-9A-Za-z.]+)?$ ]]; then
  echo "release: $VERSION is not a version such as 1.2.3 or 1.2.3-rc1" >&2
  exit 2
fi
OUT=${OUT:-$ROOT/build/release/$VERSION}

# The key first, before anything can read standard input.
key=""
if [ ! -t 0 ]; then
  IFS= read -r key || true
  key=${key//[[:space:]]/}
fi
if [ -n "$key" ] && ! [[ $key =~ ^[0-9a-fA-F]{64}$ ]]; then
  key=""
  echo "release: standard input holds no release key (64 hex digits)" >&2
  exit 2
fi

if [ "$allow_dirty" != 1 ] && [ -n "$(git status --porcelain)" ]; then
  echo "release: the work tree has changes that are not committed; commit them first (or --allow-dirty for a test)" >&2
  exit 1
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
HOST=x86_64-w64-mingw32
WIN_SCRIPT=release
# shellcheck source=lib/win-cache.sh
. scripts/lib/win-cache.sh
need_packages nsis zip dpkg-dev

t0=$(date +%s)
WORK=$(mktemp -d /tmp/tindrell-release.XXXXXX)
chmod 700 "$WORK"
cleanup() { key=""; rm -rf "$WORK"; }
trap cleanup EXIT
SRC=$WORK/src PRIV=$WORK/private STAGE=$WORK/Tindrell
mkdir -p "$SRC" "$PRIV" "$STAGE"
chmod 700 "$PRIV"
if [ "$allow_dirty" = 1 ]; then
  git ls-files -z --cached --others --exclude-standard |
    tar -c --null -T - --ignore-failed-read -f - 2>/dev/null | tar -x -C "$SRC"
  rev="$(git rev-parse --short HEAD) with changes"
else
  git archive HEAD | tar -x -C "$SRC"
  rev=$(git rev-parse --short HEAD)
fi
echo "release: $VERSION from $rev"
# Objects of earlier builds of the same sources come from ccache.
export CCACHE_BASEDIR=$SRC CCACHE_NOHASHDIR=1
JOBS=${TINDRELL_RELEASE_JOBS:-$(nproc)}

# ---- the host tools: the Linux build (its tindrell-cli signs) --------------
# Both builds use the presets' folders inside the exported tree, where the
# Windows scripts (win-deps, win-qt, win-deploy) look for them.
linux_args=(-DTINDRELL_RELEASE_VERSION="$VERSION" -DTINDRELL_BUILD_TESTS=OFF -DTINDRELL_BUILD_BENCH=OFF)
[ "$windows_only" = 1 ] && linux_args+=(-DTINDRELL_BUILD_APP=OFF)
(cd "$SRC" && cmake --preset default "${linux_args[@]}") >"$WORK/linux-configure.log"
LINUX=$SRC/build/default
cmake --build "$LINUX" -j "$JOBS" --target tindrell-cli >"$WORK/linux-build.log" ||
  { tail -n 40 "$WORK/linux-build.log"; exit 1; }
SIGNER=$LINUX/tindrell-cli
pub=""
if [ -n "$key" ]; then
  # The public key the programs are to trust, from the same code that signs.
  : >"$PRIV/probe"
  pub=$(printf '%s\n' "$key" | "$SIGNER" sign-release "$PRIV/probe" |
        sed -nE 's/.*-DTINDRELL_RELEASE_KEY=([0-9a-f]{64}) .*/\1/p')
  [ -n "$pub" ] || { echo "release: the key is not a secret key" >&2; exit 1; }
  echo "release: signed with the key whose public half is $pub"
fi
t1=$(date +%s)

# ---- Windows ---------------------------------------------------------------
(cd "$SRC" && scripts/win-deps.sh) >"$WORK/win-deps.log" 2>&1 || { tail -n 40 "$WORK/win-deps.log"; exit 1; }
# The desktop app where this tree builds Qt for Windows.
app=OFF
if [ -x "$SRC/scripts/win-qt.sh" ] && [ -x "$SRC/scripts/win-deploy.sh" ]; then
  (cd "$SRC" && scripts/win-qt.sh) >"$WORK/win-qt.log" 2>&1 || { tail -n 40 "$WORK/win-qt.log"; exit 1; }
  app=ON
fi
(cd "$SRC" && cmake --preset windows -DTINDRELL_RELEASE_VERSION="$VERSION" -DTINDRELL_RELEASE_KEY="$pub" \
  -DTINDRELL_BUILD_TESTS=OFF -DTINDRELL_BUILD_BENCH=OFF -DTINDRELL_BUILD_APP=$app) >"$WORK/windows-configure.log"
WINDOWS=$SRC/build/windows
targets=(tindrell-cli)
[ "$app" = ON ] && targets+=(tindrell)
cmake --build "$WINDOWS" -j "$JOBS" --target "${targets[@]}" >"$WORK/windows-build.log" ||
  { tail -n 40 "$WORK/windows-build.log"; exit 1; }
if [ "$app" = ON ]; then
  (cd "$SRC" && scripts/win-deploy.sh "$STAGE") >"$WORK/win-deploy.log" 2>&1 || { tail -n 40 "$WORK/win-deploy.log"; exit 1; }
  PROGRAM=tindrell.exe
else
  # Without Qt for Windows the command-line program stands in for the
  # app: the program the Start-menu entry starts and the self-update asset.
  $HOST-strip -o "$STAGE/tindrell-cli.exe" "$WINDOWS/tindrell-cli.exe"
  PROGRAM=tindrell-cli.exe
fi
[ -f "$STAGE/$PROGRAM" ] || { echo "release: the deployable folder has no $PROGRAM" >&2; exit 1; }
t2=$(date +%s)

rm -rf "$OUT"
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
WIN_ASSET=tindrell-client-gui-windows-amd64.exe
cp "$STAGE/$PROGRAM" "$OUT/$WIN_ASSET"
packaging/windows/make-installer.sh "$STAGE" "$PROGRAM" "$VERSION" "$OUT/tindrell-$VERSION-windows-amd64-setup.exe" \
  >"$WORK/nsis.log" || { cat "$WORK/nsis.log"; exit 1; }
(cd "$WORK" && zip -q -r -X "$OUT/tindrell-$VERSION-windows-amd64.zip" Tindrell)
assets=("$WIN_ASSET" "tindrell-$VERSION-windows-amd64-setup.exe" "tindrell-$VERSION-windows-amd64.zip")
t3=$(date +%s)

# ---- Linux -----------------------------------------------------------------
if [ "$windows_only" != 1 ]; then
  [ -z "$pub" ] || cmake -S "$SRC" -B "$LINUX" -DTINDRELL_RELEASE_KEY="$pub" >>"$WORK/linux-configure.log"
  cmake --build "$LINUX" -j "$JOBS" >>"$WORK/linux-build.log" || { tail -n 40 "$WORK/linux-build.log"; exit 1; }
  [ -x "$LINUX/tindrell" ] || { echo "release: the desktop app was not built (is qt6-base-dev installed?)" >&2; exit 1; }
  strip -o "$OUT/tindrell-client-gui-linux-amd64" "$LINUX/tindrell"
  (cd "$LINUX" && cpack -G DEB >"$WORK/cpack.log" 2>&1) || { cat "$WORK/cpack.log"; exit 1; }
  deb=$(cd "$LINUX" && ls tindrell_*_amd64.deb)
  cp "$LINUX/$deb" "$OUT/"
  assets+=(tindrell-client-gui-linux-amd64 "$deb")
fi
t4=$(date +%s)

# ---- the checksum list and its signature ------------------------------------
(cd "$OUT" && sha256sum -- "${assets[@]}" >SHA256SUMS && sha256sum --quiet -c SHA256SUMS)
if [ -n "$key" ]; then
  printf '%s\n' "$key" | "$SIGNER" sign-release "$OUT/SHA256SUMS" >/dev/null
  key=""
fi
t5=$(date +%s)

echo "release: $OUT"
(cd "$OUT" && for f in *; do printf '  %10d  %s\n' "$(stat -c %s "$f")" "$f"; done)
echo "release: host tools $((t1 - t0)) s, Windows build $((t2 - t1)) s, Windows packages $((t3 - t2)) s," \
  "Linux $((t4 - t3)) s, sums $((t5 - t4)) s, total $((t5 - t0)) s"
