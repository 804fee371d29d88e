"""The shipped example analysis runs from start to end against the module."""

import os
import pathlib
import re
import subprocess
import sys

import _zarnet

ROOT = pathlib.Path(__file__).resolve().parent.parent


def test_example_analysis_runs_and_reports_sensible_numbers():
    env = dict(os.environ)
    # The module the tests import, wherever it is installed.
    env["PYTHONPATH"] = os.pathsep.join(
        [str(pathlib.Path(_zarnet.__file__).parent)] + [p for p in [env.get("PYTHONPATH")] if p])
    out = subprocess.run([sys.executable, str(ROOT / "examples" / "analysis.py")], env=env,
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    text = out.stdout
    r2 = {int(k): float(v) for k, v in re.findall(r"k=(\d+): held-out R\^2 = ([-\d.]+)", text)}
    assert sorted(r2) == [1, 2, 3, 5]
    # PLS on the diabetes data explains about half of the held-out variance.
    assert all(0.35 < v < 0.65 for v in r2.values()), r2
    assert "singular values:" in text
    assert "rotating again is refused: [already_rotated]" in text
    # The inference section: a choice of k and a first component that carries signal.
    assert re.search(r"one-standard-error rule: k_star=\d", text)
    p = float(re.search(r"does the first component carry signal\? split_exact: p = ([\d.]+)", text).group(1))
    assert 0.0 < p <= 0.05
