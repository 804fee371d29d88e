"""The confirmatory test's subsample interval against a scikit-learn loop.

Run by hand (not part of any test run), with the built module on the path:

    PYTHONPATH=build/rel/py python3 bench/bench_subsample_ci.py [--sk-draws 100]

zarnet: pls1_confirmatory_test with ci=True, n_boot 1000, and the cheapest
method (score, which draws nothing; split_nb forced with 2 splits where
score is not built), so the interval dominates the time.
scikit-learn: the same work per draw in a joblib loop (loky workers, one per
core, or a single sequential worker): an m-out-of-n subsample without
replacement (m = ceil(n^0.7)) and an n-row bootstrap sample,
PLSRegression(k) fitted on each, the leverage of the bootstrap fit's W, the
holdout correlation of the subsample fit. scikit-learn runs --sk-draws draws
and its time is scaled to 1000 draws (a linear loop). Each thread setting runs
in its own subprocess so that ZARNET_NUM_THREADS takes effect; BLAS runs one
thread in every process (the joblib workers supply the parallelism).

Peak RSS: a separate subprocess runs the zarnet call alone under
ZARNET_MEMORY_BUDGET=64M and reports its peak resident size (ru_maxrss) next
to the size of the inputs.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import resource
import time

from _bench_common import latent_design, run_script, thread_env

CASES = [(200, 5000, 2), (1000, 100, 3)]  # (n, p, k)
N_BOOT = 1000


def data(n, p, seed):
    X, latent, rng = latent_design(n, p, seed)
    return X, latent[:, 0] + 0.5 * rng.normal(size=n)


def zcall(name, **args):
    import _zarnet

    return _zarnet.call(name, args, lambda type_name, fields: fields)[0]


def zarnet_ci(X, y, k):
    import _zarnet

    args = dict(X=X, y=y, k=k, ci=True, n_boot=N_BOOT, seed=1)
    try:
        return zcall("pls1_confirmatory_test", test_method="score", **args)
    except _zarnet.ZarnetException as e:
        if "not available" not in str(e):
            raise
    return zcall("pls1_confirmatory_test", test_method="split_nb", args={"n_splits": 2, "force": True}, **args)


def sk_draw(X, y, k, m, seed):
    import numpy as np
    from sklearn.cross_decomposition import PLSRegression

    rng = np.random.default_rng(seed)
    n = X.shape[0]
    perm = rng.permutation(n)
    sub, hold = perm[:m], perm[m:]
    boot = rng.integers(0, n, size=n)
    a = PLSRegression(n_components=k).fit(X[sub], y[sub])
    b = PLSRegression(n_components=k).fit(X[boot], y[boot])
    W = b.x_weights_
    lev = np.einsum("ij,ji->i", W, np.linalg.solve(W.T @ W, W.T))
    pred = a.predict(X[hold]).ravel()
    r = np.corrcoef(pred, y[hold])[0, 1]
    return a.coef_.ravel(), lev, r


def sk_loop(X, y, k, draws, jobs):
    from joblib import Parallel, delayed

    m = math.ceil(X.shape[0] ** 0.7)
    return Parallel(n_jobs=jobs)(delayed(sk_draw)(X, y, k, m, s) for s in range(draws))


def worker(threads, sk_draws):
    from threadpoolctl import threadpool_limits

    rows = []
    for n, p, k in CASES:
        X, y = data(n, p, seed=n + p)
        zarnet_ci(X, y, k)  # warm the pool
        t0 = time.perf_counter()
        out = zarnet_ci(X, y, k)
        zt = time.perf_counter() - t0
        assert out["ci"]["n_boot_finite"] == N_BOOT
        with threadpool_limits(limits=1 if threads > 1 else threads):
            sk_loop(X, y, k, min(sk_draws, 2 * threads), threads)  # warm the workers
            t0 = time.perf_counter()
            sk_loop(X, y, k, sk_draws, threads)
            st = (time.perf_counter() - t0) * N_BOOT / sk_draws
        rows.append(dict(case=f"{n} x {p}, k {k}", zarnet=zt, sklearn=st))
    print(json.dumps(rows))


def rss_worker():
    import numpy as np

    rows = []
    for n, p, k in CASES:
        X, y = data(n, p, seed=n + p)
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        zarnet_ci(X, y, k)
        after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        rows.append(dict(case=f"{n} x {p}, k {k}", peak_kib=after, growth_kib=after - before,
                         inputs_kib=(X.nbytes + y.nbytes) // 1024, seeds_kib=8 * N_BOOT // 1024))
    print(json.dumps(rows))


def sub(args, env):
    return json.loads(run_script(__file__, args, env))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--worker", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--rss", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--sk-draws", type=int, default=100)
    args = ap.parse_args()
    if args.rss:
        rss_worker()
        return
    if args.worker is not None:
        worker(args.worker, args.sk_draws)
        return
    cores = os.cpu_count() or 1
    print(f"subsample interval, n_boot {N_BOOT}; {cores} cores; scikit-learn scaled from {args.sk_draws} draws")
    for threads, label in ((1, "1 thread"), (cores, "all cores")):
        # joblib's workers supply the parallelism: one BLAS thread each.
        env = thread_env(1 if threads == 1 else None, 1)
        rows = sub(["--worker", str(threads), "--sk-draws", str(args.sk_draws)], env)
        print(f"\n{label}")
        print(f"  {'case':<20} {'zarnet s':>9} {'sklearn s':>10} {'ratio':>7}")
        for r in rows:
            print(f"  {r['case']:<20} {r['zarnet']:9.3f} {r['sklearn']:10.3f} {r['sklearn'] / r['zarnet']:7.1f}x")
    env = dict(os.environ, ZARNET_MEMORY_BUDGET="64M")
    print("\npeak RSS with ZARNET_MEMORY_BUDGET=64M (KiB)")
    for r in sub(["--rss"], env):
        print(f"  {r['case']:<20} peak {r['peak_kib']}  growth in the call {r['growth_kib']}  "
              f"inputs {r['inputs_kib']}  seeds {r['seeds_kib']}")


if __name__ == "__main__":
    main()
