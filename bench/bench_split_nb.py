"""The split_nb test against a scikit-learn loop, on the same data.

Run by hand (not part of any test run), against an installed module or a
build tree (PYTHONPATH=build/rel/py):

    python3 bench/bench_split_nb.py            # 1 thread and 8 threads
    python3 bench/bench_split_nb.py --quick    # fewer repeats

zarnet: pls1_confirmatory_test with test_method "split_nb" (force), k = 2 and
50 splits. scikit-learn: a Python loop over 50 random half splits, each a
PLSRegression(2) fit on the training half, a prediction of the test half and
Pearson's r, then the same corrected t test on the r's. Each thread setting
runs in its own subprocess (ZARNET_NUM_THREADS for zarnet, threadpoolctl for
scikit-learn's BLAS). Times are the best of several runs; the ratio is
scikit-learn's time over zarnet's. The two p-values come from different
random splits, so they agree only within their Monte-Carlo spread.
"""

from __future__ import annotations

import argparse
import json
import math

from _bench_common import (add_timing_args, best_time, latent_design, parse_timing_args, run_worker,
                           sklearn_split_loop, thread_env)

CASES = [(1000, 500), (200, 5000)]  # (n, p)
K = 2
N_SPLITS = 50


def data(n, p, seed):
    X, latent, rng = latent_design(n, p, seed)
    return X, 0.3 * latent[:, 0] + rng.normal(size=n)


def nb_pvalue(r, n_train, n_test):
    from scipy.stats import t as student_t

    z = [0.5 * math.log1p(2 * h / (1 - h)) for h in (min(max(v, -0.9999), 0.9999) for v in r)]
    b = len(z)
    zbar = sum(z) / b
    s = sum((v - zbar) ** 2 for v in z)
    se = math.sqrt(1 / b + n_test / n_train) * math.sqrt(s / (b - 1))
    return float(student_t.sf(zbar / max(se, 1e-15), b - 1))


def sklearn_split_nb(X, y, seed):
    r = sklearn_split_loop(X, y, K, N_SPLITS, seed)
    n = X.shape[0]
    n_train = n // 2
    return nb_pvalue(r, n_train, n - n_train)


def worker(threads, min_runs, min_seconds):
    from threadpoolctl import threadpool_limits

    import _zarnet

    def zarnet_split_nb(X, y, seed):
        args = {"X": X, "y": y, "k": K, "test_method": "split_nb",
                "args": {"n_splits": N_SPLITS, "force": True}, "seed": seed}
        return _zarnet.call("pls1_confirmatory_test", args, lambda t, f: f)[0]["pvalue"]

    rows = []
    with threadpool_limits(limits=threads):
        for n, p in CASES:
            X, y = data(n, p, seed=n + p)
            zt = best_time(lambda: zarnet_split_nb(X, y, 1), min_runs, min_seconds)
            st = best_time(lambda: sklearn_split_nb(X, y, 1), max(1, min_runs // 2), min_seconds)
            rows.append(dict(case=f"split_nb {n} x {p}, k {K}, {N_SPLITS} splits", zarnet=zt, sklearn=st,
                             p_zarnet=zarnet_split_nb(X, y, 1), p_sklearn=sklearn_split_nb(X, y, 1)))
    print(json.dumps(rows))


def run_setting(threads, args):
    return run_worker(__file__, threads, args, thread_env(threads, threads))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    add_timing_args(ap, 3, "2 runs / 0.1 s per measurement")
    args = parse_timing_args(ap, (2, 0.1))
    if args.worker is not None:
        worker(args.worker, args.min_runs, args.min_seconds)
        return
    print(f"split_nb: zarnet vs a scikit-learn loop; best of >= {args.min_runs} runs / {args.min_seconds} s")
    for threads in (1, 8):
        rows = run_setting(threads, args)
        print(f"\n{threads} thread(s) (ZARNET_NUM_THREADS={threads}, BLAS threads {threads})")
        print(f"  {'case':<40} {'zarnet ms':>10} {'sklearn ms':>11} {'ratio':>7}  {'p zarnet':>9} {'p sklearn':>9}")
        for r in rows:
            print(f"  {r['case']:<40} {r['zarnet'] * 1e3:10.1f} {r['sklearn'] * 1e3:11.1f} "
                  f"{r['sklearn'] / r['zarnet']:7.1f}x  {r['p_zarnet']:9.2e} {r['p_sklearn']:9.2e}")


if __name__ == "__main__":
    main()
