#!/usr/bin/env bash
# Builds everything and runs every test.
#   scripts/test.sh            the whole suite (build/)
#   scripts/test.sh --sanitize the whole suite under ASan + UBSan (build-asan/)
#   scripts/test.sh --tsan     the whole suite under ThreadSanitizer (build-tsan/)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

mode=${1:-plain}
jobs=$(nproc)
case "$mode" in
  plain)      dir=build;      flags=() ;;
  --sanitize) dir=build-asan; flags=(-DSKF_SANITIZE=ON -DSKF_BUILD_BENCH=OFF) ;;
  --tsan)     dir=build-tsan; flags=(-DSKF_TSAN=ON -DSKF_BUILD_BENCH=OFF) ;;
  *) echo "usage: $0 [--sanitize|--tsan]" >&2; exit 2 ;;
esac

cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${flags[@]}" >/dev/null
cmake --build "$dir" -j"$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
ctest --test-dir "$dir" -j"$jobs" --output-on-failure --timeout 300
