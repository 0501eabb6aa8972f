#!/usr/bin/env bash
# Installs the build and test dependencies that are missing (Debian packages).
#   scripts/deps.sh          the native (64-bit) build
#   scripts/deps.sh --i386   also the 32-bit (i386) build: multilib compilers
#                            and the i386 libraries
#   scripts/deps.sh --win32  also the 32-bit Windows cross build: mingw-w64,
#                            Wine, and OpenSSL, SQLite and GoogleTest built
#                            for it into a cache (scripts/deps_win32.sh)
set -euo pipefail
packages=(cmake make g++ pkg-config libssl-dev libsqlite3-dev libgtest-dev libgmock-dev
          libbenchmark-dev libcli11-dev libfmt-dev nlohmann-json3-dev binutils help2man python3
          # the spy's exports are written by a script; the provider's tests run openssl;
          # the PKCS #11 module's headers and the clients its tests run
          openssl libp11-kit-dev p11-kit opensc gnutls-bin libnss3-tools openssh-client openssh-server
          libengine-pkcs11-openssl xxd)
i386=no
if [ "${1:-}" = "--i386" ]; then
  i386=yes
  packages+=(g++-multilib libssl-dev:i386 libsqlite3-dev:i386 libgtest-dev:i386 libgmock-dev:i386
             libfmt-dev:i386 libbenchmark-dev:i386)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}" >&2
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  if [ "$i386" = yes ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    "${sudo_cmd[@]}" dpkg --add-architecture i386
  fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi
if [ "${1:-}" = "--win32" ]; then
  "$(dirname "$0")/deps_win32.sh"
fi
