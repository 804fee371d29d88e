"""Pieces the Python benchmark scripts share: the timer, the worker
environment, the synthetic latent-factor design and the peak-memory probe.

The scripts run as `python3 bench/<script>.py`, which puts this folder first
on sys.path, so they import it as `_bench_common`.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time

BLAS_THREAD_VARS = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")


def best_time(fn, min_runs, min_seconds):
    """Best wall time of at least min_runs runs and min_seconds in total."""
    best = float("inf")
    runs = 0
    start = time.perf_counter()
    while runs < min_runs or time.perf_counter() - start < min_seconds:
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
        runs += 1
    return best


def paused(fn, min_runs, min_seconds):
    """best_time after a pause that lets the previous library's BLAS threads
    go idle."""
    time.sleep(0.3)
    return best_time(fn, min_runs, min_seconds)


def thread_env(zarnet_threads, blas_threads):
    """A copy of the environment for a worker process: ZARNET_NUM_THREADS set
    to zarnet_threads (None: unset, all cores), the BLAS thread variables set
    to blas_threads (None: left as they are)."""
    env = dict(os.environ)
    if zarnet_threads is None:
        env.pop("ZARNET_NUM_THREADS", None)
    else:
        env["ZARNET_NUM_THREADS"] = str(zarnet_threads)
    if blas_threads is not None:
        for var in BLAS_THREAD_VARS:
            env[var] = str(blas_threads)
    return env


def run_script(script, args, env):
    """Runs script with args in a fresh interpreter and returns the last line
    it printed."""
    out = subprocess.run([sys.executable, os.path.abspath(script), *args], env=env, check=True,
                         capture_output=True, text=True).stdout
    return out.strip().splitlines()[-1]


def latent_design(n, p, seed, factors=5):
    """X = latent @ loadings + noise, n x p, from a fresh generator; returns
    X, the n x factors latent scores and the generator, for the caller's
    further draws (y) in this order."""
    import numpy as np

    rng = np.random.default_rng(seed)
    latent = rng.normal(size=(n, factors))
    X = latent @ rng.normal(size=(factors, p)) + rng.normal(size=(n, p))
    return X, latent, rng


def add_timing_args(ap, min_runs, quick_help):
    """The options every timing script takes: the hidden --worker, --min-runs,
    --min-seconds and --quick."""
    ap.add_argument("--worker", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--min-runs", type=int, default=min_runs)
    ap.add_argument("--min-seconds", type=float, default=1.0)
    ap.add_argument("--quick", action="store_true", help=quick_help)


def parse_timing_args(ap, quick):
    """ap's arguments, with --quick setting (min_runs, min_seconds) to quick."""
    args = ap.parse_args()
    if args.quick:
        args.min_runs, args.min_seconds = quick
    return args


def run_worker(script, threads, args, env):
    """The JSON a script's --worker run with args' timing options printed
    last."""
    return json.loads(run_script(script, ["--worker", str(threads), "--min-runs", str(args.min_runs),
                                          "--min-seconds", str(args.min_seconds)], env))


def status_kib(field):
    """A field of /proc/self/status in KiB (VmRSS, VmHWM, ...)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)


def reset_peak():
    """Resets the process's peak resident size (VmHWM) to its current size;
    False where the kernel does not allow it."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def score_reference(X, y):
    """The score test in NumPy / SciPy: the statistic S and its p-value."""
    import numpy as np
    from scipy.stats import chi2

    n, p = X.shape
    Z = (X - X.mean(0)) / X.std(0)
    ys = (y - y.mean()) / y.std()
    v = Z.T @ ys
    S = v @ v
    lam = np.linalg.eigvalsh(Z.T @ Z if p <= n else Z @ Z.T)
    c = (lam**2).sum() / lam.sum()
    return S, chi2.sf(S / c, lam.sum() ** 2 / (lam**2).sum())


def sklearn_split_loop(X, y, k, n_splits, seed):
    """PLSRegression fit on a random half and correlation of its predictions
    with the other half, n_splits times (the split_nb statistic's work)."""
    import numpy as np
    from sklearn.cross_decomposition import PLSRegression

    n = X.shape[0]
    n_train = n // 2
    rng = np.random.default_rng(seed)
    r = []
    for _ in range(n_splits):
        perm = rng.permutation(n)
        tr, te = perm[:n_train], perm[n_train:]
        pred = PLSRegression(n_components=k).fit(X[tr], y[tr]).predict(X[te]).ravel()
        r.append(float(np.corrcoef(pred, y[te])[0, 1]))
    return r
