#!/usr/bin/env bash
# Builds everything and runs every test.
#   scripts/test.sh            the whole suite (build/)
#   scripts/test.sh --sanitize the whole suite under ASan + UBSan (build-asan/)
#   scripts/test.sh --tsan     the whole suite under ThreadSanitizer (build-tsan/)
#   scripts/test.sh --i386     the whole suite built for 32-bit x86 (build-i386/), its
#                              lock tests also against the 64-bit build's lock peer
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-plain}
if [ "$mode" = --i386 ]; then scripts/deps.sh --i386; else scripts/deps.sh; fi

jobs=$(nproc)
case "$mode" in
  plain)      dir=build;      flags=() ;;
  --sanitize) dir=build-asan; flags=(-DSKF_SANITIZE=ON -DSKF_BUILD_BENCH=OFF) ;;
  --tsan)     dir=build-tsan; flags=(-DSKF_TSAN=ON -DSKF_BUILD_BENCH=OFF) ;;
  --i386)     dir=build-i386; flags=(-DCMAKE_TOOLCHAIN_FILE=cmake/i386-toolchain.cmake
                                     -DSKF_OTHER_ARCH_LOCK_PEER="$PWD/build/bin/lock_peer") ;;
  *) echo "usage: $0 [--sanitize|--tsan|--i386]" >&2; exit 2 ;;
esac

if [ "$mode" = --i386 ]; then
  # The 64-bit lock peer that the 32-bit lock tests run beside themselves.
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j"$jobs" --target lock_peer >/dev/null
fi

cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKF_WERROR=ON "${flags[@]}" >/dev/null
cmake --build "$dir" -j"$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
status=0
ctest --test-dir "$dir" -j"$jobs" --output-on-failure --timeout 300 || status=$?
# The lock files of the mutex names that only tests make (real device locks are kept).
rm -f /dev/shm/skf-v*-*skf_test_* /dev/shm/skf-v*-*Lock_Test_* 2>/dev/null || true
exit $status
