#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test; ends with CTest's summary.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup
scripts/build
ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 300
