#!/usr/bin/env bash
# The full test run: installs what the build needs, then runs three legs
#   main     Release build with the Python module, benchmarks and examples; all tests
#   asan     C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer
#   aarch64  cross build of the core and the C++ tests, run under qemu-user
# Every leg runs even when an earlier one fails; the run fails if any leg failed.
# It ends with each leg's ctest summary and one line "total: N passed, M failed".
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT" || exit 1

JOBS="${QUILLFERN_JOBS:-$(nproc)}"
PYTHON=/usr/bin/python3

bash scripts/setup-deps.sh || {
  echo "test: dependency set-up failed" >&2
  echo "total: 0 passed, 1 failed"
  exit 1
}

declare -a LEG_NAMES=() LEG_SUMMARIES=() LEG_SECONDS=()
total_passed=0
total_failed=0
any_failed=0

# run_leg NAME BUILD_DIR CMAKE_ARGS...: configure, build, ctest; records the result.
run_leg() {
  local name="$1" dir="$2"
  shift 2
  local log="$dir/ctest.log" start=$SECONDS summary passed failed status
  echo "==== leg $name: configure and build in $dir"
  mkdir -p "$dir"
  if ! cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >"$dir/configure.log" 2>&1; then
    cat "$dir/configure.log"
    record "$name" "$start" "leg $name: configure failed" 0 1
    return
  fi
  if ! cmake --build "$dir" -j "$JOBS"; then
    record "$name" "$start" "leg $name: build failed" 0 1
    return
  fi
  echo "==== leg $name: ctest"
  ctest --test-dir "$dir" -j "$JOBS" --output-on-failure --no-tests=error 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  # "100% tests passed, 0 tests failed out of 42"
  summary="$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n1)"
  if [ -n "$summary" ]; then
    failed="$(sed -E 's/.* ([0-9]+) tests? failed out of.*/\1/' <<<"$summary")"
    passed=$(($(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$summary") - failed))
  else
    summary="ctest gave no summary (exit status $status)"
    passed=0
    failed=0
  fi
  # A leg whose ctest failed counts at least one failure, even without a summary line.
  if [ "$status" -ne 0 ] && [ "$failed" -eq 0 ]; then failed=1; fi
  record "$name" "$start" "$summary" "$passed" "$failed"
}

record() {
  local name="$1" start="$2" summary="$3" passed="$4" failed="$5"
  LEG_NAMES+=("$name")
  LEG_SUMMARIES+=("$summary")
  LEG_SECONDS+=($((SECONDS - start)))
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failed))
  [ "$failed" -eq 0 ] || any_failed=1
}

# Every part named, so a build directory configured by hand with some of them off
# cannot quietly drop their tests.
run_leg main build/main \
  -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$PYTHON" -DQUILLFERN_SANITIZE=OFF \
  -DQUILLFERN_BUILD_PYTHON=ON -DQUILLFERN_BUILD_BENCH=ON -DQUILLFERN_BUILD_EXAMPLES=ON

# Unoptimised with line tables: the sanitizers see every access, asserts stay on, and
# the template-heavy sources compile several times faster than at -O2 -g.
run_leg asan build/asan \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DCMAKE_C_FLAGS_DEBUG="-O0 -g1" \
  -DQUILLFERN_SANITIZE=ON \
  -DQUILLFERN_BUILD_PYTHON=OFF -DQUILLFERN_BUILD_BENCH=OFF -DQUILLFERN_BUILD_EXAMPLES=OFF

run_leg aarch64 build/aarch64 \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/aarch64-linux-gnu.cmake" -DCMAKE_BUILD_TYPE=Release \
  -DQUILLFERN_GTEST_FROM_SOURCE=ON \
  -DQUILLFERN_BUILD_PYTHON=OFF -DQUILLFERN_BUILD_BENCH=OFF -DQUILLFERN_BUILD_EXAMPLES=OFF

echo
for i in "${!LEG_NAMES[@]}"; do
  echo "${LEG_NAMES[$i]} (${LEG_SECONDS[$i]} s): ${LEG_SUMMARIES[$i]}"
done
echo "total: $total_passed passed, $total_failed failed"
exit "$any_failed"
