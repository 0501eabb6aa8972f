#!/usr/bin/env python3
"""Runs benchmark pairs in alternating rounds and prints their ratios.

Benchmarks are named "<kind>/<what>"; every kind of one <what> in one binary
forms a group with its "OpenSSL/<what>" partner (or the kind --partner names). Each round runs every member
of every group once, one process per member, pinned to one CPU, the members
of a group back to back in an order that turns from round to round, so that
drift on a shared machine reaches both sides of a ratio alike. A member's
time in a round is the fastest of a few short runs, in CPU time. A ratio is
taken within each round (OpenSSL's time over the member's, higher is
better); the table shows the median over the rounds, the range, and the
spread: the interquartile range over the median (one disturbed round moves
the range, not the spread). Members with no partner show their median time alone.

    paired_rounds.py --cpu N [--rounds R] [--min-time S] [--reps K] [--filter REGEX]
                     [--partner KIND] [--real-time] BINARY...
"""
import argparse
import json
import re
import statistics
import subprocess
import sys


def list_benchmarks(binary, pattern):
    out = subprocess.run([binary, "--benchmark_list_tests"], check=True, capture_output=True, text=True).stdout
    return [n for n in out.split() if re.search(pattern, n)]


def exact(name):
    # Google Benchmark's regular expressions are POSIX ones: escape only what
    # they treat as special (not "-" or "/").
    return "^" + re.sub(r"([.^$*+?()\[\]{}|\\])", r"\\\1", name) + "$"


def run_one(binary, name, cpu, min_time, reps, clock):
    """The fastest of `reps` back-to-back runs, in CPU time (or the wall-clock
    time the benchmark measured itself, for ones that run threads): on a
    shared CPU the time spent descheduled is not the benchmark's, and the
    fastest run is the one least disturbed."""
    cmd = ["taskset", "-c", str(cpu), binary, f"--benchmark_filter={exact(name)}",
           f"--benchmark_min_time={min_time}", f"--benchmark_repetitions={reps}", "--benchmark_format=json"]
    report = json.loads(subprocess.run(cmd, check=True, capture_output=True, text=True).stdout)
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
    runs = [b for b in report["benchmarks"] if b["name"] == name and b.get("run_type") == "iteration"]
    return min(b[clock] * scale[b["time_unit"]] for b in runs)


def groups_of(binaries, pattern):
    groups = {}  # (binary, what) -> kinds
    for binary in binaries:
        for name in list_benchmarks(binary, pattern):
            kind, _, what = name.partition("/")
            groups.setdefault((binary, what), []).append(kind)
    return groups


def fmt_time(ns):
    if ns < 1e3:
        return f"{ns:8.1f} ns"
    if ns < 1e6:
        return f"{ns / 1e3:8.2f} us"
    return f"{ns / 1e6:8.3f} ms"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cpu", required=True, help="the CPU (or taskset list of CPUs) every run is pinned to")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--min-time", type=float, default=0.1)
    ap.add_argument("--reps", type=int, default=3, help="runs per benchmark and round; the fastest counts")
    ap.add_argument("--filter", default=".")
    ap.add_argument("--partner", default="OpenSSL", help="the kind every other kind is measured against")
    ap.add_argument("--real-time", action="store_true",
                    help="compare the benchmarks' own wall-clock times (for multi-threaded ones)")
    ap.add_argument("binaries", nargs="+")
    args = ap.parse_args()
    if args.rounds < 1:
        sys.exit("--rounds must be at least 1")

    groups = groups_of(args.binaries, args.filter)
    times = {}  # (binary, kind/what) -> [ns per round]
    for r in range(args.rounds):
        for (binary, what), kinds in groups.items():
            turn = r % len(kinds)
            order = kinds[turn:] + kinds[:turn]
            if r % 2:
                order.reverse()
            for kind in order:
                name = f"{kind}/{what}"
                times.setdefault((binary, name), []).append(run_one(binary, name, args.cpu, args.min_time, args.reps,
                                                                     "real_time" if args.real_time else "cpu_time"))
        print(f"round {r + 1}/{args.rounds} done", file=sys.stderr)

    print(f"{'operation':<44} {'median time':>12} {args.partner:>12} {'ratio':>7}  {'min-max':>13} {'IQR':>6}")
    for (binary, what), kinds in groups.items():
        partner = times.get((binary, f"{args.partner}/{what}"))
        for kind in kinds:
            if kind == args.partner:
                continue
            t = times[(binary, f"{kind}/{what}")]
            label = what if kind == "Engine" else f"{what} ({kind})"
            if partner is None:
                print(f"{label:<44} {fmt_time(statistics.median(t)):>12}")
                continue
            ratios = [o / m for o, m in zip(partner, t)]
            med = statistics.median(ratios)
            q1, _, q3 = statistics.quantiles(ratios, n=4) if len(ratios) > 1 else (med, med, med)
            spread = (q3 - q1) / med
            print(f"{label:<44} {fmt_time(statistics.median(t)):>12} {fmt_time(statistics.median(partner)):>12} "
                  f"{med:6.2f}x  {min(ratios):5.2f}-{max(ratios):5.2f}x {100 * spread:5.1f}%")


if __name__ == "__main__":
    main()
