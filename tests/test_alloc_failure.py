"""Out of memory at any allocation: every call ends in its result or in
MemoryError, never in a crash or a hang, and leaves the process able to make
the same call again with the same result.

An injector preloaded into a child interpreter (failalloc.c) refuses the n-th
allocation of one call, for n = 1, 2, ... past the call's last allocation
(see _failalloc.py for the child side). One-call sweeps run by default; the
first call of a process needs one child per n, so by default only its first
allocations are tried (the runtime's first-time setup lies among them); set
ZARNET_ALLOC_SWEEP=full for every allocation of the first call of each
function, with and without a dedicated pool.
"""

import concurrent.futures
import json
import os
import pathlib
import platform
import shutil
import subprocess
import sys

import pytest

import _zarnet as zn

HERE = pathlib.Path(__file__).resolve().parent
FULL = os.environ.get("ZARNET_ALLOC_SWEEP") == "full"

ONE_CALL = ["pls1_fit", "pls1_fit_weighted", "pls1_fit_wide", "pls3_fit", "plssvd_fit", "pls3_fit_dc",
            "pls3_fit_tall", "spls3_fit", "preprocess", "rotate", "rotate_model", "spls1_fit", "pls1_predict",
            "pls3_transform"]
FIRST_CALL = ["pls1_fit", "pls3_fit", "spls3_fit", "preprocess", "rotate"]


@pytest.fixture(scope="module")
def shim(tmp_path_factory):
    if sys.platform != "linux" or platform.libc_ver()[0] != "glibc":
        pytest.skip("the allocation injector needs glibc")
    if os.environ.get("LD_PRELOAD"):
        pytest.skip("another library is preloaded (a sanitizer run)")
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler for the allocation injector")
    out = tmp_path_factory.mktemp("failalloc") / "libfailalloc.so"
    subprocess.run([cc, "-O2", "-shared", "-fPIC", "-o", str(out), str(HERE / "failalloc.c")], check=True)
    return out


def run_child(shim, args, threads=None, timeout=120):
    """Runs _failalloc.py; returns (records, returncode, stderr). A child that
    hangs (a spin that never ends) is killed and reported as rc None."""
    env = dict(os.environ)
    env["LD_PRELOAD"] = str(shim)
    env["PYTHONPATH"] = os.pathsep.join([str(pathlib.Path(zn.__file__).parent), env.get("PYTHONPATH", "")])
    if threads is not None:
        env["ZARNET_NUM_THREADS"] = str(threads)
    cmd = [sys.executable, str(HERE / "_failalloc.py"), str(shim)] + [str(a) for a in args]
    try:
        proc = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired as e:
        out = e.stdout.decode() if isinstance(e.stdout, bytes) else (e.stdout or "")
        return [json.loads(line) for line in out.splitlines() if line], None, "timed out"
    return [json.loads(line) for line in proc.stdout.splitlines() if line], proc.returncode, proc.stderr


def check(label, records, rc, stderr):
    """Every tried n ended in success or MemoryError and the clean call after
    it gave the reference result; the child exited normally."""
    if rc != 0:
        starts = [r["start"] for r in records if "start" in r]
        culprit = starts[-1] if starts else "?"
        pytest.fail(f"{label}: child ended with rc={rc} while allocation {culprit} failed:\n{stderr[-2000:]}")
    done = [r for r in records if "n" in r]
    bad = [r for r in done if r["outcome"] not in ("ok", "memory") or r["after"] != "same"]
    assert not bad, f"{label}: {bad[:5]}"
    return done


@pytest.mark.parametrize("scenario", ONE_CALL)
def test_every_allocation_of_one_call_can_fail(shim, scenario):
    records, rc, stderr = run_child(shim, [scenario, "call", 1, 100000])
    done = check(scenario, records, rc, stderr)
    # The sweep went past the call's last allocation, and refused every one
    # before it (a call that allocates nothing would test nothing).
    assert done and done[-1]["fired"] == 0
    assert len(done) > 10 and all(r["fired"] == 1 for r in done[:-1])


def first_call_sweep(shim, scenario, threads, last):
    """One child per n = 1 .. last (or past the first call's end)."""
    results = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        n = 1
        while n <= last:
            batch = list(range(n, min(n + 8, last + 1)))
            futures = [pool.submit(run_child, shim, [scenario, "first", m], threads, 60) for m in batch]
            for m, f in zip(batch, futures):
                records, rc, stderr = f.result()
                done = check(f"first {scenario} (threads {threads}), n={m}", records, rc, stderr)
                results.extend(done)
            if any(r["fired"] == 0 for r in results[-len(batch):]):
                break
            n += len(batch)
    return results


def test_first_call_of_a_process_survives_its_first_allocations_failing(shim):
    # Among them: the task runtime's first-time setup. A failure there once
    # left the runtime half set up, and every later call spun forever.
    results = first_call_sweep(shim, "pls3_fit", None, 32)
    assert len(results) == 32 and all(r["fired"] == 1 for r in results)


@pytest.mark.skipif(not FULL, reason="set ZARNET_ALLOC_SWEEP=full")
@pytest.mark.parametrize("threads", [None, 2])
@pytest.mark.parametrize("scenario", FIRST_CALL)
def test_every_allocation_of_the_first_call_can_fail(shim, scenario, threads):
    results = first_call_sweep(shim, scenario, threads, 100000)
    assert results[-1]["fired"] == 0
