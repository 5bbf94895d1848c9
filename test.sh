#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test; ends with CTest's summary.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup
scripts/build
# ---- Windows build (begin): cross build with cached libraries, then the Wine tests ----
windows_status=0
scripts/windows/build && tests/wine/run build-windows || windows_status=$?
# ---- Windows build (end) ----
ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 300
# ---- Browser tests (begin): the page in chromium against build/vesk-launcher; node --test's summary ----
scripts/e2e
# ---- Browser tests (end) ----
# ---- Windows build (begin) ----
exit "$windows_status"
# ---- Windows build (end) ----
