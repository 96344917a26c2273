"""The README's main-road example runs as printed against this build and
lands where it says: the marker found after lock, the measured symbol error
rate within half a dB of theory, the Viterbi output nearly clean."""
import contextlib
import io
import os
import re

from conftest import ROOT


def readme_example():
    text = open(os.path.join(ROOT, "README.md"), encoding="utf-8").read()
    head = text.index("The main road in one piece")
    body = text[head:text.index("\nUnits,", head)]
    lines = [ln[4:] if ln.startswith("    ") else ln for ln in body.split("\n")[3:]]
    return "\n".join(lines)


def test_readme_main_road_runs():
    code = readme_example()
    assert code.startswith("import numpy as np")
    out = io.StringIO()
    env = {}
    with contextlib.redirect_stdout(out):
        exec(compile(code, "README.md", "exec"), env)
    m = re.search(r"loss (-?[\d.]+) dB", out.getvalue())
    assert m and abs(float(m.group(1))) < 0.5, out.getvalue()
    m = re.search(r"decoded bit errors (\d+) of 20000", out.getvalue())
    assert m and int(m.group(1)) < 40, out.getvalue()
    assert env["meter"].align_ok == 1 and env["ser"].errors > 0


def test_readme_main_road_other_seeds_and_offsets():
    """The same code with other seeds and carrier offsets (by hand: 40 of 40
    seeds, offsets up to 20 kHz, align with no decoded error)."""
    code = readme_example()
    for seed, f0 in ((2, -11323.0), (9, 7703.0)):
        c = code.replace("default_rng(1)", "default_rng(%d)" % seed).replace("1500.0 / fs", "%r / fs" % f0)
        assert c != code
        out = io.StringIO()
        env = {}
        with contextlib.redirect_stdout(out):
            exec(compile(c, "README.md", "exec"), env)
        assert abs(env["acq"].residual_hz - f0) < 0.004 * 100e3, (seed, env["acq"].residual_hz)
        m = re.search(r"decoded bit errors (\d+) of 20000", out.getvalue())
        assert m and int(m.group(1)) == 0, out.getvalue()
