"""pls1_perm_null against a loop refitting scikit-learn's PLSRegression on each
permuted response, on the same data.

Run by hand (not part of any test run), against an installed module or a
build tree (PYTHONPATH=build/rel/py):

    python3 bench/bench_perm_null.py                 # 1 thread and all cores
    python3 bench/bench_perm_null.py --n-perm 100    # a shorter run

Cases: 5,000 x 200 (the p-space Gram engine) and 200 x 5,000 (the n-space
engine), k = 2. scikit-learn: PLSRegression(2) refitted on every permuted y,
split over the same number of worker processes as zarnet's threads (BLAS held
at one thread per worker). The scikit-learn time of the full run is
extrapolated from the first `--sk-perm` permutations per worker. Each thread
setting runs in its own subprocess.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time

CASES = [(5000, 200), (200, 5000)]
K = 2


def data(n, p, seed):
    import numpy as np

    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    y = X[:, 0] - 0.5 * X[:, 1] + rng.normal(size=n)
    return X, y


def sk_chunk(args):
    n, p, n_perm, seed = args
    import numpy as np
    from sklearn.cross_decomposition import PLSRegression
    from threadpoolctl import threadpool_limits

    X, y = data(n, p, 1)
    rng = np.random.default_rng(seed)
    with threadpool_limits(1):
        t0 = time.perf_counter()
        for _ in range(n_perm):
            PLSRegression(K).fit(X, rng.permutation(y))
        return time.perf_counter() - t0


def child(mode, n, p, n_perm, threads, sk_perm):
    if mode == "zarnet":
        os.environ["ZARNET_NUM_THREADS"] = str(threads)
        import _zarnet as zn

        X, y = data(n, p, 1)
        t0 = time.perf_counter()
        zn.call("pls1_perm_null", {"X": X, "y": y, "k": K, "n_perm": n_perm, "seed": 1}, lambda t, f: f)
        return time.perf_counter() - t0
    from concurrent.futures import ProcessPoolExecutor

    per = max(1, sk_perm)
    t0 = time.perf_counter()
    with ProcessPoolExecutor(threads) as ex:
        list(ex.map(sk_chunk, [(n, p, per, s) for s in range(threads)]))
    wall = time.perf_counter() - t0
    # Every worker ran `per` refits; the full run needs n_perm / threads each.
    return wall * (n_perm / threads) / per


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n-perm", type=int, default=1000)
    ap.add_argument("--sk-perm", type=int, default=20)
    ap.add_argument("--child", nargs=6)
    a = ap.parse_args()
    if a.child:
        mode, n, p, n_perm, threads, sk_perm = a.child
        print(json.dumps(child(mode, int(n), int(p), int(n_perm), int(threads), int(sk_perm))))
        return
    cores = os.cpu_count() or 1
    for n, p in CASES:
        for threads in sorted({1, cores}):
            times = {}
            for mode in ("zarnet", "sklearn"):
                out = subprocess.run([sys.executable, __file__, "--child", mode, str(n), str(p), str(a.n_perm),
                                      str(threads), str(a.sk_perm)], capture_output=True, text=True, check=True)
                times[mode] = json.loads(out.stdout.strip().splitlines()[-1])
            print(f"{n} x {p}, k={K}, n_perm={a.n_perm}, threads={threads}: zarnet {times['zarnet']:.2f} s, "
                  f"scikit-learn {times['sklearn']:.2f} s (extrapolated), ratio {times['sklearn'] / times['zarnet']:.1f}x")


if __name__ == "__main__":
    main()
