#!/usr/bin/env bash
# Builds everything and runs every test.
#   scripts/test.sh            the whole suite (build/)
#   scripts/test.sh --sanitize the whole suite under ASan + UBSan (build-asan/)
#   scripts/test.sh --tsan     the whole suite under ThreadSanitizer (build-tsan/)
#   scripts/test.sh --i386     the whole suite built for 32-bit x86 (build-i386/), its
#                              lock tests also against the 64-bit build's lock peer
#   scripts/test.sh --win32    the 32-bit Windows DLLs and programs cross-built with
#                              mingw-w64 (build-win32/), the unit, token and integration
#                              suites run under Wine, headless, and the release ZIP made
#                              and checked (skftool.exe demo run from its folder)
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-plain}
case "$mode" in
  --i386 | --win32) scripts/deps.sh "$mode" ;;
  *) scripts/deps.sh ;;
esac

jobs=$(nproc)
case "$mode" in
  plain)      dir=build;      flags=() ;;
  --sanitize) dir=build-asan; flags=(-DSKF_SANITIZE=ON -DSKF_BUILD_BENCH=OFF) ;;
  --tsan)     dir=build-tsan; flags=(-DSKF_TSAN=ON -DSKF_BUILD_BENCH=OFF) ;;
  --i386)     dir=build-i386; flags=(-DCMAKE_TOOLCHAIN_FILE=cmake/i386-toolchain.cmake
                                     -DSKF_OTHER_ARCH_LOCK_PEER="$PWD/build/bin/lock_peer") ;;
  --win32)    dir=build-win32; flags=(-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686-toolchain.cmake
                                      -DSKF_BUILD_BENCH=OFF)
              SKF_WIN32_DEPS=$(scripts/win32_deps_dir.sh); export SKF_WIN32_DEPS ;;
  *) echo "usage: $0 [--sanitize|--tsan|--i386|--win32]" >&2; exit 2 ;;
esac

if [ "$mode" = --i386 ]; then
  # The 64-bit lock peer that the 32-bit lock tests run beside themselves.
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j"$jobs" --target lock_peer >/dev/null
fi

if [ "$mode" = --win32 ]; then
  # A Wine prefix of the build's own (the build already runs the test
  # programs to list their tests), without a display: windows are made by
  # Wine's null driver.
  export WINEPREFIX="$PWD/$dir/wine" WINEDEBUG=-all
  if [ ! -f "$WINEPREFIX/.skf-ready" ]; then
    mkdir -p "$WINEPREFIX"
    wineboot --init >/dev/null 2>&1
    wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
    wineserver --wait
    touch "$WINEPREFIX/.skf-ready"
  fi
  # One Wine server for the whole run, persistent, with Wine's system
  # processes (services.exe, winedevice.exe, ...) and its desktop process
  # (explorer.exe, kept open by a notepad.exe that runs, with no display,
  # until the end), all started apart from the tests' output: started by a
  # test program, they would inherit its output pipe and hold it while they
  # run, and ctest would wait for them. A server left from an earlier run of
  # this prefix is stopped first.
  wineserver -k 2>/dev/null || true
  wineserver --wait 2>/dev/null || true
  wineserver -p </dev/null >/dev/null 2>&1
  wine cmd /c exit </dev/null >/dev/null 2>&1
  wine notepad </dev/null >/dev/null 2>&1 &
  trap 'wineserver -k 2>/dev/null || true' EXIT
  # No OPENSSL_MODULES: the module finds OpenSSL's legacy provider beside
  # itself, as it does on a user's machine.
  unset OPENSSL_MODULES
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
