#!/usr/bin/env bash
# Builds and runs the tests in three builds: a normal build (g++), an AddressSanitizer +
# UndefinedBehaviorSanitizer build (clang, with the libFuzzer targets run for a bounded time), and
# a ThreadSanitizer build (clang) of the test areas whose threads share the library's state.
# Installs what is missing first. Usage: bash scripts/test.sh [normal|asan|tsan]...
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

bash scripts/setup.sh

jobs=$(nproc)
werror=OFF
if [ "${CI:-}" = "true" ]; then werror=ON; fi
builds=("$@")
if [ "${#builds[@]}" -eq 0 ]; then builds=(normal asan tsan); fi

run_build() {
  local kind=$1 dir="build/$1"
  local args=(-G Ninja -DKWM_WERROR=$werror)
  case "$kind" in
    normal) args+=(-DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++) ;;
    asan)   args+=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKWM_SANITIZE=ON
                   -DKWM_FUZZ=ON -DKWM_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug) ;;
    tsan)   args+=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKWM_TSAN=ON
                   -DKWM_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
    *) echo "unknown build $kind" >&2; return 2 ;;
  esac
  echo "=== $kind build ==="
  cmake -S . -B "$dir" "${args[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== $kind tests ==="
  local env=() skip=()
  case "$kind" in
    asan) env=(ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
               UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1) ;;
    # A process's memory figures under TSan are mostly the sanitizer's own shadow memory.
    tsan) env=(TSAN_OPTIONS=suppressions=$here/sanitizers/tsan.supp:second_deadlock_stack=1)
          skip=(-E 'HostileClientTest.OversizedRequestsAreRefusedAndTheirMemoryGoesBack') ;;
  esac
  env "${env[@]}" ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600 "${skip[@]}"
}

for b in "${builds[@]}"; do
  start=$SECONDS
  run_build "$b"
  echo "=== $b: $((SECONDS - start)) s ==="
done
