"""pls1_rotation_stability against a NumPy / scikit-learn loop.

Run by hand (not part of any test run), with the built module on the path:

    PYTHONPATH=build/rel/py python3 bench/bench_rotation_stability.py [--sk-draws 100]

zarnet: pls1_rotation_stability, n_boot 1000, on 1,000 x 200 for k = 3, 5, 6
and 7. The loop does the same work per subsample in joblib workers (one per
core, or a single sequential worker): an m-out-of-n subsample
(m = ceil(n^0.7)), PLSRegression(k) on it, SciPy's orthogonal_procrustes into
the reference W, a NumPy varimax, and SciPy's linear_sum_assignment on |C|
for the two signed alignments. The loop runs --sk-draws draws and its time is
scaled to 1000 (a linear loop). Each thread setting runs in its own
subprocess so that ZARNET_NUM_THREADS takes effect; BLAS runs one thread in
every process.

The last column compares time(k = 7) / time(k = 6) with the ratio of the fit
costs, taken as (2k + 2) at k = 7 over k = 6: alignment (k! k per subsample)
should not dominate.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import subprocess
import sys
import time

N, P = 1000, 200
KS = [3, 5, 6, 7]
N_BOOT = 1000


def data(seed):
    import numpy as np

    rng = np.random.default_rng(seed)
    latent = rng.normal(size=(N, 8))
    X = latent @ rng.normal(size=(8, P)) + rng.normal(size=(N, P))
    return X, latent[:, :3] @ np.array([1.0, 0.6, 0.3]) + 0.5 * rng.normal(size=N)


def zarnet_run(X, y, k):
    import _zarnet

    return _zarnet.call("pls1_rotation_stability",
                        dict(X=X, y=y, k=k, n_boot=N_BOOT, seed=1, max_skip_rate=1.0),
                        lambda t, f: f)[0]


def varimax(W, max_iter=50, tol=1e-8):
    import numpy as np

    p, k = W.shape
    h = np.sqrt((W ** 2).sum(axis=1, keepdims=True))
    h[h == 0] = 1.0
    A = W / h
    R = np.eye(k)
    d = 0.0
    for _ in range(max_iter):
        L = A @ R
        u, s, vt = np.linalg.svd(A.T @ (L ** 3 - L @ np.diag((L ** 2).sum(axis=0)) / p))
        R = u @ vt
        d_new = s.sum()
        if d_new - d < tol:
            break
        d = d_new
    return W @ R


def aligned(src, tgt):
    import numpy as np
    from scipy.optimize import linear_sum_assignment

    C = src.T @ tgt
    rows, cols = linear_sum_assignment(-np.abs(C))
    perm = np.empty(tgt.shape[1], dtype=int)
    perm[cols] = rows
    sign = np.where(C[perm, np.arange(tgt.shape[1])] < 0, -1.0, 1.0)
    return ((src[:, perm] * sign - tgt) ** 2).sum(axis=0)


def sk_draw(X, y, k, m, W_ref, W_rot_ref, seed):
    import numpy as np
    from scipy.linalg import orthogonal_procrustes
    from sklearn.cross_decomposition import PLSRegression

    rng = np.random.default_rng(seed)
    sub = rng.permutation(X.shape[0])[:m]
    W = PLSRegression(n_components=k).fit(X[sub], y[sub]).x_weights_
    unrot = aligned(W, W_ref)
    R, _ = orthogonal_procrustes(W, W_ref)
    rot = aligned(varimax(W @ R), W_rot_ref)
    return unrot, rot


def sk_loop(X, y, k, draws, jobs):
    from joblib import Parallel, delayed
    from sklearn.cross_decomposition import PLSRegression

    W_ref = PLSRegression(n_components=k).fit(X, y).x_weights_
    W_rot_ref = varimax(W_ref)
    m = math.ceil(X.shape[0] ** 0.7)
    return Parallel(n_jobs=jobs)(delayed(sk_draw)(X, y, k, m, W_ref, W_rot_ref, s) for s in range(draws))


def worker(threads, sk_draws):
    from threadpoolctl import threadpool_limits

    X, y = data(3)
    rows = []
    for k in KS:
        zarnet_run(X, y, k)  # warm the pool
        t0 = time.perf_counter()
        zarnet_run(X, y, k)
        zt = time.perf_counter() - t0
        with threadpool_limits(limits=1):
            sk_loop(X, y, k, min(sk_draws, 2 * threads), threads)  # warm the workers
            t0 = time.perf_counter()
            sk_loop(X, y, k, sk_draws, threads)
            st = (time.perf_counter() - t0) * N_BOOT / sk_draws
        rows.append(dict(k=k, zarnet=zt, loop=st))
    print(json.dumps(rows))


def sub(args, env):
    cmd = [sys.executable, os.path.abspath(__file__)] + args
    out = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--worker", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--sk-draws", type=int, default=100)
    ap.add_argument("--all-cores-only", action="store_true")
    args = ap.parse_args()
    if args.worker is not None:
        worker(args.worker, args.sk_draws)
        return
    cores = os.cpu_count() or 1
    print(f"rotation stability, {N} x {P}, n_boot {N_BOOT}; {cores} cores; loop scaled from {args.sk_draws} draws")
    settings = ((cores, "all cores"),) if args.all_cores_only else ((1, "1 thread"), (cores, "all cores"))
    for threads, label in settings:
        env = dict(os.environ)
        if threads == 1:
            env["ZARNET_NUM_THREADS"] = "1"
        else:
            env.pop("ZARNET_NUM_THREADS", None)
        for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
            env[var] = "1"
        rows = sub(["--worker", str(threads), "--sk-draws", str(args.sk_draws)], env)
        print(f"\n{label}")
        print(f"  {'k':>3} {'zarnet s':>9} {'loop s':>9} {'ratio':>7}")
        for r in rows:
            print(f"  {r['k']:>3} {r['zarnet']:9.3f} {r['loop']:9.3f} {r['loop'] / r['zarnet']:7.1f}x")
        t = {r["k"]: r["zarnet"] for r in rows}
        if 6 in t and 7 in t:
            print(f"  time(k=7)/time(k=6) = {t[7] / t[6]:.2f}; fit-cost ratio (2k+2) = {16 / 14:.2f}")


if __name__ == "__main__":
    main()
