#!/usr/bin/env bash
# Runs the benchmarks beside OpenSSL doing the same work (OpenSSL as an
# application tuned for speed uses it: algorithms fetched once, contexts
# reused) and prints for each the ratio of OpenSSL's time to ours (higher is
# better): the median over the rounds, with its range and spread
# (interquartile range).
#
#   scripts/bench.sh [--rounds N] [--cpu C] [--min-time S] [--filter REGEX]
#       the engines (bench/engines_bench), the exported host paths
#       (bench/skf_exports_bench) and the session-key paths
#       (bench/session_ciphers_bench), bulk and short messages
#       --rounds    rounds, at least 5 (default 7)
#       --cpu       the CPU every run is pinned to (default: the highest-
#                   numbered one, which other builds reach last)
#       --min-time  seconds of each of the three runs a benchmark gets in a
#                   round; the fastest counts (default 0.05)
#       --filter    only benchmarks whose name matches
#   scripts/bench.sh --token [same options]
#       the software token's calls through the loaded module
#       (bench/token_sign_bench): SKF_ECCSignData and SKF_ECCDecrypt beside
#       OpenSSL's SM2, SKF_RSASignData beside OpenSSL's RSA, SKF_GenRandom,
#       SKF_EnumDev with 8 tokens and SKF_VerifyPIN
#   scripts/bench.sh --threads [--cpus LIST] [same options]
#       2, 4 and 8 threads calling on one device against one thread
#       (bench/sm2_threads_bench, wall-clock time), pinned to the CPUs of
#       LIST (a taskset list, default the highest-numbered eight); beside
#       them the same calls one at a time under a process-local std::mutex
#       ("-process-mutex"), and the signatures with no lock ("-unlocked")
#   scripts/bench.sh --ct
#       valgrind constant-time checks with the secret marked undefined:
#       Sm2Sign, Sm2Decrypt and the [d]P of key agreement; the SM4 key
#       schedule, ECB over a group of blocks and CBC encryption on the
#       constant-time and on the table one-block rounds (the last is
#       expected to show key- and data-dependent addresses)
#   scripts/bench.sh --pkcs11 [same options]
#       C_Sign of the PKCS #11 module beside the same SKF calls made
#       directly (bench/pkcs11_bench): RSA-2048 of a DigestInfo, SM2 of a
#       digest
#   scripts/bench.sh --help   this text
#
# build-bench/bin/frame_bench measures the API lock beside a process-local
# mutex, build-bench/bin/lock_wait_bench the longest wait of a caller among
# several looping on one device.
#
# In every round each benchmark runs in its own process, the two sides of a
# ratio back to back in an order that turns from round to round
# (bench/paired_rounds.py), so that drift on a shared machine reaches both;
# times are CPU times (wall-clock for --threads), so time spent descheduled
# does not count.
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

if [[ "${1:-}" == "--help" || "${1:-}" == "-h" ]]; then
  sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'
  exit 0
fi

if [[ "${1:-}" == "--ct" ]]; then
  configure
  cmake --build "$build" -j"$jobs" --target sm2_ct_check sm4_ct_check >/dev/null
  ct_check() {
    local summary
    summary="$(valgrind --error-limit=no "$build/bin/$1" "$2" 2>&1 | grep -E '^[A-Za-z0-9-]+: |ERROR SUMMARY')"
    echo "$(echo "$summary" | sed -E 's/==[0-9]+== //' | tr '\n' ' ')"
  }
  for op in sign decrypt agree; do echo "sm2 $op: $(ct_check sm2_ct_check "$op")"; done
  for op in schedule ecb-64 cbc-ct cbc-table; do echo "sm4 $(ct_check sm4_ct_check "$op")"; done
  exit 0
fi

mode=hosts
if [[ "${1:-}" == "--token" || "${1:-}" == "--threads" || "${1:-}" == "--pkcs11" ]]; then
  mode="${1#--}"
  shift
fi

rounds=7
cpu=$(($(nproc) - 1))
cpus="$(($(nproc) > 8 ? $(nproc) - 8 : 0))-$(($(nproc) - 1))"
min_time=0.05
filter=.
while [[ $# -gt 0 ]]; do
  case "$1" in
    --rounds) rounds="$2"; shift 2 ;;
    --cpu) cpu="$2"; shift 2 ;;
    --min-time) min_time="$2"; shift 2 ;;
    --filter) filter="$2"; shift 2 ;;
    --cpus) cpus="$2"; shift 2 ;;
    *) echo "unknown argument: $1 (see $0 --help)" >&2; exit 2 ;;
  esac
done
if ((rounds < 5)); then
  echo "--rounds: at least 5, so that the median means something" >&2
  exit 2
fi

if [[ "$mode" == token ]]; then
  configure
  cmake --build "$build" -j"$jobs" --target token_sign_bench >/dev/null
  exec python3 "$root/bench/paired_rounds.py" --cpu "$cpu" --rounds "$rounds" --min-time "$min_time" \
    --filter "$filter" "$build/bin/token_sign_bench"
fi
if [[ "$mode" == threads ]]; then
  configure
  cmake --build "$build" -j"$jobs" --target sm2_threads_bench >/dev/null
  exec python3 "$root/bench/paired_rounds.py" --cpu "$cpus" --rounds "$rounds" --min-time "$min_time" \
    --filter "$filter" --partner 1-thread --real-time "$build/bin/sm2_threads_bench"
fi
if [[ "$mode" == pkcs11 ]]; then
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
