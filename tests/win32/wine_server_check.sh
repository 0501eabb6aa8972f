#!/bin/sh
# The Wine server of this run (WINEPREFIX, else ~/.wine) is persistent, and
# neither it nor Wine's system and desktop processes (services.exe,
# winedevice.exe, explorer.exe, ...) hold a pipe as standard input, output
# or error. Started by a test program, they would hold that test's output
# pipe for as long as they run, and ctest would wait for them: the test would
# take the whole run or time out. scripts/test.sh --win32 starts them so
# before any test:
#   wineserver -p </dev/null >/dev/null 2>&1
#   wine cmd /c exit </dev/null >/dev/null 2>&1
#   wine notepad </dev/null >/dev/null 2>&1 &
prefix=$(cd "${WINEPREFIX:-$HOME/.wine}" 2>/dev/null && pwd -P) || { echo "no Wine prefix"; exit 1; }
server=
for proc in /proc/[0-9]*; do
  their_prefix=$( (tr '\0' '\n' <"$proc/environ") 2>/dev/null | sed -n 's/^WINEPREFIX=//p')
  [ -n "$their_prefix" ] && [ "$(cd "$their_prefix" 2>/dev/null && pwd -P)" = "$prefix" ] || continue
  command=$( (tr '\0' ' ' <"$proc/cmdline") 2>/dev/null)
  case "$(readlink "$proc/exe" 2>/dev/null)" in
    */wineserver*)
      server=${proc#/proc/}
      # The last persistence option counts: "-p" alone is for ever.
      persistence=$(tr '\0' '\n' <"$proc/cmdline" | grep '^-p' | tail -n 1)
      [ "$persistence" = "-p" ] || { echo "the Wine server $server is not persistent ($command)"; exit 1; } ;;
    *)
      case "$command" in [Cc]:\\[Ww][Ii][Nn][Dd][Oo][Ww][Ss]\\*) ;; *) continue ;; esac ;;
  esac
  for fd in 0 1 2; do
    case "$(readlink "$proc/fd/$fd" 2>/dev/null)" in
      pipe:*) echo "${proc#/proc/} ($command) holds a pipe as its fd $fd: a test's output"; exit 1 ;;
    esac
  done
done
[ -n "$server" ] || { echo "no Wine server serves $prefix"; exit 1; }
echo "the Wine server of $prefix and its system processes are persistent and apart from the tests' output"
