#!/usr/bin/env bash
# Builds and runs every test twice: a normal build (g++) and an AddressSanitizer +
# UndefinedBehaviorSanitizer build (clang, with the libFuzzer targets run for a bounded time).
# Installs what is missing first. Usage: bash scripts/test.sh [normal|asan]...
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

bash scripts/setup.sh

jobs=$(nproc)
werror=OFF
if [ "${CI:-}" = "true" ]; then werror=ON; fi
builds=("$@")
if [ "${#builds[@]}" -eq 0 ]; then builds=(normal asan); fi

run_build() {
  local kind=$1 dir="build/$1"
  local args=(-G Ninja -DKWM_WERROR=$werror)
  case "$kind" in
    normal) args+=(-DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++) ;;
    asan)   args+=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKWM_SANITIZE=ON
                   -DKWM_FUZZ=ON -DKWM_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug) ;;
    *) echo "unknown build $kind" >&2; return 2 ;;
  esac
  echo "=== $kind build ==="
  cmake -S . -B "$dir" "${args[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== $kind tests ==="
  local env=()
  if [ "$kind" = asan ]; then
    env=(ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
  fi
  env "${env[@]}" ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600
}

for b in "${builds[@]}"; do
  run_build "$b"
done
