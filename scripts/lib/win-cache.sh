# Shared by the scripts that cross-build third-party code for Windows
# (win-deps.sh, win-qt.sh, win-tgowt.sh): the packages they need, the
# deb-src entry, the keyed cache folder and the source tarballs. Source it
# from the repository root with HOST, SUDO and the script's own name set.

# need_packages PKG... : installs those not installed yet.
need_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "$WIN_SCRIPT: installing ${missing[*]}"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

# Source packages come from the same Debian mirror as the binary ones: a
# deb-src entry copied from the system's Debian entry.
need_deb_src() {
  local list=/etc/apt/sources.list.d/tindrell-debian-src.sources deb=/etc/apt/sources.list.d/debian.sources
  if grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ || grep -qs '^deb-src ' /etc/apt/sources.list; then
    return 0
  fi
  if [ ! -f "$deb" ]; then
    echo "$WIN_SCRIPT: no $deb to copy a deb-src entry from" >&2
    exit 1
  fi
  # The first stanza is the main archive; the security archive does not
  # always carry the sources its index lists.
  awk 'BEGIN{RS=""; ORS="\n\n"} NR==1' "$deb" | sed 's/^Types:.*/Types: deb-src/' | $SUDO tee "$list" >/dev/null
  $SUDO apt-get update -qq
}

# tarball_names PKG... : the upstream tarballs' names, which carry the
# source versions, for the cache key.
tarball_names() {
  local pkg
  for pkg in "$@"; do
    apt-get source --print-uris -qq "$pkg" | grep -oE "'[^']*\.orig\.tar\.[a-z0-9]+'" | tr -d "'" | xargs -n1 basename
  done
}

# open_cache CACHE_ROOT LINK KEY-INPUT... : hashes the inputs (file
# contents and texts, with the cross compiler's version) into a key, sets
# CACHE to CACHE_ROOT/<key>, takes the cache's lock for the rest of the
# script (a second run waits and then finds the build done) and points
# build/LINK in the clone at it.
open_cache() {
  local root=$1 link=$2
  shift 2
  mkdir -p "$root/src"
  key=$( { for x in "$@"; do if [ -f "$x" ]; then cat "$x"; else echo "$x"; fi; done
           $HOST-gcc-posix --version | head -n1; $HOST-g++-posix --version | head -n1; } |
         sha256sum | cut -c1-16)
  CACHE=$root/$key
  mkdir -p "$CACHE"
  exec 9>"$root/.lock"
  flock 9
  mkdir -p "$ROOT/build"
  if [ -d "$ROOT/build/$link" ] && [ ! -L "$ROOT/build/$link" ]; then rm -rf "$ROOT/build/$link"; fi
  ln -sfn "$CACHE" "$ROOT/build/$link"
  echo "$WIN_SCRIPT: key $key"
}

# orig PKG : the upstream tarball of a source package in the current
# folder, downloaded once. Debian's patches are left out unless a script
# applies them itself: they adapt the code to Debian, not to Windows.
orig() {
  local pkg=$1 f
  f=$(ls "${pkg}"_*.orig.tar.* 2>/dev/null | grep -v '\.asc$' | head -n1 || true)
  if [ -z "$f" ]; then
    apt-get source -qq --download-only "$pkg" >/dev/null 2>&1 || true
    f=$(ls "${pkg}"_*.orig.tar.* 2>/dev/null | grep -v '\.asc$' | head -n1 || true)
  fi
  if [ -z "$f" ]; then
    echo "$WIN_SCRIPT: could not download the source of $pkg" >&2
    exit 1
  fi
  echo "$f"
}

# unpack TARBALL -> the folder it unpacks into (fresh each time).
unpack() {
  local t=$1 dir
  dir=$(tar tf "$t" | head -n1 | cut -d/ -f1)
  rm -rf "$dir"
  tar xf "$t"
  echo "$dir"
}
