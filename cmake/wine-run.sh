#!/bin/sh
# Runs a Windows executable under 64-bit wine with the project's own wine prefix.
# CTest uses this as the cross-compiling emulator, so `ctest` in a Windows build tree
# just works. `wine-run.sh --init` only makes sure the prefix exists; `--stop` waits
# a little for the prefix's wine server to finish, then ends it.
#
# The prefix (default .cache/wine in the work tree) is created once, under a lock,
# because tests started in parallel would otherwise race to build it. Debian installs
# the 64-bit loader outside PATH, hence the search below.
set -e
repo=$(cd "$(dirname "$0")/.." && pwd)
: "${WINEPREFIX:=$repo/.cache/wine}"
: "${WINEDEBUG:=-all}"
# No Mono or Gecko install prompts on the first start.
: "${WINEDLLOVERRIDES:=mscoree,mshtml=}"
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES
# Wine maps Windows file names to Unix ones in the locale's character set: without a
# UTF-8 locale (an empty environment has none) names beyond ASCII cannot be created.
case "${LC_ALL:-${LC_CTYPE:-${LANG:-}}}" in
  *[Uu][Tt][Ff]-8* | *[Uu][Tt][Ff]8*) ;;
  *) export LC_ALL=C.UTF-8 ;;
esac

if command -v wine64 >/dev/null 2>&1; then
  wine=$(command -v wine64)
elif [ -x /usr/lib/wine/wine64 ]; then
  wine=/usr/lib/wine/wine64
  export WINELOADER="$wine"
elif command -v wine >/dev/null 2>&1; then
  wine=$(command -v wine)
else
  echo "wine-run: wine64 not found (run scripts/setup)" >&2
  exit 127
fi
if [ -x /usr/lib/wine/wineserver ]; then
  wineserver=/usr/lib/wine/wineserver
else
  wineserver=wineserver
fi

if [ ! -f "$WINEPREFIX/.brivola-ready" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/.brivola-ready" ]; then
      log="$WINEPREFIX.init.log"
      "$wine" wineboot -i </dev/null >"$log" 2>&1 || true
      "$wineserver" -w || true
      if [ ! -f "$WINEPREFIX/system.reg" ]; then
        echo "wine-run: could not create the wine prefix $WINEPREFIX:" >&2
        cat "$log" >&2
        exit 1
      fi
      touch "$WINEPREFIX/.brivola-ready"
    fi
  ) 9>"$WINEPREFIX.lock"
fi

case ${1:-} in
  --init) exit 0 ;;
  --stop)
    timeout 20 "$wineserver" -w 2>/dev/null || "$wineserver" -k 2>/dev/null || true
    exit 0 ;;
esac
exec "$wine" "$@"
