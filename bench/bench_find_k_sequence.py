"""pls1_find_k_sequence (raw_perm) against a NumPy + scikit-learn loop, and
its overhead over the tests it runs.

Run by hand (not part of any test run), with the module on the path:

    PYTHONPATH=build/rel/py python3 bench/bench_find_k_sequence.py
    PYTHONPATH=build/rel/py python3 bench/bench_find_k_sequence.py --quick

On 500 x 2,000 with three latent components driving y it times
pls1_find_k_sequence with test_method raw_perm, n_perm 1000 and k_max 3.

Baseline: per component, NumPy deflates the standardized data by the first
D - 1 components of a one-shot PLS1 fit, then scikit-learn's
permutation_test_score(PLSRegression(1), cv=5, n_permutations=...) tests the
residual; the loop stops at the first component with p >= 0.05, as the
sequence does. scikit-learn refits the model for every fold of every
permutation, so it runs --peer-perm permutations (default 50) and its time is
scaled linearly to 1,000 (its cost is (n_permutations + 1) cross-validations).
It uses every core (n_jobs=-1), as zarnet does with ZARNET_NUM_THREADS unset;
a short warm-up run starts joblib's worker processes before the timing.

Overhead: the sum over the tested components of pls1_confirmatory_test
(raw_perm, n_perm 1000, k = 1) run alone on that component's residual data,
against the whole sequence (which adds the refits, the deflations and the
method resolution).
"""

from __future__ import annotations

import argparse
import time

import numpy as np

from _bench_common import best_time, latent_design

N, P, K_MAX, N_PERM = 500, 2000, 3, 1000


def data(seed=1):
    X, latent, rng = latent_design(N, P, seed, factors=5)
    y = latent[:, :3] @ np.array([3.0, 2.0, 1.5]) + 0.5 * rng.normal(size=N)
    return X, y


def residuals(zn, X, y, D):
    """The standardized data deflated by D - 1 components, as the sequence
    forms them (no weights)."""
    pre = zn.call("preprocess", {"X": X, "Y": y}, lambda t, f: f)[0]
    X0, y0 = pre["X_std"], pre["Y_std"]
    if D == 1:
        return np.asfortranarray(X0), y0
    m = zn.call("pls1_fit", {"X": X0, "y": y0, "k": D - 1, "pre_standardized": True}, lambda t, f: f)[0]
    T, Pl, Q = m["T"], m["P"], m["Q"]
    # Column-major, as the sequence holds its residual data.
    return np.asfortranarray(X0 - T @ Pl.T), y0 - T @ Q


def sklearn_sequence(X, y, n_perm, alpha=0.05):
    """Deflation in NumPy, one permutation_test_score per component; returns
    the p-values, the deflation time and the test time of each component."""
    from sklearn.cross_decomposition import PLSRegression
    from sklearn.model_selection import KFold, permutation_test_score

    Xs = (X - X.mean(0)) / X.std(0)
    ys = (y - y.mean()) / y.std()
    pvals, deflate, test = [], [], []
    for D in range(1, K_MAX + 1):
        t0 = time.perf_counter()
        if D == 1:
            XD, yD = Xs, ys
        else:
            pls = PLSRegression(D - 1, scale=False).fit(Xs, ys)
            T = pls.x_scores_
            XD = Xs - T @ pls.x_loadings_.T
            yD = ys - T @ pls.y_loadings_.ravel()
        t1 = time.perf_counter()
        _, _, p = permutation_test_score(PLSRegression(1, scale=False), XD, yD, cv=KFold(5), n_permutations=n_perm,
                                         n_jobs=-1, random_state=D)
        pvals.append(float(p))
        deflate.append(t1 - t0)
        test.append(time.perf_counter() - t1)
        if p >= alpha:
            break
    return pvals, deflate, test


def main():
    import _zarnet as zn

    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--min-runs", type=int, default=3)
    ap.add_argument("--min-seconds", type=float, default=0.0)
    ap.add_argument("--peer-perm", type=int, default=50)
    ap.add_argument("--no-peer", action="store_true", help="skip scikit-learn")
    ap.add_argument("--quick", action="store_true", help="one run of each")
    args = ap.parse_args()
    runs = 1 if args.quick else args.min_runs

    X, y = data()
    call = {"X": X, "y": y, "k_max": K_MAX, "test_method": "raw_perm", "args": {"n_perm": N_PERM}, "seed": 5}
    res = zn.call("pls1_find_k_sequence", call, lambda t, f: f)[0]
    tested = [D for D in range(1, K_MAX + 1) if not np.isnan(res["pvalues"][D - 1])]
    print(f"data {N} x {P}, k_max {K_MAX}, n_perm {N_PERM}: k_star {res['k_star']}, "
          f"p-values {[round(float(p), 4) for p in res['pvalues']]}, tested components {tested}")

    t_seq = best_time(lambda: zn.call("pls1_find_k_sequence", call, lambda t, f: f), runs, args.min_seconds)

    alone = []
    for D in tested:
        XD, yD = residuals(zn, X, y, D)
        one = {"X": XD, "y": yD, "k": 1, "test_method": "raw_perm", "args": {"n_perm": N_PERM, "n_folds": 5},
               "pre_standardized": True, "seed": 5}
        alone.append(best_time(lambda: zn.call("pls1_confirmatory_test", one, lambda t, f: f), runs,
                               args.min_seconds))
    print(f"zarnet sequence              {t_seq:9.3f} s")
    print(f"zarnet tests alone (sum)     {sum(alone):9.3f} s  per component {[round(a, 3) for a in alone]}")
    print(f"overhead sequence / sum      {t_seq / sum(alone):9.3f}")

    if args.no_peer:
        return
    try:
        import sklearn  # noqa: F401
    except ImportError:
        print("scikit-learn not installed: no peer timing")
        return
    # Warm-up: starts joblib's worker processes, so that no component pays for it.
    sklearn_sequence(X[:, :50], y, 2)
    pvals, deflate, test = sklearn_sequence(X, y, args.peer_perm)
    # A test costs (n_permutations + 1) cross-validations: scale it linearly
    # to 1,000 permutations; the deflations are taken as measured.
    scale = (N_PERM + 1) / (args.peer_perm + 1)
    scaled = sum(deflate) + scale * sum(test)
    print(f"sklearn loop, {args.peer_perm} perms       {sum(deflate) + sum(test):9.3f} s  "
          f"p-values {[round(p, 4) for p in pvals]}")
    print(f"sklearn loop, scaled to {N_PERM}  {scaled:9.3f} s  (tested {len(pvals)} components)")
    print(f"speed-up, sequence           {scaled / t_seq:9.1f}x")
    # The raw_perm tests alone against the peer's tests alone, same components.
    m = min(len(test), len(alone))
    print(f"sklearn tests, scaled, per component {[round(scale * t, 2) for t in test]}")
    print(f"speed-up, tests alone        {scale * sum(test[:m]) / sum(alone[:m]):9.1f}x")

if __name__ == "__main__":
    main()
