"""M-PSK receivers MpskReceiver, BpskReceiver and MpskReceiverR.

The end-to-end proof has three layers: exact M-PSK symbol-error theory; a
NumPy genie receiver (known timing, phase and matched filter) whose SER must
fall inside theory's binomial interval, which validates this file's own SNR
calibration; then the receiver itself, which must lock, hold one lag and one
rotation from the first to the last tenth of the stream, and land inside the
interval between theory at Es/N0 and at Es/N0 - 0.5 dB."""
import math
import struct

import numpy as np
import pytest

from conftest import SANITIZED, blob_set, header_variants
from mpsk_rx_lib import (Pulse, Signal, align, binom_interval, gray, label_bits, labels_of, points,
                         ser_theory)

track = pytest.importorskip("orvane.track")

N_SYM = 50000 if SANITIZED else 200000
RX_ERROR = ("MpskReceiver: invalid parameter (need m in {2,4,8}, sps >= m_out -- sps > 2*m_out on the "
            "real-input MpskReceiverR, whose cascade runs behind a 2:1 halfband, m_out even in [2, 8], "
            "0 <= rrc_beta <= 1, rrc_span >= 1, num_phases a power of two >= 2, bn >= 0, zeta > 0, "
            "0 < bn_agc_ratio < 1)")
TYPES = [track.MpskReceiver, track.BpskReceiver, track.MpskReceiverR]


def make(kind, **kw):
    if kind == "bpsk":
        return track.BpskReceiver(8e6, 1e6, **kw)
    return (track.MpskReceiverR if kind == "real" else track.MpskReceiver)(**kw)


def feed(kind, n, seed=0):
    """A noisy QPSK-like input of n samples in the receiver's input dtype."""
    rng = np.random.default_rng(seed)
    if kind == "real":
        t = np.arange(n)
        return (0.3 * np.cos(2 * np.pi * 0.25 * t + np.repeat(rng.integers(0, 4, n // 32 + 1), 32)[:n] * np.pi / 2)
                + 0.05 * rng.standard_normal(n)).astype(np.float32)
    sym = np.repeat(points(4, rng.integers(0, 4, n // 8 + 1)), 8)[:n]
    return (0.2 * sym * np.exp(2j * np.pi * 0.002 * np.arange(n)) +
            0.02 * (rng.standard_normal(n) + 1j * rng.standard_normal(n))).astype(np.complex64)


# ---- the end-to-end proof --------------------------------------------------------------------------
# (name, m, pulse, Es/N0 dB, real IF centre or None, samples per symbol)
VARIANTS = [
    ("qpsk_rrc", 4, "rrc", 8.0, None, 8),
    ("qpsk_real_if", 4, "rrc", 8.0, 0.2503, 16),
    ("qpsk_rect", 4, "rect", 8.0, None, 8),
    ("bpsk_rrc", 2, "rrc", 4.0, None, 8),
    ("8psk_rrc", 8, "rrc", 13.5, None, 8),
]
F_INIT = 0.0123     # the receiver's init_norm_freq (complex input)
F_OFFSET = 3e-4     # the carrier's offset from it, cycles per input sample
BLOCK = 1024


@pytest.fixture(scope="module", params=VARIANTS, ids=[v[0] for v in VARIANTS])
def link(request):
    name, m, pulse, esn0, real_if, sps = request.param
    if real_if is None:
        sig = Signal(m, N_SYM, sps, Pulse(pulse), esn0, ppm=50.0, freq=F_INIT + F_OFFSET, amp=0.05, seed=7)
        rx = track.MpskReceiver(m=m, sps=float(sps), pulse="iandd" if pulse == "rect" else "rrc",
                                init_norm_freq=F_INIT)
    else:
        sig = Signal(m, N_SYM, sps, Pulse(pulse), esn0, ppm=50.0, amp=0.05, seed=7,
                     real_if=real_if + F_OFFSET / 2)
        rx = track.MpskReceiverR(m=m, sps=float(sps), pulse="rrc", init_norm_freq=real_if)
    # Blocks, with the tracked frequency and rate read after each.
    ys, freqs, rates = [], [], []
    for i in range(0, len(sig.x), BLOCK):
        ys.append(rx.steps(sig.x[i:i + BLOCK]))
        freqs.append(rx.norm_freq)
        rates.append(rx.timing_rate)
    y = np.concatenate(ys)
    return dict(sig=sig, rx=rx, y=y, m=m, esn0=esn0, freqs=np.array(freqs), rates=np.array(rates))


def test_theory_closed_forms():
    # Craig's integral reproduces the BPSK and QPSK closed forms; 8-PSK
    # against the two-term union bound, tight at high SNR.
    from scipy.special import erfc
    from mpsk_rx_lib import qfunc
    assert ser_theory(2, 4.0) == pytest.approx(0.5 * erfc(math.sqrt(10 ** 0.4)), rel=1e-12)
    g = 10 ** 0.8
    assert ser_theory(4, 8.0) == pytest.approx(2 * qfunc(math.sqrt(g)) - qfunc(math.sqrt(g)) ** 2, rel=1e-12)
    g = 10 ** 1.6
    assert ser_theory(8, 16.0) == pytest.approx(2 * qfunc(math.sqrt(2 * g) * math.sin(math.pi / 8)), rel=2e-3)


def test_genie_receiver_meets_theory(link):
    # The calibration of the signal (Es/N0, pulse energy, real-IF scaling)
    # is right when a receiver that knows everything lands on theory.
    errs, n = link["sig"].genie_ser()
    lo, hi = binom_interval(ser_theory(link["m"], link["esn0"]), n)
    assert lo <= errs <= hi


def test_receiver_end_to_end(link):
    sig, rx, y, m = link["sig"], link["rx"], link["y"], link["m"]
    n_sym = len(sig.labels)
    assert abs(len(y) - n_sym) <= 12
    assert rx.locked == 1
    # 8-PSK starts at 0.8 of its documented clean pull-in (0.003 of the symbol
    # rate); near that edge the M-th-power loop's pull-in has a long tail (7.5k
    # to 12.5k symbols on this stream, against about 3k typically), and the lock
    # average then needs about 1k more.
    assert 0 <= rx.lock_time < (16000 if m == 8 else 10000)
    start = rx.lock_time + 2000
    rxl = labels_of(m, y)
    n = min(len(rxl), n_sym - 60) - start
    tenth = n // 10
    first = align(m, rxl, sig.labels, start, tenth, range(-40, 40))
    last = align(m, rxl, sig.labels, start + n - tenth, tenth, range(-40, 40))
    # One lag and one rotation from start to end: no timing or cycle slip.
    assert first[:2] == last[:2]
    lag, rot = first[:2]
    d = np.mod(rxl[start:start + n] - sig.labels[start + lag:start + lag + n], m)
    errs = int(np.count_nonzero(d != rot))
    lo = binom_interval(ser_theory(m, link["esn0"]), n)[0]
    hi = binom_interval(ser_theory(m, link["esn0"] - 0.5), n)[1]
    assert lo <= errs <= hi
    # Tracked carrier and symbol clock against the truth, averaged over the
    # blocks after lock.
    k0 = len(link["freqs"]) // 4
    assert np.mean(link["freqs"][k0:]) == pytest.approx(sig.carrier, abs=1e-5)
    # The rate is read from the loop's integrator, which also carries the
    # mean square of the proportional path's jitter (tens of ppm at this
    # bandwidth); the clock-tracking test below shows the direction.
    ppm = (np.mean(link["rates"][k0:]) / sig.T - 1) * 1e6
    assert abs(ppm) < (150 if SANITIZED else 100)
    assert rx.agc_gain_db > 15.0  # the 0.05 amplitude was levelled up


def test_bits_are_the_rotated_gray_labels(link):
    sig, y, m = link["sig"], link["y"], link["m"]
    rx = make("real" if sig.real else "cplx", m=m, sps=float(sig.sps), pulse="iandd" if sig.pulse.kind == "rect" else "rrc",
              init_norm_freq=(sig.carrier - F_OFFSET / 2) if sig.real else F_INIT)
    bits = np.concatenate([rx.bits(sig.x[i:i + BLOCK]) for i in range(0, len(sig.x), BLOCK)])
    # (angles in double precision, as the demapper takes them: in float32 a
    # symbol within an ulp of a decision boundary may fall either way)
    rxl = labels_of(m, y.astype(np.complex128))
    # The same symbols demapped: exactly the Gray labels of their angles.
    np.testing.assert_array_equal(bits, label_bits(m, gray(rxl)))
    # Against the transmitted labels moved by the receiver's rotation: a
    # symbol error costs at least one bit and, with Gray labels, mostly one.
    start = link["rx"].lock_time + 2000
    lag, rot, _ = align(m, rxl, sig.labels, start, 4000, range(-40, 40))
    nb = int(math.log2(m))
    n = min(len(rxl), len(sig.labels) - 60) - start
    want = label_bits(m, gray(np.mod(sig.labels[start + lag:start + lag + n] + rot, m)))
    got = bits[start * nb:(start + n) * nb]
    bit_errs = int(np.count_nonzero(got != want))
    sym_errs = int(np.count_nonzero(rxl[start:start + n] != np.mod(sig.labels[start + lag:start + lag + n] + rot, m)))
    assert sym_errs <= bit_errs <= 1.1 * sym_errs + 5


def test_differential_bits_need_no_rotation():
    m, n_sym = 4, N_SYM // 4
    sig = Signal(m, n_sym, 8, Pulse("rrc"), 10.0, ppm=-30.0, freq=2e-4, amp=0.3, seed=11, differential=True)
    rx = track.MpskReceiver(m=m, pulse="rrc", differential=1)
    bits = rx.bits(sig.x)
    got = bits.reshape(-1, 2)
    rxd = got[:, 0] | (got[:, 1] << 1)          # Gray label of the difference
    start = rx.lock_time + 2000
    want = gray(sig.data)
    lag, rot, match = align(m, rxd, want, start, 4000, range(-40, 40))
    assert rot == 0  # the rotation cancels in the difference
    n = len(rxd) - start - 60
    errs = int(np.count_nonzero(rxd[start:start + n] != want[start + lag:start + lag + n]))
    # Each symbol error spoils two differences.
    assert errs <= 2 * binom_interval(ser_theory(m, 9.5), n)[1]


@pytest.mark.parametrize("ppm", [-1000.0, 1000.0])
@pytest.mark.parametrize("pulse", ["rrc", "rect"])
def test_timing_rate_follows_the_symbol_clock(ppm, pulse):
    sig = Signal(4, 6000 if SANITIZED else 20000, 8, Pulse(pulse), 30.0, ppm=ppm, amp=0.3, seed=4)
    rx = track.MpskReceiver(m=4, pulse="iandd" if pulse == "rect" else "rrc")
    rates = []
    for i in range(0, len(sig.x), 1024):
        rx.steps(sig.x[i:i + 1024])
        rates.append(rx.timing_rate)
    err = (np.mean(rates[len(rates) // 4:]) / sig.T - 1) * 1e6
    assert abs(err) < 80  # against a 1000 ppm offset


@pytest.mark.parametrize("sps,m_out", [(24.0, 2), (48.0, 2), (24.0, 8), (2.0, 2)])
def test_clean_decisions_across_front_end_plans(sps, m_out):
    # Decimating plans (halfbands, a CIC, a fractional rest) keep the matched
    # stage at 2 or more samples per symbol: clean decisions at high SNR.
    m = 4
    sig = Signal(m, 3000, sps, Pulse("rrc"), 25.0, ppm=20.0, amp=0.2, seed=9)
    rx = track.MpskReceiver(m=m, sps=sps, m_out=m_out, pulse="rrc")
    rxl = labels_of(m, rx.steps(sig.x))
    start = 1500
    lag, rot, match = align(m, rxl, sig.labels, start, len(rxl) - start - 40, range(-40, 40))
    assert match == len(rxl) - start - 40


def test_noise_alone_rarely_declares_lock():
    rng = np.random.default_rng(3)
    n = 100000 if SANITIZED else 400000
    for m in (2, 4, 8):
        rx = track.MpskReceiver(m=m, pulse="rrc")
        locked = 0
        for i in range(0, n, 4000):
            x = (rng.standard_normal(4000) + 1j * rng.standard_normal(4000)).astype(np.complex64)
            rx.steps(x)
            locked += rx.locked
        assert locked == 0 and rx.lock_time == -1
        assert rx.lock < 0.3


# ---- streams, blobs, reset -------------------------------------------------------------------
STREAM_KINDS = [("cplx", dict(m=4)), ("cplx", dict(m=8, pulse="rrc", m_out=2, sps=2.5)),
                ("real", dict(sps=16.0)), ("bpsk", dict(pulse="rrc"))]


@pytest.mark.parametrize("kind,kw", STREAM_KINDS)
def test_any_block_split_is_bit_identical(kind, kw):
    x = feed(kind, 6000 if SANITIZED else 20000)
    ref_s = make(kind, **kw).steps(x)
    ref_b = make(kind, **kw).bits(x)
    rng = np.random.default_rng(5)
    cuts = [0]
    while cuts[-1] < len(x):
        cuts.append(cuts[-1] + int(rng.choice([1, 1, 2, 3, 7, 64, 999])))
    a, b = make(kind, **kw), make(kind, **kw)
    s = np.concatenate([a.steps(x[i:j]) for i, j in zip(cuts, cuts[1:])])
    bb = np.concatenate([b.bits(x[i:j]) for i, j in zip(cuts, cuts[1:])])
    assert len(ref_s) > 100
    np.testing.assert_array_equal(s.view(np.uint64), ref_s.view(np.uint64))
    np.testing.assert_array_equal(bb, ref_b)


@pytest.mark.parametrize("kind,kw", STREAM_KINDS)
def test_blob_mid_stream_continues_bit_identically(kind, kw):
    x = feed(kind, 12000)
    a = make(kind, **kw)
    a.bits(x[:5001])
    blob = a.get_state()
    assert len(blob) == a.state_bytes()
    assert blob[:4] == (b"MPSR" if kind == "real" else b"MPSK")
    assert struct.unpack_from("<HBxI", blob, 4) == ((2 if kind == "real" else 6), 1, len(blob))
    b = make(kind, **kw)
    b.set_state(blob)
    assert b.get_state() == blob
    np.testing.assert_array_equal(a.bits(x[5001:]), b.bits(x[5001:]))
    assert (a.lock, a.norm_freq, a.timing_rate, a.lock_time) == (b.lock, b.norm_freq, b.timing_rate, b.lock_time)


def test_reset_reproduces_the_first_run():
    x = feed("cplx", 20000)
    rx = track.MpskReceiver(agc=1)
    rx.norm_freq = 0.0015  # 0.004 of the symbol rate from the carrier, inside the pull-in
    first = rx.steps(x)
    assert rx.lock_time >= 0
    rx.reset()
    assert (rx.lock_time, rx.locked, rx.lock, rx.timing_rate) == (-1, 0, 0.0, 8.0)
    assert rx.norm_freq == 0.0015  # the centre is kept
    np.testing.assert_array_equal(rx.steps(x).view(np.uint64), first.view(np.uint64))


def test_norm_freq_setter_recentres():
    for rx in (track.MpskReceiver(), track.MpskReceiverR()):
        x = feed("real" if isinstance(rx, track.MpskReceiverR) else "cplx", 8000)
        rx.steps(x)
        assert rx.norm_freq != 0.0
        rx.norm_freq = 0.0123
        assert rx.norm_freq == 0.0123
        rx.norm_freq = -0.2
        assert rx.norm_freq == -0.2


# ---- hostile blobs ----------------------------------------------------------------------------
def _offsets(rx):
    """Offsets in the outer blob: the front end's blob, then MRXL, RSLP, LPFL."""
    n = rx.state_bytes()
    mrxl = n - 360
    return dict(front=16, mrxl=mrxl, rslp=mrxl + 80, lpfl=mrxl + 296)


def _hostile(rx):
    blob = rx.get_state()
    o = _offsets(rx)
    out = [("outer " + k, v) for k, v in header_variants(blob)]
    out += [
        ("outer magic of the other kind", blob_set(blob, 0, "4s", b"MPSR" if blob[:4] == b"MPSK" else b"MPSK")),
        ("front magic", blob_set(blob, o["front"], "4s", b"XXXX")),
        ("front ratio", blob_set(blob, o["front"] + 16, "d", 0.123)),
        ("mrxl magic", blob_set(blob, o["mrxl"], "4s", b"XXXX")),
        ("mrxl version", blob_set(blob, o["mrxl"] + 4, "H", 6)),
        ("mrxl size", blob_set(blob, o["mrxl"] + 8, "I", 361)),
        ("prev_valid 2", blob_set(blob, o["mrxl"] + 48, "Q", 2)),
        ("prev = m", blob_set(blob, o["mrxl"] + 56, "Q", rx.m)),
        ("prev beyond 32 bits", blob_set(blob, o["mrxl"] + 56, "Q", 1 << 32)),
        ("carrier locked 2", blob_set(blob, o["mrxl"] + 76, "I", 2)),
        # The carrier loop's phase (kept in [-pi, pi]) and its unmodulated
        # look's average (in [-1, 1]).
        ("carrier phase nan", blob_set(blob, o["mrxl"] + 16, "d", float("nan"))),
        ("carrier phase 4", blob_set(blob, o["mrxl"] + 16, "d", 4.0)),
        ("carrier phase 1e300", blob_set(blob, o["mrxl"] + 16, "d", -1e300)),
        ("unmodulated average 3", blob_set(blob, o["mrxl"] + 24, "d", 3.0)),
        ("unmodulated average nan", blob_set(blob, o["mrxl"] + 24, "d", float("nan"))),
        # The carrier filter: a bandwidth and damping the receiver accepts, one
        # update per symbol, an integrator within a cycle per sample.
        ("carrier bn 0.2", blob_set(blob, o["lpfl"] + 40, "d", 0.2)),
        ("carrier bn nan", blob_set(blob, o["lpfl"] + 40, "d", float("nan"))),
        ("carrier zeta 0", blob_set(blob, o["lpfl"] + 48, "d", 0.0)),
        ("carrier zeta 11", blob_set(blob, o["lpfl"] + 48, "d", 11.0)),
        ("carrier t 2", blob_set(blob, o["lpfl"] + 56, "d", 2.0)),
        ("carrier integrator 1e180", blob_set(blob, o["lpfl"] + 32, "d", 1e180)),
        ("rslp magic", blob_set(blob, o["rslp"], "4s", b"XXXX")),
        ("rslp line_fill", blob_set(blob, o["rslp"] + 80, "Q", 99)),
        ("rslp have_prev", blob_set(blob, o["rslp"] + 56, "Q", 7)),
        ("lpfl magic", blob_set(blob, o["lpfl"], "4s", b"XXXX")),
    ]
    return out


@pytest.mark.parametrize("kind", ["cplx", "real"])
def test_hostile_blobs_leave_the_receiver_unchanged(kind):
    x = feed(kind, 9000)
    rx = make(kind)
    rx.bits(x[:4000])
    before = rx.get_state()
    twin = make(kind)
    twin.set_state(before)
    for name, bad in _hostile(rx):
        with pytest.raises(ValueError) as ei:
            rx.set_state(bad)
        assert str(ei.value) in ("state blob size mismatch", "set_state rejected the blob"), name
        assert rx.get_state() == before, name
    np.testing.assert_array_equal(rx.bits(x[4000:]), twin.bits(x[4000:]))
    with pytest.raises(TypeError, match="set_state expects bytes"):
        rx.set_state(bytearray(before))


@pytest.mark.parametrize("kind", ["cplx", "real"])
def test_blob_carrier_gains_follow_its_bandwidth(kind):
    # The carrier filter's gains are derived from the blob's bn and zeta:
    # gains of 3.3 written over them change nothing, and a wide receiver's
    # blob carries its bandwidth (and so its gains) into a narrow one.
    x = feed(kind, 9000)
    rx = make(kind)
    rx.bits(x[:4000])
    good = rx.get_state()
    o = _offsets(rx)
    bad = blob_set(blob_set(good, o["lpfl"] + 16, "d", 3.3), o["lpfl"] + 24, "d", 3.3)
    twin = make(kind)
    twin.set_state(bad)
    assert twin.get_state() == good
    np.testing.assert_array_equal(rx.bits(x[4000:]), twin.bits(x[4000:]))
    wide = make(kind, bn_carrier=0.05)
    wide.bits(x[:4000])
    narrow = make(kind)
    narrow.set_state(wide.get_state())
    np.testing.assert_array_equal(wide.bits(x[4000:]), narrow.bits(x[4000:]))


def test_blob_of_the_other_kind_is_refused():
    a, b = track.MpskReceiver(), track.MpskReceiverR()
    with pytest.raises(ValueError, match="state blob size mismatch"):
        a.set_state(b.get_state())
    with pytest.raises(ValueError, match="state blob size mismatch"):
        b.set_state(a.get_state())
    # A receiver's blob with the other magic is refused even at the right size.
    with pytest.raises(ValueError, match="set_state rejected the blob"):
        a.set_state(b"MPSR" + a.get_state()[4:])


def test_blob_layout_of_the_loop_record():
    rx = track.MpskReceiver(m=4)
    rx.steps(feed("cplx", 6000))
    blob = rx.get_state()
    o = _offsets(rx)
    assert blob[o["mrxl"]:o["mrxl"] + 4] == b"MRXL"
    assert struct.unpack_from("<HBxI", blob, o["mrxl"] + 4) == (7, 1, 360)
    assert blob[o["rslp"]:o["rslp"] + 4] == b"RSLP"
    assert blob[o["lpfl"]:o["lpfl"] + 4] == b"LPFL"
    assert blob[o["front"]:o["front"] + 4] == b"DDC_"
    n_sym, lock_time = struct.unpack_from("<Qxxxxxxxxxxxxxxxxq", blob, o["mrxl"] + 40)
    assert lock_time == rx.lock_time and n_sym > 600
    assert struct.unpack_from("<I", blob, o["mrxl"] + 76)[0] == rx.locked
    assert rx.state_bytes() == struct.unpack_from("<I", blob, o["front"] + 8)[0] + 376


# ---- construction -------------------------------------------------------------------------------------
@pytest.mark.parametrize("kind,kw,m_out", [
    ("cplx", dict(sps=8.0), 8), ("cplx", dict(sps=7.0), 6), ("cplx", dict(sps=5.0), 4),
    ("cplx", dict(sps=2.0), 2), ("cplx", dict(sps=3.9999, m_out=2), 2),
    ("real", dict(sps=32.0), 8), ("real", dict(sps=16.0), 6), ("real", dict(sps=17.0), 8),
    ("real", dict(sps=4.5), 2), ("real", dict(), 8),
    ("cplx", dict(sps=24.0, m_out=2), 2),
])
def test_m_out_is_derived_from_the_rate(kind, kw, m_out):
    rx = make(kind, **kw)
    assert rx.m_out == m_out


HALFBAND = "(the real input runs behind a 2:1 halfband)"
# (kind, keywords, the ValueError's text): each names the argument and its range.
REFUSALS = [
    ("cplx", dict(sps=1.9), "sps must be in [2, inf), got 1.9"),
    ("cplx", dict(sps=float("nan")), "sps must be in [2, inf), got nan"),
    ("cplx", dict(sps=float("inf")), "sps must be in [2, inf), got inf"),
    ("cplx", dict(sps=-8.0), "sps must be in [2, inf), got -8"),
    ("cplx", dict(sps=7.0, m_out=8), "sps must be in [8, inf) for m_out 8, got 7"),
    ("real", dict(sps=4.0), "sps must be in (4, inf), got 4"),
    ("real", dict(sps=16.0, m_out=8), "sps must be in (16, inf) for m_out 8 %s, got 16" % HALFBAND),
    ("cplx", dict(m=3), "m must be in {2, 4, 8}, got 3"),
    ("cplx", dict(m=16), "m must be in {2, 4, 8}, got 16"),
    ("cplx", dict(m_out=3), "m_out must be in {0 (derived), 2, 4, 6, 8}, got 3"),
    ("cplx", dict(m_out=10), "m_out must be in {0 (derived), 2, 4, 6, 8}, got 10"),
    ("cplx", dict(m_out=1), "m_out must be in {0 (derived), 2, 4, 6, 8}, got 1"),
    ("cplx", dict(num_phases=48), "num_phases must be in {0 (derived), 2, 4, ..., 65536} (a power of two), got 48"),
    ("cplx", dict(num_phases=1), "num_phases must be in {0 (derived), 2, 4, ..., 65536} (a power of two), got 1"),
    ("cplx", dict(num_phases=1 << 17),
     "num_phases must be in {0 (derived), 2, 4, ..., 65536} (a power of two), got 131072"),
    ("cplx", dict(rrc_span=0), "rrc_span must be in [1, 64], got 0"),
    ("cplx", dict(rrc_span=65), "rrc_span must be in [1, 64], got 65"),
    ("cplx", dict(rrc_beta=1.5), "rrc_beta must be in [0, 1], got 1.5"),
    ("cplx", dict(rrc_beta=-0.1, pulse="rrc"), "rrc_beta must be in [0, 1], got -0.1"),
    ("cplx", dict(rrc_beta=float("nan")), "rrc_beta must be in [0, 1], got nan"),
    ("cplx", dict(bn_agc_ratio=1.0), "bn_agc_ratio must be in [0, 1), got 1"),
    ("cplx", dict(bn_agc_ratio=-0.5), "bn_agc_ratio must be in [0, 1), got -0.5"),
    ("cplx", dict(zeta=-1.0), "zeta must be in [0, 10], got -1"),
    ("cplx", dict(zeta=float("nan")), "zeta must be in [0, 10], got nan"),
    ("cplx", dict(zeta=11.0), "zeta must be in [0, 10], got 11"),
    ("cplx", dict(bn_carrier=-0.01), "bn_carrier must be in [0, 0.1], got -0.01"),
    # Unit mistakes: a bandwidth in Hz, a carrier in Hz where cycles per sample are asked.
    ("cplx", dict(bn_carrier=10.0), "bn_carrier must be in [0, 0.1], got 10"),
    ("real", dict(bn_carrier=0.2), "bn_carrier must be in [0, 0.1], got 0.2"),
    ("cplx", dict(init_norm_freq=1200.0), "init_norm_freq must be in [-0.5, 0.5], got 1200"),
    ("real", dict(init_norm_freq=-0.75), "init_norm_freq must be in [-0.5, 0.5], got -0.75"),
    ("cplx", dict(bn_timing=float("nan")), "bn_timing must be in [0, 0.1], got nan"),
    ("cplx", dict(bn_timing=0.6), "bn_timing must be in [0, 0.1], got 0.6"),
    # Beyond what the timing loop (RateSync's) accepts: it loses the clock.
    ("real", dict(bn_timing=0.2), "bn_timing must be in [0, 0.1], got 0.2"),
    ("cplx", dict(lock_thresh=1.0), "lock_thresh must be in [0, 1), got 1"),
    ("cplx", dict(lock_thresh=-0.1), "lock_thresh must be in [0, 1), got -0.1"),
    ("cplx", dict(differential=2), "differential must be in [0, 1], got 2"),
    ("real", dict(agc=-1), "agc must be in [0, 1], got -1"),
]


@pytest.mark.parametrize("kind,kw,text", REFUSALS, ids=["%s-%s" % (k, "-".join(w)) for k, w, _ in REFUSALS])
def test_construction_refusals(kind, kw, text):
    with pytest.raises(ValueError) as ei:
        make(kind, **kw)
    assert str(ei.value) == text
    # Refused before anything is built: a live receiver re-initialised with
    # them keeps its record.
    rx = make(kind)
    with pytest.raises(ValueError):
        rx.__init__(**kw)
    assert rx.m == 4


@pytest.mark.parametrize("kw,text", [
    (dict(sample_rate_hz=0.0), "sample_rate_hz must be in (0, inf), got 0"),
    (dict(sample_rate_hz=float("nan")), "sample_rate_hz must be in (0, inf), got nan"),
    (dict(symbol_rate_hz=-1.0), "symbol_rate_hz must be in (0, 4000000] (half of sample_rate_hz), got -1"),
    (dict(symbol_rate_hz=5e6), "symbol_rate_hz must be in (0, 4000000] (half of sample_rate_hz), got 5000000"),
    (dict(carrier_freq_hz=4e6),
     "carrier_freq_hz must be in (-4000000, 4000000) (within half of sample_rate_hz), got 4000000"),
    (dict(carrier_freq_hz=-4e6),
     "carrier_freq_hz must be in (-4000000, 4000000) (within half of sample_rate_hz), got -4000000"),
    (dict(sample_rate_hz=1e6, symbol_rate_hz=125e3, carrier_freq_hz=0.6e6),
     "carrier_freq_hz must be in (-500000, 500000) (within half of sample_rate_hz), got 600000"),
    (dict(bn_carrier=0.2), "bn_carrier must be in [0, 0.1], got 0.2"),
    (dict(rrc_span=0), "rrc_span must be in [1, 64], got 0"),
    (dict(differential=-1), "differential must be in [0, 1], got -1"),
    (dict(bn_timing=0.3), "bn_timing must be in [0, 0.1], got 0.3"),
])
def test_bpsk_refusals(kw, text):
    args = dict(sample_rate_hz=8e6, symbol_rate_hz=1e6)
    args.update(kw)
    with pytest.raises(ValueError) as ei:
        track.BpskReceiver(**args)
    assert str(ei.value) == text


def test_bounds_are_accepted():
    # The edges of each range construct.
    for kw in (dict(bn_carrier=0.1), dict(bn_carrier=0.0), dict(init_norm_freq=0.5), dict(init_norm_freq=-0.5),
               dict(zeta=10.0), dict(bn_timing=0.06), dict(sps=2.0), dict(lock_thresh=0.999), dict(rrc_span=64)):
        track.MpskReceiver(**kw)
    track.MpskReceiverR(sps=4.5)
    track.BpskReceiver(8e6, 4e6, carrier_freq_hz=3.999e6)


def test_norm_freq_setter_range():
    rx = track.MpskReceiver()
    rx.norm_freq = 0.5
    assert rx.norm_freq == 0.5
    for bad in (0.6, -0.51, float("nan"), 1200.0):
        with pytest.raises(ValueError, match=r"^norm_freq must be in \[-0.5, 0.5\], got "):
            rx.norm_freq = bad
    assert rx.norm_freq == 0.5


def test_unsigned_arguments_never_wrap():
    for kw in (dict(num_phases=(1 << 64) + 64), dict(num_phases=-1), dict(m_out=(1 << 64) + 8)):
        with pytest.raises(OverflowError):
            track.MpskReceiver(**kw)
    with pytest.raises(OverflowError):
        track.MpskReceiver(m=1 << 40)


def test_pulse_word():
    with pytest.raises(ValueError) as ei:
        track.MpskReceiver(pulse="rect")
    assert str(ei.value) == "pulse must be one of \"iandd\", \"rrc\", got 'rect'"
    with pytest.raises(ValueError, match="got 'x'"):
        track.BpskReceiver(8e6, 1e6, pulse="x")


LOCK_DEFAULTS = {4: (0.07996199798482798, 0.03311025122312262), 2: (0.21524921525840052, 0.08674130811096195)}
# The timing lock's design at bn_timing 0.01 includes the loop's own jitter,
# which depends on the rate, so the real-input receiver (sps 32) differs.
SYNC_LOCK_DEFAULTS = {"MpskReceiver": (0.1652979769704094, 0.12443744003997914),
                      "MpskReceiverR": (0.16494439800516292, 0.12417126339284973),
                      "BpskReceiver": (0.06804467589827265, 0.05122449428795417)}


def test_fresh_receiver_defaults():
    for rx in (track.MpskReceiver(), track.MpskReceiverR(), track.BpskReceiver(8e6, 1e6)):
        assert (rx.lock_time, rx.locked, rx.lock, rx.clipped) == (-1, 0, 0.0, 0)
        assert type(rx.locked) is int and type(rx.clipped) is int and type(rx.lock_time) is int
        assert rx.zeta == 0.7071067811865476
        assert rx.num_phases == 64
        assert rx.bn_agc_ratio == 0.05
        # Derived from the false-lock design for the order at bn_carrier 0.01.
        assert rx.lock_thresh == pytest.approx(LOCK_DEFAULTS[rx.m][0], rel=1e-12)
        assert rx.lock_drop_thresh == pytest.approx(LOCK_DEFAULTS[rx.m][1], rel=1e-12)
        sync = SYNC_LOCK_DEFAULTS[type(rx).__name__]
        assert rx.sync_lock_thresh == pytest.approx(sync[0], rel=1e-9)
        assert rx.sync_lock_drop_thresh == pytest.approx(sync[1], rel=1e-9)
        assert rx.timing_rate == rx.sps
        assert rx.agc_gain_db == 0.0
        assert rx.steps_max_out() == 0
    r = track.MpskReceiverR()
    assert (r.m, r.sps, r.m_out) == (4, 32.0, 8)
    b = track.BpskReceiver(sample_rate_hz=8e6, symbol_rate_hz=1e6, carrier_freq_hz=1e6)
    assert (b.m, b.sps, b.m_out, b.norm_freq) == (2, 8.0, 8, 0.125)
    rx = track.MpskReceiver(m=8, sps=10.0, m_out=4, zeta=0.5, lock_thresh=0.7, num_phases=128, bn_agc_ratio=0.999)
    assert (rx.m, rx.sps, rx.m_out, rx.zeta, rx.lock_thresh, rx.num_phases, rx.bn_agc_ratio) == \
        (8, 10.0, 4, 0.5, 0.7, 128, 0.999)
    assert rx.lock_drop_thresh == 0.8 * 0.7


def test_no_agc_without_bandwidth():
    rx = track.MpskReceiver(bn_carrier=0.0, agc=1)
    rx.steps(feed("cplx", 4000))
    assert rx.agc_gain_db == 0.0
    rx = track.MpskReceiver(agc=0)
    rx.steps(feed("cplx", 4000))
    assert rx.agc_gain_db == 0.0


def test_documentation():
    assert track.MpskReceiver.__doc__.startswith("Create an M-PSK receiver.")
    assert track.MpskReceiverR.__doc__.startswith("Create the M-PSK receiver behind an R2C halfband: a real IF in.")
    assert track.BpskReceiver.__doc__.startswith("A BPSK receiver stated in the units a caller actually holds: Hz.")
    for t in TYPES:
        assert t.__qualname__ == t.__name__ and t.__module__ == "track"
        assert t.steps.__doc__.startswith("steps(x, out) -> ndarray")
        assert t.bits.__doc__.startswith("bits(x, out) -> ndarray")
        assert t.steps_max_out.__doc__.startswith("steps_max_out() -> int")
        assert t.bits_max_out.__doc__.startswith("bits_max_out(")
        assert t.set_telemetry.__doc__.startswith("set_telemetry(tlm, prefix, decim) -> None")
        assert t.reset.__doc__.startswith("reset() -> None")


def test_module_order():
    names = [n for n in dir(track) if isinstance(getattr(track, n), type)]
    for n in ("MpskReceiver", "BpskReceiver", "MpskReceiverR"):
        assert n in names


# ---- processing details -------------------------------------------------------------------------------
def test_clean_qpsk_locks_on_rotated_points():
    rng = np.random.default_rng(2)
    # Long enough for the lock average (over a thousand symbols at QPSK) to settle.
    lab = rng.integers(0, 4, 16000)
    x = (0.5 * np.repeat(points(4, lab), 8)).astype(np.complex64)
    rx = track.MpskReceiver(m=4, m_out=4)
    y = rx.steps(x)
    # The first symbol only after the warm-up and the first strobe.
    assert abs(len(y) - len(x) / 8) <= 4
    # At two outputs per half symbol the looks cos(4 phase) average about 0.95.
    assert rx.lock > 0.94 and rx.locked == 1
    rx = track.MpskReceiver(m=4, m_out=8)
    y = rx.steps(x)
    assert rx.lock > 0.999
    # Points at pi/4 + k pi/2; bits demap them to Gray 0, 1, 3, 2 counter-clockwise.
    a = np.angle(y[-500:]) - np.pi / 4
    assert np.max(np.abs(np.angle(np.exp(4j * a)))) < 0.01
    demap = track.MpskReceiver(m=4, m_out=8)
    b = demap.bits(x).reshape(-1, 2)
    g = b[:, 0] | (b[:, 1] << 1)
    k = np.mod(np.round((np.angle(y) - np.pi / 4) / (np.pi / 2)).astype(int), 4)
    np.testing.assert_array_equal(g, np.array([0, 1, 3, 2])[k])


def test_lock_time_dates_only_the_first_declaration():
    rng = np.random.default_rng(8)
    clean = (0.5 * np.repeat(points(4, rng.integers(0, 4, 2000)), 8)).astype(np.complex64)
    # Noise long enough for the lock average to decay below the drop threshold.
    noise = (0.5 * (rng.standard_normal(48000) + 1j * rng.standard_normal(48000))).astype(np.complex64)
    rx = track.MpskReceiver(m=4, m_out=8)
    rx.steps(clean)
    first = rx.lock_time
    assert rx.locked == 1 and 0 <= first < 500
    rx.steps(noise)
    assert rx.locked == 0
    rx.steps(clean)
    assert rx.locked == 1 and rx.lock_time == first
    rx.reset()
    assert rx.lock_time == -1


def test_bpsk_bits_and_differential_edge_cases():
    x = (0.5 * np.ones(8000)).astype(np.complex64)
    rx = track.MpskReceiver(m=2, differential=1)
    b = rx.bits(x)
    assert b.dtype == np.uint8 and len(b) > 900
    # A constant stream: after the first symbol (differenced against label 0) all zeros.
    assert np.all(b[1:] == 0)
    alt = (0.5 * np.repeat(np.tile([1.0, -1.0], 600), 8)).astype(np.complex64)
    rx = track.MpskReceiver(m=2, differential=1)
    b = rx.bits(alt)
    assert np.all(b[200:] == 1)
    plain = track.MpskReceiver(m=2).bits(alt)
    assert set(np.unique(plain[200:])) == {0, 1} and np.all(plain[201:] != plain[200:-1])
    # Bit 0 near angle 0 and 1 near pi, in whichever of the two phases the loop settled.
    rx = track.MpskReceiver(m=2)
    y, b = rx.steps(alt), track.MpskReceiver(m=2).bits(alt)
    np.testing.assert_array_equal(b, (np.abs(np.angle(y)) > np.pi / 2).astype(np.uint8))


@pytest.mark.parametrize("m,sps,m_out", [(4, 8.0, 8), (8, 2.5, 2), (8, 2.0, 2), (2, 8.0, 8)])
def test_bits_capacity_covers_every_symbol(m, sps, m_out):
    # log2(m) bits per input sample: at m = 8 with m_out = 2 a block can
    # carry more bits than samples, and none may be dropped.
    nb = int(math.log2(m))
    x = feed("cplx", 4000)
    ref = track.MpskReceiver(m=m, sps=sps, m_out=m_out).bits(x)
    rx = track.MpskReceiver(m=m, sps=sps, m_out=m_out)
    assert rx.bits_max_out(100) == nb * 100 and rx.bits_max_out() == nb
    got = np.concatenate([rx.bits(x[i:i + 3]) for i in range(0, len(x), 3)])
    np.testing.assert_array_equal(got, ref)
    assert len(ref) % nb == 0
    out = np.full(nb * 3, 7, np.uint8)
    rx2 = track.MpskReceiver(m=m, sps=sps, m_out=m_out)
    rx2.bits(x[:3000])
    v = rx2.bits(x[3000:3003], out=out)
    assert v.base is out
    with pytest.raises(ValueError, match=r"out has %d elements, need >= %d" % (nb * 3 - 1, nb * 3)):
        rx2.bits(x[:3], out=np.zeros(nb * 3 - 1, np.uint8))


def test_steps_capacity_and_out():
    x = feed("cplx", 4000)
    ref = track.MpskReceiver().steps(x)
    rx = track.MpskReceiver()
    out = np.zeros(5000, np.complex64)
    v = rx.steps(x, out=out)
    assert v.base is out and len(v) == len(ref)
    np.testing.assert_array_equal(v, ref)
    with pytest.raises(ValueError, match="out has 3999 elements, need >= 4000"):
        rx.steps(x, out=np.zeros(3999, np.complex64))
    with pytest.raises(TypeError, match="out must be a writable, C-contiguous ndarray of the output dtype"):
        rx.steps(x, out=np.zeros(4000, np.complex128))
    e = rx.steps(np.zeros(0, np.complex64))
    assert e.dtype == np.complex64 and len(e) == 0
    e = rx.bits(np.zeros(0, np.complex64))
    assert e.dtype == np.uint8 and len(e) == 0
    r = track.MpskReceiverR()
    assert r.steps(np.zeros(0, np.float32)).dtype == np.complex64
    with pytest.raises(TypeError):
        r.steps(np.zeros(10, np.complex64))  # a real-input receiver takes float32


def test_destroyed_receiver():
    for t, args in ((track.MpskReceiver, ()), (track.BpskReceiver, (8e6, 1e6)), (track.MpskReceiverR, ())):
        rx = t(*args)
        assert rx.destroy() is None and rx.destroy() is None
        for call in (lambda: rx.steps(np.zeros(8, np.complex64)), lambda: rx.bits_max_out(),
                     lambda: rx.steps_max_out(), lambda: rx.reset(), lambda: rx.get_state(),
                     lambda: rx.norm_freq, lambda: rx.locked, lambda: rx.num_phases, lambda: rx.clipped,
                     lambda: rx.agc_gain_db, lambda: setattr(rx, "norm_freq", 0.1)):
            with pytest.raises(RuntimeError, match="destroyed"):
                call()
        with t(*args) as r2:
            assert r2.m in (2, 4)
        with pytest.raises(RuntimeError, match="destroyed"):
            r2.lock


def test_a_second_thread_cannot_touch_a_running_receiver():
    import threading
    rx = track.MpskReceiver(pulse="rrc")
    x = feed("cplx", 400000 if SANITIZED else 2000000)
    started = threading.Event()
    errors = []

    def worker():
        started.set()
        try:
            rx.steps(x)
        except RuntimeError:  # destroyed before the block began
            pass

    t = threading.Thread(target=worker)
    t.start()
    started.wait()
    for _ in range(200):
        try:
            rx.destroy()
            break  # the block had not started yet or had finished
        except RuntimeError as e:
            errors.append(str(e))
    t.join()
    assert all(e == "object is in use by another thread" for e in errors)


def test_reentrant_float_that_destroys_the_receiver():
    rx = track.MpskReceiver()

    class Evil:
        def __float__(self):
            rx.destroy()
            return 0.1

    with pytest.raises(RuntimeError, match="destroyed"):
        rx.norm_freq = Evil()

    rx = track.MpskReceiver()

    class EvilIndex:
        def __index__(self):
            rx.destroy()
            return 10

    with pytest.raises(RuntimeError, match="destroyed"):
        rx.bits_max_out(EvilIndex())


# ---- telemetry ----------------------------------------------------------------------------------
@pytest.mark.parametrize("agc,count", [(1, 15), (0, 13)])
def test_telemetry_probes(tlm, agc, count):
    rx = track.MpskReceiver(agc=agc)
    rx.set_telemetry(tlm, "rx")
    names = tlm.probe_names()
    assert len(names) == count
    assert names[:13] == ["rx.lock", "rx.car.e", "rx.car.freq", "rx.car.nco", "rx.car.locked", "rx.sym.i",
                          "rx.sym.q", "rx.sync.e", "rx.sync.ctrl", "rx.sync.rate", "rx.sync.lock",
                          "rx.sync.locked", "rx.sync.mu"]
    if agc:
        assert names[13:] == ["rx.agc.gain_db", "rx.agc.level_db"]
    x = feed("cplx", 400)
    y = rx.steps(x)
    recs = tlm.read()
    assert tlm.dropped == 0
    per_symbol = [r for r in recs if r[2] < 13]
    assert len(per_symbol) == 13 * len(y)
    # The symbol probes carry the symbols written, in order.
    si = [r[1] for r in per_symbol if r[2] == 5]
    sq = [r[1] for r in per_symbol if r[2] == 6]
    np.testing.assert_array_equal(np.array(si, np.float32), y.real)
    np.testing.assert_array_equal(np.array(sq, np.float32), y.imag)
    # The loop's estimate without the centre: norm_freq of a receiver centred on 0.
    freq = [r[1] for r in per_symbol if r[2] == 2][-1]
    assert freq == np.float32(rx.norm_freq)
    assert [r[1] for r in per_symbol if r[2] == 4][-1] == rx.locked
    rx.set_telemetry(None, "rx")
    rx.steps(x)
    assert tlm.read() == []


def test_telemetry_refusal_detaches(tlm):
    rx = track.MpskReceiver()
    with pytest.raises(ValueError, match=r"set_telemetry failed \(rc=-4\)"):
        rx.set_telemetry(tlm, "rx", 0)
    rx.steps(feed("cplx", 400))
    assert tlm.read() == []



# ---- carrier pull-in as documented ---------------------------------------------------------------
def stated_pull_in():
    """{(receiver, m, pulse): (clean figure, noisy figure, noisy Es/N0 dB)}, read from the
    constructors' documentation (fractions of the symbol rate)."""
    import re
    out = {}
    doc = track.MpskReceiver.__doc__
    for m, name in ((2, "BPSK"), (4, "QPSK"), (8, "8-PSK")):
        for pulse, word in (("rrc", r"RRC \(span 8\)"), ("rect", "rectangle")):
            hit = re.search(r"\n  %s, %s: +([0-9.]+) clean, ([0-9.]+) at ([0-9.]+) dB" % (re.escape(name), word), doc)
            assert hit, (name, pulse)
            out[("mpsk", m, pulse)] = tuple(float(v) for v in hit.groups())
    hit = re.search(r"up to about ([0-9.]+) of the symbol rate\nclean and ([0-9.]+) at ([0-9.]+) dB Es/N0 with the "
                    r"rectangle, ([0-9.]+) and ([0-9.]+) with the RRC", track.BpskReceiver.__doc__)
    assert hit
    v = [float(x) for x in hit.groups()]
    out[("bpsk", 2, "rect")] = (v[0], v[1], v[2])
    out[("bpsk", 2, "rrc")] = (v[3], v[4], v[2])
    return out


PULL_IN = stated_pull_in()


@pytest.mark.parametrize("kind,m,pulse", sorted(PULL_IN))
@pytest.mark.parametrize("noisy", [False, True])
def test_carrier_pulls_in_from_the_documented_offset(kind, m, pulse, noisy, seed=None):
    # No seed: the carrier sits 0.8 x the documented pull-in from
    # init_norm_freq; lock is declared within 5000 symbols, on the carrier.
    clean, low, low_db = PULL_IN[(kind, m, pulse)]
    frac = 0.8 * (low if noisy else clean) * (-1 if noisy else 1)
    sps = 8
    sig = Signal(m, 5200, sps, Pulse(pulse), low_db if noisy else 40.0, ppm=40.0, freq=frac / sps, amp=1.0,
                 seed=7 * m + noisy if seed is None else seed)
    p = "iandd" if pulse == "rect" else "rrc"
    rx = (track.BpskReceiver(8e6, 8e6 / sps, pulse=p) if kind == "bpsk"
          else track.MpskReceiver(m=m, sps=float(sps), pulse=p))
    rx.steps(sig.x)
    assert 0 <= rx.lock_time <= 5000
    assert rx.norm_freq * sps == pytest.approx(frac, abs=1e-3)
