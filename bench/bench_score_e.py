"""The score and e tests against their NumPy / SciPy / scikit-learn
counterparts, in the same process, on the same data.

Run by hand (not part of any test run), against a build of the module:

    PYTHONPATH=build/rel/py python3 bench/bench_score_e.py          # 1 thread and all cores
    PYTHONPATH=build/rel/py python3 bench/bench_score_e.py --quick

score: pls1_confirmatory_test(test_method="score") against the reference
computation (standardization with divisor n, v = Z'y, S = v'v, the Gram of
the smaller side, eigvalsh, Satterthwaite's chi2.sf), on 100 x 100,000 (the
n x n Gram) and 5,000 x 500 (the p x p Gram).
e: pls1_confirmatory_test(test_method="e", k=3) on 2,000 x 1,000 against
scikit-learn's PLSRegression fit and predict on the same training half plus
the NumPy Gaussian likelihood.

Each thread setting runs in its own subprocess so that ZARNET_NUM_THREADS
takes effect; the BLAS gets the same thread budget. Each case also runs once
in a fresh subprocess that reports its peak resident memory above the data
(ru_maxrss after the call minus before it), for zarnet and the reference
apart. Times are the best of several runs; ratio = reference / zarnet (above
1: zarnet is faster).
"""

from __future__ import annotations

import argparse
import json
import os
import resource

from _bench_common import add_timing_args, best_time, parse_timing_args, run_script, score_reference, thread_env

SCORE_CASES = [(100, 100000), (5000, 500)]
E_CASE = (2000, 1000, 3)


def data(n, p, seed):
    import numpy as np

    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    return X, 0.2 * X[:, 0] + rng.normal(size=n)


def e_reference(X, y, k, train, test):
    import numpy as np
    from sklearn.cross_decomposition import PLSRegression

    model = PLSRegression(n_components=k, scale=True).fit(X[train], y[train])
    resid_tr = y[train] - model.predict(X[train]).ravel()
    resid_te = y[test] - model.predict(X[test]).ravel()
    var_a = resid_tr @ resid_tr / len(train)
    u = y[test]
    var_0 = u.var()
    m = len(test)
    return (-m / 2 * np.log(2 * np.pi * var_a) - resid_te @ resid_te / (2 * var_a)) - (
        -m / 2 * np.log(2 * np.pi * var_0) - m / 2)


def zcall(**args):
    import _zarnet

    return _zarnet.call("pls1_confirmatory_test", args, lambda t, f: f)[0]


def worker(threads, min_runs, min_seconds):
    import numpy as np
    from threadpoolctl import threadpool_limits

    rows = []
    with threadpool_limits(limits=threads):
        for n, p in SCORE_CASES:
            X, y = data(n, p, n + p)
            zt = best_time(lambda: zcall(X=X, y=y, test_method="score", seed=1), min_runs, min_seconds)
            rt = best_time(lambda: score_reference(X, y), min_runs, min_seconds)
            S, pv = score_reference(X, y)
            r = zcall(X=X, y=y, test_method="score", seed=1)
            rows.append(dict(case=f"score {n} x {p}", zarnet=zt, ref=rt,
                             agree=abs(r["pvalue"] - pv) / pv if pv > 0 else abs(r["pvalue"])))
        n, p, k = E_CASE
        X, y = data(n, p, 3)
        rng = np.random.default_rng(0)
        perm = rng.permutation(n)
        train, test = perm[: n // 2], perm[n // 2:]
        zt = best_time(lambda: zcall(X=X, y=y, k=k, test_method="e", seed=1), min_runs, min_seconds)
        rt = best_time(lambda: e_reference(X, y, k, train, test), min_runs, min_seconds)
        rows.append(dict(case=f"e {n} x {p}, k {k}", zarnet=zt, ref=rt, agree=float("nan")))
    print(json.dumps(rows))


def memory_worker(case, side):
    """Peak resident bytes of one call above the data (fresh process)."""
    kind, n, p = case.split(":")[0], *map(int, case.split(":")[1:])
    X, y = data(n, p, n + p if kind == "score" else 3)
    import _zarnet  # noqa: F401  (load the module before measuring)
    import numpy as np  # noqa: F401
    from scipy.stats import chi2  # noqa: F401
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    if kind == "score":
        zcall(X=X, y=y, test_method="score", seed=1) if side == "zarnet" else score_reference(X, y)
    print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024)


def sub(args, env_threads=None):
    return run_script(__file__, args, thread_env(env_threads, env_threads))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    add_timing_args(ap, 5, "3 runs / 0.2 s per measurement")
    ap.add_argument("--memory", nargs=2, help=argparse.SUPPRESS)
    args = parse_timing_args(ap, (3, 0.2))
    if args.worker is not None:
        worker(args.worker, args.min_runs, args.min_seconds)
        return
    if args.memory:
        memory_worker(*args.memory)
        return
    cores = os.cpu_count() or 1
    print(f"score and e vs NumPy / SciPy / scikit-learn; {cores} cores; best of >= {args.min_runs} runs")
    for threads, label in ((1, "1 thread"), (cores, "all cores")):
        rows = json.loads(sub(["--worker", str(threads), "--min-runs", str(args.min_runs),
                               "--min-seconds", str(args.min_seconds)], threads if threads == 1 else None))
        print(f"\n{label}")
        print(f"  {'case':<28} {'zarnet ms':>10} {'reference ms':>13} {'ratio':>7}  {'p rel diff':>10}")
        for r in rows:
            print(f"  {r['case']:<28} {r['zarnet'] * 1e3:10.2f} {r['ref'] * 1e3:13.2f} "
                  f"{r['ref'] / r['zarnet']:7.2f}x {r['agree']:10.1e}")
    print("\npeak memory above the data (MB)")
    for n, p in SCORE_CASES:
        z = int(sub(["--memory", f"score:{n}:{p}", "zarnet"])) / 1e6
        r = int(sub(["--memory", f"score:{n}:{p}", "reference"])) / 1e6
        print(f"  score {n} x {p}: zarnet {z:8.1f}   reference {r:8.1f}   (X itself {n * p * 8 / 1e6:.1f})")


if __name__ == "__main__":
    main()
