"""examples/link.py: the whole link at a small size, judged by its own report."""
import importlib.util
import math
import os

import numpy as np
import pytest

from conftest import ROOT
from orvane import ber


@pytest.fixture(scope="module")
def link():
    loader_spec = importlib.util.spec_from_file_location("link_example", os.path.join(ROOT, "examples", "link.py"))
    mod = importlib.util.module_from_spec(loader_spec)
    loader_spec.loader.exec_module(mod)
    return mod


# A comfortable Eb/N0; the real IF runs the shorter acquisition dwell.
CASES = {
    "real": ["--input", "real", "--symbols", "80000", "--acq-snr", "0.01", "--ebn0", "7"],
    "complex": ["--input", "complex", "--symbols", "170000", "--ebn0", "7", "--seed", "0"],
}


@pytest.fixture(scope="module", params=sorted(CASES))
def run(request, link):
    r, text = link.main(CASES[request.param])
    return link, link.parse_args(CASES[request.param]), r, text


def test_acquired_offset_within_a_bin(run):
    link, a, r, text = run
    acq = r["acq"]
    assert acq["ready"]
    assert acq["bin_hz"] == a.resolution_hz
    assert abs(acq["hz"] - r["truth"]["carrier_hz"]) < acq["bin_hz"]
    # The search stops once its estimate is good, not after a dwell sized for
    # the weakest signal (about 250 blocks here, against 560 to 1290 before).
    assert acq["n_blocks"] < 400
    # The loop then settles on the truth.
    assert r["rxr"]["carrier_hz"] == pytest.approx(r["truth"]["carrier_hz"], abs=20.0)
    assert "acquisition: detected" in text


def test_no_errors_after_decoding(run):
    link, a, r, text = run
    dec = r["dec"]
    assert r["align_ok"] == 1 and r["meter"].align_slips == 0
    assert dec["frames"] >= 4
    assert dec["rs_fail"] == 0
    assert (dec["rs"].errors, dec["rs"].symbols) == (0, dec["frames"] * 8 * a.depth * link.RS_K)
    assert dec["vit"].errors == 0
    assert dec["fer"].errors == 0
    assert "after Reed-Solomon      0.000e+00" in text


def test_uncoded_ber_around_theory(run):
    link, a, r, text = run
    raw, esn0_db = r["raw"], r["theory"]["esn0_db"]
    assert raw.errors > 500
    # Theory lies in the measured interval, allowing the receiver up to 0.5 dB
    # of implementation loss.
    assert raw.lo <= ber.ber_theory_ber(4, 10 ** ((esn0_db - 0.5) / 10))
    assert raw.hi >= ber.ber_theory_ber(4, 10 ** (esn0_db / 10))
    assert r["theory"]["raw"] == ber.ber_theory_ber(4, 10 ** (esn0_db / 10))
    # Sharper: at the Es/N0 the receiver delivers (its loss measured from the
    # scored symbols' scatter), theory lies inside the interval.
    assert 0.0 <= r["theory"]["loss_db"] <= 0.3
    assert raw.lo <= r["theory"]["raw_at_loss"] <= raw.hi
    # Es/N0 follows from Eb/N0 and the code rate.
    assert esn0_db == pytest.approx(a.ebn0 + 10 * math.log10(2 * 0.5 * 223 / 255 * 8160 / 8166), abs=1e-9)


def test_clock_offset_read_from_timing_rate(run):
    # timing_rate reads the samples per symbol the loop actually advanced;
    # averaged over the steady state it gives the clock within 2 ppm.
    link, a, r, text = run
    assert r["rxr"]["clock_ppm"] == pytest.approx(a.ppm, abs=2.0)
    assert "symbol clock %+.2f ppm from timing_rate (truth %+.2f)" % (r["rxr"]["clock_ppm"], a.ppm) in text


def test_report_lines(run):
    link, a, r, text = run
    for head in ("link:", "acquisition:", "receiver:", "alignment: ok", "channel bits (uncoded)",
                 "after Viterbi", "after Reed-Solomon", "frames:", "throughput (Msps):"):
        assert head in text


def test_convolutional_spectrum_is_the_known_one(link):
    # The information-weight spectrum of the K=7 (171, 133) code: d_free 10.
    B = link.conv_spectrum(18)
    assert list(B[:10]) == [0] * 10
    assert [B[10], B[12], B[14], B[16], B[18]] == [36, 211, 1404, 11633, 77433]
    assert B[11] == B[13] == B[15] == B[17] == 0


def test_transmitter_matches_the_package_encoders(link):
    # Labels carry the interleaved, encoded RS bits Gray-mapped; decoding a
    # noiseless frame through the package returns the information.
    fr = link.Framing(2)
    info, payload, labels = link.transmit(fr, 2, np.random.default_rng(5))
    assert len(labels) == 2 * fr.period
    assert np.array_equal(labels[:link.MARKER_SYMS], fr.marker)
    z = np.exp(1j * (np.pi / 4 + np.pi / 2 * labels[link.MARKER_SYMS:fr.period]))
    soft = np.empty(fr.coded_bits, np.float32)
    soft[0::2], soft[1::2] = z.real, z.imag
    from orvane import coding
    v = coding.Viterbi(list(link.POLY), k=link.K, depth=link.TRACEBACK)
    bits = v.decode(np.concatenate([soft, np.full(2 * (link.TRACEBACK - 1), 1.0, np.float32)]))
    assert np.array_equal(bits[:fr.payload_bits], payload[0])
    words = np.packbits(fr.ilv.deinterleave(payload[0])).reshape(2, 255)
    assert all(fr.rs.codeword_ok(w) for w in words)
    assert np.array_equal(words[:, :223].reshape(-1), info[0])


def test_pictures(run, tmp_path):
    pytest.importorskip("matplotlib")
    link, a, r, text = run
    if a.input != "real":
        pytest.skip("one set of pictures is enough")
    pts = [(a.ebn0, r["raw"], r["dec"]["vit"], r["dec"]["rs"], r["theory"])]
    files = link.draw(a, r, pts, str(tmp_path))
    assert [os.path.basename(f) for f in files] == ["acquisition_psd.png", "constellation.png", "trajectories.png",
                                                    "ber_vs_ebn0.png"]
    for f in files:
        with open(f, "rb") as fh:
            assert fh.read(8) == b"\x89PNG\r\n\x1a\n"


def test_default_point_measures_from_the_carrier_lock(link):
    # At the example's own Eb/N0 (5 dB: QPSK at 4.4 dB Es/N0) the receiver
    # declares carrier lock early, holds it, and the measurement starts there.
    args = ["--symbols", "90000", "--acq-snr", "0.01"]
    a = link.parse_args(args)
    assert a.ebn0 == 5.0
    r, text = link.main(args)
    lt = r["rxr"]["lock_time"]
    # (Over seeds 1-16 the declaration comes at a median of about 1300 symbols
    # and at most about 9000, after hand-off errors of up to half a bin.)
    assert 0 <= lt < 6000
    assert r["s0"] == lt
    assert r["c_held"] >= 0.99
    assert np.mean(r["probes"]["rx.car.locked"][lt:]) == r["c_held"]
    assert "receiver: carrier lock declared at symbol %d" % lt in text and "measuring from the declaration" in text
    # Measured from there, the channel bits sit on theory within 0.5 dB.
    raw, esn0_db = r["raw"], r["theory"]["esn0_db"]
    assert raw.lo <= ber.ber_theory_ber(4, 10 ** ((esn0_db - 0.5) / 10))
    assert raw.hi >= ber.ber_theory_ber(4, 10 ** (esn0_db / 10))


def test_sweep_sits_on_theory_at_the_receivers_measured_loss(link, capsys):
    # Every point of the BER picture's sweep: the receiver loses at most
    # 0.3 dB (measured data-aided from the scored symbols, not from the error
    # count), and theory at the Es/N0 it delivers lies inside the uncoded
    # count's 99% interval.
    a = link.parse_args(["--sweep-symbols", "40000"])
    assert a.sweep == "3,4,5,6"
    pts = link.sweep(a, a.if_hz + a.offset_hz + 20.0)
    out = capsys.readouterr().out
    assert len(pts) == 4
    for eb, raw, vit, rs, th in pts:
        assert raw.errors > 1000
        assert 0.0 <= th["loss_db"] <= 0.3, (eb, th["loss_db"])
        assert th["raw_at_loss"] == ber.ber_theory_ber(4, 10 ** ((th["esn0_db"] - th["loss_db"]) / 10))
        assert raw.lo <= th["raw_at_loss"] <= raw.hi, (eb, raw, th)
        assert th["raw_inside"]
        assert "sweep Eb/N0 %4.1f dB: uncoded %s, theory %.3e at the receiver's loss of %.2f dB (inside)" % (
            eb, link.fmt_rate(raw), th["raw_at_loss"], th["loss_db"]) in out
