"""An example analysis with the _zarnet extension module.

This script plays the part of a host package: it loads the shipped example
data, runs public functions through ``_zarnet.call(name, arguments,
make_result)`` and prints the results.

1. PLS1 on the diabetes data: fit on the first 342 rows, predict the 100
   held-out rows, report R^2 for k = 1, 2, 3 and 5 components.
2. PLS3 (PLS-SVD) on the Linnerud data: exercise variables against
   physiological ones; print the singular values and the scores of the
   first rows from ``pls3_transform``.
3. Varimax rotation of a two-component PLS1 model: the rotation matrix,
   and predictions that do not change under rotation.
4. Inference: how many components the diabetes data support (by
   cross-validation and by sequential per-component tests), whether the
   first component carries signal at all, and the same question for the
   first PLS3 latent variable of the Linnerud data. Every resampling run is
   seeded, so the numbers repeat.

Run it from the repository root after ``pip install .``:

    python3 examples/analysis.py
"""

from __future__ import annotations

import dataclasses
import pathlib
import sys

import numpy as np

import _zarnet

DATA = pathlib.Path(__file__).resolve().parent / "data"


# --- the host side: one small result class per record type ------------------
#
# The module hands every typed result record to ``make_result(type_name,
# fields)``; a host decides what to build from it. Here each type gets a frozen
# dataclass made on first use from the field names the module reports, so the
# classes follow ``registry_json()`` without a hand-written list.

_CLASSES: dict[str, type] = {}


def make_result(type_name: str, fields: dict):
    cls = _CLASSES.get(type_name)
    if cls is None:
        cls = dataclasses.make_dataclass(type_name, list(fields), frozen=True)
        _CLASSES[type_name] = cls
    return cls(**fields)


def call(name: str, **arguments):
    """Run one public function; print any warning the module returns."""
    result, warnings = _zarnet.call(name, arguments, make_result)
    for w in warnings:
        print(f"  warning ({w['kind']}): {w['message']}")
    return result


def load_csv(name: str) -> tuple[list[str], np.ndarray]:
    path = DATA / name
    with path.open() as f:
        header = f.readline().strip().split(",")
    return header, np.loadtxt(path, delimiter=",", skiprows=1, ndmin=2)


def r_squared(y: np.ndarray, y_hat: np.ndarray) -> float:
    return 1.0 - float(np.sum((y - y_hat) ** 2) / np.sum((y - y.mean()) ** 2))


# --- 1. PLS1 on the diabetes data --------------------------------------------


def diabetes() -> None:
    header, table = load_csv("diabetes.csv")
    X, y = table[:, :-1], table[:, -1]
    n_train = 342
    X_train, y_train = X[:n_train], y[:n_train]
    X_test, y_test = X[n_train:], y[n_train:]
    print(f"Diabetes: {X.shape[0]} patients, {X.shape[1]} predictors ({', '.join(header[:-1])})")
    print(f"  train on {n_train} rows, predict {X.shape[0] - n_train} held-out rows")
    for k in (1, 2, 3, 5):
        model = call("pls1_fit", X=X_train, y=y_train, k=k)
        y_hat = call("pls1_predict", model=model, X_new=X_test)
        print(f"  k={k}: held-out R^2 = {r_squared(y_test, y_hat):.4f}  (k_used {model.k_used})")
    model = call("pls1_fit", X=X_train, y=y_train, k=2)
    top = np.argsort(-np.abs(model.coef))[:3]
    print("  largest standardized coefficients (k=2): "
          + ", ".join(f"{header[j]} {model.coef[j]:+.3f}" for j in top))


# --- 2. PLS3 on the Linnerud data -------------------------------------------


def linnerud() -> None:
    x_names, X = load_csv("linnerud_exercise.csv")
    y_names, Y = load_csv("linnerud_physiological.csv")
    print(f"Linnerud: {X.shape[0]} men, exercise ({', '.join(x_names)}) "
          f"against physiology ({', '.join(y_names)})")
    model = call("pls3_fit", X=X, Y=Y, k=2)
    print("  singular values:", np.array2string(model.singular_values, precision=4))
    print("  X saliences U:\n" + _indent(np.array2string(model.U, precision=4)))
    scores = call("pls3_transform", model=model, X_new=X[:5], Y_new=Y[:5])
    print("  scores of the first 5 rows (x_scores | y_scores):")
    both = np.hstack([scores.x_scores, scores.y_scores])
    print(_indent(np.array2string(both, precision=4)))


# --- 3. Varimax rotation of a PLS1 model -------------------------------------


def rotation() -> None:
    _, table = load_csv("diabetes.csv")
    X, y = table[:, :-1], table[:, -1]
    model = call("pls1_fit", X=X, y=y, k=2)
    rotated = call("rotate", model_or_W=model)
    spec = rotated.rotation_spec
    print(f"Varimax rotation of a 2-component PLS1 model on the diabetes data")
    print(f"  {spec.sweeps} sweeps, criterion {spec.V_converged:.6f}, settings {spec.args}")
    print("  R:\n" + _indent(np.array2string(spec.R, precision=4)))
    before = call("pls1_predict", model=model, X_new=X[:5])
    after = call("pls1_predict", model=rotated, X_new=X[:5])
    print("  predictions of the first 5 rows before and after rotation:")
    print(_indent(np.array2string(np.vstack([before, after]), precision=3)))
    try:
        call("rotate", model_or_W=rotated)
    except _zarnet.ZarnetException as e:
        print(f"  rotating again is refused: [{e.code}] {e}")


# --- 4. Inference: choice of k and confirmatory tests ------------------------


def inference() -> None:
    _, table = load_csv("diabetes.csv")
    X, y = table[:, :-1], table[:, -1]
    print(f"Inference on the diabetes data ({X.shape[0]} rows)")
    opt = call("pls1_find_k_optimal", X=X, y=y, k_max=6, selector="r2_se", seed=1)
    scores = ", ".join(f"{k}: {v:.4f}" for k, v in sorted(opt.cv_scores.items(), key=lambda kv: int(kv[0])))
    print(f"  cross-validated R^2 by k: {scores}")
    print(f"  k chosen by the one-standard-error rule: k_star={opt.k_star}")
    seq = call("pls1_find_k_sequence", X=X, y=y, k_max=4, test_method="split_exact",
               args={"n_perm": 199, "n_splits": 20}, seed=2)
    # Testing stops at the first component whose p-value reaches alpha; the
    # components after it are not tested (NaN).
    pvals = ", ".join(f"{p:.3f}" for p in seq.pvalues if not np.isnan(p))
    print(f"  sequential tests ({seq.test_method}, alpha {seq.alpha}): p-values of the tested components "
          f"{pvals}; k_star={seq.k_star}")
    test = call("pls1_confirmatory_test", X=X, y=y, k=1, test_method="split_exact",
                args={"n_perm": 199, "n_splits": 20}, seed=3)
    print(f"  does the first component carry signal? {test.test_method}: p = {test.pvalue:.3f}, "
          f"held-out correlation {test.statistic:.3f}")
    _, Xl = load_csv("linnerud_exercise.csv")
    _, Yl = load_csv("linnerud_physiological.csv")
    t3 = call("pls3_confirmatory_test", X=Xl, Y=Yl, test_method="split_exact",
              args={"n_perm": 199, "n_splits": 20}, seed=4)
    print(f"  Linnerud, first PLS3 latent variable: {t3.test_method}: p = {t3.pvalue:.3f}, "
          f"held-out correlation {t3.statistic:.3f}")


def _indent(text: str, by: str = "    ") -> str:
    return "\n".join(by + line for line in text.splitlines())


def main() -> int:
    diabetes()
    print()
    linnerud()
    print()
    rotation()
    print()
    inference()
    return 0


if __name__ == "__main__":
    sys.exit(main())
