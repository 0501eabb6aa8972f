#!/bin/sh
# The Wine server of this run (WINEPREFIX, else ~/.wine) is persistent and
# started apart from the tests' output: its standard input, output and
# error are not pipes. A server that a test program started itself would
# hold that test's output pipe, and ctest would count the whole run as that
# test's time. scripts/test.sh --win32 starts the server so before any test:
#   wineserver -p </dev/null >/dev/null 2>&1
prefix=$(cd "${WINEPREFIX:-$HOME/.wine}" 2>/dev/null && pwd -P) || { echo "no Wine prefix"; exit 1; }
found=
for proc in /proc/[0-9]*; do
  case "$(readlink "$proc/exe" 2>/dev/null)" in */wineserver*) ;; *) continue ;; esac
  # The server keeps its prefix open.
  serves=
  for fd in "$proc"/fd/*; do
    [ "$(readlink "$fd" 2>/dev/null)" = "$prefix" ] && serves=yes && break
  done
  [ -n "$serves" ] || continue
  found=yes
  # The last persistence option counts: "-p" alone is for ever.
  persistence=$(tr '\0' '\n' <"$proc/cmdline" | grep '^-p' | tail -n 1)
  [ "$persistence" = "-p" ] || { echo "the Wine server ${proc#/proc/} is not persistent ($persistence)"; exit 1; }
  for fd in 0 1 2; do
    case "$(readlink "$proc/fd/$fd" 2>/dev/null)" in
      pipe:*) echo "the Wine server ${proc#/proc/} holds a pipe as its fd $fd (a test's output)"; exit 1 ;;
    esac
  done
done
[ -n "$found" ] || { echo "no Wine server serves $prefix"; exit 1; }
echo "the Wine server of $prefix is persistent and detached from the tests' output"
