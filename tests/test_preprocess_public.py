"""preprocess end to end from Python.

The standardization rule: per column, the weighted mean and the population
standard deviation (divisor n) with the weights at mean one; a column
without spread gets the scale max(|mean|, 1). Checked against NumPy.
"""

import numpy as np
import pytest

from _records import diabetes, refused, run, synthetic


def standardize(A, w=None):
    n = A.shape[0]
    w = np.ones(n) if w is None else w * n / w.sum()
    wm = w.reshape((n,) + (1,) * (A.ndim - 1))
    mean = np.sum(wm * A, axis=0) / n
    sd = np.sqrt(np.sum(wm * (A - mean) ** 2, axis=0) / n)
    return (A - mean) / sd, mean, sd


def test_unweighted_matches_numpy():
    X, y = diabetes()
    out = run("preprocess", X=X, Y=y)
    assert type(out).__name__ == "PreprocessResult"
    Xs, m, s = standardize(X)
    np.testing.assert_allclose(out.X_std, Xs, rtol=0, atol=1e-13)
    np.testing.assert_allclose(out.X_mean, m, rtol=1e-14)
    np.testing.assert_allclose(out.X_scale, s, rtol=1e-13)
    ys, ym, ysd = standardize(y)
    np.testing.assert_allclose(out.Y_std, ys, rtol=0, atol=1e-13)
    assert isinstance(out.Y_mean, float) and out.Y_mean == pytest.approx(ym, rel=1e-14)
    assert isinstance(out.Y_scale, float) and out.Y_scale == pytest.approx(ysd, rel=1e-13)
    assert out.weights_normalized is None and out.n_eff is None
    # Population convention: every standardized column has mean 0 and mean square 1.
    np.testing.assert_allclose(np.mean(out.X_std ** 2, axis=0), 1.0, rtol=1e-13)


def test_weighted_block_and_kish_size():
    X, Y = synthetic(50, 4, seed=31, q=2)
    w = np.linspace(0.1, 3.0, 50)
    out = run("preprocess", X=X, Y=Y, weights=w)
    Xs, m, s = standardize(X, w)
    np.testing.assert_allclose(out.X_std, Xs, rtol=0, atol=1e-12)
    np.testing.assert_allclose(out.X_mean, m, rtol=1e-13)
    Ys, ym, ys = standardize(Y, w)
    assert out.Y_std.shape == (50, 2)
    np.testing.assert_allclose(out.Y_std, Ys, rtol=0, atol=1e-12)
    np.testing.assert_allclose(out.Y_mean, ym, rtol=1e-13)
    np.testing.assert_allclose(out.Y_scale, ys, rtol=1e-13)
    np.testing.assert_allclose(out.weights_normalized, w * 50 / w.sum(), rtol=1e-14)
    assert out.n_eff == pytest.approx(w.sum() ** 2 / (w ** 2).sum(), rel=1e-14)


def test_parts_are_independent_and_y_kind_decides_the_rule():
    X, y = synthetic(20, 3, seed=32)
    none = run("preprocess")
    assert all(getattr(none, f) is None for f in
               ("X_std", "X_mean", "X_scale", "Y_std", "Y_mean", "Y_scale", "weights_normalized", "n_eff"))
    only_w = run("preprocess", weights=np.array([2.0, 2.0, 2.0]))
    np.testing.assert_array_equal(only_w.weights_normalized, [1.0, 1.0, 1.0])  # equal weights are still returned
    assert only_w.n_eff == 3.0 and only_w.X_std is None and only_w.Y_std is None
    kish = run("preprocess", weights=[1, 0, 3])
    np.testing.assert_array_equal(kish.weights_normalized, [0.75, 0.0, 2.25])
    assert kish.n_eff == pytest.approx(1.6, rel=1e-15)

    column = run("preprocess", Y=y[:, None])
    vector = run("preprocess", Y=y)
    assert column.Y_std.shape == (20, 1) and column.Y_mean.shape == (1,) and column.Y_scale.shape == (1,)
    assert vector.Y_std.shape == (20,) and isinstance(vector.Y_mean, float)
    np.testing.assert_allclose(column.Y_std[:, 0], vector.Y_std, rtol=0, atol=1e-14)
    # Integer lists and scalars are vectors.
    ints = run("preprocess", Y=[1, 2, 3, 4])
    np.testing.assert_allclose(ints.Y_std, standardize(np.array([1.0, 2, 3, 4]))[0], atol=1e-15)
    assert run("preprocess", Y=5.0).Y_scale == 5.0  # one value: no spread, scale max(|mean|, 1)
    only_x = run("preprocess", X=X)
    assert only_x.Y_std is None and only_x.n_eff is None


def test_constant_columns_get_a_safe_scale():
    X = np.column_stack([np.full(6, 4.0), np.full(6, -0.25), np.arange(6.0)])
    out = run("preprocess", X=X)
    np.testing.assert_array_equal(out.X_scale[:2], [4.0, 1.0])
    np.testing.assert_array_equal(out.X_std[:, :2], np.zeros((6, 2)))


def test_preprocess_refusals():
    X, y = synthetic(10, 3, seed=33)
    Xn = X.copy()
    Xn[4, 1] = np.nan
    cases = [
        (dict(X=X, Y=y[:9]), "dimension_mismatch", "dimension mismatch: X has shape (10, 3), y has length 9"),
        (dict(X=X, Y=np.ones((9, 2))), "dimension_mismatch", "dimension mismatch: X has shape (10, 3), y has length 9"),
        (dict(X=Xn, Y=y[:9]), "dimension_mismatch", "dimension mismatch: X has shape (10, 3), y has length 9"),
        (dict(X=X, weights=np.ones(9)), "invalid_weights", "invalid weights: length_mismatch"),
        (dict(Y=y, weights=np.ones(11)), "invalid_weights", "invalid weights: length_mismatch"),
        (dict(X=Xn), "non_finite_input", "non-finite values in input"),
        (dict(Y=np.array([1.0, np.inf])), "non_finite_input", "non-finite values in input"),
        (dict(weights=np.array([1.0, -1.0, np.nan])), "invalid_weights", "invalid weights: negative"),
        (dict(weights=np.array([1.0, np.nan, -1.0])), "non_finite_input", "non-finite values in input"),
        (dict(weights=np.array([0.0, 0.0])), "invalid_weights", "invalid weights: all_zero"),
        (dict(weights=[1.0, 2.0]), "invalid_argument", "weights must be a numeric vector, got a list"),
        (dict(X=np.zeros((0, 3))), "invalid_argument", "invalid argument: insufficient n: need n >= 1 (got n=0)"),
        (dict(Y="y"), "invalid_argument", 'Y must be a numeric vector, got the string "y"'),
        (dict(Y={"a": 1.0}), "invalid_argument", "Y must be a numeric vector, got a record"),
        (dict(X=y), "invalid_argument", "X must be 2-D, got 1-D"),
        (dict(weights=X), "invalid_argument", "weights must be 1-D, got 2-D"),
        (dict(y=y), "invalid_argument", "preprocess() got an unexpected argument 'y'"),
    ]
    for args, code, message in cases:
        err = refused(code, message, "preprocess", **args)
        if code == "invalid_weights":
            assert err.reason == message.rsplit(" ", 1)[1]
