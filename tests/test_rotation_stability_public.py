"""Public resampling diagnostics: pls1_rotation_stability."""

import math

import numpy as np
import pytest

import _zarnet as zn
from conftest import as_pair, call_err, under_each_setting

FN = "pls1_rotation_stability"
FIELDS = [
    "method", "n_boot", "m", "m_rate", "level", "seed", "variance_ratio", "variance_ratio_per_axis",
    "variance_unrot", "variance_rot", "variance_unrot_per_axis", "variance_rot_per_axis",
    "degenerate_baseline", "n_boot_finite", "n_eff",
]


def make(n=60, p=8, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    y = X[:, :3] @ np.array([1.0, -0.7, 0.4]) + 0.5 * rng.normal(size=n)
    return X, y


def call(**args):
    return zn.call(FN, args, as_pair)


def bits(v):
    """A bit-exact, comparable image of a result value."""
    if isinstance(v, dict):
        return tuple((k, bits(x)) for k, x in v.items())
    if isinstance(v, (tuple, list)):
        return tuple(bits(x) for x in v)
    if isinstance(v, np.ndarray):
        return (v.dtype.str, v.shape, v.tobytes())
    if isinstance(v, float):
        return np.float64(v).tobytes()
    return v


def unpack_ci(v):
    type_name, fields = v
    assert type_name == "CIScalar"
    assert list(fields) == ["point", "lower", "upper", "sd"]
    return fields


def test_record_defaults_and_seed_round_trip():
    X, y = make()
    X0, y0 = X.copy(), y.copy()
    (type_name, out), warnings = call(X=X, y=y, k=3, seed=11, max_skip_rate=1.0)
    assert type_name == "RotationStabilityResult" and warnings == []
    assert list(out) == FIELDS
    np.testing.assert_array_equal(X, X0)
    np.testing.assert_array_equal(y, y0)
    # Defaults: n_boot 1000, m_rate 0.7, level 0.95.
    assert out["method"] == "varimax"
    assert (out["n_boot"], out["m_rate"], out["level"], out["seed"]) == (1000, 0.7, 0.95, 11)
    assert out["m"] == math.ceil(60 ** 0.7)
    assert out["n_eff"] == 60.0
    assert 0 < out["n_boot_finite"] <= 1000
    total = unpack_ci(out["variance_ratio"])
    assert total["lower"] <= total["upper"] and total["sd"] >= 0
    assert total["point"] == out["variance_rot"] / out["variance_unrot"]
    axes = [unpack_ci(a) for a in out["variance_ratio_per_axis"]]
    assert len(axes) == 3
    unrot = np.asarray(out["variance_unrot_per_axis"])
    rot = np.asarray(out["variance_rot_per_axis"])
    assert unrot.shape == rot.shape == (3,)
    for i, a in enumerate(axes):
        assert a["point"] == rot[i] / unrot[i]
    # The reported seed reproduces the record; an unseeded call reports its seed.
    (_, again), _ = call(X=X, y=y, k=3, seed=11, max_skip_rate=1.0)
    assert bits(again) == bits(out)
    (_, free), _ = call(X=X, y=y, k=3, n_boot=100, max_skip_rate=1.0)
    (_, replay), _ = call(X=X, y=y, k=3, n_boot=100, max_skip_rate=1.0, seed=free["seed"])
    assert bits(replay) == bits(free)


def test_method_is_checked_before_its_settings():
    X, y = make()
    for method in ("promax", "Varimax", "varimax "):
        e = call_err(FN, {"X": X, "y": y, "k": 2, "rotation_method": method,
                          "rotation_args": {"not_a_key": 1}})
        assert e.code == "rotation_method_not_implemented"
        assert e.args == (f"rotation_method '{method}' not implemented in v0.x",)
    e = call_err(FN, {"X": X, "y": y, "k": 2, "rotation_args": {"not_a_key": 1}})
    assert e.code == "invalid_args"


@pytest.mark.parametrize("args, code, text", [
    ({"k": 1}, "invalid_argument", "k=1: rotation indeterminacy diagnostic is meaningless on a 1-D subspace"),
    ({"k": 2, "n_boot": 99}, "invalid_argument", "n_boot must be ≥ 100, got 99"),
    ({"k": 2, "m_rate": 0.95}, "invalid_argument", "m_rate must satisfy 0.5 < m_rate < 0.95, got 0.95"),
    ({"k": 2, "L": np.ones((4, 3))}, "shape_mismatch", "L.ncols=3 but k=2"),
])
def test_core_errors_reach_the_caller(args, code, text):
    X, y = make()
    e = call_err(FN, {"X": X, "y": y, **args})
    assert e.code == code
    assert text in str(e)


def test_default_skip_threshold_reaches_the_core():
    # Rank-one X: every subsample fails; the error reports the default threshold.
    X, y = make()
    X = np.outer(X[:, 0], np.arange(1.0, 9.0))
    e = call_err(FN, {"X": X, "y": y, "k": 3, "n_boot": 100, "seed": 2})
    assert e.code == "resampling_degenerate"
    assert "0.01" in str(e)


def test_same_record_for_any_thread_count_and_budget():
    X, y = make(80, 10, 5)

    def record():
        (_, out), _ = call(X=X, y=y, k=3, n_boot=200, seed=99, max_skip_rate=1.0)
        return bits(out)

    results = list(under_each_setting(record).values())
    assert all(r == results[0] for r in results)
