"""Every built public function gives the same bits as the stored reference.

A fixed set of inputs (row-major and column-major X, weighted and sparse
fits, shapes that take the panel, streaming and implicit routes; PLS3 has no
weighted fit yet) is run through preprocess, pls1_fit, spls1_fit,
pls1_predict, pls3_fit, plssvd_fit, spls3_fit, pls3_transform,
plssvd_transform and rotate, and the gate and the score test on shapes whose
eigenproblem (of order min(n, p)) takes the panelled reduction at orders 129,
300 and 700, from either side, once with 1 thread and once with 8. Every
output is reduced to one digest per case. The inputs are built by elementwise
arithmetic in a fixed order, never by a NumPy product, whose bits follow the
BLAS kernel NumPy picks for the CPU.

Two rules are checked:

- Within the run, everywhere: 1 and 8 threads give the same digest for every
  case, and the inference calls built on dense products and eigenvalues give
  the same results for several thread counts and memory budgets.
- Against tests/data/bit_identity.json: dense products and symmetric
  eigenvalues run on a kernel set chosen at run time for the CPU ("avx2_fma"
  or "baseline", core/src/kernels/gemm.h), so the bits are fixed per kernel
  set, not across CPU kinds (as for NumPy). The reference holds one table of
  digests per kernel set, keyed by its name (the library's rule, in
  _kernel_set.py). The table
  of the running set is compared here; the "baseline" table is also checked
  on a CPU that runs "avx2_fma", in a child process started with
  ZARNET_KERNELS=baseline. A kernel set without a table is skipped (the
  within-run rule still holds); where a table exists, any changed digest
  fails.

A refactoring that is meant to keep every result must leave this file
unchanged; a change that moves a bit on purpose recaptures the tables (each
in the kernel set it belongs to) with

    PYTHONPATH=build/release/py python3 tests/test_bit_identity.py --write
    ZARNET_KERNELS=baseline PYTHONPATH=build/release/py python3 tests/test_bit_identity.py --write

and says why in its commit.
"""

from __future__ import annotations

import dataclasses
import hashlib
import json
import os
import pathlib
import struct
import subprocess
import sys

import numpy as np
import pytest

import _zarnet as zn
from _records import make_result
from _kernel_set import kernel_set
from conftest import zarnet_settings

REFERENCE = pathlib.Path(__file__).resolve().parent / "data" / "bit_identity.json"


def uniform(seed, shape):
    """Values in [-1, 1) from the raw 64-bit stream of PCG64, which NumPy
    keeps fixed across releases (its float transforms may change)."""
    gen = np.random.PCG64(seed)
    raw = gen.random_raw(int(np.prod(shape)))
    u = (raw >> np.uint64(11)).astype(np.float64) * 2.0**-53
    return (2.0 * u - 1.0).reshape(shape)


def dataset(seed, n, p, q, offset=0.0):
    """X with column means and scales of different sizes, a y and a q-column
    Y that depend on a few columns, positive weights. The linear parts are
    sums of scaled columns taken in column order, one rounding per step."""
    X = uniform(seed, (n, p))
    X = X * (1.0 + np.arange(p) % 5) + offset * (np.arange(p) % 3)
    y = np.zeros(n)
    for j, b in enumerate([1.0, -2.0, 0.5, 1.5][: min(p, 4)]):
        y = y + X[:, j] * b
    y = y + 0.3 * uniform(seed + 1, (n,))
    B = uniform(seed + 2, (min(p, 6), q))
    Y = np.zeros((n, q))
    for j in range(min(p, 6)):
        Y = Y + X[:, j : j + 1] * B[j : j + 1, :]
    Y = Y + 0.2 * uniform(seed + 3, (n, q))
    w = 0.5 + (uniform(seed + 4, (n,)) + 1.0)
    return X, y, Y, w


# name: (X, y, Y, weights, k)
def datasets():
    out = {}
    X, y, Y, w = dataset(11, 64, 40, 3)
    out["small_64x40"] = (X, y, Y, w, 3)
    # At least 2048 columns: the row-streaming X'v and many panels.
    X, y, Y, w = dataset(12, 48, 2100, 5)
    out["wide_48x2100"] = (X, y, Y, w, 2)
    # Taller than the streaming product's column-block limit.
    X, y, Y, w = dataset(13, 8300, 12, 2)
    out["tall_8300x12"] = (X, y, Y, w, 2)
    # Large means against small scales: PLS1 forms the standardized X.
    X, y, Y, w = dataset(14, 50, 30, 4, offset=1.0e5)
    out["offset_50x30"] = (X, y, Y, w, 2)
    # Tall and narrow: the dense products' own summation blocks (fewer than
    # 128 columns, wider than 128 with at least 4000 rows), the materialized
    # standardized X, and X'v cut into blocks of one or two columns.
    X, y, Y, w = dataset(15, 20000, 100, 3)
    out["tall_20000x100"] = (X, y, Y, w, 10)
    X, y, Y, w = dataset(16, 6000, 151, 3)
    out["tall_6000x151"] = (X, y, Y, w, 6)
    X, y, Y, w = dataset(17, 4100, 129, 2, offset=1.0e5)
    out["tall_offset_4100x129"] = (X, y, Y, w, 3)
    X, y, Y, w = dataset(18, 100000, 10, 2)
    out["tall_100000x10"] = (X, y, Y, w, 3)
    return out


# (n, p) of the eigenvalue cases: min(n, p) at 129 (one panel step of the
# blocked reduction), 300 and 700 (several panels, the symmetric product cut
# into several blocks), once with p >= n (the n x n Gram) and once with p < n
# (the p x p Gram).
EIG_SHAPES = ((129, 160), (186, 129), (300, 331), (357, 300), (700, 731), (757, 700))


def eig_cases():
    """(case prefix, function, arguments) of the gate and the score test,
    whose results carry the bits of the symmetric eigenvalues."""
    out = []
    for i, (n, p) in enumerate(EIG_SHAPES):
        X, y, _, _ = dataset(31 + i, n, p, 1)
        out.append((f"eig_{n}x{p}", "gate", "split_nb_gate", dict(X=X)))
        out.append((f"eig_{n}x{p}", "score", "pls1_confirmatory_test",
                    dict(X=X, y=y, test_method="score", seed=1)))
    return out


def layouts(X):
    return {"C": np.ascontiguousarray(X), "F": np.asfortranarray(X)}


def canon(value, h):
    """Feeds a canonical byte form of a result into the hash h."""
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        h.update(b"R" + type(value).__name__.encode())
        canon({f.name: getattr(value, f.name) for f in dataclasses.fields(value)}, h)
    elif isinstance(value, dict):
        h.update(b"D%d" % len(value))
        for k in sorted(value):
            h.update(b"K" + str(k).encode())
            canon(value[k], h)
    elif isinstance(value, (list, tuple)):
        h.update(b"L%d" % len(value))
        for v in value:
            canon(v, h)
    elif isinstance(value, np.ndarray):
        a = np.ascontiguousarray(value)
        h.update(b"A" + str(a.dtype).encode() + repr(a.shape).encode())
        h.update(a.tobytes())
    elif isinstance(value, bool) or value is None:
        h.update(b"B" + repr(value).encode())
    elif isinstance(value, float):
        h.update(b"F" + struct.pack("<d", value))
    elif isinstance(value, (int, str)):
        h.update(b"S" + repr(value).encode())
    else:
        h.update(b"O" + repr(value).encode())


def digest(result):
    h = hashlib.sha256()
    canon(result, h)
    return h.hexdigest()[:24]


def call(name, **arguments):
    try:
        return ("ok", zn.call(name, arguments, make_result))
    except zn.ZarnetException as e:
        return ("error", e.code, str(e))


def cases_of(name, X, y, Y, w, k):
    """(case name, function, arguments) for one dataset and layout."""
    p, q = X.shape[1], Y.shape[1]
    keep = max(1, p // 3)
    out = [
        ("preprocess", "preprocess", dict(X=X, Y=Y)),
        ("preprocess_w", "preprocess", dict(X=X, Y=y, weights=w)),
        ("pls1", "pls1_fit", dict(X=X, y=y, k=k)),
        ("pls1_w", "pls1_fit", dict(X=X, y=y, k=k, weights=w)),
        ("spls1", "spls1_fit", dict(X=X, y=y, k=k, keep=keep)),
        ("spls1_w", "spls1_fit", dict(X=X, y=y, k=k, keep=keep, weights=w)),
        ("pls3", "pls3_fit", dict(X=X, Y=Y, k=k)),
        ("plssvd", "plssvd_fit", dict(X=X, Y=Y, k=k)),
        ("spls3", "spls3_fit", dict(X=X, Y=Y, k=k, keep_X=keep, keep_Y=max(1, q - 1))),
    ]
    return out


def run_all():
    """Digest of every case, keyed by dataset/layout/threads/case."""
    out = {}
    saved = os.environ.get("ZARNET_NUM_THREADS")
    try:
        for threads in ("1", "8"):
            os.environ["ZARNET_NUM_THREADS"] = threads
            for dname, (X0, y, Y, w, k) in datasets().items():
                X_new = X0[: min(7, X0.shape[0])] * 1.25 + 0.5
                Y_new = Y[: X_new.shape[0]] * 0.75 - 0.25
                for lname, X in layouts(X0).items():
                    prefix = f"{dname}/{lname}/t{threads}"
                    models = {}
                    for cname, fn, args in cases_of(dname, X, y, Y, w, k):
                        res = call(fn, **args)
                        out[f"{prefix}/{cname}"] = digest(res)
                        if res[0] == "ok":
                            models[cname] = res[1][0]
                    for cname in ("pls1", "pls1_w", "spls1"):
                        if cname in models:
                            pred = call("pls1_predict", model=models[cname], X_new=layouts(X_new)[lname])
                            out[f"{prefix}/{cname}/predict"] = digest(pred)
                            rot = call("rotate", model_or_W=models[cname])
                            out[f"{prefix}/{cname}/rotate"] = digest(rot)
                    for cname, fn in (("pls3", "pls3_transform"), ("plssvd", "plssvd_transform"),
                                      ("spls3", "pls3_transform")):
                        if cname in models:
                            tr = call(fn, model=models[cname], X_new=layouts(X_new)[lname], Y_new=Y_new)
                            out[f"{prefix}/{cname}/transform"] = digest(tr)
            for dname, cname, fn, args in eig_cases():
                out[f"{dname}/C/t{threads}/{cname}"] = digest(call(fn, **args))
    finally:
        if saved is None:
            os.environ.pop("ZARNET_NUM_THREADS", None)
        else:
            os.environ["ZARNET_NUM_THREADS"] = saved
    return out


def load_reference():
    if not REFERENCE.exists():
        return {"format": 3, "kernel_sets": {}}
    ref = json.loads(REFERENCE.read_text())
    assert ref.get("format") == 3, f"{REFERENCE} is not in the per-kernel-set format; recapture it with --write"
    return ref


def compare(got, ref, name):
    assert sorted(got) == sorted(ref), "the set of cases changed"
    changed = [k for k in sorted(ref) if got[k] != ref[k]]
    assert changed == [], f"{len(changed)} of {len(ref)} outputs changed on {name!r}, first: {changed[:10]}"


def test_outputs_are_bit_identical_to_the_reference():
    ref = load_reference()["kernel_sets"].get(kernel_set())
    if ref is None:
        pytest.skip(f"no reference digests for the kernel set {kernel_set()!r}")
    compare(run_all(), ref, kernel_set())


def test_the_baseline_kernel_set_keeps_its_reference():
    """The bits a CPU without AVX2 + FMA gets, checked on one that has them."""
    if kernel_set() == "baseline":
        pytest.skip("the running kernel set is the baseline one (checked above)")
    ref = load_reference()["kernel_sets"].get("baseline")
    assert ref is not None, "no baseline table"
    got = baseline_child("--digests")
    assert got["kernel_set"] == "baseline"
    compare(got["digests"], ref, "baseline")


def baseline_child(mode):
    """What this script prints in `mode`, run under the baseline kernel set."""
    env = dict(os.environ, ZARNET_KERNELS="baseline")
    out = subprocess.run([sys.executable, __file__, mode], env=env, check=True, capture_output=True,
                         text=True).stdout
    return json.loads(out)


def test_thread_counts_give_the_same_bits():
    got = run_all()
    for key, value in got.items():
        if "/t1/" in key:
            assert got[key.replace("/t1/", "/t8/")] == value, key


def test_the_reference_holds_both_kernel_sets():
    assert {"avx2_fma", "baseline"} <= set(load_reference()["kernel_sets"])


def inference_results():
    """repr of the results of the calls whose cost is dense products and
    symmetric eigenvalues (gate, score test, n-space and dual routes, PLS3
    z-bars, cross-validation), on shapes that cut the products and the
    eigenvalues' reduction into several blocks and take odd widths."""
    X, y, Y, _ = dataset(21, 300, 701, 7)
    X2, y2, _, _ = dataset(22, 601, 121, 2)
    # Order 700: the eigenvalues' matrix-vector products run in blocks too.
    X3 = dataset(23, 700, 760, 1)[0]
    calls = [
        ("split_nb_gate", dict(X=X)),
        ("split_nb_gate", dict(X=X2)),
        ("split_nb_gate", dict(X=X3)),
        ("pls1_confirmatory_test", dict(X=X, y=y, test_method="score", seed=1)),
        ("pls1_confirmatory_test", dict(X=X2, y=y2, test_method="score", seed=1)),
        ("pls1_confirmatory_test", dict(X=X, y=y, k=2, test_method="split_exact",
                                        args={"n_splits": 5, "n_perm": 19}, seed=1)),
        ("pls1_confirmatory_test", dict(X=X2, y=y2, k=2, test_method="split_nb", args={"n_splits": 7}, seed=1)),
        ("pls1_confirmatory_test", dict(X=X, y=y, k=1, test_method="raw_perm", args={"n_perm": 19}, seed=1)),
        ("pls3_confirmatory_test", dict(X=X, Y=Y, k=1, test_method="split_exact",
                                        args={"n_splits": 3, "n_perm": 19}, seed=1)),
        ("pls1_find_k_optimal", dict(X=X2, y=y2, k_max=3, seed=1)),
    ]
    return [repr(call(name, **args)) for name, args in calls]


SETTINGS = (("1", None), ("8", None), ("3", "1MiB"), ("8", "64KiB"))


def inference_runs():
    """inference_results() under each (threads, budget) of SETTINGS."""
    runs = []
    for threads, budget in SETTINGS:
        with zarnet_settings(threads, budget):
            runs.append(inference_results())
    return runs


def check_inference_runs(runs, name):
    assert not any(r.startswith("('error'") for r in runs[0]), runs[0]
    for setting, got in zip(SETTINGS[1:], runs[1:]):
        differ = [i for i, (a, b) in enumerate(zip(runs[0], got)) if a != b]
        assert differ == [], f"{name}: calls {differ} differ between {SETTINGS[0]} and {setting}"


def test_inference_gives_the_same_bits_for_every_thread_count_and_budget():
    check_inference_runs(inference_runs(), kernel_set())


def test_the_baseline_kernel_set_gives_the_same_inference_bits_for_every_thread_count_and_budget():
    """Under the baseline set products follow Eigen's own shape rules, so the
    cuts a budget makes are checked there too."""
    if kernel_set() == "baseline":
        pytest.skip("the running kernel set is the baseline one (checked above)")
    check_inference_runs(baseline_child("--inference"), "baseline")


if __name__ == "__main__":
    if "--write" in sys.argv:
        digests = run_all()
        ref = load_reference()
        ref["kernel_sets"][kernel_set()] = digests
        REFERENCE.parent.mkdir(parents=True, exist_ok=True)
        REFERENCE.write_text(json.dumps(ref, indent=1, sort_keys=True) + "\n")
        print(f"wrote the {kernel_set()!r} table of {REFERENCE}")
    elif "--inference" in sys.argv:
        print(json.dumps(inference_runs()))
    else:
        print(json.dumps({"kernel_set": kernel_set(), "digests": run_all()}, indent=1, sort_keys=True))
