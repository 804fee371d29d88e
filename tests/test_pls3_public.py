"""pls3_fit / plssvd_fit, spls3_fit and pls3_transform / plssvd_transform end
to end from Python.

Reference: scikit-learn's PLSSVD, the SVD of the cross-covariance of the
standardized blocks. Scaling conventions: PLSSVD(scale=True) divides each
column by its sample standard deviation (divisor n - 1), zarnet by its
population standard deviation (divisor n). The standardized blocks therefore
differ by the factor f = sqrt(n / (n - 1)) on every column, so X'Y differs by
f^2 = n / (n - 1): the singular vectors are the same, our singular values are
n / (n - 1) times those of the sample-scaled X'Y, and our scores f times
sklearn's. PLSSVD does not report singular values; they are recovered from
its own weights as u_a' X'Y v_a.
"""

import numpy as np
import pytest
from sklearn.cross_decomposition import PLSSVD

from _records import as_dict, linnerud, refused, run, standardize_ddof1, synthetic, typed

DATASETS = {
    "linnerud": lambda: linnerud() + (2,),
    "tall_200x30_q8": lambda: synthetic(200, 30, seed=21, q=8) + (4,),
    "wide_50x300_q20": lambda: synthetic(50, 300, seed=22, q=20) + (5,),
}


def signs(ours, ref):
    """Per-component sign that aligns ref with ours."""
    return np.sign(np.sum(ours * ref, axis=0))


@pytest.mark.parametrize("name", list(DATASETS))
@pytest.mark.parametrize("fn", ["pls3_fit", "plssvd_fit"])
def test_matches_sklearn_plssvd(name, fn):
    X, Y, k = DATASETS[name]()
    n = X.shape[0]
    model = run(fn, X=X, Y=Y, k=k)
    ref = PLSSVD(n_components=k, scale=True).fit(X, Y)
    assert type(model).__name__ == "PLS3Result" and model.k_used == k

    C = standardize_ddof1(X).T @ standardize_ddof1(Y)
    s_ref = np.abs(np.einsum("ia,ij,ja->a", ref.x_weights_, C, ref.y_weights_)) * n / (n - 1)
    np.testing.assert_allclose(model.singular_values, s_ref, rtol=1e-10)
    assert np.all(np.diff(model.singular_values) <= 0)

    sg = signs(model.U, ref.x_weights_)
    np.testing.assert_allclose(model.U, ref.x_weights_ * sg, rtol=0, atol=1e-10)
    np.testing.assert_allclose(model.V, ref.y_weights_ * sg, rtol=0, atol=1e-10)

    f = np.sqrt(n / (n - 1))
    xs, ys = ref.transform(X, Y)
    scale = np.abs(xs).max()
    np.testing.assert_allclose(model.x_scores, xs * sg * f, rtol=0, atol=1e-10 * scale)
    np.testing.assert_allclose(model.y_scores, ys * sg * f, rtol=0, atol=1e-10 * np.abs(ys).max())
    np.testing.assert_allclose(model.X_mean, X.mean(axis=0), rtol=1e-13)
    np.testing.assert_allclose(model.X_scale, X.std(axis=0), rtol=1e-12)

    # Transforming the training rows gives the fit's scores; new rows are
    # projected with the training means and scales.
    back = run(fn.replace("fit", "transform"), model=model, X_new=X, Y_new=Y)
    np.testing.assert_allclose(back.x_scores, model.x_scores, rtol=0, atol=1e-12 * scale)
    np.testing.assert_allclose(back.y_scores, model.y_scores, rtol=0, atol=1e-12 * np.abs(ys).max())
    X_new = X[:3] * 1.5 + 2.0
    new = run("pls3_transform", model=model, X_new=X_new, which="x_scores")
    xs_new, _ = ref.transform(X_new, Y[:3])
    np.testing.assert_allclose(new.x_scores, xs_new * sg * f, rtol=0, atol=1e-10 * np.abs(xs_new).max())
    assert new.y_scores is None


def test_record_shapes_and_defaults():
    X, Y = linnerud()
    dense = run("pls3_fit", X=X, Y=Y)  # k defaults to 1
    assert dense.k_used == 1 and dense.U.shape == (3, 1) and dense.V.shape == (3, 1)
    assert (dense.keep_X, dense.keep_Y, dense.converged, dense.n_iter) == (None, None, None, None)
    assert dense.pre_standardized_X is False and dense.pre_standardized_Y is False
    alias = run("plssvd_fit", X=X, Y=Y)
    for field, value in as_dict(dense).items():
        if isinstance(value, np.ndarray):
            np.testing.assert_array_equal(getattr(alias, field), value)
        else:
            assert getattr(alias, field) == value

    sparse = run("spls3_fit", X=X, Y=Y, k=2, keep_X=2, keep_Y=1)
    assert sparse.keep_X == 2 and sparse.keep_Y == 1
    assert len(sparse.converged) == 2 and all(isinstance(c, bool) for c in sparse.converged)
    assert len(sparse.n_iter) == 2 and all(isinstance(c, int) for c in sparse.n_iter)
    for a in range(sparse.k_used):
        assert np.count_nonzero(sparse.U[:, a]) <= 2 and np.count_nonzero(sparse.V[:, a]) <= 1
    # Omitted max_iter / tol are 100 and 1e-8.
    explicit = run("spls3_fit", X=X, Y=Y, k=2, keep_X=2, keep_Y=1, max_iter=100, tol=1e-8)
    np.testing.assert_array_equal(explicit.U, sparse.U)
    assert explicit.n_iter == sparse.n_iter
    # Keeping every column is the dense fit, still with the four sparse fields.
    full = run("spls3_fit", X=X, Y=Y, k=1, keep_X=3, keep_Y=3)
    np.testing.assert_allclose(np.abs(full.U), np.abs(dense.U), rtol=1e-12)
    assert full.keep_X == 3 and full.converged == [True] and full.n_iter == [0]


def test_pre_standardized_blocks_are_used_as_given():
    X, Y = synthetic(100, 6, seed=23, q=3)
    Xs, Ys = standardize_ddof1(X), standardize_ddof1(Y)
    m = run("pls3_fit", X=Xs, Y=Ys, k=2, pre_standardized_X=True, pre_standardized_Y=True)
    np.testing.assert_array_equal(m.X_mean, np.zeros(6))
    np.testing.assert_array_equal(m.Y_scale, np.ones(3))
    u, s, vt = np.linalg.svd(Xs.T @ Ys)
    np.testing.assert_allclose(m.singular_values, s[:2], rtol=1e-12)
    np.testing.assert_allclose(np.abs(m.U), np.abs(u[:, :2]), atol=1e-12)


def test_transform_sides_and_model_forms():
    X, Y = linnerud()
    model = run("pls3_fit", X=X, Y=Y, k=2)
    both = run("pls3_transform", model=model, X_new=X[:4], Y_new=Y[:4])
    assert type(both).__name__ == "PLS3Scores"
    assert both.x_scores.shape == (4, 2) and both.y_scores.shape == (4, 2)
    only_y = run("plssvd_transform", model=model, Y_new=Y[:4], which="y_scores")
    assert only_y.x_scores is None
    np.testing.assert_array_equal(only_y.y_scores, both.y_scores)
    # A side that which does not ask for is not read (but still type-checked).
    only_x = run("pls3_transform", model=model, X_new=X[:4], Y_new=np.full((4, 7), np.nan), which="x_scores")
    np.testing.assert_array_equal(only_x.x_scores, both.x_scores)
    # A plain dict of the fields is accepted; extra and convergence fields are ignored.
    fields = as_dict(model)
    fields.update(converged=[False, False], n_iter=[9, 9], note="x")
    np.testing.assert_array_equal(run("pls3_transform", model=fields, X_new=X[:4], Y_new=Y[:4]).x_scores,
                                  both.x_scores)


def test_fit_refusals():
    X, Y = synthetic(40, 5, seed=24, q=3)
    Xn = X.copy()
    Xn[2, 2] = np.inf
    cases = [
        (dict(Y=Y[:, 0]), "invalid_argument",
         "Y must be 2-D, got 1-D. A single-column outcome is a PLS1 problem \u2014 use pls1_fit."),
        (dict(Y=[1, 2, 3]), "invalid_argument",
         "Y must be 2-D, got 1-D. A single-column outcome is a PLS1 problem \u2014 use pls1_fit."),
        (dict(Y=3.0), "invalid_argument", "Y must be 2-D, got 0-D"),
        (dict(X=X[:, 0]), "invalid_argument", "X must be 2-D, got 1-D"),
        (dict(Y=Y[:39]), "dimension_mismatch", "dimension mismatch: X has shape (40, 5), y has length 39"),
        (dict(X=Xn), "non_finite_input", "non-finite values in input"),
        (dict(k=0), "invalid_argument", "invalid argument: k must be >= 1"),
        (dict(k=4), "k_exceeds_max", "k=4 exceeds maximum 3"),
        (dict(k="2"), "invalid_argument", 'k must be a non-negative whole number, got the string "2"'),
        (dict(pre_standardized_Y=None, pre_standardized_X="no"), "invalid_argument",
         'pre_standardized_X must be a bool, got the string "no"'),
        (dict(seed=1), "invalid_argument", "{fn}() got an unexpected argument 'seed'"),
    ]
    for fn in ("pls3_fit", "plssvd_fit"):
        for extra, code, message in cases:
            args = dict(X=X, Y=Y, k=2)
            args.update(extra)
            refused(code, message.format(fn=fn), fn, **args)
        err = refused("invalid_argument", None, fn, X=X, Y=Y, k=1, weights=np.ones(40))
        assert str(err).startswith("invalid argument: observation weights are not implemented for pls3_fit; "
                                   "pass weights=None.")
    err = refused("invalid_argument", None, "spls3_fit", X=X, Y=Y, k=1, keep_X=2, keep_Y=2, weights=np.ones(40))
    assert "observation weights are not implemented for pls3_fit; pass weights=None." in str(err)
    # Weights of None fit normally.
    assert run("pls3_fit", X=X, Y=Y, k=1, weights=None).k_used == 1


def test_spls3_refusals():
    X, Y = synthetic(40, 5, seed=25, q=3)
    cases = [
        (dict(keep_X=-1), "invalid_argument", "keep_X must be a non-negative whole number, got -1"),
        (dict(max_iter=2.5), "invalid_argument", "max_iter must be a non-negative whole number, got 2.5"),
        (dict(tol="tiny"), "invalid_argument", 'tol must be a number, got the string "tiny"'),
        (dict(keep_Y=None), "invalid_argument", "spls3_fit() missing required argument 'keep_Y'"),
        (dict(k=4), "k_exceeds_max", "k=4 exceeds maximum 3"),
    ]
    for extra, code, message in cases:
        args = dict(X=X, Y=Y, k=2, keep_X=2, keep_Y=2)
        args.update(extra)
        refused(code, message, "spls3_fit", **args)
    # The core's own keep / iteration checks come back with its code.
    for extra in (dict(keep_X=0), dict(keep_X=6), dict(keep_Y=4), dict(max_iter=0), dict(tol=-1.0),
                  dict(tol=float("nan"))):
        args = dict(X=X, Y=Y, k=2, keep_X=2, keep_Y=2)
        args.update(extra)
        err = refused("invalid_argument", None, "spls3_fit", **args)
        assert str(err).startswith("invalid argument: ")


FITS = [("pls3_fit", {}), ("plssvd_fit", {}), ("spls3_fit", dict(keep_X=4, keep_Y=5)),
        ("spls3_fit", dict(keep_X=2, keep_Y=2))]


@pytest.mark.parametrize("fn, keep", FITS, ids=["pls3", "plssvd", "spls3_full", "spls3_selecting"])
def test_finite_input_that_overflows_is_non_finite_input(fn, keep):
    X = np.full((2, 4), 1e308)
    # Column sums below 1.8: X'Y stays finite, but its singular values and
    # Frobenius norm do not.
    Y_big_sv = np.array([[0.5, 0.6, 0.7, 0.2, 0.3], [0.4, 0.3, 0.6, 0.5, 0.1]])
    # Column sums of 2: X'Y itself overflows.
    Y_big_cross = np.array([[1.0, 1.5, 1.0, 1.2, 1.9], [1.0, 0.5, 1.0, 0.8, 0.1]])
    # Standardized, these columns are +-1 up to rounding: X'Ys is a rounding
    # residue of size about 1e292 while ||X||_F overflows, so the rounding
    # floor is infinite.
    Y_residue = np.array([[0.3, 1.1, 2.0, 0.7, 5.0], [0.7, 0.2, 2.9, 0.1, 4.3]])
    cases = [
        (Y_big_sv, dict(pre_standardized_X=True, pre_standardized_Y=True)),
        (Y_big_cross, dict(pre_standardized_X=True, pre_standardized_Y=True)),
        (Y_residue, dict(pre_standardized_X=True)),
    ]
    for Y, flags in cases:
        refused("non_finite_input", "non-finite values in input", fn, X=X, Y=Y, k=1, **keep, **flags)
    # Columns that standardize to exactly +-1 make X'Ys exactly zero: no
    # component, and no overflow is involved.
    Y_exact = np.array([[0.0, 1.0, 4.0, 2.0, 8.0], [2.0, 3.0, 0.0, 6.0, 0.0]])
    model = run(fn, X=X, Y=Y_exact, k=1, pre_standardized_X=True, **keep)
    assert model.k_used == 0 and model.U.shape == (4, 0) and model.V.shape == (5, 0)


def test_transform_refusals():
    X, Y = synthetic(30, 4, seed=26, q=3)
    model = run("pls3_fit", X=X, Y=Y, k=2)
    fields = as_dict(model)
    pls1 = run("pls1_fit", X=X, y=Y[:, 0], k=1)

    def edited(**changes):
        d = dict(fields)
        d.update(changes)
        return typed("PLS3Result", {k: v for k, v in d.items() if v is not ...})

    Xn = X.copy()
    Xn[0, 0] = np.nan
    cases = [
        (dict(model=pls1), "invalid_argument", "model must be a PLS3Result, got a PLS1Result"),
        (dict(model=pls1, which="X_scores"), "invalid_argument", "model must be a PLS3Result, got a PLS1Result"),
        (dict(model=model.U), "invalid_argument", "model must be a PLS3Result, got a matrix"),
        (dict(model=edited(U=...)), "invalid_argument", "model is missing field 'U'"),
        (dict(model=edited(X_mean=None)), "invalid_argument", "model field 'X_mean' is null"),
        (dict(model=edited(V=model.V[:, 0])), "invalid_argument", "model field 'V' must be 2-D, got 1-D"),
        (dict(model=edited(pre_standardized_X=0)), "invalid_argument",
         "model field 'pre_standardized_X' must be a bool, got 0"),
        (dict(which="X_scores"), "invalid_args", "unknown which: X_scores; allowed: ['x_scores', 'y_scores', 'both']"),
        (dict(which=1), "invalid_argument", "which must be a string, got 1"),
        (dict(Y_new=None), "invalid_argument", "invalid argument: which='both' requires y_new, which was not supplied"),
        (dict(X_new=None, which="x_scores"), "invalid_argument",
         "invalid argument: which='x_scores' requires x_new, which was not supplied"),
        (dict(X_new=X[:, :3]), "shape_mismatch", "shape mismatch: x_new has 3 columns, model was fit on 4"),
        (dict(Y_new=Y[:, :2]), "shape_mismatch", "shape mismatch: y_new has 2 columns, model was fit on 3"),
        (dict(model=edited(U=model.U[:, :1])), "shape_mismatch", "shape mismatch: model u_saliences has 1 columns, k_used is 2"),
        (dict(model=edited(X_scale=model.X_scale[:3])), "shape_mismatch",
         "shape mismatch: model x_mean/x_scale have lengths 4/3, expected 4"),
        (dict(X_new=Xn), "non_finite_input", "non-finite values in input"),
        (dict(Y_new=Y[:, 0]), "invalid_argument", "Y_new must be 2-D, got 1-D"),
    ]
    for extra, code, message in cases:
        args = dict(model=model, X_new=X, Y_new=Y)
        args.update(extra)
        refused(code, message, "pls3_transform", **args)
    refused("invalid_args", "unknown which: X_scores; allowed: ['x_scores', 'y_scores', 'both']",
            "plssvd_transform", model=model, X_new=X, which="X_scores")
