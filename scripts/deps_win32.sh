#!/usr/bin/env bash
# The 32-bit Windows cross build's dependencies (scripts/deps.sh --win32):
# mingw-w64, Wine, and OpenSSL 3, SQLite and GoogleTest cross-built from
# Debian's sources into a cache directory outside the clone. Each of the
# three is built only when its directory in the cache lacks the stamp of the
# recipe it was built with (the configure flags and what is copied), so CI
# pays for them once per machine and a cache built with other flags is built
# again. Prints nothing on a warm cache.
#   SKF_WIN32_DEPS  the cache directory (default /var/cache/skf-win32-deps
#                   when writable, else ~/.cache/skf-win32-deps)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cache=$("$here/scripts/win32_deps_dir.sh")
jobs=$(nproc)
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

packages=(g++-mingw-w64-i686-posix wine wine32:i386 tcl dpkg-dev xz-utils cmake make perl)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}" >&2
  dpkg --print-foreign-architectures | grep -qx i386 || "${sudo_cmd[@]}" dpkg --add-architecture i386
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi
# The build names the compilers of the posix thread model itself
# (cmake/mingw-i686-toolchain.cmake): they give std::thread and std::mutex.

# Debian's source packages: deb-src lines beside the deb lines of the
# system's own sources, added once.
deb_src=/etc/apt/sources.list.d/skf-win32-deb-src.sources
ensure_deb_src() {
  [ -f "$deb_src" ] && return
  local tmp
  tmp=$(mktemp)
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$tmp"
  else
    grep -h '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' >"$tmp"
    deb_src=/etc/apt/sources.list.d/skf-win32-deb-src.list
  fi
  "${sudo_cmd[@]}" install -m 0644 "$tmp" "$deb_src"
  rm -f "$tmp"
  "${sudo_cmd[@]}" apt-get update -qq
}

# Downloads a source package's upstream tarball into the current directory
# and prints its name. The .dsc of a security update may be missing from the
# mirror; the upstream tarball is all the build needs.
fetch_orig() {
  ensure_deb_src
  apt-get source --download-only -qq "$1" >/dev/null 2>&1 || true
  local orig
  orig=$(ls "$1"_*.orig.tar.* 2>/dev/null | grep -v '\.asc$' | head -n1)
  [ -n "$orig" ] || { echo "deps.sh: no source tarball of $1" >&2; exit 1; }
  echo "$orig"
}

# Runs a build step with its output kept in a log, shown only on failure.
quiet() {
  "$@" >"$work/step.log" 2>&1 || { tail -n 40 "$work/step.log" >&2; return 1; }
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$cache"

# A dependency is current when its .done holds the stamp of the recipe it
# was built with; an older cache (an empty .done, other flags) is rebuilt.
stamp() { printf '%s\n' "$@" | sha256sum | cut -d' ' -f1; }
current() { [ -f "$cache/$1/.done" ] && [ "$(cat "$cache/$1/.done")" = "$2" ]; }

# OpenSSL reads openssl.cnf from OPENSSLDIR and providers and engines from
# under its prefix; Configure's defaults (/usr/local/...) would be
# C:\usr\local\... on Windows, a path any user may create. Both live under
# Program Files, which only administrators can write; the module loads its
# legacy provider from its own directory. A cross build takes the prefix
# as given (forward slashes work in Windows paths).
openssl_flags=(mingw --cross-compile-prefix=i686-w64-mingw32- no-tests shared
               "--prefix=C:/Program Files/VexaSKF/OpenSSL" --openssldir=ssl)
openssl_stamp=$(stamp "${openssl_flags[@]}" "copies: LICENSE.txt")
if ! current openssl "$openssl_stamp"; then
  echo "building OpenSSL for mingw into $cache/openssl" >&2
  (cd "$work" && tar xf "$(fetch_orig openssl)" && cd openssl-*/ &&
   ./Configure "${openssl_flags[@]}" >"$work/openssl.log" 2>&1 &&
   quiet make -j"$jobs" build_libs && quiet make -j"$jobs" build_modules &&
   rm -rf "$cache/openssl" && mkdir -p "$cache/openssl/lib" "$cache/openssl/bin" &&
   cp -r include LICENSE.txt "$cache/openssl/" &&
   cp libcrypto.dll.a "$cache/openssl/lib/" &&
   cp libcrypto-3.dll providers/legacy.dll "$cache/openssl/bin/" &&
   echo "$openssl_stamp" >"$cache/openssl/.done")
fi

sqlite_flags=(-O2 -shared -static-libgcc -DSQLITE_THREADSAFE=1 "-DSQLITE_API=__declspec(dllexport)")
sqlite_stamp=$(stamp "${sqlite_flags[@]}" "copies: LICENSE.md")
if ! current sqlite "$sqlite_stamp"; then
  echo "building SQLite for mingw into $cache/sqlite" >&2
  (cd "$work" && tar xf "$(fetch_orig sqlite3)" && cd sqlite*/ &&
   quiet ./configure && quiet make sqlite3.c &&
   rm -rf "$cache/sqlite" && mkdir -p "$cache/sqlite/include" "$cache/sqlite/lib" "$cache/sqlite/bin" &&
   i686-w64-mingw32-gcc "${sqlite_flags[@]}" \
     sqlite3.c -o "$cache/sqlite/bin/sqlite3.dll" -Wl,--out-implib,"$cache/sqlite/lib/libsqlite3.dll.a" &&
   cp sqlite3.h sqlite3ext.h "$cache/sqlite/include/" && cp LICENSE.md "$cache/sqlite/" &&
   echo "$sqlite_stamp" >"$cache/sqlite/.done")
fi

if [ ! -f "$cache/googletest/.done" ]; then
  echo "building GoogleTest for mingw into $cache/googletest" >&2
  cmake -S /usr/src/googletest -B "$work/googletest" -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-i686-toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$cache/googletest" -Dgtest_disable_pthreads=OFF >/dev/null
  cmake --build "$work/googletest" -j"$jobs" >/dev/null
  rm -rf "$cache/googletest"
  cmake --install "$work/googletest" >/dev/null
  touch "$cache/googletest/.done"
fi

# The header-only libraries the tools use, copied so the cross build never
# sees the host's /usr/include.
if [ ! -f "$cache/headers/.done" ]; then
  rm -rf "$cache/headers" && mkdir -p "$cache/headers/include"
  cp -r /usr/include/fmt /usr/include/CLI /usr/include/nlohmann "$cache/headers/include/"
  touch "$cache/headers/.done"
fi
