"""PLS3 split_exact z-bars: a NumPy loop with the same statistic, for the
n-space route of bench_pls3_zbars.cpp (500 x 10,000, q 20, 50 splits, 999
permutations).

Run by hand (not part of any test run):

    python3 bench/bench_pls3_zbars.py                 # 2 splits x 100 versions, scaled
    python3 bench/bench_pls3_zbars.py --splits 5 --versions 200

Per split: X standardized on the training rows (population scale), the test
rows with the training moments. Per response version (Y itself, then Y with
its rows permuted): the same for Y, M = X_tr' Y_tr, its SVD, the first
singular vectors' scores on the test rows, their Pearson correlation, the
Fisher z of the clamped correlation. The z-bar of a version is the mean over
the splits. The loop times a few splits and versions; the estimate for 50
splits x 1000 versions is 50 (split time + 1000 version time). BLAS runs with
its default threads (all cores) unless OMP_NUM_THREADS etc. say otherwise.
"""

from __future__ import annotations

import argparse
import math
import time

import numpy as np

N, P, Q, N_SPLITS, N_PERM = 500, 10_000, 20, 50, 999


def standardize(a_tr, a_te):
    m = a_tr.mean(axis=0)
    s = a_tr.std(axis=0)
    s[s == 0] = 1.0
    return (a_tr - m) / s, (a_te - m) / s


def fisher_z(r):
    h = min(max(r, -0.9999), 0.9999)
    return 0.5 * math.log1p(2 * h / (1 - h))


def version_z(x_tr, x_te, y, perm, train, test):
    rows_tr = train if perm is None else perm[train]
    rows_te = test if perm is None else perm[test]
    y_tr, y_te = standardize(y[rows_tr], y[rows_te])
    m = x_tr.T @ y_tr
    u, _, vt = np.linalg.svd(m, full_matrices=False)
    t = x_te @ u[:, 0]
    s = y_te @ vt[0]
    return fisher_z(float(np.corrcoef(t, s)[0, 1]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--splits", type=int, default=2)
    ap.add_argument("--versions", type=int, default=100)
    a = ap.parse_args()
    rng = np.random.default_rng(7)
    x = rng.normal(size=(N, P))
    y = rng.normal(size=(N, Q))
    y[:, 0] += 0.3 * x[:, 0]
    y[:, 1] += 0.3 * x[:, 1]
    n_tr = N // 2
    perms = [rng.permutation(N) for _ in range(a.versions - 1)]
    split_t = version_t = 0.0
    zsum = np.zeros(a.versions)
    for _ in range(a.splits):
        rows = rng.permutation(N)
        train, test = rows[:n_tr], rows[n_tr:]
        t0 = time.perf_counter()
        x_tr, x_te = standardize(x[train], x[test])
        t1 = time.perf_counter()
        for j in range(a.versions):
            zsum[j] += version_z(x_tr, x_te, y, None if j == 0 else perms[j - 1], train, test)
        t2 = time.perf_counter()
        split_t += t1 - t0
        version_t += t2 - t1
    per_split = split_t / a.splits
    per_version = version_t / (a.splits * a.versions)
    total = N_SPLITS * (per_split + (N_PERM + 1) * per_version)
    print(f"timed {a.splits} splits x {a.versions} versions: split {per_split * 1e3:.1f} ms, "
          f"version {per_version * 1e3:.2f} ms; zbar0 {zsum[0] / a.splits:.4f}")
    print(f"estimate for {N_SPLITS} splits x {N_PERM + 1} versions: {total:.1f} s")


if __name__ == "__main__":
    main()
