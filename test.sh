#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test; ends with CTest's summary.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup
scripts/build
ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 300

# Reliability stages (set VESK_QUICK=1 to skip them): the parsers under libFuzzer for a fixed
# time each, then the whole suite under ASan+UBSan and under ThreadSanitizer. The last lines are
# again a CTest summary, of the ThreadSanitizer run.
if [[ -z "${VESK_QUICK:-}" ]]; then
  scripts/fuzz
  scripts/sanitize asan tsan
fi
