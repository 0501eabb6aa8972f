#!/usr/bin/env bash
# Runs the engine benchmarks and prints, for each one, the ratio of OpenSSL's
# time to the engine's time measured in the same run (higher is better).
#
#   scripts/bench.sh [repetitions] [extra Google Benchmark flags...]
#   scripts/bench.sh --ct     valgrind constant-time check of Sm2Sign and
#                             Sm2Decrypt (key marked undefined): counts the
#                             key-dependent branches and addresses found
#
# Builds bench/engines_bench in build-bench (Release) unless ENGINES_BENCH
# names a ready binary. Ratios use the median of the repetitions (default 3).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-bench"

configure() {
  if [[ ! -f "$build/CMakeCache.txt" ]]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSKF_BUILD_TESTS=OFF >/dev/null
  fi
}

if [[ "${1:-}" == "--ct" ]]; then
  configure
  cmake --build "$build" -j"$(nproc)" --target sm2_ct_check >/dev/null
  for op in sign decrypt; do
    summary="$(valgrind --error-limit=no "$build/bin/sm2_ct_check" "$op" 2>&1 | grep -E 'code|ERROR SUMMARY')"
    echo "$op: $(echo "$summary" | sed -E 's/==[0-9]+== //' | tr '\n' ' ')"
  done
  exit 0
fi

reps="${1:-3}"
shift || true

bin="${ENGINES_BENCH:-}"
if [[ -z "$bin" ]]; then
  configure
  cmake --build "$build" -j"$(nproc)" --target engines_bench >/dev/null
  bin="$build/bin/engines_bench"
fi

json="$(mktemp)"
trap 'rm -f "$json"' EXIT
"$bin" --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true \
  --benchmark_format=json "$@" >"$json"

python3 - "$json" <<'PY'
import json, sys

runs = json.load(open(sys.argv[1]))
median = {}
for b in runs["benchmarks"]:
    # With one repetition there are no aggregates: the run itself counts.
    if b.get("aggregate_name") == "median" or b.get("run_type") == "iteration":
        median[b["run_name"]] = b["real_time"]

def unit(ns):
    return f"{ns / 1e3:10.1f} us" if ns < 1e6 else f"{ns / 1e6:10.2f} ms"

print(f"{'operation':<38} {'engine':>13} {'OpenSSL':>13} {'ratio':>7}")
for name, t in median.items():
    kind, _, what = name.partition("/")
    partner = median.get("OpenSSL/" + what)
    if kind == "OpenSSL" or partner is None:
        continue
    label = what if kind == "Engine" else f"{what} ({kind.lower()})"
    print(f"{label:<38} {unit(t):>13} {unit(partner):>13} {partner / t:6.2f}x")
PY
