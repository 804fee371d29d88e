"""Peers of the cross-validated choice of k, on the matrices of bench_find_k_cv.

Run by hand (not part of any test run), after build/bench/bench/bench_find_k_cv
has written its .npy files:

    python3 bench/bench_find_k_cv_peers.py            # 1 thread and all cores
    python3 bench/bench_find_k_cv_peers.py --quick    # fewer repeats

For 200 x 5,000 and 2,000 x 500 (X_<n>x<p>.npy, y_<n>x<p>.npy in
$ZARNET_BENCH_CV_DIR, default /tmp/zarnet_bench_cv) it times a CV curve of
k = 1..15 over 5 folds:

- scikit-learn: GridSearchCV(PLSRegression(), n_components 1..15, cv=5,
  scoring "r2", refit=False); one thread runs n_jobs=1 with BLAS held to one
  thread, all cores n_jobs=-1 with BLAS free;
- ikpls, when it is installed: fast cross-validation with A = 15, both of its
  algorithms, the faster reported.

Each thread setting runs in its own subprocess. Times are the best of several
runs; compare them with the BM_SelectCv lines of bench_find_k_cv.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys

from _bench_common import best_time

SHAPES = [(200, 5000), (2000, 500)]
K_MAX = 15
FOLDS = 5


def load(data_dir, n, p):
    import numpy as np

    tag = f"{n}x{p}"
    return np.load(os.path.join(data_dir, f"X_{tag}.npy")), np.load(os.path.join(data_dir, f"y_{tag}.npy"))


def sklearn_cv(X, y, n_jobs):
    from sklearn.cross_decomposition import PLSRegression
    from sklearn.model_selection import GridSearchCV, KFold

    search = GridSearchCV(
        PLSRegression(),
        {"n_components": list(range(1, K_MAX + 1))},
        cv=KFold(FOLDS, shuffle=True, random_state=0),
        scoring="r2",
        refit=False,
        n_jobs=n_jobs,
    )
    search.fit(X, y)
    return search


def ikpls_cv(X, y, algorithm, n_jobs):
    import numpy as np
    from ikpls.fast_cross_validation.numpy_ikpls import PLS as FastPLS

    folds = np.arange(X.shape[0]) % FOLDS

    def mse(Y_true, Y_pred):
        e = Y_true[None] - Y_pred
        return np.mean(e * e, axis=(1, 2))

    pls = FastPLS(algorithm=algorithm, center_X=True, center_Y=True, scale_X=True, scale_Y=True)
    return pls.cross_validate(X, y.reshape(-1, 1), A=K_MAX, folds=folds, metric_function=mse, n_jobs=n_jobs)


def worker(single, min_runs, min_seconds, data_dir):
    # threadpoolctl limits only the BLAS libraries already loaded.
    import numpy  # noqa: F401
    import sklearn.cross_decomposition  # noqa: F401
    from threadpoolctl import threadpool_limits

    out = {}
    limits = threadpool_limits(1) if single else None
    try:
        for n, p in SHAPES:
            X, y = load(data_dir, n, p)
            n_jobs = 1 if single else -1
            row = {"sklearn_grid": best_time(lambda: sklearn_cv(X, y, n_jobs), min_runs, min_seconds)}
            try:
                import ikpls  # noqa: F401

                row["ikpls_fast_cv"] = min(
                    best_time(lambda a=a: ikpls_cv(X, y, a, n_jobs), min_runs, min_seconds) for a in (1, 2)
                )
            except ImportError:
                row["ikpls_fast_cv"] = None
            out[f"{n}x{p}"] = row
    finally:
        if limits is not None:
            limits.unregister()
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--worker", choices=["1", "all"])
    args = ap.parse_args()
    data_dir = os.environ.get("ZARNET_BENCH_CV_DIR", "/tmp/zarnet_bench_cv")
    min_runs, min_seconds = (1, 0.0) if args.quick else (3, 2.0)
    if args.worker:
        print(json.dumps(worker(args.worker == "1", min_runs, min_seconds, data_dir)))
        return
    for setting in ("1", "all"):
        cmd = [sys.executable, __file__, "--worker", setting] + (["--quick"] if args.quick else [])
        res = json.loads(subprocess.run(cmd, check=True, capture_output=True, text=True).stdout)
        for shape, row in res.items():
            ik = "not installed" if row["ikpls_fast_cv"] is None else f"{row['ikpls_fast_cv']:.4f} s"
            print(f"threads={setting:>3} {shape:>9}: GridSearchCV {row['sklearn_grid']:.4f} s, ikpls fast CV {ik}")


if __name__ == "__main__":
    main()
