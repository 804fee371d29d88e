"""Peak memory of the confirmatory test's subsample interval under a memory
budget.

Run by hand (not part of any test run), with the built module on the path:

    PYTHONPATH=build/release/py python3 bench/bench_subsample_ci_memory.py \
        [--cases 2000x5000,200x5000] [--budgets 16M,64M,256M,unset] [--threads 2] [--after 5]

Each (case, budget) runs pls1_confirmatory_test with test_method "score",
ci on, n_boot 999, k 2, in a fresh process with ZARNET_NUM_THREADS set. The
worker builds the data, resets the kernel's peak-RSS mark
(/proc/self/clear_refs) and reads the peak after the call. Columns, in MiB
above what the process held right before the call (inputs, interpreter,
module):
  peak      the call's peak resident size (the method and the full-data fit
            included: on 2,000 x 5,000 the score test alone peaks near
            176 MiB, above what the interval holds at small budgets);
  interval  the largest resident size sampled from outside every 2 ms from
            --after seconds into the call on, when only the interval runs;
  budget+unbudgeted  the budget, or what the interval's plan holds when a
            lone draw or the smallest table block exceeds it, plus the
            buffers its header names as unbudgeted;
and a digest of every interval field, which must be the same for every
budget.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import subprocess
import sys
import time

from _bench_common import latent_design, reset_peak, status_kib

N_BOOT = 999
K = 2


def parse_bytes(text):
    if text == "unset":
        return 2**31
    units = {"K": 2**10, "M": 2**20, "G": 2**30}
    return int(text[:-1]) * units[text[-1]] if text[-1] in units else int(text)


def pad8(x):
    return (x + 7) // 8 * 8


def draw_bytes(n, p, k):
    return 16 * pad8(n) * p + 40 * k * pad8(p) + 32 * pad8(p)


def plan(n_boot, p, d, budget, threads):
    """The interval's (draws in flight, table columns held), as the library
    plans them."""
    col = 8 * n_boot
    tables = 2 * p * col
    if tables + d <= budget:
        return (n_boot if d == 0 else min(n_boot, (budget - tables) // d)), 2 * p
    half = budget // 2
    width = max(1, min(n_boot, threads, half // d if d else threads))
    held = budget - min(width * d, half)
    return width, min(2 * p, max(2**21 // col, 1, held // col))


def named_bytes(n, p, budget, threads=2):
    """The budget plus what the interval's header names as held outside it:
    the part of a lone draw above half the budget (streamed tables only),
    the block floor when it exceeds what the budget gave, the seeds and
    outcomes (24 n_boot), correlations and row indices (16 n_boot), the
    per-predictor results (120 p) and the estimators' scratch (16 n_boot)."""
    d = draw_bytes(n, p, K)
    width, cols = plan(N_BOOT, p, d, budget, threads)
    held = width * d + cols * 8 * N_BOOT
    return max(budget, held) + 56 * N_BOOT + 120 * p




def digest(ci):
    import numpy as np

    h = hashlib.sha256()
    for key in sorted(ci):
        v = ci[key]
        if isinstance(v, dict):
            v = [v[x] for x in sorted(v)]
        h.update(key.encode())
        h.update(np.asarray(v, dtype=np.float64).tobytes())
    return h.hexdigest()[:16]


def worker(n, p):
    import _zarnet

    X, latent, rng = latent_design(n, p, seed=n + p)
    y = latent[:, 0] + 0.5 * rng.normal(size=n)
    args = dict(X=X, y=y, k=K, ci=True, n_boot=N_BOOT, seed=1, test_method="score")
    if not reset_peak():
        raise SystemExit("this kernel does not let a process reset its peak resident size")
    before = status_kib("VmRSS")
    print(json.dumps(dict(before_kib=before)), flush=True)
    t0 = time.perf_counter()
    out = _zarnet.call("pls1_confirmatory_test", args, lambda type_name, fields: fields)[0]
    secs = time.perf_counter() - t0
    peak = status_kib("VmHWM")
    ci = out["ci"]
    print(json.dumps(dict(growth_kib=peak - before, secs=secs, digest=digest(ci), finite=ci["n_boot_finite"])))


def run_sampled(case, after, env):
    """Runs the worker for `case` in a fresh process and samples its resident
    size every 2 ms from outside (the call holds the interpreter lock): the
    largest sample taken `after` seconds or more into the call is the
    interval's phase, once the method and the full-data fit are done."""
    proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--worker", case], env=env,
                            stdout=subprocess.PIPE, text=True)
    before = json.loads(proc.stdout.readline())["before_kib"]
    status = f"/proc/{proc.pid}/status"
    t0 = time.perf_counter()
    phase = 0
    while proc.poll() is None:
        if time.perf_counter() - t0 >= after:
            try:
                with open(status) as f:
                    for line in f:
                        if line.startswith("VmRSS:"):
                            phase = max(phase, int(line.split()[1]))
            except OSError:
                break
        time.sleep(0.002)
    r = json.loads(proc.stdout.read().strip().splitlines()[-1])
    if proc.wait() != 0:
        raise RuntimeError(f"worker {case} failed")
    r["phase_kib"] = max(phase - before, 0)
    return r


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    ap.add_argument("--cases", default="2000x5000,200x5000")
    ap.add_argument("--budgets", default="16M,64M,256M,unset")
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--after", type=float, default=5.0,
                    help="seconds into the call after which the sampled peak counts as the interval's")
    args = ap.parse_args()
    if args.worker:
        n, p = map(int, args.worker.split("x"))
        worker(n, p)
        return
    print(f"subsample interval, score, n_boot {N_BOOT}, k {K}, {args.threads} threads; MiB above the inputs")
    print(f"  {'case':<11} {'budget':>7} {'peak':>8} {'interval':>9} {'budget+unbudgeted':>18} {'secs':>8}  digest")
    for case in args.cases.split(","):
        n, p = map(int, case.split("x"))
        digests = set()
        for b in args.budgets.split(","):
            env = dict(os.environ, ZARNET_NUM_THREADS=str(args.threads))
            env.pop("ZARNET_MEMORY_BUDGET", None)
            if b != "unset":
                env["ZARNET_MEMORY_BUDGET"] = b
            r = run_sampled(case, args.after, env)
            named = named_bytes(n, p, parse_bytes(b), args.threads)
            digests.add(r["digest"])
            print(f"  {case:<11} {b:>7} {r['growth_kib'] / 1024:8.1f} {r['phase_kib'] / 1024:9.1f} "
                  f"{named / 2**20:18.1f} {r['secs']:8.2f}  "
                  f"{r['digest']}")
        print(f"  {case}: {'same bits for every budget' if len(digests) == 1 else 'DIGESTS DIFFER'}")


if __name__ == "__main__":
    main()
