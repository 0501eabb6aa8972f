#!/usr/bin/env python3
"""Shrinks a merged corpus to a greedy cover of its edges, at most MAX files in all.

libFuzzer's merge keeps the smallest input for each new edge in size order,
which leaves many inputs that later, larger ones cover again. This runs each
input alone (-runs=0 -use_counters=0 -use_cmp=0 -features_dir), reads its
whole edge set, keeps the seed-* and crash-* inputs, and then keeps the input
that adds the most uncovered edges until every edge is covered or MAX files
are kept. Other inputs are deleted from the directory.

    fuzz/cover_corpus.py build-fuzz-clang/bin/fuzz_token_answers fuzz/corpus/token_answers [--max 200]
"""
import argparse
import hashlib
import os
import shutil
import struct
import subprocess
import tempfile


def edges(harness, path, work):
    """The edges one input reaches, run alone in a directory of its own."""
    name = hashlib.sha1(open(path, "rb").read()).hexdigest()
    alone = os.path.join(work, "in", name)
    os.makedirs(alone, exist_ok=True)
    shutil.copy(path, alone)
    features = os.path.join(work, "features")
    subprocess.run([harness, "-runs=0", "-use_counters=0", "-use_cmp=0", "-features_dir=" + features, alone],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    found = os.path.join(features, name)
    data = open(found, "rb").read() if os.path.exists(found) else b""
    return set(struct.unpack(f"<{len(data) // 4}I", data))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("harness")
    parser.add_argument("corpus")
    parser.add_argument("--max", type=int, default=200)
    args = parser.parse_args()
    names = sorted(os.listdir(args.corpus))
    kept = [n for n in names if n.startswith(("seed-", "crash-"))]
    with tempfile.TemporaryDirectory() as work:
        os.makedirs(os.path.join(work, "features"))
        sets = {n: edges(args.harness, os.path.join(args.corpus, n), work) for n in names}
    covered = set().union(*(sets[n] for n in kept)) if kept else set()
    every = set().union(*sets.values())
    left = {n: sets[n] - covered for n in names if n not in kept and sets[n] - covered}
    chosen = []
    while left and len(kept) + len(chosen) < args.max:
        size = lambda n: os.path.getsize(os.path.join(args.corpus, n))  # noqa: E731
        best = max(left, key=lambda n: (len(left[n]), -size(n)))
        gained = left.pop(best)
        chosen.append(best)
        covered |= gained
        left = {n: s - gained for n, s in left.items() if s - gained}
    for n in names:
        if n not in kept and n not in chosen:
            os.remove(os.path.join(args.corpus, n))
    print(f"{len(kept) + len(chosen)} files cover {len(covered)} of {len(every)} edges")


if __name__ == "__main__":
    main()
