#!/usr/bin/env bash
# Installs what is missing, builds, and starts the launcher. Without a display the page's
# address (with its token) is printed, to open in any browser.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup
scripts/build
if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
  exec build/vesk-launcher "$@"
fi
build/vesk-launcher --nowindow "$@" &
launcher=$!
trap 'kill "$launcher" 2>/dev/null' INT TERM
# The data directory as the launcher finds it; ui.json there names the page's port and token.
base=${LOCALAPPDATA:-}
if [[ -z $base ]]; then
  if [[ ${XDG_CACHE_HOME:-} == /* ]]; then base=$XDG_CACHE_HOME; elif [[ -n ${HOME:-} ]]; then base=$HOME/.cache; else base=${TMPDIR:-/tmp}; fi
fi
ui="$base/VESK Launcher/run/ui.json"
# Up to 10 s for this launcher's ui.json; a launcher that ends at once (another one already runs)
# leaves the running one's file to read.
for _ in $(seq 100); do
  { [[ -f $ui ]] && grep -q "\"pid\":$launcher," "$ui"; } && break
  kill -0 "$launcher" 2>/dev/null || break
  sleep 0.1
done
if [[ -f $ui ]]; then
  port=$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' "$ui")
  token=$(sed -n 's/.*"token":"\([0-9a-f]*\)".*/\1/p' "$ui")
  echo "Page: http://127.0.0.1:$port/?t=$token"
fi
wait "$launcher"
