#!/usr/bin/env bash
# Prints the cache directory of the Windows cross build's dependencies.
if [ -n "${SKF_WIN32_DEPS:-}" ]; then
  echo "$SKF_WIN32_DEPS"
elif mkdir -p /var/cache/skf-win32-deps 2>/dev/null && [ -w /var/cache/skf-win32-deps ]; then
  echo /var/cache/skf-win32-deps
else
  echo "$HOME/.cache/skf-win32-deps"
fi
