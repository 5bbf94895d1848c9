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
exec build/vesk-launcher --nowindow "$@"
