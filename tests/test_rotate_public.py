"""rotate end to end from Python: a bare weight matrix and a PLS1 model.

Reference: Kaiser's varimax by the usual SVD iteration (written out below),
an algorithm other than zarnet's pairwise planar sweeps; both maximize the
same criterion V(A) = sum_j [ sum_i a_ij^4 / p - (sum_i a_ij^2 / p)^2 ].
"""

import numpy as np
import pytest

from _records import as_dict, diabetes, refused, run, synthetic, typed


def criterion(A):
    p = A.shape[0]
    return float(np.sum(np.sum(A ** 4, axis=0) / p - (np.sum(A ** 2, axis=0) / p) ** 2))


def kaiser(A):
    h = np.linalg.norm(A, axis=1)
    return np.where(h[:, None] > 1e-12, A / np.where(h > 1e-12, h, 1.0)[:, None], A)


def reference_varimax(A, iters=5000, tol=1e-14):
    p, K = A.shape
    R = np.eye(K)
    d = 0.0
    for _ in range(iters):
        B = A @ R
        u, s, vt = np.linalg.svd(A.T @ (B ** 3 - B @ np.diag(np.sum(B ** 2, axis=0)) / p))
        R = u @ vt
        d_old, d = d, np.sum(s)
        if d_old != 0 and d < d_old * (1 + tol):
            break
    return R


def loadings(seed, p=12, K=3):
    rng = np.random.default_rng(seed)
    return rng.normal(size=(p, K)) @ np.linalg.qr(rng.normal(size=(K, K)))[0]


def same_up_to_sign_and_order(A, B, atol):
    """Columns of A equal those of B after a signed permutation."""
    used = set()
    for a in A.T:
        match = [j for j in range(B.shape[1]) if j not in used
                 and min(np.abs(a - B[:, j]).max(), np.abs(a + B[:, j]).max()) < atol]
        if not match:
            return False
        used.add(match[0])
    return True


@pytest.mark.parametrize("kaiser_normalize", [False, True])
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_matrix_rotation_reaches_the_varimax_optimum(seed, kaiser_normalize):
    W = loadings(seed)
    out = run("rotate", model_or_W=W, args={"kaiser_normalize": kaiser_normalize, "tol": 1e-14, "max_iter": 500})
    assert type(out).__name__ == "RotateResult"
    spec = out.spec
    R = spec.R
    np.testing.assert_allclose(R.T @ R, np.eye(3), atol=1e-13)
    np.testing.assert_allclose(out.W_rot, W @ R, rtol=0, atol=1e-13)

    target = kaiser(W) if kaiser_normalize else W
    R_ref = reference_varimax(target)
    assert criterion(target @ R) == pytest.approx(criterion(target @ R_ref), rel=1e-10)
    assert same_up_to_sign_and_order(W @ R, W @ R_ref, atol=1e-6)
    assert spec.V_converged == pytest.approx(criterion(target @ R), rel=1e-10)
    assert 1 <= spec.sweeps <= 500


def test_spec_record_and_defaults():
    W = loadings(4)
    out = run("rotate", model_or_W=W)
    spec = out.spec
    assert type(spec).__name__ == "RotationSpec"
    assert spec.method == "varimax"
    assert spec.args == {"max_iter": 50, "tol": 1e-08, "kaiser_normalize": True}
    assert isinstance(spec.sweeps, int) and isinstance(spec.V_converged, float)
    assert spec.L_was_provided is False
    # The same settings spelled out give the same rotation; None means default.
    same = run("rotate", model_or_W=W, method="varimax",
               args={"max_iter": 50.0, "tol": None, "kaiser_normalize": True})
    np.testing.assert_array_equal(same.spec.R, spec.R)
    assert same.spec.args["max_iter"] == 50 and same.spec.args["tol"] == 1e-08


def test_degenerate_rotations():
    W = loadings(5)
    none = run("rotate", model_or_W=W, args={"max_iter": 0})
    np.testing.assert_array_equal(none.spec.R, np.eye(3))
    np.testing.assert_array_equal(none.W_rot, W)
    assert none.spec.sweeps == 0
    col = W[:, :1]
    one = run("rotate", model_or_W=col, args={"kaiser_normalize": False})
    np.testing.assert_array_equal(one.spec.R, [[1.0]])
    np.testing.assert_array_equal(one.W_rot, col)
    assert one.spec.sweeps == 0
    assert one.spec.V_converged == pytest.approx(criterion(col), rel=1e-12)


def test_rotation_fitted_on_a_target_l():
    W = loadings(6)
    L = loadings(7, p=20)
    out = run("rotate", model_or_W=W, L=L)
    assert out.spec.L_was_provided is True
    np.testing.assert_array_equal(out.spec.R, run("rotate", model_or_W=L).spec.R)
    np.testing.assert_allclose(out.W_rot, W @ out.spec.R, atol=1e-13)


def test_rotating_a_pls1_model():
    X, y = diabetes()
    model = run("pls1_fit", X=X, y=y, k=3)
    rotated = run("rotate", model_or_W=model)
    assert type(rotated).__name__ == "PLS1Result"
    assert list(as_dict(rotated)) == list(as_dict(model))
    R = rotated.rotation_spec.R
    np.testing.assert_allclose(rotated.W, model.W @ R, atol=1e-13)
    np.testing.assert_allclose(rotated.T, model.T @ R, atol=1e-12)
    np.testing.assert_allclose(rotated.P, model.P @ R, atol=1e-12)
    np.testing.assert_allclose(rotated.Q, R.T @ model.Q, atol=1e-13)
    for f in ("coef", "beta"):
        np.testing.assert_array_equal(getattr(rotated, f), getattr(model, f))
    assert rotated.intercept == model.intercept and rotated.k_used == 3 and rotated.n_eff == model.n_eff
    # The rotation moves the components, not the model's predictions.
    np.testing.assert_array_equal(run("pls1_predict", model=rotated, X_new=X), run("pls1_predict", model=model, X_new=X))
    assert model.rotation_spec is None  # the input object is not changed
    # Rotating once is all: a second rotation is refused, whatever the method.
    refused("already_rotated", "model already has a rotation_spec; re-rotation is not supported",
            "rotate", model_or_W=rotated)
    refused("already_rotated", "model already has a rotation_spec; re-rotation is not supported",
            "rotate", model_or_W=rotated, method="quartimax")


def test_plain_dict_model_comes_back_typed_with_exactly_the_record_fields():
    X, y = synthetic(50, 6, seed=8)
    model = run("pls1_fit", X=X, y=y, k=2)
    fields = {k: v for k, v in as_dict(model).items() if k not in ("weights", "keep", "selection_result")}
    fields["note"] = "dropped"
    rotated = run("rotate", model_or_W=fields)
    assert type(rotated).__name__ == "PLS1Result"
    got = as_dict(rotated)
    assert list(got) == ["T", "P", "W", "Q", "coef", "beta", "intercept", "k_used", "pre_standardized", "weights",
                         "n_eff", "rotation_spec", "selection_result", "keep"]
    assert got["weights"] is None and got["keep"] is None and got["selection_result"] is None
    assert type(got["rotation_spec"]).__name__ == "RotationSpec"


def test_rotate_refusals():
    W = loadings(9)
    X, y = synthetic(40, 12, seed=9)
    model = run("pls1_fit", X=X, y=y, k=3)
    fields = as_dict(model)

    def edited(**changes):
        d = dict(fields)
        d.update(changes)
        return typed("PLS1Result", {k: v for k, v in d.items() if v is not ...})

    Wn = W.copy()
    Wn[1, 1] = np.nan
    pls3 = run("pls3_fit", X=X, Y=X[:, :3], k=1)
    cases = [
        (dict(method="quartimax"), "rotation_method_not_implemented",
         "rotation method 'quartimax' is not implemented in this version"),
        (dict(method="Varimax"), "rotation_method_not_implemented",
         "rotation method 'Varimax' is not implemented in this version"),
        (dict(method=3), "invalid_argument", "method must be a string, got 3"),
        (dict(args={"foo": 1}), "invalid_args",
         "method='varimax' does not accept arg 'foo'; allowed: ['max_iter', 'tol', 'kaiser_normalize']"),
        (dict(args={"tol": "small"}), "invalid_args",
         "args['tol'] for method='varimax' must be a number, got the string \"small\""),
        (dict(args={"max_iter": -1}), "invalid_args",
         "args['max_iter'] for method='varimax' must be a non-negative whole number, got -1"),
        (dict(args={"kaiser_normalize": 1}), "invalid_args",
         "args['kaiser_normalize'] for method='varimax' must be a bool, got 1"),
        (dict(args=3), "invalid_argument", "args must be a record of named values (a dict / named list), got 3"),
        (dict(L=W[:, :2]), "shape_mismatch", "shape mismatch: L.ncols=2 but W.ncols=3"),
        (dict(L=Wn), "invalid_input", "invalid input: L contains non-finite values"),
        (dict(L=W[:, 0]), "invalid_argument", "L must be 2-D, got 1-D"),
        (dict(model_or_W=Wn), "invalid_input", "invalid input: W contains non-finite values"),
        (dict(model_or_W=W[:, :0]), "invalid_input", "invalid input: W has K=0"),
        (dict(model_or_W=W[:, 0]), "invalid_argument", "rotate() first arg must be a PLS1Result or a matrix, got a vector"),
        (dict(model_or_W="W"), "invalid_argument",
         'rotate() first arg must be a PLS1Result or a matrix, got the string "W"'),
        (dict(model_or_W=pls3), "invalid_argument", "rotate() first arg must be a PLS1Result, got a PLS3Result"),
        (dict(model_or_W=None), "invalid_argument", "rotate() missing required argument 'model_or_W'"),
        (dict(model_or_W=edited(T=...)), "invalid_argument", "model is missing field 'T'"),
        (dict(model_or_W=edited(W=model.W[:, 0])), "invalid_argument", "model field 'W' must be 2-D, got 1-D"),
        (dict(model_or_W=edited(T=model.T[:, :2])), "invalid_argument", "model field 'T' has 2 columns, W has 3"),
        (dict(model_or_W=edited(P=model.P[:, :1])), "invalid_argument", "model field 'P' has 1 columns, W has 3"),
        (dict(model_or_W=edited(P=model.P[:5])), "invalid_argument", "model field 'P' has 5 rows, W has 12 rows"),
        (dict(model_or_W=edited(Q=model.Q[:2])), "invalid_argument", "model field 'Q' has length 2, W has 3"),
        (dict(model_or_W=model, method="quartimax"), "rotation_method_not_implemented",
         "rotation method 'quartimax' is not implemented in this version"),
        (dict(model_or_W=model, L=W[:, :2]), "shape_mismatch", "shape mismatch: L.ncols=2 but W.ncols=3"),
    ]
    for extra, code, message in cases:
        args = dict(model_or_W=W)
        args.update(extra)
        refused(code, message, "rotate", **args)
