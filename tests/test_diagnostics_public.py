"""pls1_perm_null and pls1_perm_alpha end to end from Python: their records,
the statistics against the returned permutation matrix, the seed round trip,
bit-identical results for every thread count and memory budget, the alpha
columns against their closed form, and bad arguments."""

import numpy as np
import pytest

import _zarnet as zn
from conftest import as_pair, call_err, raises_coded, under_each_setting

PERM_NULL_FIELDS = ["n_perm", "k", "seed", "beta_ref", "beta_perm_mean", "beta_perm_sd", "beta_perm_z",
                    "beta_perm_matrix", "n_eff"]
PERM_ALPHA_FIELDS = ["alpha", "k_used", "resolved", "k", "n_features"]


def data(n, p, seed):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    y = X[:, 0] - 0.5 * X[:, 1] + 0.8 * rng.normal(size=n)
    return X, y


def perm_null(**arguments):
    return zn.call("pls1_perm_null", arguments, as_pair)


def perm_alpha(**arguments):
    return zn.call("pls1_perm_alpha", arguments, as_pair)


def standardized(X):
    return (X - X.mean(axis=0)) / X.std(axis=0)


def test_perm_null_record_and_statistics():
    X, y = data(50, 6, 1)
    X0, y0 = X.copy(), y.copy()
    (name, f), warnings = perm_null(X=X, y=y, k=2, n_perm=200, return_perm_matrix=True, seed=11)
    assert name == "PermNullResult" and warnings == []
    assert list(f) == PERM_NULL_FIELDS
    assert f["n_perm"] == 200 and f["k"] == 2 and f["seed"] == 11 and f["n_eff"] == 50.0
    m = f["beta_perm_matrix"]
    assert m.shape == (200, 6) and np.isfinite(m).all()
    np.testing.assert_allclose(f["beta_perm_mean"], m.mean(axis=0), rtol=1e-12, atol=1e-15)
    np.testing.assert_allclose(f["beta_perm_sd"], m.std(axis=0, ddof=1), rtol=1e-12)
    # z is the reference over the sd, not centred on the mean.
    np.testing.assert_array_equal(f["beta_perm_z"], np.asarray(f["beta_ref"]) / np.asarray(f["beta_perm_sd"]))
    # The signal columns stand out of their null.
    assert abs(f["beta_perm_z"][0]) > 4 and abs(f["beta_perm_z"][1]) > 2
    np.testing.assert_array_equal(X, X0)
    np.testing.assert_array_equal(y, y0)

    # Without the matrix: the same statistics; n_perm defaults to 1000.
    (_, lean), _ = perm_null(X=X, y=y, k=2, n_perm=200, seed=11)
    assert lean["beta_perm_matrix"] is None
    np.testing.assert_array_equal(lean["beta_perm_sd"], f["beta_perm_sd"])
    (_, default), _ = perm_null(X=X, y=y, k=1, seed=11)
    assert default["n_perm"] == 1000


def test_perm_null_seed_round_trip():
    X, y = data(40, 5, 2)
    (_, a), _ = perm_null(X=X, y=y, k=1, n_perm=100, return_perm_matrix=True)
    (_, b), _ = perm_null(X=X, y=y, k=1, n_perm=100, return_perm_matrix=True, seed=a["seed"])
    assert b["seed"] == a["seed"]
    np.testing.assert_array_equal(a["beta_perm_matrix"], b["beta_perm_matrix"])
    (_, top), _ = perm_null(X=X, y=y, k=1, n_perm=100, seed=2**64 - 1)
    assert top["seed"] == 2**64 - 1


def test_perm_null_weights_and_pre_standardized():
    X, y = data(40, 5, 3)
    (_, plain), _ = perm_null(X=X, y=y, k=1, n_perm=100, seed=4)
    (_, equal), _ = perm_null(X=X, y=y, k=1, n_perm=100, seed=4, weights=np.full(40, 2.5))
    for key in ("beta_ref", "beta_perm_mean", "beta_perm_sd", "beta_perm_z"):
        assert np.asarray(equal[key]).tobytes() == np.asarray(plain[key]).tobytes(), key
    assert equal["n_eff"] == 40.0
    (_, w), _ = perm_null(X=X, y=y, k=1, n_perm=100, seed=4, weights=np.linspace(0.5, 2.0, 40))
    assert w["n_eff"] < 40.0
    Xs = standardized(X)
    ys = (y - y.mean()) / y.std()
    (_, pre), _ = perm_null(X=Xs, y=ys, k=1, n_perm=100, seed=4, pre_standardized=True)
    np.testing.assert_allclose(pre["beta_ref"], plain["beta_ref"], rtol=1e-10, atol=1e-13)


@pytest.mark.parametrize("shape", [(2000, 20), (30, 300)], ids=["gram_p", "nspace"])
def test_perm_null_bits_do_not_depend_on_threads_or_budget(shape):
    X, y = data(*shape, seed=5)

    def record():
        (_, f), _ = perm_null(X=X, y=y, k=1, n_perm=1000 if shape[0] > 1000 else 150, return_perm_matrix=True, seed=9)
        return f

    results = under_each_setting(record)
    base = results[("1", "0")]
    for (threads, budget), f in results.items():
        for key in ("beta_ref", "beta_perm_mean", "beta_perm_sd", "beta_perm_z", "beta_perm_matrix"):
            assert np.asarray(f[key]).tobytes() == np.asarray(base[key]).tobytes(), (threads, budget, key)


def test_perm_alpha_record_closed_form_and_bits():
    rng = np.random.default_rng(6)
    n, p = 25, 120
    Xs = standardized(rng.normal(size=(n, p)))
    G = Xs @ Xs.T
    G = (G + G.T) / 2
    Y = np.column_stack([Xs[:, 0] + rng.normal(size=n), rng.permutation(Xs[:, 0]), np.zeros(n)])
    G0, Y0 = G.copy(), Y.copy()
    (name, f), warnings = perm_alpha(gram=G, Y=Y, n_features=p)
    assert name == "PermAlphaResult" and warnings == []
    assert list(f) == PERM_ALPHA_FIELDS
    assert f["k"] == 1 and f["n_features"] == p
    assert list(f["k_used"]) == [1, 1, 0] and list(f["resolved"]) == [True, True, True]
    for j in range(2):
        ys = (Y[:, j] - Y[:, j].mean()) / Y[:, j].std()
        gy = G @ ys
        want = ys * (ys @ gy) / (gy @ gy)
        np.testing.assert_allclose(f["alpha"][:, j], want, rtol=1e-9, atol=1e-12)
    np.testing.assert_array_equal(f["alpha"][:, 2], 0.0)
    np.testing.assert_array_equal(G, G0)
    np.testing.assert_array_equal(Y, Y0)

    def alpha():
        (_, again), _ = perm_alpha(gram=G, Y=Y, k=1, n_features=p)
        return again["alpha"]

    for again in under_each_setting(alpha, budgets=("0", "1K")).values():
        assert again.tobytes() == f["alpha"].tobytes()


def test_bad_arguments():
    X, y = data(20, 4, 7)
    raises_coded("invalid_argument", "invalid argument: n_perm must be ≥ 100, got 99", perm_null, X=X, y=y, k=0, n_perm=99)
    raises_coded("invalid_argument", "invalid argument: k must be >= 1", perm_null, X=X, y=y, k=0, n_perm=2**62)
    e = call_err("pls1_perm_null", {"X": X, "y": y, "k": 1, "n_perm": 2**62})
    assert e.code == "invalid_argument"
    assert str(e).startswith("invalid argument: n_perm=4611686018427387904 with p=4 needs a permutation buffer of "
                             "18446744073709551615 bytes (n_perm * p * 8), more than the ")
    assert call_err("pls1_perm_null", {"X": X, "y": y[:-1], "k": 1}).code == "dimension_mismatch"
    assert call_err("pls1_perm_null", {"X": X, "y": y, "k": 5}).code == "k_exceeds_max"
    # Finite input whose reference fit overflows is refused, not reported as
    # a null without spread.
    raises_coded("non_finite_input", "non-finite values in input", perm_null, X=X * 1e200, y=y * 1e200, k=2,
                 n_perm=100, seed=1, pre_standardized=True, return_perm_matrix=True)

    G = np.eye(3) - 1.0 / 3
    Y = np.ones((3, 1))
    assert call_err("pls1_perm_alpha", {"gram": G, "Y": Y}).code != "internal"  # n_features is required
    raises_coded("invalid_argument", "invalid argument: pls1_perm_alpha supports k = 1 only, got k = 2", perm_alpha, gram=G, Y=Y, k=2,
                 n_features=2)
    raises_coded("shape_mismatch", "shape mismatch: Y has 4 rows, gram is 3 x 3", perm_alpha, gram=G, Y=np.ones((4, 1)),
                 n_features=2)
    raises_coded("invalid_input",
                 "invalid input: |gram[1, 0]| = 2e0 exceeds sqrt(gram[1, 1] * gram[0, 0]) = 1e0 by more than the rounding of a "
                 "Gram matrix allows (bound 1.0000000000000053e0): gram is not the Gram matrix of real columns",
                 perm_alpha, gram=np.array([[1.0, 2.0], [2.0, 1.0]]), Y=np.ones((2, 1)), n_features=2)
