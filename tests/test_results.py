"""Results, warnings and errors as host objects; make_result."""

import dataclasses
import json

import numpy as np
import pytest

import _zarnet as zn
from conftest import as_dict, as_pair, call_err, fit_args

X7 = np.arange(21.0).reshape(7, 3) ** 1.5


def test_typed_record_goes_through_make_result():
    calls = []

    def make(type_name, fields):
        calls.append((type(type_name), type_name, type(fields), list(fields)))
        return {"made": type_name}

    result, warnings = zn.call("preprocess", {"X": X7}, make)
    assert result == {"made": "PreprocessResult"}
    assert warnings == []
    assert calls == [
        (str, "PreprocessResult", dict,
         ["X_std", "X_mean", "X_scale", "Y_std", "Y_mean", "Y_scale", "weights_normalized", "n_eff"]),
    ]


@pytest.mark.parametrize("returned", [None, 0, "text", ("a",)])
def test_make_result_answer_is_used_as_it_is(returned):
    result, _ = zn.call("preprocess", {"X": X7}, lambda t, f: returned)
    assert result is returned


def test_scalars_and_none_fields():
    r, _ = zn.call("preprocess", {"Y": np.array([1.0, 2.0, 4.0])}, as_dict)
    assert r["X_std"] is None and r["n_eff"] is None
    assert type(r["Y_mean"]) is float and r["Y_mean"] == pytest.approx(7 / 3)


def test_make_result_that_raises():
    class Refused(Exception):
        pass

    def make(type_name, fields):
        raise Refused(type_name)

    X = X7.copy()
    with pytest.raises(Refused) as info:
        zn.call("preprocess", {"X": X}, make)
    assert info.value.args == ("PreprocessResult",)
    # Nothing of the failed call is left behind: the same array works again.
    result, _ = zn.call("preprocess", {"X": X}, as_dict)
    assert result["X_std"].shape == (7, 3)


def test_make_result_that_is_not_callable():
    with pytest.raises(TypeError):
        zn.call("preprocess", {"X": X7}, 5)


def test_error_detail_becomes_attributes_in_order():
    e = call_err("preprocess", {"X": X7, "weights": [1, -1, 1, 1, 1, 1, 1]})
    assert e.code == "invalid_weights"
    assert e.args == ("invalid weights: negative",)
    assert list(vars(e).items()) == [("code", "invalid_weights"), ("reason", "negative")]


def test_errors_without_detail_have_only_the_code():
    e = call_err("preprocess", {"X": np.array([[1.0, np.nan]])})
    assert list(vars(e)) == ["code"]


def test_pls1_fit_result_fields(data):
    X, y = data
    (type_name, r), warnings = zn.call("pls1_fit", fit_args(X, y, k=2), as_pair)
    assert type_name == "PLS1Result" and warnings == []
    n, p = X.shape
    assert r["T"].shape == (n, 2) and r["T"].flags.c_contiguous
    assert r["W"].shape == (p, 2) and r["coef"].shape == (p,)
    assert type(r["k_used"]) is int and r["k_used"] == 2
    assert r["pre_standardized"] is False
    assert r["rotation_spec"] is None and r["selection_result"] is None


def test_nested_typed_records_are_made_first(data):
    X, y = data
    args = fit_args(X, y, k="optimal", k_max=3, seed=5)
    order = []

    def make(type_name, fields):
        order.append(type_name)
        return (type_name, fields)

    (type_name, r), warnings = zn.call("pls1_fit", args, make)
    assert order[-1] == "PLS1Result"
    assert order.count("FindKOptimalResult") == 1
    assert order.index("FindKOptimalResult") < order.index("PLS1Result")
    sel_type, sel = r["selection_result"]
    assert sel_type == "FindKOptimalResult"
    scores = sel["cv_scores"]
    assert isinstance(scores, dict) and all(type(k) is int and type(v) is float for k, v in scores.items())
    for w in warnings:
        assert type(w) is dict and list(w)[0] == "kind" and "message" in w


def test_warnings_are_plain_dicts(data):
    X, y = data
    methods = ["split_nb", "split_exact", "score", "e", "raw_perm"]
    seen = []
    for method in methods:
        try:
            _, warnings = zn.call(
                "pls1_confirmatory_test", {"X": X[:12], "y": y[:12], "test_method": method, "seed": 3}, as_pair
            )
        except zn.ZarnetException:
            continue
        assert type(warnings) is list
        seen += warnings
    if not seen:
        pytest.skip("no call here was rerouted")
    for w in seen:
        assert type(w) is dict
        assert list(w) == ["kind", "requested", "actual", "n_perm", "stable_rank", "n_eff", "message"]
        assert w["kind"] == "rerouted"


def test_nested_record_made_before_its_parent(data):
    X, y = data
    model, _ = zn.call("pls1_fit", fit_args(X, y, k=2), as_dict)
    order = []

    def make(type_name, fields):
        order.append(type_name)
        return (type_name, fields)

    (type_name, r), _ = zn.call("rotate", {"model_or_W": model}, make)
    assert order == ["RotationSpec", "PLS1Result"]
    assert type_name == "PLS1Result"
    spec_type, spec = r["rotation_spec"]
    assert spec_type == "RotationSpec" and isinstance(spec["args"], dict)
    assert r["W"].shape == model["W"].shape and r["W"].flags.c_contiguous


def result_classes():
    """One dataclass per result type, as a host package would make them."""
    doc = json.loads(zn.registry_json())
    return {
        t["name"]: dataclasses.make_dataclass(t["name"], [f["name"] for f in t["fields"]])
        for t in doc["result_types"]
    }


def test_dataclass_results_go_back_in_as_typed_records(data):
    X, y = data
    classes = result_classes()

    def make(type_name, fields):
        return classes[type_name](**fields)

    model, _ = zn.call("pls1_fit", fit_args(X, y, k=2), make)
    assert type(model).__name__ == "PLS1Result"
    plain, _ = zn.call("pls1_fit", fit_args(X, y, k=2), as_dict)
    X_new = X[:7] + 0.5
    from_dataclass, _ = zn.call("pls1_predict", {"model": model, "X_new": X_new}, make)
    from_dict, _ = zn.call("pls1_predict", {"model": plain, "X_new": X_new}, make)
    assert from_dataclass.shape == (7,)
    assert np.array_equal(from_dataclass, from_dict)


def test_every_value_kind_comes_back_as_its_host_kind(data):
    # rotate copies the model's selection_result as it is, so what the host
    # puts there travels through the intake and back through the result
    # conversion: integer-keyed maps, integer lists, records, lists of
    # values, unsigned integers, texts, vectors and matrices.
    X, y = data
    model, _ = zn.call("pls1_fit", fit_args(X, y, k=2), as_dict)
    v = np.array([1.0, 2.0, 3.0])
    model["selection_result"] = {
        "scores": {2: 0.5, 1: float("nan"), 7: 3},
        "ks": [1, 2],
        "seed": 2**64 - 1,
        "empty": [],
        "mixed": [True, 1.5, None],
        "name": "x",
        "v": v,
        "every_second": v[::2],
        "m": np.asfortranarray(np.arange(6.0).reshape(2, 3)),
    }
    rotated, _ = zn.call("rotate", {"model_or_W": model}, as_dict)
    s = rotated["selection_result"]
    assert list(s) == ["scores", "ks", "seed", "empty", "mixed", "name", "v", "every_second", "m"]
    assert list(s["scores"]) == [2, 1, 7]
    assert all(type(k) is int and type(x) is float for k, x in s["scores"].items())
    assert s["scores"][2] == 0.5 and np.isnan(s["scores"][1]) and s["scores"][7] == 3.0
    assert s["ks"] == [1, 2] and all(type(k) is int for k in s["ks"])
    assert s["seed"] == 2**64 - 1 and s["empty"] == [] and s["name"] == "x"
    assert s["mixed"] == [True, 1.5, None] and s["mixed"][0] is True
    for key, expected in (("v", v), ("every_second", v[::2])):
        assert s[key].dtype == np.float64 and not np.shares_memory(s[key], v)
        np.testing.assert_array_equal(s[key], expected)
    assert s["m"].flags.c_contiguous and s["m"].tolist() == [[0.0, 1.0, 2.0], [3.0, 4.0, 5.0]]
