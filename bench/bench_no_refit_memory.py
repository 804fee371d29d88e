"""Peak resident memory of the no-refit split routes and the split_nb gate
under ZARNET_MEMORY_BUDGET, next to budget + the buffers their headers name
as unbudgeted.

Run by hand (not part of any test run), against a build tree:

    PYTHONPATH=build/release/py python3 bench/bench_no_refit_memory.py
    PYTHONPATH=build/release/py python3 bench/bench_no_refit_memory.py --cases nr_wide gate_2000

Every (case, budget) runs in a fresh interpreter with ZARNET_NUM_THREADS=2
(--threads). The worker builds its inputs, resets the peak-RSS mark
(/proc/self/clear_refs; falls back to subtracting the RSS after the inputs
from ru_maxrss when that is refused), runs the call once, and reports the
peak above the RSS it had with the inputs in place, the wall time and the
result's p-value / stable rank, so that the runs of one case can be checked
for identical results across budgets.

"named" is the size of the buffers the headers leave outside the budget
(split_exact_nr.h, signal_test/gate.h): for split_exact's no-refit route,
with c = n_perm + 1 columns, the outcome matrix 8 n c, one permutation 8 n,
the certified-or-pending grid 16 n_splits c, the r table (later the z
table) 8 n_splits c, the pending column lists (at most 8 n_splits c) and
the z-bars 8 c; for the gate (p >= n) the n x n Gram matrix and the two
n x n matrices of the eigenvalue routine, 24 n^2, and one standardized
column block, 8 n w with w = stream_block_width(n).
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
import sys
import time

from _bench_common import reset_peak, status_kib

MiB = 1 << 20

# name: (call, n, p, method args or None for the gate)
CASES = {
    "nr_many_perm": ("test", 2000, 500, {"n_perm": 20000, "n_splits": 8}),
    "nr_wide": ("test", 2000, 5000, {"n_perm": 999, "n_splits": 20}),
    "gate_2000": ("gate", 2000, 2000, None),
    "gate_5000": ("gate", 2000, 5000, None),
}
BUDGETS = ["16M", "64M", "256M", None]


def named_bytes(case):
    call, n, p, a = CASES[case]
    if call == "gate":
        w = max(8, (2**21 // (8 * max(n, 1))) // 8 * 8)
        return 3 * 8 * n * n + 8 * n * w
    cols = a["n_perm"] + 1
    return 8 * n * cols + 8 * n + (16 + 8 + 8) * a["n_splits"] * cols + 8 * cols




def worker(case):
    import numpy as np

    import _zarnet

    call, n, p, a = CASES[case]
    rng = np.random.default_rng(n + p)
    X = rng.normal(size=(n, p))
    X[:, :5] += rng.normal(size=(n, 1))
    y = 0.2 * X[:, 0] + rng.normal(size=n)
    if call == "gate":
        args = {"X": X}
        name = "split_nb_gate"
    else:
        args = {"X": X, "y": y, "k": 1, "test_method": "split_exact", "args": a, "seed": 7}
        name = "pls1_confirmatory_test"
    # Warm the module's lazily built state on a tiny call of the same kind.
    small = {"X": X[:40, :8].copy()} if call == "gate" else {
        "X": X[:40, :8].copy(), "y": y[:40].copy(), "k": 1, "test_method": "split_exact",
        "args": {"n_perm": 9, "n_splits": 2}, "seed": 1}
    _zarnet.call(name, small, lambda t, f: f)
    reset = reset_peak()
    base = status_kib("VmRSS")
    t0 = time.perf_counter()
    out = _zarnet.call(name, args, lambda t, f: f)[0]
    secs = time.perf_counter() - t0
    peak = status_kib("VmHWM") if reset else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    value = out["stable_rank"] if call == "gate" else [out["pvalue"], out["statistic"]]
    print(json.dumps({"peak_mib": (peak - base) / 1024, "secs": secs, "value": value, "reset": reset}))


def run(case, budget, threads):
    env = dict(os.environ)
    env["ZARNET_NUM_THREADS"] = str(threads)
    if budget is None:
        env.pop("ZARNET_MEMORY_BUDGET", None)
    else:
        env["ZARNET_MEMORY_BUDGET"] = budget
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--worker", case], env=env, check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def budget_mib(b):
    if b is None:
        return 2048.0
    return float(b[:-1]) * {"K": 1 / 1024, "M": 1, "G": 1024}[b[-1]]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    ap.add_argument("--cases", nargs="*", default=list(CASES))
    ap.add_argument("--threads", type=int, default=2)
    args = ap.parse_args()
    if args.worker:
        worker(args.worker)
        return
    print(f"peak RSS above the inputs, {args.threads} threads, fresh process per run")
    print(f"  {'case':<14} {'budget':>7} {'peak MiB':>9} {'budget+named':>13} {'secs':>7}  result")
    for case in args.cases:
        first = None
        for b in BUDGETS:
            r = run(case, b, args.threads)
            bound = budget_mib(b) + named_bytes(case) / MiB
            same = "" if first is None else ("same" if r["value"] == first else "DIFFERS")
            first = r["value"] if first is None else first
            print(f"  {case:<14} {b or 'unset':>7} {r['peak_mib']:9.1f} {bound:13.1f} {r['secs']:7.2f}  "
                  f"{r['value']} {same}", flush=True)


if __name__ == "__main__":
    main()
