"""Down-converters Ddc (complex input) and Ddcr (real IF): mixing direction
and per-sample frequency control, construction, stream continuity,
snapshots and hostile "DDC_"/"DDCR" blobs, through ctypes."""
import struct

import numpy as np
import pytest

from conftest import SANITIZED
from nco_halfband_resamp_lib import blob_set, header_variants
from rateconv_ddc_lib import (CIC, DC, HALFBAND, IANDD, NONE, OV_EINVAL, OV_OK, RESAMP, RRC, lib,
                            tlm_ptr)

N = 3000 if SANITIZED else 12000
TWO32 = 2.0 ** 32


def inc(f):
    return int(((f - np.floor(f)) * TWO32)) & 0xFFFFFFFF


# ---- mixing direction and frequency control ----------------------------------------------
MIXES = [
    # real, signal frequency (cycles per input sample), LO, per-sample freq control
    (False, 0.1, -0.1, 0.0),
    (False, -0.23, 0.23, 0.0),
    (False, 0.1 + 0.003, -0.1, -0.003),
    (False, 0.1 - 0.003, -0.1, 0.003),
    (True, 0.2, -0.5 - 2 * 0.2, 0.0),
    (True, 0.3, 0.5 - 2 * 0.3, 0.0),
    (True, 0.2 + 0.001, -0.5 - 2 * 0.2, -0.002),  # the control runs at half rate
    (True, 0.27 - 0.002, -0.5 - 2 * 0.27, 0.004),
]


@pytest.mark.parametrize("real,f,lo,fc", MIXES)
def test_mix_moves_carrier_to_dc(real, f, lo, fc):
    n = 4000
    t = np.arange(n)
    x = np.cos(2 * np.pi * f * t) if real else np.exp(2j * np.pi * f * t)
    d = DC(real, lo, 0.25 if real else 0.5, RRC, 0.35, 8, 2.0, 16)
    _, mix, mv, _, _ = d.run(x, freq_ctrl=np.full(n, fc))
    m = mix[mv == 1][50:]  # past the halfband's fill-in
    assert m.size > 1000
    resid = np.angle(m[1:] * np.conj(m[:-1])).mean() / (2 * np.pi)
    assert abs(resid) < 2e-6
    mag = np.abs(m)
    assert mag.std() < 2e-3 * mag.mean()
    assert mag.mean() == pytest.approx(1.0, rel=2e-3)  # a unit cosine leaves the real halfband at unit amplitude


def test_mixed_samples_follow_the_table():
    d = DC(False, 0.25, 1.0, IANDD, 0.0, 1, 8.0, 8)
    _, mix, mv, _, _ = d.run(np.ones(8))
    np.testing.assert_allclose(mix, [1, 1j, -1, -1j] * 2, atol=1e-4)
    assert np.all(mv == 1)

    d = DC(False, 0.0, 1.0, IANDD, 0.0, 1, 8.0, 8)
    _, mix, _, _, _ = d.run(np.ones(5), freq_ctrl=np.full(5, 0.25))
    np.testing.assert_allclose(mix, [1, 1j, -1, -1j, 1], atol=1e-4)
    _, mix, _, _, _ = d.run(np.ones(5), freq_ctrl=np.full(5, 1.0))  # a whole turn: no effect
    assert np.all(mix == mix[0])
    # the control moves the phase for its own sample only
    assert d.phase == (5 * inc(0.25)) & 0xFFFFFFFF


def test_ddcr_works_on_sample_pairs():
    d = DC(True, 0.1, 0.25, RRC, 0.35, 8, 2.0, 16)
    _, mix, mv, _, tv = d.run(np.linspace(-1, 1, 20), freq_ctrl=np.full(20, 0.01))
    assert np.all(mv[0::2] == 0) and np.all(tv[0::2] == 0)
    assert np.all(mv[1::2] == 1)
    assert d.phase == (10 * (inc(0.1) + inc(0.01))) & 0xFFFFFFFF


def test_retune_is_phase_continuous():
    d = DC(False, 0.1, 1.0, IANDD, 0.0, 1, 8.0, 8)
    d.run(np.ones(7))
    p = d.phase
    d.set_lo_freq(-0.3)
    d.run(np.ones(5))
    assert d.phase == (p + 5 * inc(-0.3)) & 0xFFFFFFFF


# ---- construction ----------------------------------------------------------------------------
@pytest.mark.parametrize("real,matched,ratio,pulse", [
    (False, False, 0.5, NONE), (False, False, 0.0, RRC), (False, False, float("nan"), RRC),
    (True, False, 0.5, RRC), (True, False, 0.0, RRC), (True, False, float("nan"), RRC),
    (True, False, -0.1, RRC), (True, True, 0.25, NONE),
    (False, False, 0.5, 7), (True, False, 0.25, 7),
])
def test_create_refusals(real, matched, ratio, pulse):
    L = lib()
    if not real:
        f = L.t_ddc_create
    else:
        f = L.t_ddcr_create_matched if matched else L.t_ddcr_create
    assert not f(0.0, ratio, pulse, 0.35, 8, 2.0, 16)


def test_ddcr_ratio_and_plain_converter():
    d = DC(True, 0.0, 0.25, RRC, 0.35, 8, 2.0, 16, matched=True)
    assert d.rc.L.t_rc_ratio(d.rc.h) == 0.5
    assert [s[0] for s in d.rc.stages()] == [HALFBAND, RESAMP]
    p = DC(True, 0.0, 0.05, NONE)
    assert d.L.t_rc_pulse(p.rc.h) == NONE
    assert [s[:2] for s in p.rc.stages()] == [(CIC, 8), (RESAMP, 0.8)]
    assert p.rc.stages()[0][2] is False  # plain, without compensation
    assert p.rc.enable_agc(0.01, 0.01) == OV_EINVAL


def test_short_iandd_and_compensation():
    d = DC(False, 0.0, 2 / 64, IANDD, 0.0, 1, 2.0, 16)
    assert d.L.t_ddc_short_iandd(0, d.h) == 1
    assert d.rc.stages() == [(CIC, 32, False), (RESAMP, 1.0, 4 + 6)]  # compensator folded in
    for real, ratio, pulse, m_out in [(False, 0.5, IANDD, 4.0), (False, 0.5, RRC, 2.0),
                                      (True, 0.125, IANDD, 4.0), (True, 0.125, RRC, 2.0)]:
        e = DC(real, 0.0, ratio, pulse, 0.35, 8, m_out, 16)
        assert e.L.t_ddc_short_iandd(e.real, e.h) == int(pulse == IANDD and m_out < 4)


# ---- continuity and state -----------------------------------------------------------------------
FRONTS = [
    # id, real, ratio (Ddc) or b (Ddcr), pulse, m_out, AGC
    ("ddc-resamp", False, 1.0, IANDD, 8.0, False),
    ("ddc-resamp-agc", False, 0.7, RRC, 4.0, True),
    ("ddc-halfbands-agc", False, 0.25, RRC, 2.0, True),
    ("ddc-cic", False, 1 / 16, RRC, 4.0, False),
    ("ddc-cic-agc", False, 1 / 12, IANDD, 4.0, True),
    ("ddcr-halfband", True, 0.25, RRC, 2.0, False),
    ("ddcr-resamp-agc", True, 0.3, IANDD, 4.0, True),
    ("ddcr-cic-agc", True, 1 / 32, RRC, 4.0, True),
    ("ddcr-plain", True, 0.05, NONE, 4.0, False),
]


def front(real, ratio, pulse, m_out, agc, lo=-0.05):
    d = DC(real, lo, ratio, pulse, 0.35, 4, m_out, 32)
    if agc:
        assert d.rc.enable_agc(0.03, 0.05) == OV_OK
    return d


def stimulus(real, n, seed):
    g = np.random.default_rng(seed)
    if real:
        x = np.cos(2 * np.pi * 0.23 * np.arange(n)) + 0.3 * g.standard_normal(n)
    else:
        x = 0.4 * np.exp(2j * np.pi * 0.05 * np.arange(n)) + 0.2 * (g.standard_normal(n)
                                                                     + 1j * g.standard_normal(n))
    return x * 0.5, 0.002 * g.standard_normal(n), 1e-4 * g.standard_normal(n)


@pytest.mark.parametrize("name,real,ratio,pulse,m_out,agc", FRONTS, ids=[f[0] for f in FRONTS])
def test_splits_and_snapshots_are_bit_identical(name, real, ratio, pulse, m_out, agc):
    x, rc, fc = stimulus(real, N, 21)
    whole = front(real, ratio, pulse, m_out, agc).run(x, rc, fc)[0]
    assert whole.size > 0

    a = front(real, ratio, pulse, m_out, agc)
    g = np.random.default_rng(22)
    cuts = list(np.sort(g.choice(np.arange(1, N), 5, replace=False))) + [N]
    parts, start, snaps = [], 0, []
    for c in cuts:
        parts.append(a.run(x[start:c], rc[start:c], fc[start:c])[0])
        snaps.append((c, sum(p.size for p in parts), a.get_state()))
        start = c
    np.testing.assert_array_equal(np.concatenate(parts), whole)

    c, done, blob = snaps[1]
    b = front(real, ratio, pulse, m_out, agc, lo=-0.05)
    assert b.set_state(blob) == OV_OK and b.get_state() == blob
    np.testing.assert_array_equal(b.run(x[c:], rc[c:], fc[c:])[0], whole[done:])


@pytest.mark.parametrize("name,real,ratio,pulse,m_out,agc", FRONTS, ids=[f[0] for f in FRONTS])
def test_reset_returns_to_created_state(name, real, ratio, pulse, m_out, agc):
    x, rc, fc = stimulus(real, 2000, 3)
    d = front(real, ratio, pulse, m_out, agc)
    fresh_blob = d.get_state()
    first = d.run(x, rc, fc)[0]
    d.reset()
    assert d.get_state() == fresh_blob and d.phase == 0
    np.testing.assert_array_equal(d.run(x, rc, fc)[0], first)


def hostile(d):
    """(name, blob) pairs every restore must refuse, built from d's state."""
    blob = d.get_state()
    out = [("hdr " + n, b) for n, b in header_variants(blob)]
    out.append(("ratio nan", blob_set(blob, 16, "d", float("nan"))))
    out.append(("ratio", blob_set(blob, 16, "d", struct.unpack_from("<d", blob, 16)[0] * (1 + 1e-15))))
    off = 24
    if d.real:
        out.append(("HBR2 version", blob_set(blob, off + 4, "H", 9)))
        n = struct.unpack_from("<I", blob, off + 8)[0]
        out.append(("HBR2 size", blob_set(blob, off + 8, "I", n + 4)))
        off += n
    out.append(("LO magic", blob[:off] + b"XX__" + blob[off + 4:]))
    off += 20
    rc_blob = blob[off:]
    out += [("RCVT " + n, blob[:off] + b) for n, b in header_variants(rc_blob) if len(b) == len(rc_blob)]
    # the last member of the converter (its AGC or terminal resampler)
    last = off + 16
    while True:
        size = struct.unpack_from("<I", blob, last + 8)[0]
        if last + size >= len(blob):
            break
        last += size
    rs = off + 16
    while blob[rs:rs + 4] != b"RSMP":
        rs += struct.unpack_from("<I", blob, rs + 8)[0]
    out.append(("RSMP pending", blob_set(blob, rs + 36, "I", 0xFFFFFFFF)))
    out.append(("last member version", blob_set(blob, last + 4, "H", 77)))
    out.append(("last member magic", blob[:last] + b"QQQQ" + blob[last + 4:]))
    return out


@pytest.mark.parametrize("name,real,ratio,pulse,m_out,agc", FRONTS, ids=[f[0] for f in FRONTS])
def test_hostile_blobs_leave_object_unchanged(name, real, ratio, pulse, m_out, agc):
    x, rc, fc = stimulus(real, 1500, 8)
    d = front(real, ratio, pulse, m_out, agc)
    twin = front(real, ratio, pulse, m_out, agc)
    d.run(x, rc, fc)
    twin.run(x, rc, fc)
    # taken from another stream, so that a partial restore would show
    other = front(real, ratio, pulse, m_out, agc)
    other.run(*stimulus(real, 1777, 9))
    for what, bad in hostile(other):
        d.assert_refused(bad)
    y, _, _ = stimulus(real, 900, 10)
    np.testing.assert_array_equal(d.run(y)[0], twin.run(y)[0])


def test_blob_from_another_ratio_refused_even_at_equal_size():
    a = DC(False, 0.0, 0.9, IANDD, 0.0, 1, 8.0, 16)
    b = DC(False, 0.0, 0.95, IANDD, 0.0, 1, 8.0, 16)
    assert a.state_bytes() == b.state_bytes()
    b.assert_refused(a.get_state())
    ra = DC(True, 0.0, 0.3, IANDD, 0.0, 1, 4.0, 16)
    rb = DC(True, 0.0, 0.31, IANDD, 0.0, 1, 4.0, 16)
    assert ra.state_bytes() == rb.state_bytes()
    rb.assert_refused(ra.get_state())


def test_blob_sizes():
    d = DC(False, 0.0, 0.5, RRC, 0.35, 8, 2.0, 16)
    assert d.state_bytes() == 44 + d.rc.state_bytes()
    r = DC(True, 0.0, 0.25, RRC, 0.35, 8, 2.0, 16)
    assert r.state_bytes() == 44 + 556 + r.rc.state_bytes()
    blob = r.get_state()
    assert blob[:4] == b"DDCR" and blob[24:28] == b"HBR2" and blob[580:584] == b"LO__"
    assert blob[600:604] == b"RCVT"
    for obj, magic, b in [(d, b"DDC_", 0.5), (r, b"DDCR", 0.25)]:
        blob = obj.get_state()
        # magic, version 1, marker 1, pad 0, total size, reserved 0, then the ratio
        assert struct.unpack_from("<4sHBBIId", blob) == (magic, 1, 1, 0, len(blob), 0, b)


# ---- clipping and telemetry -----------------------------------------------------------------------
@pytest.mark.parametrize("real", [False, True])
def test_clipping_reported_past_full_scale(real):
    d = DC(real, 0.0, 1 / 32 if real else 1 / 16, RRC, 0.35, 4, 4.0, 16)
    d.run(np.full(256, 0.5))
    assert d.clipped == 0
    d.run(np.full(64, 6.0))
    assert d.clipped == 1
    d.reset()
    assert d.clipped == 0


@pytest.mark.parametrize("real", [False, True])
def test_telemetry_reaches_the_converter_agc(real, tlm):
    d = DC(real, 0.0, 0.25, RRC, 0.35, 8, 2.0, 16)
    ctx = tlm_ptr(tlm)
    assert d.set_telemetry(ctx, "rx.agc", 0) == OV_EINVAL
    assert d.set_telemetry(ctx, "rx.agc", 1) == OV_OK
    assert d.rc.enable_agc(0.02, 0.05) == OV_OK
    assert tlm.probe_names() == ["rx.agc.gain_db", "rx.agc.level_db"]
    d.run(np.ones(8 * 4 * 4))  # four inputs per terminal input: 4 gain updates
    assert len(tlm.read()) == 8
