"""Leak check: many create/destroy/re-initialise cycles of every type, run
under valgrind; fails when memory allocated by an orvane module is lost."""
import os
import re
import subprocess
import sys

BUILD = os.path.abspath(os.environ.get("ORVANE_BUILD", os.path.join(os.path.dirname(__file__), "..", "build")))

WORKLOAD = r"""
import sys
sys.path.insert(0, %r)
import numpy as np
from orvane import acquire, agc, telemetry, spectral, coding, track, ber
x = np.full(64, 0.5, np.complex64)
llr = np.ones(64, np.float32)
for i in range(300):
    t = telemetry.Telemetry(64)
    a = agc.AGC(0.0, 0.01, 0.1)
    a.set_telemetry(t, "agc")
    a.steps(x)
    a.__init__(1.0, 0.01, 0.1)      # re-initialise: the old record is freed
    try:
        a.__init__("bad")
    except TypeError:
        pass
    a.set_state(a.get_state())
    with agc.AGC() as b:
        b.step(1 + 1j)
    a.destroy()
    del a, t
    f = spectral.FFT(48)
    f.execute_cf32(x[:48])
    f.__init__(1009)                # Bluestein plan
    f.execute_cf64(np.zeros(1009, np.complex128))
    with spectral.FFT2D(8, 12) as g:
        g.execute_cf32(np.zeros(96, np.complex64))
    c = spectral.Corr(x[:48], dwell=2, n_out=96)
    c.execute(x[:48]); c.execute(x[:48])
    c.set_state(c.get_state())
    try:
        c.__init__(x[:48], dwell=0)  # refused argument: the record is kept
    except ValueError:
        pass
    r2 = np.zeros((4, 12), np.complex64); r2[0] = 1
    for kw in ({}, {"ny_out": 8, "nx_out": 16}, {"col_out": 3}):
        with spectral.Corr2D(r2 + (0 if kw.get("col_out") is not None else 1), **kw) as c2:
            c2.execute(x[:48])
    d = spectral.CorrDetector(x[:16], dwell=2, noise_mode="median")
    d.push(x); d.set_state(d.get_state())
    view = d.last_corr               # outlives the detector
    d.__init__(x[:8])
    d.push(x)
    d.destroy()
    with spectral.CorrDetector2D(np.ones((4, 4), np.complex64)) as d2:
        d2.push(x)
        view2 = d2.last_corr
    del view, view2, d, d2
    v = coding.Viterbi([0o171, 0o133], k=7, depth=35)
    v.decode(llr)
    v.set_state(v.get_state())
    try:
        v.__init__([0o171, 0o133], k=7, depth=0)   # refused argument
    except ValueError:
        pass
    e = coding.ConvEncoder([0o171, 0o133])
    e.encode(np.ones(16, np.uint8))
    rs = coding.ReedSolomon(32)
    w = rs.encode(np.zeros(223, np.uint8))
    rs.decode(w)
    try:
        rs.__init__(3)                  # refused argument
    except ValueError:
        pass
    il = coding.Interleaver(rows=3, cols=4, unit_bits=2)
    il.deinterleave(il.interleave(np.zeros(48, np.uint8)))
    try:
        il.interleave(np.zeros(5, np.uint8))   # partial block: refused
    except ValueError:
        pass
    with coding.Deinterleaver(rows=3, cols=4) as d:
        d.deinterleave_soft(np.zeros(12, np.float32))
    try:
        il.__init__(rows=0)
    except ValueError:
        pass
    del f, v, e, rs, il
    lf = track.LoopFilter(0.02)
    lf.steps(np.ones(8))
    lf.set_state(lf.get_state())
    try:
        lf.__init__(-1.0)               # refused argument
    except ValueError:
        pass
    code = np.tile(np.array([1, 0, 0, 1, 1], np.uint8), 7)[:31]
    dl = track.Dll(code, segments=4)
    dl.set_symbol_period(7.24)
    dl.steps(x)
    dl.set_state(dl.get_state())
    dl.set_symbol_period(0)
    dl.__init__(code, segments=2)
    try:
        dl.__init__(code, segments=0)   # refused argument
    except (MemoryError, ValueError):
        pass
    ca = acquire.CarrierAcquisition(8000.0, 1000.0)
    ca.steps(np.zeros(200, np.complex64))
    ca.set_state(ca.get_state())
    ca.__init__(4000.0, 1000.0, sequential=False)
    try:
        ca.__init__(8000.0, 1000.0, pfa=1.0)   # refused argument: the record kept
    except ValueError:
        pass
    with track.LoopFilter() as lf:
        lf.step(0.5)
    rx = track.MpskReceiver(pulse="rrc")
    rx.set_telemetry(t2 := telemetry.Telemetry(64), "rx")
    rx.steps(x); rx.bits(x)
    rx.set_state(rx.get_state())
    rx.__init__(m=8, sps=12.0)                    # re-initialise: the old record is freed
    try:
        rx.__init__(m=3)                          # refused argument
    except ValueError:
        pass
    with track.MpskReceiverR(sps=16.0) as rr:
        rr.bits(llr)
    track.BpskReceiver(8e6, 1e6).steps(x)
    del rx, t2
    t2 = telemetry.Telemetry(64)
    cs = track.Costas(tsamps=8, bn_fll=0.01)
    cs.set_telemetry(t2, "car")
    cs.steps(x)
    cs.set_state(cs.get_state())
    cs.__init__(0.02)               # re-initialise: the old record is freed
    cm = track.CarrierMpsk(tsamps=8, m=8)
    cm.steps(x)
    cm.set_state(cm.get_state())
    try:
        cm.__init__(m=3)            # refused argument
    except (MemoryError, ValueError):
        pass
    sy = track.SymbolSync(sps=4, ted="dttl")
    sy.set_telemetry(t2, "sync")
    sy.steps(x)
    sy.set_state(sy.get_state())
    try:
        sy.__init__(order="quartic")
    except ValueError:
        pass
    with track.SymbolSync() as sy2:
        sy2.steps(x)
    del cs, cm, sy, sy2, t2
    p = spectral.PSD(64, pad=2, mode="maxhold")
    p.accumulate(x)
    p.psd_db(); p.power_onesided(); p.noise_floor(); p.sfdr(-100.0); p.band_power([0.0, 0.2])
    p.set_state(p.get_state())
    p.__init__(48, window="kaiser", beta=6.0)     # re-initialise: the old record is freed
    try:
        p.__init__(1)                             # refused argument: the record is kept
    except ValueError:
        pass
    with spectral.PSD(16) as q:
        q.accumulate_real(llr)
    del p, q
    s = np.arange(600, dtype=np.uint8) & 3
    rx = np.exp(1j * (np.pi / 2 * s + np.pi / 4)).astype(np.complex64)
    m = ber.BerMeter(m=4)
    m.set_truth(s)
    m.set_truth(s[:500])            # the truth copy is replaced
    m.align(rx, n_marker=64)
    m.score(rx, hi=600)
    r = (m.ser(), m.ber(), m.interval(3, 100))
    m.set_state(m.get_state())
    m.__init__(m=8)
    try:
        m.__init__(m=3)
    except ValueError:
        pass
    with ber.FrameMeter() as fm:
        fm.add(1, 0)
        r = (fm.fer(), fm.sync_miss())
    ber.ber_evm_db(rx, hi=600)
    ber.ber_lock_symbol(np.ones(300, np.uint8))
    del m, fm, r
    rs = track.RateSync(sps=24.0, num_phases=64)   # CIC, compensated matched bank
    rs.set_telemetry(t2 := telemetry.Telemetry(64), "sync")
    rs.steps(x)
    rs.set_state(rs.get_state())
    rs.__init__(sps=8.0, pulse="iandd", m=4)
    try:
        rs.__init__(m=3)
    except ValueError:
        pass
    cn = track.CarrierNda()
    cn.set_telemetry(t2, "car")
    cn.steps(x)
    cn.set_state(cn.get_state())
    cn.__init__(sps=16, n=2, m=8)
    try:
        cn.__init__(m=3)
    except (MemoryError, ValueError):
        pass
    del rs, cn, t2
""" % BUILD


def main():
    if not shutil_which("valgrind"):
        print("leak check: valgrind not installed, skipped")
        return 0
    env = dict(os.environ, PYTHONMALLOC="malloc")
    r = subprocess.run(["valgrind", "--leak-check=full", "--show-leak-kinds=definite",
                        "--num-callers=40", sys.executable, "-c", WORKLOAD],
                       env=env, capture_output=True, text=True)
    if r.returncode != 0:
        print(r.stdout, r.stderr)
        return 1
    # Each loss record is a block of lines starting with "are definitely lost".
    blocks = re.split(r"\n==\d+== \n", r.stderr)
    ours = [b for b in blocks if "definitely lost" in b and "/orvane/" in b]
    if ours:
        print("leak check: memory lost by orvane modules:")
        print("\n\n".join(ours))
        return 1
    print("leak check: no definite leaks from orvane modules")
    return 0


def shutil_which(name):
    import shutil
    return shutil.which(name)


if __name__ == "__main__":
    sys.exit(main())
