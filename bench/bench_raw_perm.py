"""The raw_perm confirmatory test against scikit-learn's permutation_test_score
and a loop of ikpls fast cross-validation over the permuted responses, on the
same data.

Run by hand (not part of any test run), against an installed module or a
build tree (PYTHONPATH=build/rel/py):

    python3 bench/bench_raw_perm.py                  # 1 thread and all cores
    python3 bench/bench_raw_perm.py --sk-perm 4      # shorter peer runs

Cases (n x p, k), 999 permutations, 5 folds: 200 x 5,000 with k = 1 (the
sample-space route), 2 (the batched n-space kernel) and 5; 500 x 2,000 with
k = 10 and 2,000 x 200 with k = 5 (primal refits). The data are a
latent-factor design (_bench_common.latent_design) with y following the first
latent score.

- zarnet: pls1_confirmatory_test(test_method="raw_perm", n_perm 999,
  n_folds 5), ZARNET_NUM_THREADS set to the thread count; also the peak
  resident memory the call added (ru_maxrss after minus the resident size
  before), with ZARNET_MEMORY_BUDGET as given by --budget.
- scikit-learn: permutation_test_score(PLSRegression(k), cv=KFold(5),
  n_jobs=-1 for all cores, n_jobs=1 with BLAS held at one thread for one),
  timed with --sk-perm permutations (default 19) and scaled linearly to 999
  (it fits 1 + n_permutations scored columns, so the factor is
  1000 / (1 + sk_perm)); with n_jobs=-1 the worker pool is started by a
  small untimed call first, so its start-up is not scaled up.
- ikpls, when installed: fast cross-validation (algorithm 1 and 2, the
  faster reported) of the observed and --sk-perm permuted responses, one
  cross_validate call per response, scaled the same way; n_jobs as above.

Each (library, thread setting, case) runs in its own subprocess. The
machine may be shared: read the figures as such.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
import sys
import time

from _bench_common import latent_design

CASES = [(200, 5000, 1), (200, 5000, 2), (200, 5000, 5), (500, 2000, 10), (2000, 200, 5)]
N_PERM = 999
FOLDS = 5


def data(n, p):
    X, latent, rng = latent_design(n, p, seed=n + p)
    y = latent[:, 0] + rng.normal(size=n)
    return X, y


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def run_zarnet(X, y, k):
    import _zarnet as zn

    args = {"X": X, "y": y, "k": k, "test_method": "raw_perm", "args": {"n_perm": N_PERM, "n_folds": FOLDS},
            "seed": 1}
    before = rss_bytes()
    t0 = time.perf_counter()
    out, _warnings = zn.call("pls1_confirmatory_test", args, lambda t, f: f)
    wall = time.perf_counter() - t0
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    return {"seconds": wall, "peak_added_mb": max(0, peak - before) / 2**20, "pvalue": out["pvalue"]}


def run_sklearn(X, y, k, n_jobs, sk_perm):
    from sklearn.cross_decomposition import PLSRegression
    from sklearn.model_selection import KFold, permutation_test_score

    if n_jobs != 1:
        # Start the worker pool (and its imports) before timing; joblib reuses it.
        permutation_test_score(PLSRegression(1), X[:50, :10], y[:50], cv=KFold(FOLDS), n_permutations=16,
                               n_jobs=n_jobs, random_state=0)
    t0 = time.perf_counter()
    permutation_test_score(PLSRegression(k), X, y, cv=KFold(FOLDS), n_permutations=sk_perm, n_jobs=n_jobs,
                           random_state=0)
    return (time.perf_counter() - t0) * (N_PERM + 1) / (sk_perm + 1)


def run_ikpls(X, y, k, n_jobs, sk_perm):
    import numpy as np
    from ikpls.fast_cross_validation.numpy import PLS as FastPLS

    folds = np.arange(X.shape[0]) % FOLDS
    rng = np.random.default_rng(0)
    ys = [y] + [rng.permutation(y) for _ in range(sk_perm)]

    def mse(Y_true, Y_pred):
        e = Y_true[None] - Y_pred
        return np.mean(e * e, axis=(1, 2))

    best = float("inf")
    for algorithm in (1, 2):
        pls = FastPLS(algorithm=algorithm, center_X=True, center_Y=True, scale_X=True, scale_Y=True)
        t0 = time.perf_counter()
        for yy in ys:
            pls.cross_validate(X, yy.reshape(-1, 1), A=k, folds=folds, metric_function=mse, n_jobs=n_jobs,
                               verbose=0)
        best = min(best, time.perf_counter() - t0)
    return best * (N_PERM + 1) / (sk_perm + 1)


def child(mode, n, p, k, threads, sk_perm):
    if mode == "zarnet":
        os.environ["ZARNET_NUM_THREADS"] = str(threads)
        X, y = data(n, p)
        return run_zarnet(X, y, k)
    import numpy  # noqa: F401
    from threadpoolctl import threadpool_limits

    X, y = data(n, p)
    n_jobs = 1 if threads == 1 else -1
    limits = threadpool_limits(1) if threads == 1 else None
    try:
        if mode == "sklearn":
            return run_sklearn(X, y, k, n_jobs, sk_perm)
        try:
            import ikpls  # noqa: F401
        except ImportError:
            return None
        return run_ikpls(X, y, k, n_jobs, sk_perm)
    finally:
        if limits is not None:
            limits.unregister()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sk-perm", type=int, default=19)
    ap.add_argument("--budget", default=None, help="ZARNET_MEMORY_BUDGET for the zarnet runs (default: unset)")
    ap.add_argument("--threads", default=None, help="comma-separated thread counts (default: 1 and all cores)")
    ap.add_argument("--no-peers", action="store_true")
    ap.add_argument("--cases", default=None, help="comma-separated NxPxK cases (default: all)")
    ap.add_argument("--child", nargs=6)
    a = ap.parse_args()
    if a.child:
        mode, n, p, k, threads, sk_perm = a.child
        print(json.dumps(child(mode, int(n), int(p), int(k), int(threads), int(sk_perm))))
        return
    cores = os.cpu_count() or 1
    threads_list = [int(t) for t in a.threads.split(",")] if a.threads else sorted({1, cores})
    env = dict(os.environ)
    if a.budget is not None:
        env["ZARNET_MEMORY_BUDGET"] = a.budget
    modes = ("zarnet",) if a.no_peers else ("zarnet", "sklearn", "ikpls")
    cases = [tuple(int(v) for v in c.split("x")) for c in a.cases.split(",")] if a.cases else CASES
    for n, p, k in cases:
        for threads in threads_list:
            res = {}
            for mode in modes:
                out = subprocess.run([sys.executable, __file__, "--child", mode, str(n), str(p), str(k),
                                      str(threads), str(a.sk_perm)], capture_output=True, text=True, check=True,
                                     env=env)
                res[mode] = json.loads(out.stdout.strip().splitlines()[-1])
            z = res["zarnet"]
            line = (f"{n} x {p}, k={k}, threads={threads}: zarnet {z['seconds']:.3f} s "
                    f"(peak +{z['peak_added_mb']:.0f} MB, p={z['pvalue']:.3f})")
            if "sklearn" in res:
                line += f", scikit-learn {res['sklearn']:.1f} s (scaled), ratio {res['sklearn'] / z['seconds']:.0f}x"
            if "ikpls" in res:
                ik = res["ikpls"]
                line += ", ikpls not installed" if ik is None else f", ikpls {ik:.1f} s (scaled), ratio {ik / z['seconds']:.1f}x"
            print(line, flush=True)


if __name__ == "__main__":
    main()
