#!/usr/bin/env bash
# Checks that every source follows .clang-format, then builds and runs every test: the debug
# build, then the whole suite again under AddressSanitizer + UndefinedBehaviorSanitizer, then the
# unit tests (bus, queues, store, HTTP, runner, workers...) under ThreadSanitizer, then each fuzz
# harness for a bounded time (FUZZ_SECONDS, default 60; 0 skips fuzzing). Any failure or sanitizer
# report fails the run. The reliability tests (label "serial") load the machine and judge timing,
# so they run alone and not under ThreadSanitizer's slowdown.
#
# Below 4 cores the whole run would pass 45 minutes, so unless KORVANE_SMALL_MACHINE=0: the
# "serial" tests run once, in the debug build, not again under AddressSanitizer (where they run
# alone, one core idle, for about 6 minutes on 2 cores), and fuzzing, whose clang build alone
# takes minutes there, runs only when FUZZ_SECONDS is set.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --test
# The OpenAPI tests' npm modules, as locked (their tests skip, saying so, without them).
if command -v npm >/dev/null; then
  (cd tests/openapi && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error >/dev/null) ||
    echo "npm ci in tests/openapi failed: the openapi tests will be skipped" >&2
  # The manifest schema check's modules (kubernetes-models), the same way.
  (cd tests/k8s && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error >/dev/null) ||
    echo "npm ci in tests/k8s failed: the manifest schema check will be skipped" >&2
fi
# Every C and C++ source follows .clang-format; the first file that does not fails the run.
echo "== format" >&2
git ls-files -z -- '*.cc' '*.h' '*.c' | xargs -0 clang-format --dry-run --Werror
jobs=$(nproc)
small=${KORVANE_SMALL_MACHINE:-$([ "$jobs" -lt 4 ] && echo 1 || echo 0)}
presets=${KORVANE_TEST_PRESETS:-debug asan tsan}
ran_debug=0
for preset in $presets; do
  echo "== $preset" >&2
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -- -j "$jobs"
  select=()
  if [ "$preset" = tsan ]; then select=(-L unit); fi
  # The engine scenarios (label "engine") build with a real Docker engine, whose time is
  # its own and not the code's: they run once, in the debug build.
  if [ "$preset" = asan ] && [ "$ran_debug" = 1 ]; then select=(-LE engine); fi
  if [ "$preset" = asan ] && [ "$small" = 1 ] && [ "$ran_debug" = 1 ]; then
    echo "(small machine: the serial tests ran in the debug build only)" >&2
    select=(-LE 'serial|engine')
  fi
  if [ "$preset" = debug ]; then ran_debug=1; fi
  # halt_on_error makes every sanitizer report a test failure.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --preset "$preset" -j "$jobs" --timeout 600 "${select[@]}"
done
fuzz_seconds=${FUZZ_SECONDS:-60}
if [ -z "${FUZZ_SECONDS:-}" ] && [ "$small" = 1 ]; then
  echo "(small machine: no fuzzing; FUZZ_SECONDS=60 runs it)" >&2
  fuzz_seconds=0
fi
if [ "$fuzz_seconds" != "0" ] && [ -x fuzz/run ]; then
  echo "== fuzz" >&2
  FUZZ_SECONDS=$fuzz_seconds bash fuzz/run
fi
