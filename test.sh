#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the Linux suite (CTest), the Windows build
# under Wine, the browser tests, the suite under the sanitizers with the fuzz runs. A failed stage
# does not stop the later ones; the last lines name the stages that failed.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup
scripts/build

failed=()
stage() {  # name, command...
  local name=$1 started=$SECONDS
  shift
  echo "==== $name"
  "$@" || failed+=("$name")
  echo "==== $name: $((SECONDS - started)) s"
}

ctest_linux() { ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 300; }
stage "Linux suite" ctest_linux
# ---- Windows build (begin): cross build with cached libraries, then the Wine tests ----
windows() { scripts/windows/build && tests/wine/run build-windows; }
stage "Windows build and Wine tests" windows
# ---- Windows build (end) ----
# ---- Browser tests (begin): the page in chromium against build/vesk-launcher ----
stage "browser tests" scripts/e2e
# ---- Browser tests (end) ----
# The AddressSanitizer build also runs every fuzz target for a short fixed time.
stage "AddressSanitizer, UndefinedBehaviorSanitizer and fuzzing" scripts/sanitize asan
stage "ThreadSanitizer" scripts/sanitize tsan

if ((${#failed[@]})); then
  printf 'FAILED: %s\n' "${failed[@]}"
  exit 1
fi
echo "every stage passed"
