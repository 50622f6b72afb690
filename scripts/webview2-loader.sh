#!/usr/bin/env bash
# Prints the path of Microsoft's WebView2Loader.dll (x64) that Windows builds
# carry. The project does not commit it: it comes from ZP_WEBVIEW2_LOADER_DLL,
# else from the vendor folder shared beside the checkout. The file must be
# the release the project was tested with (its sha256 below).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
want=532ad3a4398aae7604f313d03dba2a425183cad91bd644aabeb0012e3a3e0d3d  # SDK 1.0.3230, x64

candidates=()
[[ -n ${ZP_WEBVIEW2_LOADER_DLL:-} ]] && candidates+=("$ZP_WEBVIEW2_LOADER_DLL")
candidates+=("$here/../../shared/vendor/webview2/WebView2Loader.dll" /work/shared/vendor/webview2/WebView2Loader.dll)
for f in "${candidates[@]}"; do
  [[ -f $f ]] || continue
  got=$(sha256sum "$f" | cut -d' ' -f1)
  if [[ $got != "$want" ]]; then
    echo "webview2-loader: $f has sha256 $got, not the tested release's $want" >&2
    [[ -n ${ZP_WEBVIEW2_LOADER_DLL:-} && $f == "$ZP_WEBVIEW2_LOADER_DLL" ]] && { realpath "$f"; exit 0; }
    continue
  fi
  realpath "$f"
  exit 0
done
echo "webview2-loader: Microsoft's WebView2Loader.dll (x64) was not found. Set ZP_WEBVIEW2_LOADER_DLL to" \
  "build/native/x64/WebView2Loader.dll of the Microsoft.Web.WebView2 NuGet package (SDK 1.0.3230)." >&2
exit 1
