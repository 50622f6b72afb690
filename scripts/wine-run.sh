#!/usr/bin/env bash
# Runs a Windows program under Wine in the project's own prefix, quietly.
#   ZP_WINEPREFIX  the prefix (default wineprefix in the cache root)
#   ZP_CACHE       the cache root (default ~/.cache/zephlora)
set -euo pipefail
export WINEPREFIX=${ZP_WINEPREFIX:-${ZP_CACHE:-$HOME/.cache/zephlora}/wineprefix}
export WINEDEBUG=-all
# winedbg off: a crashing test ends at once instead of waiting in a crash
# dialog. winemenubuilder off: shortcuts the installers make stay in the
# prefix instead of becoming menu entries of this machine. winebrowser off:
# an address handed to the shell never reaches this machine's browser.
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d;winemenubuilder.exe=d;winebrowser.exe=d"
export WINEARCH=win64
if [[ ! -f $WINEPREFIX/system.reg ]]; then
  mkdir -p "$WINEPREFIX"
  wineboot --init >/dev/null 2>&1 || true
fi
exec wine "$@"
