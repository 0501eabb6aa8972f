#!/usr/bin/env bash
# The main job: installs what is missing, builds skftool with the module and
# the software token into build/, and runs `skftool demo`, which walks
# through the library on a temporary software token and removes it again.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

echo "demo.sh: building skftool, the SKF library and the software token into build/ (a few minutes the first time, seconds after)" >&2
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target skftool >/dev/null
exec build/bin/skftool demo
