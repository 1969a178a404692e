# Shared by the scripts that run the Windows build under Wine: a work folder
# with a fresh Wine prefix in it, and a clean-up on exit that stops what the
# script started (the PIDS array) and the prefix's wineserver. Source it,
# then call wine_work NAME.

# wine_work NAME: WORK=/tmp/NAME.XXXXXX, WINEPREFIX inside it.
wine_work() {
  WORK=$(mktemp -d "/tmp/$1.XXXXXX")
  export WINEPREFIX=$WORK/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  PIDS=()
  trap wine_work_cleanup EXIT
}

wine_work_cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wineserver -k 2>/dev/null || true
  rm -rf "$WORK"
}
