"""Rate converter: planner, matched bank, per-sample processing with AGC and
rate control, telemetry, clipping and the "RCVT" blob, through ctypes.
Oracles: the closed-form root-raised cosine, SciPy lfilter, the halfband and
CIC cores run block-wise, and hand-worked plans."""
import math
import struct

import numpy as np
import pytest
from scipy import signal

from conftest import SANITIZED
from nco_halfband_resamp_lib import Halfband, blob_set, header_variants
from rateconv_ddc_lib import (AGC_BYTES, CIC, CIC_BYTES, FIR7_BYTES, HALFBAND, IANDD, NONE, OV_EINVAL,
                            OV_OK, RC, RESAMP, RRC, lib, plan, ptr, rrc, stage_factor, tlm_ptr)

N = 3000 if SANITIZED else 12000


def rng(seed=1):
    return np.random.default_rng(seed)


def noise(n, seed=1, scale=0.3):
    g = rng(seed)
    return (scale * (g.standard_normal(n) + 1j * g.standard_normal(n))).astype(np.complex64)


# ---- planning --------------------------------------------------------------------------
def hb():
    return (HALFBAND, 0, 0.0, 0)


def cic(R, comp=0):
    return (CIC, R, 0.0, comp)


def rs(x):
    return (RESAMP, 0, x, 0)


X7 = 1 / (8 * (1 + 1e-7))
NEAR2 = 0.5 * (1 - 1e-12)  # within 1e-9 of a power of two in log2, not equal

PLANS = [
    # ratio, matched, expected entries
    (1.5, 0, [rs(1.5)]),
    (0.5, 0, [hb()]),
    (0.25, 0, [hb(), hb()]),
    (0.125, 0, [cic(8, 1)]),
    (1 / 3, 0, [rs(1 / 3)]),
    (0.1, 0, [cic(8, 1), rs(0.8)]),
    (1 / 12, 0, [cic(16, 1), rs(16 / 12)]),
    (1 / 4096, 0, [cic(2048, 1), rs(0.5)]),
    (1 / 5000, 0, [cic(2048, 1), rs(2048 / 5000)]),
    (NEAR2, 0, [hb(), rs(NEAR2 * 2)]),
    (X7, 0, [cic(8, 1)]),
    (0.5, 1, [hb(), rs(1.0)]),
    (0.25, 1, [hb(), hb(), rs(1.0)]),
    (0.125, 1, [cic(8, 1), rs(1.0)]),
    (1.0, 1, [rs(1.0)]),
    (X7, 1, [cic(8, 1), rs(8 * X7)]),
    (2 ** -20, 1, [cic(2048, 1), rs(2 ** -20 * 2048)]),
]


@pytest.mark.parametrize("ratio,matched,want", PLANS)
def test_plan_table(ratio, matched, want):
    got = plan(ratio, comp=1, matched=matched)
    assert [(k, R, c) for k, R, _, c in got] == [(k, R, c) for k, R, _, c in want]
    for g, w in zip(got, want):
        assert g[2] == pytest.approx(w[2], rel=1e-12)


@pytest.mark.parametrize("ratio", [0.0, -1.0, float("nan")])
def test_plan_refuses_non_positive(ratio):
    assert plan(ratio) == []


@pytest.mark.parametrize("matched", [0, 1])
def test_plan_stage_ratios_multiply_to_request(matched):
    for x in np.exp(rng(3).uniform(np.log(1e-5), np.log(4.0), 400)):
        p = plan(x, 1, matched)
        assert 1 <= len(p) <= 3
        kinds = [e[0] for e in p]
        assert RESAMP not in kinds[:-1]  # a resampler is always last
        if matched:
            assert kinds[-1] == RESAMP
        prod = math.prod(stage_factor(e) for e in p)
        # a plain plan drops a remainder within 1e-6 of 1
        assert prod == pytest.approx(x, rel=1e-12 if matched else 1.1e-6)


def test_default_ratesync_plan():
    # sps 4, m 2: ratio 0.5, RRC 0.35 span 8, 1024 arms, compensation on
    r = RC(0.5, 1, RRC, 0.35, 8, 2.0, 1024)
    assert r.stages() == [(HALFBAND,), (RESAMP, 1.0, 34)]
    assert r.sps_in == 2.0
    assert r.bank().shape == (1024, 34)


@pytest.mark.parametrize("comp,taps", [(0, 130), (1, 136)])
def test_cic_led_matched_plan_folds_compensator(comp, taps):
    r = RC(1 / 8, comp, RRC, 0.35, 8, 8.0, 16)
    st = r.stages()
    assert st[0] == (CIC, 8, False)  # a matched CIC never carries its own compensator
    assert st[1] == (RESAMP, 1.0, taps)


def test_plain_cic_gets_compensator_only_when_asked():
    assert RC(0.125, 1).stages() == [(CIC, 8, True)]
    assert RC(0.125, 0).stages() == [(CIC, 8, False)]


def test_plain_compensator_filters_the_cic_outputs():
    # the compensated stage is the bare CIC followed by the seven f32 taps
    x = noise(8 * 600, seed=13, scale=0.2)
    bare = RC(0.125, 0).out(x)
    comp = np.zeros(7)
    lib().t_cic_comp(ptr(comp), 8)
    want = signal.lfilter(comp.astype(np.float32).astype(np.float64), 1.0, bare)
    got = RC(0.125, 1).out(x)
    assert got.size == bare.size == 600
    np.testing.assert_allclose(got, want, atol=2e-6)


# ---- matched bank -----------------------------------------------------------------------
@pytest.mark.parametrize("beta", [0.0, 0.25, 0.35, 1.0])
def test_rrc_bank_against_closed_form(beta):
    P, sps = 16, 8.0
    r = RC(1.0, 1, RRC, beta, 8, sps, P)
    b = r.bank()
    m = 129
    assert b.shape == (P, m + 1)
    k = np.arange(m + 1)
    energy = np.sum(rrc(8 - k / sps, beta) ** 2)
    assert r.pulse_energy == pytest.approx(energy, rel=1e-12)
    assert r.agc_ref_db == pytest.approx(10 * np.log10(energy / sps), abs=1e-12)
    for j in (0, 5, P - 1):
        want = rrc(8 - j / (P * sps) - k / sps, beta) / energy
        np.testing.assert_allclose(b[j], want, rtol=0, atol=2e-7)


def test_rrc_quarter_symbol_special_points():
    # beta 0.25: |t| = 1 lands on the removable singularity at k = 56 and 72
    r = RC(1.0, 0, RRC, 0.25, 8, 8.0, 4)
    b0 = r.bank()[0] * r.pulse_energy
    lim = rrc(np.array([1.0]), 0.25)[0]
    assert np.all(np.isfinite(b0))
    assert b0[56] == pytest.approx(lim, rel=1e-6) and b0[72] == pytest.approx(lim, rel=1e-6)


def test_rectangle_bank():
    r = RC(1.0, 0, IANDD, 0.35, 8, 8.0, 8)
    b = r.bank()
    assert b.shape == (8, 10)
    assert r.pulse_energy == 8 and r.agc_ref_db == 0.0 and r.short_iandd == 0
    want0 = np.zeros(10, np.float32)
    want0[1:9] = 0.125
    np.testing.assert_array_equal(b[0], want0)
    np.testing.assert_allclose(b.sum(axis=1), 1.0)  # every arm averages one symbol
    assert RC(0.25, 0, IANDD, 0.0, 1, 2.0, 8).short_iandd == 1


def test_compensated_bank_is_pulse_convolved_with_compensator():
    P = 8
    plain = RC(1 / 8, 0, RRC, 0.35, 8, 8.0, P).bank()
    folded = RC(1 / 8, 1, RRC, 0.35, 8, 8.0, P).bank()
    comp = np.zeros(7)
    lib().t_cic_comp(ptr(comp), 8)
    assert comp.sum() == pytest.approx(1.0)
    for j in range(P):
        np.testing.assert_allclose(folded[j], np.convolve(plain[j], comp), atol=3e-7)


def _rrc_scalar(beta, t):
    if abs(t) < 1e-9:
        return 1 + beta * (4 / math.pi - 1)
    if beta > 0 and abs(abs(t) - 1 / (4 * beta)) < 1e-9:
        a = math.pi / (4 * beta)
        return beta / math.sqrt(2) * ((1 + 2 / math.pi) * math.sin(a) + (1 - 2 / math.pi) * math.cos(a))
    q = 4 * beta * t
    return (math.sin(math.pi * t * (1 - beta)) + q * math.cos(math.pi * t * (1 + beta))) / (
        math.pi * t * (1 - q * q))


@pytest.mark.parametrize("ratio,beta,m_out", [(1.0, 0.35, 8.0), (1 / 8, 0.25, 8.0), (1 / 12, 0.35, 2.0)])
def test_bank_rounding_is_exact(ratio, beta, m_out):
    # pulse values in double, each rounded to f32 (times a compensator tap
    # first when a CIC leads, summed in f32), then scaled by the f32
    # reciprocal of the arm-0 energy
    P = 8
    r = RC(ratio, 1, RRC, beta, 8, m_out, P)
    st = r.stages()
    sps = m_out / st[-1][1]
    h, M0 = 1 / sps, 8.0
    m = math.ceil((2 * M0 + h) * sps)
    comp = None
    if st[0][0] == CIC:
        comp = np.zeros(7)
        lib().t_cic_comp(ptr(comp), st[0][1])
    want = np.zeros((P, m + 1 + (6 if comp is not None else 0)), np.float32)
    for j in range(P):
        for k in range(m + 1):
            v = _rrc_scalar(beta, M0 - j / (P * sps) - k * h)
            if comp is None:
                want[j, k] = np.float32(v)
            else:
                for l in range(7):
                    want[j, k + l] = np.float32(want[j, k + l] + np.float32(comp[l] * v))
    energy = sum(_rrc_scalar(beta, M0 - k * h) ** 2 for k in range(m + 1))
    want *= np.float32(1 / energy)
    np.testing.assert_array_equal(r.bank(), want)


def test_matched_response_is_nyquist():
    # The RRC pulse at 8 samples per symbol through its matched converter:
    # peak 1 at the centre, small values one symbol apart.
    r = RC(1.0, 1, RRC, 0.35, 8, 8.0, 64)
    q = rrc(8 - np.arange(129) / 8, 0.35)
    x = np.zeros(400, np.complex64)
    x[:129] = q
    y = r.out(x)
    assert y.size == x.size  # ratio 1: one output per input
    centre = 129  # 128 samples of pulse delay plus the stage's one
    assert y[centre].real == pytest.approx(1.0, abs=1e-5)
    isi = np.abs(np.delete(y[centre % 8::8], centre // 8))
    assert isi.max() < 3e-3 and isi.sum() < 1e-2


# ---- construction limits ----------------------------------------------------------------
REFUSED = [
    dict(pulse=NONE), dict(num_phases=48), dict(num_phases=1), dict(num_phases=0), dict(m_out=0.0),
    dict(m_out=float("nan")), dict(span=0), dict(beta=-0.1), dict(beta=1.5), dict(beta=float("nan")),
    dict(ratio=0.0), dict(ratio=float("nan")),
    # bank bounds: taps per arm, total entries, a span that would overflow
    dict(pulse=IANDD, m_out=65535.0), dict(span=1 << 62), dict(span=4096, num_phases=64),
    dict(num_phases=1 << 16, span=64), dict(m_out=float("inf")), dict(ratio=1e-300),
    dict(ratio=float("inf")),
]


@pytest.mark.parametrize("kw", REFUSED, ids=lambda k: ",".join("%s=%s" % i for i in k.items()))
def test_create_matched_refusals(kw):
    a = dict(ratio=1.0, comp=1, pulse=RRC, beta=0.35, span=8, m_out=8.0, num_phases=64)
    a.update(kw)
    assert not lib().t_rc_create_matched(a["ratio"], a["comp"], a["pulse"], a["beta"], a["span"],
                                         a["m_out"], a["num_phases"])


def test_bank_bound_is_inclusive():
    # rectangle at 65534 samples per symbol: 65536 taps per arm, the cap
    r = RC(1.0, 0, IANDD, 0.0, 1, 65534.0, 2)
    assert r.stages()[0][2] == 65536


@pytest.mark.parametrize("ratio", [0.0, -2.0, float("nan")])
def test_create_plain_refusals(ratio):
    assert not lib().t_rc_create(ratio, 1)


BUILDS = [
    # pulse, kinds, Rs, ratios: each build must fail and leave nothing behind
    (NONE, [7], [0], [1.0]),
    (NONE, [HALFBAND, CIC], [0, 3], [0, 0]),
    (NONE, [CIC, RESAMP], [-8, 0], [0, 0.5]),
    (NONE, [HALFBAND, RESAMP], [0, 0], [0, 0.0]),
    (RRC, [HALFBAND, HALFBAND], [0, 0], [0, 0]),  # matched must end in a resampler
    (RRC, [CIC], [8], [0]),
    (NONE, [HALFBAND] * 4, [0] * 4, [0] * 4),
]


@pytest.mark.parametrize("pulse,kinds,Rs,ratios", BUILDS)
def test_build_failures_free_everything(pulse, kinds, Rs, ratios):
    k, R, x = (np.array(kinds, np.int32), np.array(Rs, np.int32), np.array(ratios, np.float64))
    assert lib().t_rc_build(pulse, 8.0, 8, ptr(k), ptr(R), ptr(x), len(kinds)) is None


# ---- processing -------------------------------------------------------------------------
def test_cascade_matches_block_stages():
    # plain 0.25: two halfbands; the per-sample push must equal the halfband
    # core run block-wise twice
    x = noise(4001)
    y = RC(0.25, 0).out(x)
    h1, h2 = Halfband(0), Halfband(0)
    a = h1.execute(x)
    want = h2.execute(a)
    np.testing.assert_array_equal(y, want)


# ---- plain terminal stage ---------------------------------------------------------------
# Run per sample, a decimating resampler only picks samples of its
# interpolated input; a plain converter's terminal stage therefore band-limits
# to its output rate with the default design stretched by 1/ratio.
def tone_db(ratio, f, outputs=600 if SANITIZED else 1500):
    """Steady output power (dB) of a unit complex tone at f cycles per input
    sample through the plain converter RC(ratio, 1), with about `outputs` outputs."""
    n = int(outputs / min(ratio, 1.0))
    x = np.exp(2j * np.pi * f * np.arange(n)).astype(np.complex64)
    y = RC(ratio, 1).out(x).astype(np.complex128)
    y = y[y.size // 3:]
    return 10 * np.log10(np.mean(np.abs(y) ** 2))


def terminal(ratio):
    """The terminal stage's ratio and its input rate per converter input."""
    g = RC(ratio, 1).stages()[-1][1]
    return g, ratio / g


@pytest.mark.parametrize("ratio", [1 / 3, 0.6, 0.7, 0.45, 0.2, 0.13, 0.1, 1 / 5000, 2 ** -22, 1.5])
def test_plain_terminal_bank_is_stretched_kaiser_sinc(ratio):
    g, _ = terminal(ratio)
    c = min(max(g, 1 / 256), 1.0)               # the cutoff stops at 1/256 of the input Nyquist rate
    P = 4096 // 2 ** math.floor(math.log2(1 / c) + 1e-12)
    T = math.ceil(19 / c - 1e-6)
    bank = RC(ratio, 1).bank()
    assert bank.shape == (P, T)
    proto = signal.firwin(T * P + 1, c / P, window=("kaiser", 5.65326), scale=False) * P
    ref = proto[np.arange(P)[:, None] + P * np.arange(T)[None, :]].astype(np.float32)
    ulps = np.abs(bank.view(np.int32).astype(np.int64) - ref.view(np.int32).astype(np.int64))
    assert np.all((ulps <= 1) | (np.abs(bank - ref) <= 1e-9))
    sums = bank.sum(axis=1, dtype=np.float64)
    assert np.all(np.abs(sums - 1.0) < 0.01)    # unit gain at zero frequency on every arm


DECIMATING = [1 / 3, 0.6, 0.7, 0.45, 0.2, 0.13, 0.1, 0.05]  # the last two: CIC 8 or 16, then 0.8


@pytest.mark.parametrize("ratio", DECIMATING)
def test_plain_decimating_terminal_rejects_aliases(ratio):
    # Tones from 1.2 times the output Nyquist rate up to the terminal input's
    # own Nyquist rate (what a CIC in front folds beyond that is its own
    # matter) stay 50 dB down, as scipy.signal.resample_poly keeps them.
    g, pre = terminal(ratio)
    for fc in sorted({min(k * g / 2, 0.49) for k in (1.2, 1.5, 2.0, 3.0)}):
        for f in (fc * pre, -fc * pre):
            assert tone_db(ratio, f) < -50.0, (ratio, f)
    if ratio in (1 / 3, 0.6, 0.7, 0.45, 0.2):   # the peer, at the band edge of the test
        up, down = {1 / 3: (1, 3), 0.6: (3, 5), 0.7: (7, 10), 0.45: (9, 20), 0.2: (1, 5)}[ratio]
        x = np.exp(2j * np.pi * 0.6 * g * np.arange(6000))
        y = signal.resample_poly(x, up, down)
        y = y[y.size // 4: -y.size // 4]
        assert 10 * np.log10(np.mean(np.abs(y) ** 2)) < -50.0


@pytest.mark.parametrize("ratio", [1 / 3, 0.6, 0.7, 0.45, 0.2, 0.13, 1.5, 2.5])
def test_plain_resampler_only_passband_is_flat(ratio):
    g, pre = terminal(ratio)
    assert pre == 1.0
    for k in (0.0, 0.3, 0.6, 0.8):
        for f in {k * min(g, 1.0) / 2, -k * min(g, 1.0) / 2}:
            assert abs(tone_db(ratio, f)) < 0.02, (ratio, f)


def test_cic_led_matched_against_lfilter():
    # CIC R=8 then the matched bank at rate 1 with zero rate control: arm 0
    # as an FIR over the CIC outputs (delayed one sample by the stage).
    r = RC(1 / 8, 0, RRC, 0.35, 8, 8.0, 16)
    x = noise(8 * 2000, seed=4, scale=0.2)
    y, counts, tap, valid = r.run(x)
    assert np.array_equal(valid[:16], [0] * 7 + [1] + [0] * 7 + [1])
    assert np.array_equal(counts, valid)
    u = tap[valid == 1]  # what entered the matched stage
    b0 = r.bank()[0].astype(np.float64)
    want = signal.lfilter(b0, 1.0, np.concatenate([[0], u[:-1]]))
    np.testing.assert_allclose(y, want, atol=2e-5)


def test_rate_control_changes_output_rate():
    r = RC(0.5, 1, RRC, 0.35, 8, 2.0, 64)  # halfband then matched at ratio 1
    n = N
    y0 = r.out(noise(n), ctrl=0.0)
    r.reset()
    y1 = r.out(noise(n), ctrl=0.05)
    assert y0.size == pytest.approx(n / 2, abs=2)
    assert y1.size == pytest.approx(n / 2 * 1.05, abs=3)


def test_plain_converter_ignores_tap_after_agc_and_reports_terminal_input():
    r = RC(0.125, 1)  # CIC alone: its output is terminal
    x = noise(64)
    y, counts, tap, valid = r.run(x)
    assert valid.sum() == 64 and counts.sum() == 8  # tap is the CIC's input here
    np.testing.assert_array_equal(tap, x)


def test_cap_zero_returns_nothing():
    r = RC(1.0, 1, RRC, 0.35, 8, 8.0, 8)
    out = np.zeros(4, np.complex64)
    assert lib().t_rc_push(r.h, 1.0, 0.0, 0.0, ptr(out), 0) == 0


@pytest.mark.parametrize("name,kw,agc", [
    ("plain-resamp", dict(ratio=0.3, comp=1), False),
    ("plain-cic-comp-resamp", dict(ratio=0.1, comp=1), False),
    ("halfbands-agc", dict(ratio=0.25, comp=1, pulse=RRC, m_out=2.0, num_phases=32), True),
    ("cic-fraction-agc", dict(ratio=1 / 24, comp=1, pulse=RRC, m_out=4.0, num_phases=32), True),
])
def test_cap_zero_push_changes_nothing(name, kw, agc):
    # Mid-stream, pushes with cap 0 touch no stage, no AGC and no output.
    r, twin = RC(**kw), RC(**kw)
    if agc:
        assert r.enable_agc(0.05, 0.05) == OV_OK and twin.enable_agc(0.05, 0.05) == OV_OK
    x = noise(517, seed=21)
    r.out(x)
    twin.out(x)
    before = r.get_state()
    out = np.full(4, 7 + 7j, np.complex64)
    for v in (1.0, -0.5, 3.0, 0.25, 2.0, 1.5, -1.0, 0.5, 1.0):
        assert lib().t_rc_push(r.h, v, -v, 0.01, ptr(out), 0) == 0
    assert r.get_state() == before and (out == 7 + 7j).all()
    y = noise(300, seed=22)
    np.testing.assert_array_equal(r.out(y), twin.out(y))


# ---- AGC ----------------------------------------------------------------------------------
@pytest.mark.parametrize("pulse,beta", [(IANDD, 0.0), (RRC, 0.35)])
def test_agc_settles_to_reference_power(pulse, beta):
    r = RC(0.25, 1, pulse, beta, 8, 8.0, 16)  # two halfbands, matched at sps_in 2
    assert r.enable_agc(0.05, 0.05) == OV_OK
    info = r.agc_info()
    assert info["ref_db"] == r.agc_ref_db
    assert info["loop_bw"] == pytest.approx(0.05 / r.sps_in)
    assert info["gain_update_period"] == 8
    x = np.full(4 * 6000, 0.05 + 0.02j, np.complex64)
    _, _, tap, valid = r.run(x)
    p = np.abs(tap[valid == 1][-200:]) ** 2
    np.testing.assert_allclose(p, 10 ** (r.agc_ref_db / 10), rtol=1e-3)
    assert r.agc_gain_db == pytest.approx(10 * np.log10(p[-1] / abs(0.05 + 0.02j) ** 2), abs=0.01)


def test_agc_gain_held_for_eight_terminal_inputs():
    r = RC(0.5, 1, IANDD, 0.0, 1, 2.0, 8)  # halfband then matched
    assert r.enable_agc(0.2, 0.5) == OV_OK
    counts = []
    for v in noise(160, seed=9):
        r.run([v])
        counts.append(r.agc_info()["update_count"])
    # a terminal input every second push; the gain updates on every eighth
    assert counts[:18] == [0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 0, 0, 1]


@pytest.mark.parametrize("plain,bn,alpha", [
    (True, 0.01, 0.01), (False, 0.0, 0.01), (False, -1.0, 0.01), (False, float("nan"), 0.01),
    (False, 0.01, 0.0), (False, 0.01, 1.5), (False, 0.01, float("nan")),
])
def test_enable_agc_refusals_keep_existing(plain, bn, alpha):
    r = RC(0.5, 1) if plain else RC(0.5, 1, RRC, 0.35, 8, 2.0, 8)
    if not plain:
        assert r.enable_agc(0.02, 0.1) == OV_OK
        r.run(noise(100))
        before = r.get_state()
    assert r.enable_agc(bn, alpha) == OV_EINVAL
    if plain:
        assert not r.has_agc and r.agc_gain_db == 0.0
    else:
        assert r.get_state() == before
        assert r.agc_info()["agc_bn"] == 0.02 and r.agc_info()["agc_alpha"] == 0.1


def test_enable_agc_twice_replaces_with_fresh_and_alpha_one_accepted(tlm):
    r = RC(0.5, 1, RRC, 0.35, 8, 2.0, 8)
    assert r.agc_gain_db == 0.0
    ctx = tlm_ptr(tlm)
    assert r.set_telemetry(ctx, "rx.agc", 1) == OV_OK
    assert r.enable_agc(0.02, 1.0) == OV_OK
    r.run(np.full(400, 2.0, np.complex64))
    assert r.agc_info()["gain_db"] != 0.0
    assert r.enable_agc(0.03, 0.5) == OV_OK
    info = r.agc_info()
    assert info["gain_db"] == 0.0 and info["update_count"] == 0 and info["agc_bn"] == 0.03
    assert r.L.t_rc_agc_tlm(r.h) == ctx  # attached with the stored prefix
    assert tlm.probe_names() == ["rx.agc.gain_db", "rx.agc.level_db"]
    tlm.read()
    r.run(np.full(2 * 8 * 5, 1.0, np.complex64))  # 40 terminal inputs: 5 updates
    recs = tlm.read()
    assert [p for _, _, p in recs] == [0, 1] * 5


# ---- telemetry ------------------------------------------------------------------------------
def fill(L, ctx):
    for i in range(64):
        assert L.t_tlm_register(ctx, b"p%d" % i, 1) == i


def test_set_telemetry_without_agc(tlm):
    r = RC(0.5, 1, RRC, 0.35, 8, 2.0, 8)
    ctx = tlm_ptr(tlm)
    assert r.set_telemetry(ctx, None, 0) == OV_EINVAL  # decimation 0 refused
    assert not r.L.t_rc_tlm(r.h)
    long = "x" * 40
    assert r.set_telemetry(ctx, long, 3) == OV_OK
    assert r.L.t_rc_prefix(r.h) == b"x" * 31 and r.L.t_rc_decim(r.h) == 3
    assert r.set_telemetry(ctx, None, 2) == OV_OK
    assert r.L.t_rc_prefix(r.h) == b"agc"
    assert r.set_telemetry(None, None, 0) == OV_OK
    assert not r.L.t_rc_tlm(r.h)


def test_failed_registration_keeps_previous_attachment(tlm):
    from orvane import telemetry
    full = telemetry.Telemetry(64)
    r = RC(0.5, 1, RRC, 0.35, 8, 2.0, 8)
    assert r.enable_agc(0.02, 0.1) == OV_OK
    ctx, fctx = tlm_ptr(tlm), tlm_ptr(full)
    fill(r.L, fctx)
    assert r.set_telemetry(ctx, "a", 1) == OV_OK
    assert r.set_telemetry(fctx, "b", 1) == OV_EINVAL
    assert r.L.t_rc_tlm(r.h) == ctx and r.L.t_rc_agc_tlm(r.h) == ctx
    assert r.L.t_rc_prefix(r.h) == b"a"
    assert r.set_telemetry(None) == OV_OK
    assert not r.L.t_rc_tlm(r.h) and not r.L.t_rc_agc_tlm(r.h)


def test_enable_agc_reports_failed_attachment():
    from orvane import telemetry
    full = telemetry.Telemetry(64)
    r = RC(0.5, 1, RRC, 0.35, 8, 2.0, 8)
    fill(r.L, tlm_ptr(full))
    assert r.set_telemetry(tlm_ptr(full), "rx", 1) == OV_OK  # nothing to register yet
    assert r.enable_agc(0.02, 0.1) == OV_EINVAL
    assert not r.has_agc
    assert r.set_telemetry(None) == OV_OK
    assert r.enable_agc(0.02, 0.1) == OV_OK


# ---- clipping and reset ------------------------------------------------------------------------
def test_clipping_reported_for_cic_plan_and_cleared_by_reset():
    r = RC(1 / 16, 1, RRC, 0.35, 8, 8.0, 8)
    r.run(np.full(64, 1.9 - 1.9j, np.complex64))
    assert r.clipped == 0
    r.run(np.array([2.5 + 0j], np.complex64))
    assert r.clipped == 1
    r.reset()
    assert r.clipped == 0
    n = RC(0.25, 1, RRC, 0.35, 8, 8.0, 8)
    n.run(np.full(16, 100.0, np.complex64))
    assert n.clipped == 0


@pytest.mark.parametrize("matched", [True, False])
def test_reset_returns_to_created_state(matched):
    # matched: CIC, bank and AGC; plain: CIC with its own compensator
    r = RC(0.1, 1, RRC, 0.35, 8, 8.0, 16) if matched else RC(0.1, 1)
    if matched:
        assert r.enable_agc(0.02, 0.05) == OV_OK
    fresh = r.get_state()
    y0 = r.out(noise(3000), ctrl=0.01)
    r.reset()
    assert r.get_state() == fresh
    np.testing.assert_array_equal(r.out(noise(3000), ctrl=0.01), y0)


# ---- continuity and state ---------------------------------------------------------------------------
CONVERTERS = [
    ("plain-resamp", dict(ratio=0.3, comp=1), False),
    ("plain-cic-comp-resamp", dict(ratio=0.1, comp=1), False),
    ("resamp", dict(ratio=1.0, comp=1, pulse=IANDD, span=1, m_out=8.0, num_phases=16), False),
    ("halfbands", dict(ratio=0.25, comp=1, pulse=RRC, m_out=2.0, num_phases=32), True),
    ("cic", dict(ratio=1 / 32, comp=1, pulse=RRC, m_out=4.0, num_phases=32), True),
    ("cic-fraction", dict(ratio=1 / 24, comp=1, pulse=RRC, m_out=4.0, num_phases=32), False),
    ("resamp-agc", dict(ratio=0.7, comp=1, pulse=IANDD, span=1, m_out=4.0, num_phases=16), True),
]


def make(kw, agc):
    r = RC(**kw)
    if agc:
        assert r.enable_agc(0.05, 0.05) == OV_OK
    return r


@pytest.mark.parametrize("name,kw,agc", CONVERTERS, ids=[c[0] for c in CONVERTERS])
def test_splits_and_snapshots_are_bit_identical(name, kw, agc):
    g = rng(11)
    x = noise(N, seed=12, scale=0.4)
    ctrl = 0.002 * g.standard_normal(N)
    whole = make(kw, agc).out(x, ctrl)

    a = make(kw, agc)
    cuts = np.sort(g.choice(np.arange(1, N), 6, replace=False))
    parts, start, snaps = [], 0, []
    for c in list(cuts) + [N]:
        parts.append(a.out(x[start:c], ctrl[start:c]))
        snaps.append((c, a.get_state()))
        start = c
    np.testing.assert_array_equal(np.concatenate(parts), whole)

    # a snapshot restored into a fresh object continues bit-identically
    c, blob = snaps[2]
    b = make(kw, agc)
    assert b.set_state(blob) == OV_OK
    assert b.get_state() == blob
    done = sum(p.size for p in parts[:3])
    np.testing.assert_array_equal(b.out(x[c:], ctrl[c:]), whole[done:])


def test_blob_size_and_layout():
    r = RC(1 / 32, 1, RRC, 0.35, 8, 4.0, 32)
    names = [m[0] for m in r.member_offsets()]
    assert names == ["CIC_", "RSMP"]
    base = r.state_bytes()
    assert r.enable_agc(0.02, 0.1) == OV_OK
    assert r.state_bytes() == base + AGC_BYTES
    assert [m[0] for m in r.member_offsets()] == ["CIC_", "RSMP", "AGC "]
    p = RC(0.1, 1)
    assert [(m[0], m[2]) for m in p.member_offsets()][:2] == [("CIC_", CIC_BYTES), ("FIR_", FIR7_BYTES)]
    blob = r.get_state()
    # magic, version 2, marker 1, pad 0, total size, reserved 0
    assert struct.unpack_from("<4sHBBII", blob) == (b"RCVT", 2, 1, 0, len(blob), 0)
    assert len(blob) == r.state_bytes() == 16 + CIC_BYTES + r.member_offsets()[1][2] + AGC_BYTES


def test_agc_blob_refused_without_agc():
    a = make(CONVERTERS[3][1], True)
    a.run(noise(500))
    b = make(CONVERTERS[3][1], False)
    b.assert_refused(a.get_state())


def hostile_rcvt(r):
    """(name, blob) pairs a restore must refuse, with the live state as base."""
    blob = r.get_state()
    mem = r.member_offsets()
    out = [("hdr " + n, b) for n, b in header_variants(blob)]
    for name, off, size in mem:
        out.append((name + " version", blob_set(blob, off + 4, "H", 99)))
        out.append((name + " magic", blob[:off] + b"ZZZZ" + blob[off + 4:]))
        out.append((name + " size", blob_set(blob, off + 8, "I", size + 8)))
        out.append((name + " marker", blob_set(blob, off + 6, "B", 2)))
    # a member whose size field claims the rest: members are located by the
    # live sizes, so this cannot shift the next member's place
    name, off, size = mem[0]
    if len(mem) > 1:
        out.append(("first claims all", blob_set(blob, off + 8, "I", len(blob) - off)))
    rs_off = [o for n, o, _ in mem if n == "RSMP"][-1]
    out.append(("RSMP hist_idx", blob_set(blob, rs_off + 20, "Q", 1 << 40)))
    out.append(("RSMP pending", blob_set(blob, rs_off + 36, "I", 0xFFFFFFFF)))
    return out


@pytest.mark.parametrize("name,kw,agc", CONVERTERS, ids=[c[0] for c in CONVERTERS])
def test_hostile_rcvt_blobs_leave_object_unchanged(name, kw, agc):
    r = make(kw, agc)
    r.run(noise(700, seed=5), ctrl=0.001)
    twin = make(kw, agc)
    twin.run(noise(700, seed=5), ctrl=0.001)
    # a blob from another stream, corrupted only in its last member: every
    # earlier member is valid, yet nothing may change
    other = make(kw, agc)
    other.run(noise(900, seed=6))
    for _, bad in hostile_rcvt(other):
        r.assert_refused(bad)
    x = noise(500, seed=7)
    np.testing.assert_array_equal(r.out(x), twin.out(x))


def test_cic_member_other_version_refused():
    r = RC(1 / 32, 1, RRC, 0.35, 8, 4.0, 32)
    blob = r.get_state()
    name, off, _ = r.member_offsets()[0]
    assert name == "CIC_"
    r.assert_refused(blob_set(blob, off + 4, "H", 1))
