"""Memory audit of the resampling functions under ZARNET_MEMORY_BUDGET.

Run by hand (not part of any test run), against an installed module or a
build tree:

    PYTHONPATH=build/release/py python3 bench/bench_memory_budget.py
    ... --budgets 16M,unset --only perm_null,find_k_optimal     # a subset
    ... --scale 0.5                                              # smaller shapes

Every case runs in a fresh interpreter (this script's worker mode) with
ZARNET_NUM_THREADS=2 and ZARNET_MEMORY_BUDGET set to 16M, 64M, 256M or unset.
The worker builds the inputs, imports the module, resets the resident-size
peak (writing 5 to /proc/self/clear_refs; where that is refused it falls back
to the resident size before the call), runs the call once, and reports the
peak resident size (VmHWM) minus the resident size before the call.

The table sets that peak next to what the call may hold: the budget (2 GiB
when unset) plus the buffers the function's header names as outside the
budget, each with its size formula evaluated on the case's shape. Where one
resampling unit is priced above a small budget the units run one at a time,
so the allowance starts from that unit's estimate instead (column "unit",
the header's formula). The whole-data work of a call (the standardized copy
of X that its fits on all rows take) is not resampling and is named too.
Matrices other than X are passed in Fortran order, which the module reads in
place (a C-ordered one is copied by the host layer before the call starts).
A row is flagged OVER when the peak exceeds the allowance by more than
--slack MiB (default 8: allocator slack, thread stacks, the first call's
pool and module state).
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time

from _bench_common import reset_peak, status_kib

DEFAULT_BUDGET = 2 ** 31
MIB = 1024 * 1024

# Shapes: a wide X that makes the split, permutation and draw units big, and a
# tall X for the folds of the cross-validation.
WIDE = (2000, 5000)
TALL = (400000, 10)


def pad8(x):
    return (x + 7) // 8 * 8


# Each case: the public function, the shape, the call's arguments (X, y, Y
# and gram are filled in by the worker) and the buffers the function's header
# names as not charged to the budget: (label, formula, bytes(n, p, a)) with
# `a` the call's arguments. Counts keep each call to seconds at the default
# budget on two threads.
def _perm(a):
    return a["args"]["n_perm"]


def _splits(a):
    return a["args"]["n_splits"]


NR_OUTCOME = ("outcome matrix", "8 n (n_perm + 1)", lambda n, p, a: 8 * n * (_perm(a) + 1))
NR_PERMS = ("permutations while built", "8 n n_perm", lambda n, p, a: 8 * n * _perm(a))
Z_ROWS = ("z rows", "8 n_splits (n_perm + 1)", lambda n, p, a: 8 * _splits(a) * (_perm(a) + 1))
CHILD_SEEDS = ("child seeds", "8 n_perm", lambda n, p, a: 8 * _perm(a))
def _raw_dual(n, p, a):
    # The Dual route of raw_perm (k = 1, unweighted, no keep, at most 4,000
    # training rows, c p > (c + p) n_train with c = n_perm + 1) holds the
    # n x c response matrix; the other routes do not.
    f = a.get("args", {}).get("n_folds", 5)
    nt = n - n // f
    c = _perm(a) + 1
    dual = a.get("k", 1) == 1 and "keep" not in a and 1 <= nt <= 4000 and c * p > (c + p) * nt
    return 8 * n * c if dual else 0


RAW_DUAL = ("Dual-route response matrix (that route only)", "8 n (n_perm + 1)", _raw_dual)
CI_TABLES = ("interval draw tables", "2 n_boot p 8", lambda n, p, a: 16 * a["n_boot"] * p)
PLS3_PERMS = ("permutations", "8 n n_perm", lambda n, p, a: 8 * n * _perm(a))
PERM_NULL_BUF = ("coefficient buffer", "8 n_perm p", lambda n, p, a: 8 * a["n_perm"] * p)
PERM_ALPHA_OUT = ("alpha output", "8 n q", lambda n, p, a: 8 * n * a["q"])
PERM_ALPHA_G = ("the kernel's copy of G", "8 n^2", lambda n, p, a: 8 * n * n)

SCORE_GRAM = ("Gram of the smaller side and the eigensolver's two copies", "24 min(n, p)^2",
              lambda n, p, a: 24 * min(n, p) ** 2)


# One unit as its header prices it, for the units that exceed the smaller
# budgets on these shapes: a budget below one unit runs the units one at a
# time, so such a call may hold one unit whatever the budget.
def _folds(n, a):
    f = a.get("args", {}).get("n_folds", 5)
    return max(2, min(f, n - 2))


THREADS = 2


def _raw_fold(n, p, a):
    # raw_perm_refit's fold estimate of core/src/signal_test/raw_perm.h,
    # unweighted, without the route's extra: the fold blocks, the row indices
    # and min(T, n_perm + 1) columns in flight.
    f = _folds(n, a)
    m = -(-n // f)
    nt = n - n // f
    k = a.get("k", 1)
    fit = 40 * pad8(p) * k + 32 * pad8(p)
    return 8 * p * (pad8(nt) + pad8(m)) + 8 * n + min(THREADS, _perm(a) + 1) * (fit + 8 * (3 * n + k * nt))


def _cv_fold(n, p, a):
    # cv_fold_bytes of core/src/find_k/cv_scoring.h (unweighted).
    f = _folds(n, a)
    k = max(1, min(a.get("k_max", a.get("k", 1)), n - f - 2))
    m = -(-n // f)
    pp = pad8(p)
    r = max(8, 2097152 // 8 // max(p, 1) // 8 * 8)
    c = pad8(min(m, r))
    return 40 * pp * k + 32 * pp + 8 * pp * (k + 2) + 8 * p * c + 8 * k * c + 8 * n * (k + 5) + 8 * k * m


RAW_UNIT = ("one raw_perm fold", "8 p (pad8(n_train) + pad8(m)) + 8 n + min(T, n_perm + 1) (fit + 8 (3 n + k n_train))",
            _raw_fold)
CV_UNIT = ("one cross-validation fold", "cv_fold_bytes(n, p, K, ceil(n / F))", _cv_fold)

SEQ_DATA = ("base and residual data of the sequence", "16 n p + 16 n", lambda n, p, a: 16 * n * p + 16 * n)

CI = {"ci": True, "n_boot": 100}
# The interval runs after the method, on half the rows, so its units stay big
# while the whole run stays short.
CI_SHAPE = (1000, 5000)
# The whole-data work of a call (the standardized copy of X that the fits on
# all rows take, and the method's own full-data statistic) is not resampling
# and not sized by the budget.
WHOLE = ("standardized copy of X (whole-data fit)", "8 n p", lambda n, p, a: 8 * n * p)

CASES = []


def case(name, fn, shape, call, named=(), ci=False, extra=None, whole=True, unit=None):
    args = dict(call)
    named = ([WHOLE] if whole else []) + list(named)
    if ci:
        args.update(CI)
        name += "+ci"
        named.append(CI_TABLES)
        shape = CI_SHAPE
    CASES.append({"name": name, "fn": fn, "shape": shape, "call": args, "named": named, "extra": extra or {},
                  "unit": unit})


for with_ci in (False, True):
    case("pls1 split_exact k1", "pls1_confirmatory_test", WIDE,
         {"k": 1, "test_method": "split_exact", "args": {"n_perm": 199, "n_splits": 10}},
         [NR_OUTCOME, NR_PERMS, Z_ROWS, CHILD_SEEDS], with_ci)
    case("pls1 split_exact k2", "pls1_confirmatory_test", WIDE,
         {"k": 2, "test_method": "split_exact", "args": {"n_perm": 49, "n_splits": 4}},
         [Z_ROWS, CHILD_SEEDS], with_ci)
    case("pls1 split_nb k1 force", "pls1_confirmatory_test", WIDE,
         {"k": 1, "test_method": "split_nb", "args": {"n_splits": 20, "force": True}}, [], with_ci)
    case("pls1 split_nb k2 force", "pls1_confirmatory_test", WIDE,
         {"k": 2, "test_method": "split_nb", "args": {"n_splits": 20, "force": True}}, [], with_ci)
    case("pls1 score", "pls1_confirmatory_test", WIDE, {"k": 1, "test_method": "score"}, [SCORE_GRAM], with_ci)
    case("pls1 e", "pls1_confirmatory_test", WIDE, {"k": 1, "test_method": "e"}, [], with_ci)
    case("pls1 raw_perm k1", "pls1_confirmatory_test", WIDE,
         {"k": 1, "test_method": "raw_perm", "args": {"n_perm": 199, "n_folds": 5}},
         [RAW_DUAL, CHILD_SEEDS], with_ci, unit=RAW_UNIT)
    case("pls1 raw_perm k2", "pls1_confirmatory_test", WIDE,
         {"k": 2, "test_method": "raw_perm", "args": {"n_perm": 19, "n_folds": 5}},
         [RAW_DUAL, CHILD_SEEDS], with_ci, unit=RAW_UNIT)
# The no-refit route with many permutations: its outcome columns outnumber
# the splits' working sets.
case("pls1 split_exact k1 many perms", "pls1_confirmatory_test", (2000, 500),
     {"k": 1, "test_method": "split_exact", "args": {"n_perm": 20000, "n_splits": 8}},
     [NR_OUTCOME, NR_PERMS, Z_ROWS, CHILD_SEEDS])
case("pls1 raw_perm k1 dual", "pls1_confirmatory_test", CI_SHAPE,
     {"k": 1, "test_method": "raw_perm", "args": {"n_perm": 1199, "n_folds": 5}},
     [RAW_DUAL, CHILD_SEEDS], unit=RAW_UNIT)
case("pls3 split_exact", "pls3_confirmatory_test", WIDE,
     {"k": 1, "test_method": "split_exact", "args": {"n_perm": 99, "n_splits": 4}},
     [PLS3_PERMS, CHILD_SEEDS, Z_ROWS], extra={"q": 3})
case("pls3 split_nb force", "pls3_confirmatory_test", WIDE,
     {"k": 1, "test_method": "split_nb", "args": {"n_splits": 20, "force": True}}, [], extra={"q": 3})
case("pls1_find_k_optimal", "pls1_find_k_optimal", TALL, {"k_max": 8}, unit=CV_UNIT)
case("spls1_find_k_optimal", "spls1_find_k_optimal", TALL, {"k_max": 8, "keep": 5}, unit=CV_UNIT)
case("pls1_find_k_sequence", "pls1_find_k_sequence", TALL,
     {"k_max": 3, "test_method": "raw_perm", "args": {"n_perm": 19}},
     [RAW_DUAL, CHILD_SEEDS, SEQ_DATA], unit=RAW_UNIT, whole=False)
case("spls1_find_k_sequence", "spls1_find_k_sequence", TALL,
     {"k_max": 3, "keep": 5, "test_method": "raw_perm", "args": {"n_perm": 19}},
     [RAW_DUAL, CHILD_SEEDS, SEQ_DATA], unit=RAW_UNIT, whole=False)
case("spls1_find_keep_optimal", "spls1_find_keep_optimal", TALL, {"k": 2}, unit=CV_UNIT)
case("pls1_perm_null", "pls1_perm_null", WIDE, {"k": 2, "n_perm": 499}, [PERM_NULL_BUF])
case("pls1_perm_alpha", "pls1_perm_alpha", (WIDE[0], WIDE[1]), {"k": 1}, [PERM_ALPHA_G, PERM_ALPHA_OUT], extra={"q": 2000},
     whole=False)
case("pls1_rotation_stability", "pls1_rotation_stability", WIDE, {"k": 2, "n_boot": 100})


def find(name):
    for c in CASES:
        if c["name"] == name:
            return c
    raise SystemExit(f"unknown case {name!r}")


def scaled(shape, scale):
    n, p = shape
    return max(50, int(n * scale)), max(5, int(p * scale)) if p > 50 else p




def worker(name, scale):
    import numpy as np

    c = find(name)
    n, p = scaled(c["shape"], scale)
    call = dict(c["call"])
    rng = np.random.default_rng(7)
    latent = rng.normal(size=(n, 3))
    X = latent @ rng.normal(size=(3, p)) + rng.normal(size=(n, p))
    y = latent[:, 0] + 0.5 * rng.normal(size=n)
    if c["fn"] == "pls1_perm_alpha":
        Xs = (X - X.mean(axis=0)) / X.std(axis=0)
        call["gram"] = np.asfortranarray(Xs @ Xs.T)
        call["n_features"] = p
        q = c["extra"]["q"]
        call["Y"] = np.asfortranarray(rng.normal(size=(n, q)))
        del Xs, X
    elif c["fn"] == "pls3_confirmatory_test":
        call["X"] = X
        call["Y"] = np.asfortranarray(
            np.column_stack([latent[:, j] + rng.normal(size=n) for j in range(c["extra"]["q"])]))
    else:
        call["X"] = X
        call["y"] = y
    if "seed" not in call and c["fn"] != "pls1_perm_alpha":
        call["seed"] = 11
    import _zarnet

    reset = reset_peak()
    base = status_kib("VmRSS")
    t0 = time.perf_counter()
    _zarnet.call(c["fn"], call, lambda t, f: f)
    secs = time.perf_counter() - t0
    peak = status_kib("VmHWM")
    if not reset:
        peak = max(peak, base)
    print(json.dumps({"peak_above": (peak - base) * 1024, "seconds": secs, "n": n, "p": p}))


def budget_bytes(b):
    if b == "unset":
        return DEFAULT_BUDGET
    units = {"K": 1024, "M": MIB, "G": 1024 * MIB}
    return int(b[:-1]) * units[b[-1]] if b[-1] in units else int(b)


def run(name, budget, scale):
    env = dict(os.environ)
    env["ZARNET_NUM_THREADS"] = str(THREADS)
    if budget == "unset":
        env.pop("ZARNET_MEMORY_BUDGET", None)
    else:
        env["ZARNET_MEMORY_BUDGET"] = budget
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--worker", name, "--scale", str(scale)],
                          env=env, capture_output=True, text=True)
    if proc.returncode != 0:
        return {"error": (proc.stderr.strip().splitlines() or ["exit %d" % proc.returncode])[-1]}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    ap.add_argument("--budgets", default="16M,64M,256M,unset")
    ap.add_argument("--only", default="", help="comma-separated case names (substrings)")
    ap.add_argument("--scale", type=float, default=1.0, help="multiplies n and p of the wide shape, n of the tall one")
    ap.add_argument("--slack", type=float, default=8.0, help="MiB above the allowance before a row is flagged")
    ap.add_argument("--json", help="also write the rows to this file")
    ap.add_argument("--list", action="store_true", help="list the cases and their named buffers")
    a = ap.parse_args()
    if a.worker:
        worker(a.worker, a.scale)
        return
    picks = [s for s in a.only.split(",") if s]
    cases = [c for c in CASES if not picks or any(s in c["name"] for s in picks)]
    if a.list:
        for c in cases:
            named = "; ".join(f"{lab} = {form}" for lab, form, _ in c["named"]) or "none"
            unit = f"; unit: {c['unit'][0]} = {c['unit'][1]}" if c["unit"] else ""
            print(f"{c['name']:<28} {c['fn']:<24} {c['shape'][0]} x {c['shape'][1]}  named: {named}{unit}")
        return
    budgets = a.budgets.split(",")
    rows = []
    load = os.getloadavg()[0]
    print(f"ZARNET_NUM_THREADS={THREADS}, load {load:.2f}; MiB; allowed = max(budget, one unit) + named buffers; "
          f"OVER when peak > allowed + {a.slack:g}")
    print(f"{'case':<28} {'budget':>6} {'n x p':>14} {'peak':>9} {'named':>9} {'unit':>7} {'allowed':>9} {'secs':>7}")
    for c in cases:
        for b in budgets:
            r = run(c["name"], b, a.scale)
            if "error" in r:
                print(f"{c['name']:<28} {b:>6}  error: {r['error']}")
                rows.append({"case": c["name"], "budget": b, "error": r["error"]})
                continue
            n, p = r["n"], r["p"]
            a_ = c["call"] | c["extra"]
            named = sum(f(n, p, a_) for _, _, f in c["named"])
            unit = c["unit"][2](n, p, a_) if c["unit"] else 0
            allowed = max(budget_bytes(b), unit) + named
            over = r["peak_above"] > allowed + a.slack * MIB
            print(f"{c['name']:<28} {b:>6} {f'{n} x {p}':>14} {r['peak_above'] / MIB:9.1f} {named / MIB:9.1f} "
                  f"{unit / MIB:7.1f} "
                  f"{min(allowed, 99999 * MIB) / MIB:9.1f} {r['seconds']:7.2f}{'  OVER' if over else ''}", flush=True)
            rows.append({"case": c["name"], "budget": b, "n": n, "p": p, "peak": r["peak_above"], "named": named,
                         "unit": unit,
                         "allowed": allowed, "seconds": r["seconds"], "over": over})
    print("named buffers (and one unit, where a unit may exceed the budget):")
    for c in cases:
        line = "; ".join(f"{lab} = {form}" for lab, form, _ in c["named"])
        if c["unit"]:
            line += f"; unit: {c['unit'][0]} = {c['unit'][1]}"
        print(f"  {c['name']}: {line}")
    if a.json:
        with open(a.json, "w") as f:
            json.dump(rows, f, indent=1)


if __name__ == "__main__":
    main()
