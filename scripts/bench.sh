#!/usr/bin/env bash
# Runs the engine benchmarks (bench/engines_bench) and the exported-path ones
# (bench/skf_exports_bench, bench/session_ciphers_bench) beside OpenSSL doing the same work, and prints
# for each the ratio of OpenSSL's time to ours (higher is better): the
# median over the rounds, with its range and spread (interquartile range).
#
#   scripts/bench.sh [--rounds N] [--cpu C] [--min-time S] [--filter REGEX]
#       --rounds    rounds, at least 5 (default 7)
#       --cpu       the CPU every run is pinned to (default: the highest-
#                   numbered one, which other builds reach last)
#       --min-time  seconds of each of the three runs a benchmark gets in a
#                   round; the fastest counts (default 0.05)
#       --filter    only benchmarks whose name matches
#   scripts/bench.sh --pkcs11 [--rounds N] [--cpu C]
#                             C_Sign of the PKCS #11 module beside the same
#                             SKF calls made directly (bench/pkcs11_bench):
#                             RSA-2048 of a DigestInfo, SM2 of a digest
#   scripts/bench.sh --ct     valgrind constant-time check of Sm2Sign,
#                             Sm2Decrypt and the [d]P of key agreement (key
#                             marked undefined): counts the key-dependent
#                             branches and addresses found
#
# In every round each benchmark runs in its own process, the two sides of a
# ratio back to back in an order that turns from round to round
# (bench/paired_rounds.py), so that drift on a shared machine reaches both;
# times are CPU times, so time spent descheduled does not count.
# Builds in build-bench (Release) unless ENGINES_BENCH / EXPORTS_BENCH / SESSIONS_BENCH name
# ready binaries.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-bench"
jobs=4

configure() {
  if [[ ! -f "$build/CMakeCache.txt" ]]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSKF_BUILD_TESTS=OFF >/dev/null
  fi
}

if [[ "${1:-}" == "--ct" ]]; then
  configure
  cmake --build "$build" -j"$jobs" --target sm2_ct_check >/dev/null
  for op in sign decrypt agree; do
    summary="$(valgrind --error-limit=no "$build/bin/sm2_ct_check" "$op" 2>&1 | grep -E 'code|ERROR SUMMARY')"
    echo "$op: $(echo "$summary" | sed -E 's/==[0-9]+== //' | tr '\n' ' ')"
  done
  exit 0
fi

rounds=7
cpu=$(($(nproc) - 1))
pkcs11=no
if [[ "${1:-}" == "--pkcs11" ]]; then
  pkcs11=yes
  shift
fi
min_time=0.05
filter=.
while [[ $# -gt 0 ]]; do
  case "$1" in
    --rounds) rounds="$2"; shift 2 ;;
    --cpu) cpu="$2"; shift 2 ;;
    --min-time) min_time="$2"; shift 2 ;;
    --filter) filter="$2"; shift 2 ;;
    *) echo "unknown argument: $1 (see the head of $0)" >&2; exit 2 ;;
  esac
done
if ((rounds < 5)); then
  echo "--rounds: at least 5, so that the median means something" >&2
  exit 2
fi

if [[ "$pkcs11" == yes ]]; then
  configure
  cmake --build "$build" -j"$jobs" --target pkcs11_bench >/dev/null
  exec python3 "$root/bench/paired_rounds.py" --cpu "$cpu" --rounds "$rounds" --min-time "$min_time" \
    --partner SKF --filter "$filter" "$build/bin/pkcs11_bench"
fi

engines="${ENGINES_BENCH:-}"
exports="${EXPORTS_BENCH:-}"
sessions="${SESSIONS_BENCH:-}"
if [[ -z "$engines" || -z "$exports" || -z "$sessions" ]]; then
  configure
  cmake --build "$build" -j"$jobs" --target engines_bench skf_exports_bench session_ciphers_bench >/dev/null
  engines="${engines:-$build/bin/engines_bench}"
  exports="${exports:-$build/bin/skf_exports_bench}"
  sessions="${sessions:-$build/bin/session_ciphers_bench}"
fi

python3 "$root/bench/paired_rounds.py" --cpu "$cpu" --rounds "$rounds" --min-time "$min_time" \
  --filter "$filter" "$engines" "$exports" "$sessions"
