#!/usr/bin/env bash
# Checks that no #include points up the layers, installs what is missing, builds, and runs every
# test: the Linux suite (CTest), the tests on the real routing core, the Windows build under Wine,
# the browser tests, the suite under the sanitizers with the fuzz runs. A failed stage does not
# stop the later ones; the last lines are a table of every step's time and name the stages that
# failed.
set -euo pipefail
cd "$(dirname "$0")"

failed=()
times=()
started_all=$SECONDS
record() {  # name, seconds
  times+=("$(printf '%-58s %6d s' "$1" "$2")")
  echo "==== $1: $2 s"
}
# A step that everything after it needs: its failure ends the run.
step() {  # name, command...
  local name=$1 started=$SECONDS
  shift
  echo "==== $name"
  "$@"
  record "$name" $((SECONDS - started))
}
stage() {  # name, command...
  local name=$1 started=$SECONDS
  shift
  echo "==== $name"
  "$@" || failed+=("$name")
  record "$name" $((SECONDS - started))
}

# Instant, so first: no #include points up the layers.
stage "include layers" scripts/layers
step "set-up (packages)" scripts/setup
# The routing core's Go modules download while the C++ build compiles; the core itself compiles
# after it, so that neither slows the other or a test stage on two cores. The tests learn the
# core's folder when the build is configured, before the core is built: one configure.
core=$(scripts/core --path 2>/dev/null || true)
scripts/core --download >/dev/null 2>&1 &
download=$!
step "Linux build" scripts/build -DVESK_REAL_CORE="$core"
wait "$download" || true
core_build() { scripts/core >/dev/null; }
stage "real routing core build (Go)" core_build

ctest_linux() { ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 300 -LE realcore; }
stage "Linux suite" ctest_linux
ctest_realcore() { ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 600 -L realcore; }
stage "real routing core" ctest_realcore
# ---- Windows build (begin): cross build with cached libraries, then the Wine tests ----
# The Wine tests' configurations are unsigned, so is their build.
windows() { scripts/windows/build -DVESK_UNSIGNED=ON && tests/wine/run build-windows; }
stage "Windows build and Wine tests" windows
# ---- Windows build (end) ----
# ---- Browser tests (begin): the page in chromium against build/vesk-launcher ----
stage "browser tests" scripts/e2e
# ---- Browser tests (end) ----
# The AddressSanitizer build also runs every fuzz target for a short fixed time.
stage "AddressSanitizer, UndefinedBehaviorSanitizer and fuzzing" scripts/sanitize asan
stage "ThreadSanitizer" scripts/sanitize tsan

echo "==== times"
printf '%s\n' "${times[@]}"
printf '%-58s %6d s\n' "whole run" $((SECONDS - started_all))
if ((${#failed[@]})); then
  printf 'FAILED: %s\n' "${failed[@]}"
  exit 1
fi
echo "every stage passed"
