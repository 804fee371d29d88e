"""Arrays on the way in (every layout and element type reads the same values)
and on the way out (float64 arrays over handed-over buffers)."""

import numpy as np
import pytest

import _zarnet as zn
from conftest import as_dict, call_err


def preprocess(**args):
    result, warnings = zn.call("preprocess", args, as_dict)
    assert warnings == []
    return result


BASE = np.array(
    [[3, 1, 4, 1], [5, 9, 2, 6], [5, 3, 5, 8], [9, 7, 9, 3], [2, 3, 8, 4], [6, 2, 6, 4], [3, 3, 8, 3]],
    dtype=np.float64,
)


class Sub(np.ndarray):
    def __array_finalize__(self, obj):
        self.tag = "sub"


def layouts():
    """(label, array) pairs that all hold BASE's values (or a bool pattern)."""
    wide = np.zeros((14, 8))
    wide[::2, ::2] = BASE
    big = BASE.astype(">f8")
    return [
        ("C", BASE.copy()),
        ("F", np.asfortranarray(BASE)),
        ("transposed C", np.ascontiguousarray(BASE.T).T),
        ("every second row and column", wide[::2, ::2]),
        ("reversed rows", BASE[::-1].copy()[::-1]),
        ("reversed columns", BASE[:, ::-1].copy()[:, ::-1]),
        ("int32", BASE.astype(np.int32)),
        ("uint8 Fortran", np.asfortranarray(BASE.astype(np.uint8))),
        ("int64 strided", BASE.astype(np.int64)[:, :]),
        ("float32", BASE.astype(np.float32)),
        ("float16", BASE.astype(np.float16)),
        ("big-endian float64", big),
        ("read-only", np.require(BASE.copy(), requirements="C")),
        ("subclass", BASE.copy().view(Sub)),
    ]


@pytest.mark.parametrize("label, X", layouts(), ids=[label for label, _ in layouts()])
@pytest.mark.parametrize("name", ["X", "Y"])
def test_matrix_layouts_read_the_same_values(label, X, name):
    if label == "read-only":
        X.flags.writeable = False
    expected = preprocess(**{name: BASE})
    got = preprocess(**{name: X})
    for key, value in expected.items():
        if isinstance(value, np.ndarray):
            np.testing.assert_allclose(got[key], value, rtol=1e-14, atol=1e-14, err_msg=f"{label} {key}")
    np.testing.assert_allclose(got[name + "_mean"], BASE.mean(axis=0), rtol=1e-14)


def test_bool_matrix_is_read_as_zeros_and_ones():
    B = BASE > 4
    got = preprocess(X=B)
    np.testing.assert_allclose(got["X_mean"], B.astype(float).mean(axis=0), rtol=1e-14)


@pytest.mark.parametrize(
    "make",
    [
        lambda w: w,
        lambda w: w[::-1].copy()[::-1],
        lambda w: np.repeat(w, 3)[::3],
        lambda w: w.astype(np.int64),
        lambda w: [int(v) for v in w],
        lambda w: tuple(np.int32(v) for v in w),
        lambda w: w.astype(np.float32),
    ],
    ids=["contiguous", "negative stride", "stride 3", "int64", "list of int", "tuple of int32", "float32"],
)
def test_vector_layouts_read_the_same_values(make):
    w = np.array([1.0, 2.0, 1.0, 3.0, 1.0, 2.0, 5.0])
    got = preprocess(X=BASE, weights=make(w))
    np.testing.assert_allclose(got["X_mean"], np.average(BASE, axis=0, weights=w), rtol=1e-13)
    np.testing.assert_allclose(got["weights_normalized"], w * len(w) / w.sum(), rtol=1e-13)


def test_one_element_vector_with_any_stride():
    w = np.arange(10.0)[3:4]
    one = np.ones((1, 2))
    assert preprocess(X=one, weights=w)["weights_normalized"].tolist() == [1.0]


def test_lists_of_floats_are_not_vectors():
    e = call_err("preprocess", {"X": BASE, "weights": [1.0, 2.0]})
    assert (e.code, str(e)) == ("invalid_argument", "weights must be a numeric vector, got a list")
    e = call_err("preprocess", {"X": [[1.0, 2.0]]})
    assert str(e) == "X must be a numeric matrix, got a list"


def check_handed_over(a, shape):
    assert type(a) is np.ndarray and a.dtype == np.float64 and a.shape == shape
    assert a.flags.c_contiguous and a.flags.writeable and not a.flags.owndata
    assert type(a.base).__name__ == "PyCapsule"


def test_results_are_handed_over_without_copies():
    X = BASE.copy()
    r = preprocess(X=X, Y=BASE[:, :2], weights=np.ones(7))
    check_handed_over(r["X_std"], (7, 4))
    assert r["X_std"].strides == (32, 8)
    check_handed_over(r["X_mean"], (4,))
    assert r["X_mean"].strides == (8,)
    check_handed_over(r["Y_std"], (7, 2))
    for key in ("X_std", "Y_std", "X_mean"):
        assert not np.shares_memory(r[key], X)
    # Each result owns its own buffer.
    assert r["X_std"].base is not r["Y_std"].base


def test_row_major_result_has_the_values_at_the_same_indices():
    r = preprocess(X=BASE)
    expected = (BASE - BASE.mean(axis=0)) / BASE.std(axis=0)
    np.testing.assert_allclose(r["X_std"], expected, rtol=1e-13, atol=1e-15)


def test_results_outlive_the_call_and_can_be_written():
    r = preprocess(X=BASE.copy(), weights=[1, 2, 3, 4, 5, 6, 7])
    X_std, mean = r["X_std"], r["X_mean"]
    del r
    import gc

    gc.collect()
    junk = [np.ones(1000) for _ in range(100)]  # reuse freed memory, if any
    assert junk[0].sum() == 1000
    np.testing.assert_allclose(mean, np.average(BASE, axis=0, weights=np.arange(1, 8)), rtol=1e-13)
    X_std[0, 0] = 42.0
    assert X_std[0, 0] == 42.0
    view = X_std[1:]
    del X_std
    gc.collect()
    assert view.shape == (6, 4) and np.isfinite(view).all()


def test_empty_results_have_the_stated_strides():
    r = preprocess(X=np.zeros((3, 0)))
    assert r["X_std"].shape == (3, 0) and r["X_std"].strides == (0, 0)
    assert r["X_mean"].shape == (0,) and r["X_mean"].strides == (8,)
    assert r["X_mean"].dtype == np.float64


def test_array_changed_by_host_code_during_intake_is_read_as_given():
    X = BASE.copy()

    class Retype(np.int64):
        def __index__(self):
            # Reinterprets X in place: as float32 its rows are twice as
            # long as the float64 rows read so far.
            X.dtype = np.float32
            X.shape = (7, 8)
            return 1

    r = preprocess(X=X, weights=[Retype(1), 1, 1, 1, 1, 1, 1])
    assert X.dtype == np.float32
    np.testing.assert_allclose(r["X_mean"], BASE.mean(axis=0), rtol=1e-14)


@pytest.mark.parametrize("name", ["X", "Y"])
def test_large_strided_matrices_cross_tile_edges(name):
    rng = np.random.default_rng(3)
    big = rng.normal(size=(2 * 131, 3 * 67))
    for A in (big[::2, ::3], big[::-2, ::3], big[::2, ::-3].T.T, np.asfortranarray(big)[1::2, ::3]):
        expected = preprocess(**{name: np.ascontiguousarray(A)})
        got = preprocess(**{name: A})
        np.testing.assert_allclose(got[name + "_std"], expected[name + "_std"], rtol=1e-13, atol=1e-13)
        np.testing.assert_allclose(got[name + "_mean"], A.mean(axis=0), rtol=1e-12)
