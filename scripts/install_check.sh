#!/usr/bin/env bash
# Builds the way a distribution does (Release, the flags of dpkg-buildflags,
# no tests or benchmarks), installs into a multiarch layout under a temporary
# prefix, and checks the installed tree: a pkg-config consumer and a
# find_package(VexaSKF) consumer each list the device of a software token
# made with the installed lumotoken, and the installed skftool lists it too.
# Last, a Debug build of the same tree must build as well.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-install
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
multiarch=$(gcc -print-multiarch 2>/dev/null || true)
libdir=lib${multiarch:+/$multiarch}

flags() { command -v dpkg-buildflags >/dev/null && dpkg-buildflags --get "$1" || true; }
CPPFLAGS=$(flags CPPFLAGS)
CFLAGS="$(flags CFLAGS) $CPPFLAGS" CXXFLAGS="$(flags CXXFLAGS) $CPPFLAGS" LDFLAGS=$(flags LDFLAGS) \
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DSKF_BUILD_BENCH=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR="$libdir" >/dev/null
cmake --build "$build" -j"$(nproc)"
DESTDIR=$work/stage cmake --install "$build" >/dev/null
# The staged /usr tree, moved to another place: the pkg-config file and the
# CMake package find themselves wherever the tree lies.
mv "$work/stage/usr" "$prefix"

export LUMO_TOKEN_HOME=$work/tokens
unset XDG_DATA_HOME
"$prefix/bin/lumotoken" init 'USBKEY  QRVL01' --label install-check >/dev/null
expect=769

check() {  # name, program: the program must list exactly the software token
  local got
  got=$(LD_LIBRARY_PATH=$prefix/$libdir "$2")
  [ "$got" = "$expect" ] || { echo "install check: $1 listed '$got', not $expect" >&2; exit 1; }
  echo "install check: $1 lists device $got"
}

PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
export PKG_CONFIG_PATH
cc -o "$work/pc_consumer" "$root/scripts/install_check/list_devices.c" $(pkg-config --cflags --libs vexaskf)
check "pkg-config consumer" "$work/pc_consumer"

cmake -S "$root/scripts/install_check" -B "$work/cmake_consumer" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake_consumer" >/dev/null
check "find_package(VexaSKF) consumer" "$work/cmake_consumer/list_devices"

# The installed skftool finds the installed module by itself (no loader path).
"$prefix/bin/skftool" list | grep -q "^$expect " || { echo "install check: skftool does not list $expect" >&2; exit 1; }
echo "install check: installed skftool lists device $expect"
# And through the installed spy, whose log (standard error) names the calls.
"$prefix/bin/skftool" --spy list 2>"$work/spy.log" | grep -q "^$expect " ||
  { echo "install check: skftool --spy does not list $expect" >&2; exit 1; }
grep -q "SKF_EnumDev" "$work/spy.log" || { echo "install check: the installed spy logged no call" >&2; exit 1; }
echo "install check: installed skftool --spy lists device $expect and logs its calls"
# The installed provider loads the installed module beside it and lists the token.
provider=$(find "$prefix" -name vexaskf.so | head -n 1)
[ -n "$provider" ] || { echo "install check: vexaskf.so is not installed" >&2; exit 1; }
OPENSSL_CONF=/dev/null OPENSSL_MODULES=$(dirname "$provider") openssl list -providers -provider default \
  -provider vexaskf | grep -A3 "^  vexaskf$" | grep -q "status: active" ||
  { echo "install check: the installed provider does not load" >&2; exit 1; }
echo "install check: the installed provider $provider loads"
# The installed PKCS #11 module and its p11-kit registration; the module
# finds the installed SKF library from its own folder (C_Initialize loads it).
p11_module=$prefix/$libdir/pkcs11/vexaskf-pkcs11.so
[ -f "$p11_module" ] || { echo "install check: $p11_module is not installed" >&2; exit 1; }
grep -q "^module: .*/pkcs11/vexaskf-pkcs11.so" "$prefix/share/p11-kit/modules/vexaskf.module" ||
  { echo "install check: share/p11-kit/modules/vexaskf.module does not name the module" >&2; exit 1; }
if command -v pkcs11-tool >/dev/null; then
  # (-I ends with status 1 when no token has an application: "No slots.")
  p11_info=$(pkcs11-tool --module "$p11_module" -I 2>&1 || true)
  grep -q "Manufacturer *VexaSKF" <<<"$p11_info" ||
    { echo "install check: the installed PKCS #11 module does not initialise" >&2; exit 1; }
  echo "install check: the installed PKCS #11 module initialises"
fi
for page in skftool.1 lumotoken.1; do
  [ ! -d "$build/man" ] || [ -f "$prefix/share/man/man1/$page" ] || [ -f "$prefix/share/man/man1/$page.gz" ] ||
    { echo "install check: manual page $page is not installed" >&2; exit 1; }
done

# Every build type builds: a Debug build (no optimisation, so the SM2 field
# takes its portable code) of the libraries and tools, warnings as errors.
debug_build=$root/build-install-debug
cmake -S . -B "$debug_build" -DCMAKE_BUILD_TYPE=Debug -DSKF_WERROR=ON -DBUILD_TESTING=OFF -DSKF_BUILD_BENCH=OFF \
  >/dev/null
cmake --build "$debug_build" -j"$(nproc)"
echo "install check: the Debug build builds"
