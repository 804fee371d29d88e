"""spls1_find_keep_optimal against a NumPy loop, and its growth with p.

Run by hand (not part of any test run), with the module on the path:

    PYTHONPATH=build/rel/py python3 bench/bench_find_keep_optimal.py
    PYTHONPATH=build/rel/py python3 bench/bench_find_keep_optimal.py --quick

On 1,000 x p for p = 256, 2,048 and 8,192 it times the keep sweep at k = 3
over 5 folds. No peer library has this sweep, so the baseline is a NumPy loop
that, per fold and keep value, copies and standardizes the training rows and
runs a hand-written sparse NIPALS (top-keep weights, deflation of X), then
scores the held-out rows by R^2. The loop runs the folds one after another;
BLAS gets the same thread budget through threadpoolctl.

The scaling column divides each time by (log2 p + 1) p, normalized to the
smallest p: a value near 1 means the time follows that growth law.
Each thread setting runs in its own subprocess.
"""

from __future__ import annotations

import argparse
import json
import math
import os

from _bench_common import add_timing_args, best_time, latent_design, parse_timing_args, run_worker, thread_env

N = 1000
PS = [256, 2048, 8192]
K = 3
FOLDS = 5


def data(n, p, seed):
    X, latent, rng = latent_design(n, p, seed, factors=3)
    X = X + rng.uniform(-3, 3, size=p)
    y = X[:, :5] @ rng.normal(size=5) + latent[:, 0] + 0.5 * rng.normal(size=n)
    return X, y


def grid(p):
    out, v = [], 1
    while v < p:
        out.append(v)
        v *= 2
    return out + [p]


def numpy_sweep(X, y, k, folds, seed):
    """Mean R^2 per keep value, refitting every fold and keep from a copy."""
    import numpy as np

    n, p = X.shape
    perm = np.random.default_rng(seed).permutation(n)
    parts = np.array_split(perm, folds)
    keeps = grid(p)
    scores = {keep: [] for keep in keeps}
    for v in range(folds):
        val = parts[v]
        train = np.concatenate([parts[u] for u in range(folds) if u != v])
        for keep in keeps:
            Xt = X[train]
            mean, scale = Xt.mean(0), Xt.std(0)
            Xt = (Xt - mean) / scale
            ym, ys = y[train].mean(), y[train].std()
            yt = (y[train] - ym) / ys
            W, P, Q = np.zeros((p, k)), np.zeros((p, k)), np.zeros(k)
            for a in range(k):
                w = Xt.T @ yt
                if keep < p:
                    w[np.argpartition(np.abs(w), p - keep)[: p - keep]] = 0.0
                w /= np.linalg.norm(w)
                t = Xt @ w
                tt = t @ t
                pa = Xt.T @ t / tt
                qa = yt @ t / tt
                Xt -= np.outer(t, pa)
                yt = yt - qa * t
                W[:, a], P[:, a], Q[a] = w, pa, qa
            coef = W @ np.linalg.solve(P.T @ W, Q)
            pred = ((X[val] - mean) / scale) @ coef
            yv = (y[val] - ym) / ys
            scores[keep].append(1.0 - np.sum((pred - yv) ** 2) / np.sum((yv - yv.mean()) ** 2))
    return {keep: float(np.mean(s)) for keep, s in scores.items()}


def worker(threads, min_runs, min_seconds):
    from threadpoolctl import threadpool_limits

    import _zarnet

    rows = []
    with threadpool_limits(limits=threads):
        for p in PS:
            X, y = data(N, p, seed=p)
            args = dict(X=X, y=y, k=K, seed=1, args={"n_folds": FOLDS})
            zt = best_time(lambda: _zarnet.call("spls1_find_keep_optimal", args, lambda t, f: f),
                           min_runs, min_seconds)
            nt = best_time(lambda: numpy_sweep(X, y, K, FOLDS, 1), 1, 0.0)
            rows.append(dict(p=p, zarnet=zt, numpy=nt))
    print(json.dumps(rows))


def run_setting(threads, label, args):
    return run_worker(__file__, threads, args, thread_env(None if label == "all cores" else threads, threads))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    add_timing_args(ap, 3, "1 run per measurement")
    args = parse_timing_args(ap, (1, 0.0))
    if args.worker is not None:
        worker(args.worker, args.min_runs, args.min_seconds)
        return
    cores = os.cpu_count() or 1
    print(f"spls1_find_keep_optimal vs a NumPy loop; {N} x p, k {K}, {FOLDS} folds; {cores} cores")
    for threads, label in ((1, "1 thread"), (cores, "all cores")):
        rows = run_setting(threads, label, args)
        print(f"\n{label}")
        print(f"  {'p':>6} {'zarnet ms':>10} {'numpy ms':>10} {'ratio':>7} {'scaling':>8}")
        base = None
        for r in rows:
            law = (math.log2(r["p"]) + 1) * r["p"]
            per = r["zarnet"] / law
            base = base or per
            print(f"  {r['p']:>6} {r['zarnet'] * 1e3:10.1f} {r['numpy'] * 1e3:10.1f} "
                  f"{r['numpy'] / r['zarnet']:7.1f}x {per / base:8.2f}")


if __name__ == "__main__":
    main()
