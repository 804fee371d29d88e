"""zarnet against scikit-learn, side by side, on the same data.

Run by hand (not part of any test run), after `pip install .`:

    python3 bench/bench_vs_sklearn.py            # 1 thread and all cores
    python3 bench/bench_vs_sklearn.py --quick    # fewer repeats

Cases: pls1_fit against PLSRegression.fit (tall shapes in both layouts of X), pls1_predict against
PLSRegression.predict, pls3_fit against PLSSVD.fit; for pls1 also against
ikpls (its improved kernel algorithm #2 for tall X, #1 otherwise), a
benchmark-only peer: install it by hand to compare (`pip install ikpls`), it
is skipped when missing. Each library is timed in its own block after a short
pause, because BLAS threads spin for about 0.1 s after a call and slow
whatever runs next. Each thread setting runs
in its own subprocess so that ZARNET_NUM_THREADS takes effect; scikit-learn's
BLAS gets the same thread budget through threadpoolctl. Times are the best of
several runs, each including the Python call and the conversion of the
result; the ratio is scikit-learn's time over zarnet's (above 1: zarnet is
faster).
"""

from __future__ import annotations

import argparse
import json
import os

from _bench_common import add_timing_args, latent_design, parse_timing_args, paused, run_worker, thread_env

FIT_CASES = [  # (n, p, k, layout of X: "C" NumPy's default, "F" Fortran order)
    (100, 1000, 5, "C"),
    (1000, 200, 10, "C"),
    (5000, 500, 10, "C"),
    (5000, 500, 10, "F"),
    (100, 20000, 3, "C"),
    (20000, 100, 10, "C"),  # tall and narrow
    (20000, 100, 10, "F"),
    (32000, 500, 10, "C"),
    (32000, 500, 10, "F"),
    (2000, 2000, 10, "C"),
    (2000, 2000, 10, "F"),
]
PLS3_CASE = (500, 10000, 20, 5)  # (n, p, q, k)


def ikpls_pls():
    """ikpls's NumPy PLS class, or None when ikpls is not installed."""
    try:
        from ikpls.numpy import PLS
    except ImportError:
        try:
            from ikpls.numpy_ikpls import PLS  # older releases
        except ImportError:
            return None
    return PLS


def data(n, p, seed, q=None):
    X, latent, rng = latent_design(n, p, seed)
    if q is None:
        return X, latent[:, 0] + 0.5 * rng.normal(size=n)
    return X, latent @ rng.normal(size=(5, q)) + rng.normal(size=(n, q))


def worker(threads, min_runs, min_seconds):
    import numpy as np
    from sklearn.cross_decomposition import PLSSVD, PLSRegression
    from threadpoolctl import threadpool_limits

    import _zarnet

    def make(type_name, fields):
        return fields

    def zcall(name, **args):
        return _zarnet.call(name, args, make)[0]

    rows = []
    with threadpool_limits(limits=threads):
        IK = ikpls_pls()
        for n, p, k, order in FIT_CASES:
            X, y = data(n, p, seed=n + p)
            X = np.asfortranarray(X) if order == "F" else np.ascontiguousarray(X)
            zt = paused(lambda: zcall("pls1_fit", X=X, y=y, k=k), min_runs, min_seconds)
            st = paused(lambda: PLSRegression(n_components=k).fit(X, y), min_runs, min_seconds)
            model = zcall("pls1_fit", X=X, y=y, k=k)
            ref = PLSRegression(n_components=k).fit(X, y)
            zp = paused(lambda: zcall("pls1_predict", model=model, X_new=X), min_runs, min_seconds)
            sp = paused(lambda: ref.predict(X), min_runs, min_seconds)
            ours = zcall("pls1_predict", model=model, X_new=X)
            agree = float(np.max(np.abs(ours - ref.predict(X).ravel())) / np.max(np.abs(ref.predict(X))))
            fit_row = dict(case=f"pls1_fit {n} x {p}, k {k}, {order}", zarnet=zt, sklearn=st, agree=agree)
            pred_row = dict(case=f"pls1_predict {n} x {p}, k {k}, {order}", zarnet=zp, sklearn=sp, agree=agree)
            if IK is not None:
                # ddof 1 standardizes as zarnet and scikit-learn do.
                algo = 2 if n > p else 1
                y2 = y.reshape(-1, 1)
                fit_row["ikpls"] = paused(lambda: IK(algorithm=algo, ddof=1).fit(X, y2, k), min_runs, min_seconds)
                ik = IK(algorithm=algo, ddof=1).fit(X, y2, k)
                pred_row["ikpls"] = paused(lambda: ik.predict(X, n_components=k), min_runs, min_seconds)
                ik_pred = ik.predict(X, n_components=k).ravel()
                fit_row["ikpls_agree"] = pred_row["ikpls_agree"] = float(
                    np.max(np.abs(ours - ik_pred)) / np.max(np.abs(ik_pred)))
            rows.append(fit_row)
            rows.append(pred_row)
        n, p, q, k = PLS3_CASE
        X, Y = data(n, p, seed=7, q=q)
        zt = paused(lambda: zcall("pls3_fit", X=X, Y=Y, k=k), min_runs, min_seconds)
        st = paused(lambda: PLSSVD(n_components=k).fit(X, Y), min_runs, min_seconds)
        s_ours = zcall("pls3_fit", X=X, Y=Y, k=k)["singular_values"]
        ref = PLSSVD(n_components=k).fit(X, Y)
        Xs = (X - X.mean(0)) / X.std(0, ddof=1)
        Ys = (Y - Y.mean(0)) / Y.std(0, ddof=1)
        s_ref = np.abs(np.einsum("ia,ij,ja->a", ref.x_weights_, Xs.T @ Ys, ref.y_weights_)) * n / (n - 1)
        rows.append(dict(case=f"pls3_fit {n} x {p}, q {q}, k {k}", zarnet=zt, sklearn=st,
                         agree=float(np.max(np.abs(s_ours - s_ref) / s_ref))))
    print(json.dumps(rows))


def run_setting(threads, label, args):
    return run_worker(__file__, threads, args, thread_env(None if label == "all cores" else threads, threads))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    add_timing_args(ap, 5, "3 runs / 0.2 s per measurement")
    args = parse_timing_args(ap, (3, 0.2))
    if args.worker is not None:
        worker(args.worker, args.min_runs, args.min_seconds)
        return
    cores = os.cpu_count() or 1
    print(f"zarnet vs scikit-learn; {cores} cores; best of >= {args.min_runs} runs / {args.min_seconds} s")
    for threads, label in ((1, "1 thread"), (cores, "all cores")):
        rows = run_setting(threads, label, args)
        print(f"\n{label} (ZARNET_NUM_THREADS={'unset' if label == 'all cores' else threads}, "
              f"BLAS threads {threads})")
        print(f"  {'case':<40} {'zarnet ms':>10} {'sklearn ms':>11} {'ratio':>7}  {'max rel diff':>12}"
              f" {'ikpls ms':>10} {'ratio':>7}  {'max rel diff':>12}")
        for r in rows:
            line = (f"  {r['case']:<40} {r['zarnet'] * 1e3:10.3f} {r['sklearn'] * 1e3:11.3f} "
                    f"{r['sklearn'] / r['zarnet']:7.1f}x {r['agree']:12.1e}")
            if "ikpls" in r:
                line += f" {r['ikpls'] * 1e3:10.3f} {r['ikpls'] / r['zarnet']:7.1f}x {r['ikpls_agree']:12.1e}"
            print(line)
        if not any("ikpls" in r for r in rows):
            print("  (ikpls not installed: its columns are left out)")


if __name__ == "__main__":
    main()
