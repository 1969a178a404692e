#!/usr/bin/env bash
# Builds the Windows installer of a deployable folder with NSIS (Debian's
# makensis):
#   packaging/windows/make-installer.sh STAGE PROGRAM VERSION OUT
# STAGE is the folder to install, PROGRAM the file in it that the
# Start-menu entry starts, OUT the installer to write. The uninstaller
# removes exactly the files of STAGE (listed here into an include), so it
# never empties a folder the user chose that holds other things.
set -euo pipefail
if [ $# -ne 4 ]; then
  echo "usage: $0 STAGE PROGRAM VERSION OUT" >&2
  exit 2
fi
stage=$(cd "$1" && pwd)
program=$2 version=$3 out=$4
here=$(cd "$(dirname "$0")" && pwd)
command -v makensis >/dev/null || { echo "make-installer: makensis is missing (Debian package nsis)" >&2; exit 1; }
[ -f "$stage/$program" ] || { echo "make-installer: $stage has no $program" >&2; exit 1; }
if ! [[ $version =~ ^([0-9]+)\.([0-9]+)\.([0-9]+)(-[0-9A-Za-z.]+)?$ ]]; then
  echo "make-installer: $version is not a version such as 1.2.3 or 1.2.3-rc1" >&2
  exit 1
fi
version4="${BASH_REMATCH[1]}.${BASH_REMATCH[2]}.${BASH_REMATCH[3]}.0"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Files first, then folders deepest first, in Windows' spelling.
{
  (cd "$stage" && find . -type f | sort) | while IFS= read -r f; do
    printf '  Delete "$INSTDIR\\%s"\n' "$(printf '%s' "${f#./}" | tr / '\\')"
  done
  (cd "$stage" && find . -mindepth 1 -type d | sort -r) | while IFS= read -r d; do
    printf '  RMDir "$INSTDIR\\%s"\n' "$(printf '%s' "${d#./}" | tr / '\\')"
  done
} >"$tmp/files.nsh"
mkdir -p "$(dirname "$out")"
out=$(cd "$(dirname "$out")" && pwd)/$(basename "$out")
makensis -V2 -INPUTCHARSET UTF8 \
  "-DVERSION=$version" "-DVERSION4=$version4" "-DSTAGE=$stage" "-DPROGRAM=$program" \
  "-DFILES=$tmp/files.nsh" "-DOUTFILE=$out" "$here/tindrell.nsi"
