"""pls1_confirmatory_test with test_method "score" and "e" from Python.

Score reference: NumPy and SciPy. Each column of X and y is standardized with
divisor n (weights renormalized to mean one, weighted moments), rows are
multiplied by sqrt(w), v = Z'y, S = v'v, the eigenvalues of the smaller Gram
give Satterthwaite's scale c = sum(l^2) / sum(l) and degrees of freedom
nu = sum(l)^2 / sum(l^2), and p = chi2.sf(S / c, nu).
"""

import math

import numpy as np
import pytest
from scipy.stats import chi2

from _records import refused, run

NAME = "pls1_confirmatory_test"


def score_reference(X, y, w=None, pre_standardized=False):
    n, p = X.shape
    w1 = np.ones(n) if w is None else w * n / w.sum()
    if pre_standardized:
        Z, ys = X.copy(), y.copy()
    else:
        m = (w1[:, None] * X).sum(0) / n
        Z = (X - m) / np.sqrt((w1[:, None] * (X - m) ** 2).sum(0) / n)
        my = (w1 * y).sum() / n
        ys = (y - my) / np.sqrt((w1 * (y - my) ** 2).sum() / n)
    r = np.sqrt(w1)
    Z, ys = Z * r[:, None], ys * r
    v = Z.T @ ys
    S = v @ v
    lam = np.linalg.eigvalsh(Z.T @ Z if p <= n else Z @ Z.T)
    c = (lam**2).sum() / lam.sum()
    nu = lam.sum() ** 2 / (lam**2).sum()
    return S, chi2.sf(S / c, nu)


def confirm(X, y, method, **extra):
    return run(NAME, X=X, y=y, k=extra.pop("k", 1), test_method=method, **extra)


@pytest.mark.parametrize(
    "n,p,weighted", [(40, 6, False), (25, 25, False), (20, 60, False), (40, 6, True), (20, 60, True)]
)
def test_score_matches_numpy_scipy(n, p, weighted):
    rng = np.random.default_rng(n * 100 + p)
    X = rng.normal(size=(n, p)) + np.linspace(0, 1, p)
    y = 0.3 * X[:, 0] + rng.normal(size=n)
    w = rng.uniform(0.2, 3.0, size=n) if weighted else None
    extra = {"weights": w} if weighted else {}
    res = confirm(X, y, "score", seed=3, **extra)
    S, pv = score_reference(X, y, w)
    assert res.test_method == "score"
    assert res.statistic == pytest.approx(S, rel=1e-10)
    assert res.pvalue == pytest.approx(pv, rel=1e-8)
    assert res.n_perm is None and res.n_splits is None and res.rho_hat is None and res.ci is None


def test_score_one_predictor_is_the_chi_square_one_tail():
    rng = np.random.default_rng(5)
    n = 50
    x = rng.normal(size=n)
    y = 0.2 * x + rng.normal(size=n)
    r = np.corrcoef(x, y)[0, 1]
    res = confirm(x[:, None], y, "score", seed=1)
    assert res.statistic == pytest.approx(n * n * r * r, rel=1e-10)
    assert res.pvalue == pytest.approx(math.erfc(abs(r) * math.sqrt(n / 2)), rel=1e-9)


def test_score_orthogonal_and_pre_standardized():
    # y orthogonal to both standardized columns: S = 0, p = 1.
    x1 = np.tile([1.0, -1.0], 4)
    x2 = np.tile([1.0, 1.0, -1.0, -1.0], 2)
    X = np.column_stack([x1, x2])
    res = confirm(X, x1 * x2, "score", seed=1)
    assert res.statistic == 0.0 and res.pvalue == 1.0

    # Pre-standardized data are used as given: S = ||X'y||^2.
    rng = np.random.default_rng(9)
    X = rng.normal(size=(30, 4))
    y = rng.normal(size=30)
    res = confirm(X, y, "score", seed=1, pre_standardized=True)
    assert res.statistic == pytest.approx(np.sum((X.T @ y) ** 2), rel=1e-10)
    assert res.pvalue == pytest.approx(score_reference(X, y, pre_standardized=True)[1], rel=1e-8)


def test_score_ignores_the_seed_but_reports_it():
    rng = np.random.default_rng(2)
    X = rng.normal(size=(30, 5))
    y = X[:, 1] + rng.normal(size=30)
    a = confirm(X, y, "score", seed=1)
    b = confirm(X, y, "score", seed=2)
    assert (a.seed, b.seed) == (1, 2)
    assert a.pvalue.hex() == b.pvalue.hex() and a.statistic.hex() == b.statistic.hex()


def test_e_pvalue_from_its_statistic():
    rng = np.random.default_rng(4)
    for n, k, signal in [(60, 1, 1.0), (60, 2, 0.0), (8, 3, 1.0), (200, 1, 0.5)]:
        X = rng.normal(size=(n, 5))
        y = signal * X[:, 0] + rng.normal(size=n)
        res = confirm(X, y, "e", k=k, seed=11)
        assert res.test_method == "e" and res.seed == 11 and res.k == k
        want = 1.0 if res.statistic <= 0 else min(1.0, math.exp(-res.statistic))
        assert res.pvalue == pytest.approx(want, rel=1e-15)
        assert res.n_perm is None and res.n_splits is None and res.rho_hat is None
        again = confirm(X, y, "e", k=k, seed=11)
        assert again.statistic.hex() == res.statistic.hex()


def test_refusals():
    rng = np.random.default_rng(6)
    # x - mean overflows in the second column.
    X = np.column_stack([rng.normal(size=12), np.full(12, 1.7e308)])
    X[3, 1] = -1.7e308
    y = rng.normal(size=12)
    for method in ("score", "e"):
        refused("non_finite_input", "non-finite values in input", NAME, X=X, y=y, k=1, test_method=method, seed=1)
    refused(
        "invalid_argument",
        "invalid argument: n=5 too small for k=1 under split methods (need n ≥ k+5)",
        NAME,
        X=rng.normal(size=(5, 3)),
        y=rng.normal(size=5),
        k=1,
        test_method="e",
        seed=1,
    )
