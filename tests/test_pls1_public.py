"""pls1_fit, spls1_fit and pls1_predict end to end from Python.

Reference: scikit-learn's PLSRegression (NIPALS, which for one response is
exact after one inner iteration).

Scaling conventions: zarnet standardizes each column by its population
standard deviation (divisor n); PLSRegression(scale=True) divides by the
sample standard deviation (divisor n - 1). The two standardized matrices
differ by the one factor sqrt(n / (n - 1)) on every column (and on y), and
PLS1 predictions and coefficients on the data scale do not change when all
of X (or y) is scaled by one factor, so raw-data fits are compared directly.
The same comparison is also made on data standardized once beforehand with
divisor n - 1, fitted with pre_standardized=True by zarnet and with
scale=False by scikit-learn, where both sides see identical input.
"""

import os

import numpy as np
import pytest
from sklearn.cross_decomposition import PLSRegression

from _records import (as_dict, diabetes, refused, run, standardize_ddof1, synthetic, typed)

RTOL = 1e-8


def assert_rel_close(actual, expected, rtol=RTOL):
    """Agreement relative to the size of the reference: elementwise within
    rtol * max |expected| (a plain elementwise rtol fails near zero)."""
    actual, expected = np.asarray(actual), np.asarray(expected)
    assert actual.shape == expected.shape
    scale = np.max(np.abs(expected))
    np.testing.assert_allclose(actual, expected, rtol=0, atol=rtol * scale)


DATASETS = {
    "diabetes": diabetes,
    "tall_1000x200": lambda: synthetic(1000, 200, seed=11),
    "wide_100x1000": lambda: synthetic(100, 1000, seed=12),
}


@pytest.fixture(scope="module", params=list(DATASETS))
def dataset(request):
    return DATASETS[request.param]()


@pytest.mark.parametrize("k", [1, 2, 5])
def test_predictions_and_coefficients_match_sklearn(dataset, k):
    X, y = dataset
    model = run("pls1_fit", X=X, y=y, k=k)
    ref = PLSRegression(n_components=k, scale=True).fit(X, y)
    assert model.k_used == k
    assert_rel_close(run("pls1_predict", model=model, X_new=X), ref.predict(X).ravel())
    assert_rel_close(model.beta, ref.coef_.ravel())
    # sklearn predicts (X - mean) coef + intercept_; ours is X beta + intercept.
    ref_intercept = float(np.ravel(ref.intercept_)[0]) - X.mean(axis=0) @ ref.coef_.ravel()
    assert model.intercept == pytest.approx(ref_intercept, rel=RTOL, abs=RTOL * np.abs(y).max())
    # The scores span the same space: sklearn's x_scores_ per component equal
    # ours up to the common scale factor and a sign.
    n = X.shape[0]
    for a in range(k):
        t, s = model.T[:, a], ref.x_scores_[:, a]
        assert_rel_close(abs(t @ s) / (np.linalg.norm(t) * np.linalg.norm(s)), 1.0)
    assert model.T.shape == (n, k) and model.W.shape == (X.shape[1], k)


@pytest.mark.parametrize("k", [1, 2, 5])
def test_pre_standardized_input_matches_sklearn_without_scaling(dataset, k):
    X, y = dataset
    Xs = standardize_ddof1(X)
    ys = (y - y.mean()) / y.std(ddof=1)
    model = run("pls1_fit", X=Xs, y=ys, k=k, pre_standardized=True)
    ref = PLSRegression(n_components=k, scale=False).fit(Xs, ys)
    assert model.pre_standardized is True
    assert model.intercept == 0.0
    np.testing.assert_array_equal(model.beta, model.coef)
    assert_rel_close(run("pls1_predict", model=model, X_new=Xs), ref.predict(Xs).ravel())


def test_predict_is_x_new_beta_plus_intercept_on_held_out_rows():
    X, y = diabetes()
    model = run("pls1_fit", X=X[:342], y=y[:342], k=3)
    X_new = X[342:]
    pred = run("pls1_predict", model=model, X_new=X_new)
    assert isinstance(pred, np.ndarray) and pred.shape == (100,) and pred.dtype == np.float64
    np.testing.assert_allclose(pred, X_new @ model.beta + model.intercept, rtol=1e-13, atol=0)
    # A plain dict of the same fields is accepted like the typed record.
    np.testing.assert_array_equal(run("pls1_predict", model=as_dict(model), X_new=X_new), pred)
    # A Fortran-ordered or strided X_new reads the same values (the product
    # may sum in another order, so only to rounding).
    doubled = np.repeat(X_new, 2, axis=1)[:, ::2]
    for other in (np.asfortranarray(X_new), doubled):
        np.testing.assert_allclose(run("pls1_predict", model=model, X_new=other), pred, rtol=1e-14)
    assert run("pls1_predict", model=model, X_new=X_new[:0]).shape == (0,)


def test_fit_is_the_same_for_every_layout_and_bit_identical_for_every_thread_count(monkeypatch):
    X, y = synthetic(1000, 200, seed=13)
    base = run("pls1_fit", X=X, y=y, k=4)
    # Row-major, column-major and strided X hold the same data; products over
    # them may round differently in the last bits.
    variants = [np.asfortranarray(X), np.repeat(X, 2, axis=0)[::2], np.repeat(X, 2, axis=1)[:, ::2]]
    for Xv in variants:
        np.testing.assert_allclose(run("pls1_fit", X=Xv, y=y, k=4).beta, base.beta, rtol=1e-10, atol=1e-14)
    for threads in ("1", "3"):
        monkeypatch.setenv("ZARNET_NUM_THREADS", threads)
        other = run("pls1_fit", X=X, y=y, k=4)
        for f in ("T", "P", "W", "Q", "coef", "beta"):
            np.testing.assert_array_equal(getattr(other, f), getattr(base, f))


def test_record_shape_of_fits():
    X, y = synthetic(60, 8, seed=14)
    model = run("pls1_fit", X=X, y=y, k=2.0, seed=123)  # a whole double is a count; the seed is unused
    assert type(model).__name__ == "PLS1Result"
    assert model.k_used == 2 and model.keep is None
    assert model.rotation_spec is None and model.selection_result is None
    assert model.weights is None and model.n_eff == 60.0
    sparse = run("spls1_fit", X=X, y=y, k=2, keep=3)
    assert type(sparse).__name__ == "PLS1Result"
    assert sparse.keep == 3 and sparse.rotation_spec is None and sparse.selection_result is None
    # keep = 3 of 8 features per component: each weight vector has at most 3 nonzeros.
    assert all(np.count_nonzero(sparse.W[:, a]) <= 3 for a in range(2))
    # keep = p is the dense fit.
    dense = run("spls1_fit", X=X, y=y, k=2, keep=8)
    np.testing.assert_allclose(dense.beta, model.beta, rtol=1e-12, atol=1e-14)


def test_weights_are_used_and_reported():
    X, y = synthetic(80, 6, seed=15)
    w = np.linspace(0.5, 2.0, 80)
    model = run("pls1_fit", X=X, y=y, k=2, weights=w)
    np.testing.assert_allclose(model.weights, w * 80 / w.sum(), rtol=1e-14)
    assert model.n_eff == pytest.approx(w.sum() ** 2 / (w ** 2).sum(), rel=1e-14)
    # Integer weights give the same fit as repeating rows.
    counts = np.array([1, 2] * 40)
    weighted = run("pls1_fit", X=X, y=y, k=2, weights=counts.astype(float))
    rows = np.repeat(np.arange(80), counts)
    repeated = run("pls1_fit", X=X[rows], y=y[rows], k=2)
    np.testing.assert_allclose(weighted.beta, repeated.beta, rtol=1e-10)
    assert weighted.intercept == pytest.approx(repeated.intercept, rel=1e-10)
    # Equal weights count as no weights.
    assert run("pls1_fit", X=X, y=y, k=2, weights=np.full(80, 3.0)).weights is None


@pytest.fixture
def small():
    X, y = synthetic(30, 5, seed=16)
    return X, y


def nan_at(a, index, value=np.nan):
    b = a.copy()
    b[index] = value
    return b


def test_pls1_fit_refusals(small):
    X, y = small
    w_two = np.zeros(30)
    w_two[:2] = 1.0
    cases = [
        (dict(X=nan_at(X, (3, 2))), "non_finite_input", "non-finite values in input"),
        (dict(y=nan_at(y, 7, np.inf)), "non_finite_input", "non-finite values in input"),
        (dict(y=y[:-1]), "dimension_mismatch", "dimension mismatch: X has shape (30, 5), y has length 29"),
        (dict(k=0), "invalid_argument", "invalid argument: k must be >= 1"),
        (dict(k=6), "k_exceeds_max", "k=6 exceeds maximum 5"),
        (dict(weights=-np.ones(30)), "invalid_weights", "invalid weights: negative"),
        (dict(weights=np.ones(29)), "invalid_weights", "invalid weights: length_mismatch"),
        (dict(weights=np.zeros(30)), "invalid_weights", "invalid weights: all_zero"),
        (dict(weights=w_two), "invalid_weights", "invalid weights: insufficient_effective_n"),
        (dict(weights=nan_at(np.ones(30), 4)), "non_finite_input", "non-finite values in input"),
        (dict(X=X[:3], y=y[:3], k=3), "invalid_argument",
         "invalid argument: insufficient n for k=3: need n >= k + 1 (got n=3)"),
        (dict(X=X.tolist()), "invalid_argument", "X must be a numeric matrix, got a list"),
        (dict(X=y), "invalid_argument", "X must be 2-D, got 1-D"),
        (dict(X=3.0), "invalid_argument", "X must be 2-D, got 0-D"),
        (dict(y=X), "invalid_argument", "y must be 1-D, got 2-D"),
        (dict(y="y"), "invalid_argument", 'y must be a numeric vector, got the string "y"'),
        (dict(k=-1), "invalid_argument", "k must be a non-negative whole number, got -1"),
        (dict(k=2.5), "invalid_argument", "k must be a non-negative whole number, got 2.5"),
        (dict(k=True), "invalid_argument", "k must be a non-negative whole number, got true"),
        (dict(k=2, k_max=5), "invalid_argument",
         "k_max and find_k_args apply only when k is 'optimal' or 'sequence'"),
        (dict(k=2, find_k_args={}), "invalid_argument",
         "k_max and find_k_args apply only when k is 'optimal' or 'sequence'"),
        (dict(k_max=-3), "invalid_argument", "k_max must be a non-negative whole number, got -3"),
        (dict(pre_standardized="yes"), "invalid_argument", 'pre_standardized must be a bool, got the string "yes"'),
        (dict(pre_standardized=1), "invalid_argument", "pre_standardized must be a bool, got 1"),
        (dict(seed=-1), "invalid_argument",
         "seed must be a whole number in [0, 2^64) (a decimal string above 2^53), got -1"),
        (dict(weights="w"), "invalid_argument", 'weights must be a numeric vector, got the string "w"'),
        (dict(keep=2), "invalid_argument", "pls1_fit() got an unexpected argument 'keep'"),
    ]
    for extra, code, message in cases:
        args = dict(X=X, y=y, k=2)
        args.update(extra)
        err = refused(code, message, "pls1_fit", **args)
        if code == "invalid_weights":
            assert err.reason == message.rsplit(" ", 1)[1]


def test_argument_errors_come_in_registry_order(small):
    X, y = small
    # X is read before y, y before k, k_max ... weights; the core checks last.
    refused("invalid_argument", "X must be 2-D, got 1-D", "pls1_fit", X=y, y=X, k=-1)
    refused("invalid_argument", "y must be 1-D, got 2-D", "pls1_fit", X=X, y=X, k=0, weights="w")
    refused("invalid_argument", 'weights must be a numeric vector, got the string "w"', "pls1_fit",
            X=nan_at(X, (0, 0)), y=y, k=0, weights="w")
    refused("non_finite_input", "non-finite values in input", "pls1_fit", X=nan_at(X, (0, 0)), y=y, k=9)


def test_spls1_fit_refusals(small):
    X, y = small
    cases = [
        (dict(keep=0), "invalid_argument",
         "invalid argument: keep must be >= 1 (keep=0 would produce an empty component)"),
        (dict(keep=6), "invalid_argument", "invalid argument: keep=6 exceeds n_features=5"),
        (dict(k=0), "invalid_argument", "invalid argument: k must be >= 1"),
        (dict(k=7), "k_exceeds_max", "k=7 exceeds maximum 5"),
        (dict(keep=-1), "invalid_argument", "keep must be a non-negative whole number, got -1"),
        (dict(keep=None), "invalid_argument", "spls1_fit() missing required argument 'keep'"),
        (dict(X=nan_at(X, (1, 1))), "non_finite_input", "non-finite values in input"),
        (dict(weights=-np.ones(30)), "invalid_weights", "invalid weights: negative"),
        (dict(seed=3), "invalid_argument", "spls1_fit() got an unexpected argument 'seed'"),
    ]
    for extra, code, message in cases:
        args = dict(X=X, y=y, k=2, keep=2)
        args.update(extra)
        refused(code, message, "spls1_fit", **args)


def test_predict_refuses_edited_records(small):
    X, y = small
    model = run("pls1_fit", X=X, y=y, k=2)
    fields = as_dict(model)

    def without(*names):
        return {k: v for k, v in fields.items() if k not in names}

    def with_(**changes):
        d = dict(fields)
        d.update(changes)
        return d

    pls3 = run("pls3_fit", X=X, Y=X[:, :2], k=1)
    cases = [
        (typed("PLS1Result", without("beta")), "invalid_argument", "model is missing field 'beta'"),
        (without("T", "beta"), "invalid_argument", "model is missing field 'T'"),
        (typed("PLS1Result", with_(intercept=None)), "invalid_argument", "model field 'intercept' is null"),
        (with_(W=model.W[:, 0]), "invalid_argument", "model field 'W' must be 2-D, got 1-D"),
        (with_(beta=model.W), "invalid_argument", "model field 'beta' must be 1-D, got 2-D"),
        (with_(k_used=-1), "invalid_argument", "model field 'k_used' must be a non-negative whole number, got -1"),
        (with_(pre_standardized=1), "invalid_argument", "model field 'pre_standardized' must be a bool, got 1"),
        (with_(beta=model.beta[:4]), "dimension_mismatch", "dimension mismatch: X has shape (30, 5), y has length 4"),
        (pls3, "invalid_argument", "model must be a PLS1Result, got a PLS3Result"),
        (model.W, "invalid_argument", "model must be a PLS1Result, got a matrix"),
        ("PLS1Result", "invalid_argument", 'model must be a PLS1Result, got the string "PLS1Result"'),
    ]
    for bad, code, message in cases:
        refused(code, message, "pls1_predict", model=bad, X_new=X)
    # X_new is checked before the model.
    refused("invalid_argument", "X_new must be 2-D, got 1-D", "pls1_predict", model=pls3, X_new=y)
    refused("non_finite_input", "non-finite values in input", "pls1_predict", model=model, X_new=nan_at(X, (2, 2)))
    refused("dimension_mismatch", "dimension mismatch: X has shape (30, 4), y has length 5", "pls1_predict",
            model=model, X_new=X[:, :4])
    # Extra fields and a missing optional field are fine.
    extra = without("weights", "keep", "rotation_spec", "selection_result")
    extra["note"] = "kept by the host"
    np.testing.assert_array_equal(run("pls1_predict", model=extra, X_new=X),
                                  run("pls1_predict", model=model, X_new=X))


def test_zero_model_predicts_the_mean():
    # y orthogonal to every column: no component can be extracted.
    X = np.array([[1.0, 0.0], [-1.0, 0.0], [0.0, 1.0], [0.0, -1.0]])
    y = np.array([1.0, 1.0, -1.0, -1.0])
    model = run("pls1_fit", X=X, y=y + 5.0, k=1)
    assert model.k_used == 0
    assert model.T.shape == (4, 0) and model.W.shape == (2, 0) and model.Q.shape == (0,)
    np.testing.assert_array_equal(run("pls1_predict", model=model, X_new=X), np.full(4, 5.0))
