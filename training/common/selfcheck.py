"""Self-check of the metric code (and of the mixer, when the corpora are prepared).

    python3 -m training.common.selfcheck

Prints one line per check and 'N passed, N failed' at the end; exits non-zero on a failure."""
import math
import os
import sys

import numpy as np

from . import audio, metrics
from .corpus import corpus_paths

RESULTS = []


def check(name, condition, detail=""):
    RESULTS.append(bool(condition))
    print(f"{'ok  ' if condition else 'FAIL'} {name} {detail}")


def check_si_sdr():
    rng = np.random.default_rng(0)
    x = rng.standard_normal(48000)
    check("SI-SDR ignores the scale", metrics.si_sdr(x, 0.3 * x) > 100)
    for snr in (-5.0, 0.0, 20.0):
        n = rng.standard_normal(48000)
        n -= np.dot(n, x) / np.dot(x, x) * x          # orthogonal to the reference
        n *= math.sqrt(np.sum(x ** 2) / np.sum(n ** 2) / 10 ** (snr / 10))
        got = metrics.si_sdr(x, x + n)
        check(f"SI-SDR of reference + orthogonal noise at {snr:+.0f} dB", abs(got - snr) < 0.01, f"({got:.3f})")
    check("SI-SDR of a silent reference is NaN", math.isnan(metrics.si_sdr(np.zeros(100), x[:100])))


def check_alignment():
    rng = np.random.default_rng(1)
    rate = 16000
    # Noise band-limited to 90% of the Nyquist frequency, as the chain's resamplers leave it,
    # so that a fractional delay is well defined.
    x = np.fft.irfft(np.fft.rfft(rng.standard_normal(rate)) * (np.fft.rfftfreq(rate) < 0.45), rate)
    for delay in (0.0, 42.6667, 137.25, 729.0):
        y = metrics.fractional_delay(x, delay)
        est = metrics.estimate_delay(x, y, 1000)
        check(f"delay {delay} found by cross-correlation", abs(est - delay) < 0.1, f"({est:.3f})")
        ref, out = metrics.align(x, y, est, skip=800)
        check(f"aligned SI-SDR after delay {delay}", metrics.si_sdr(ref, out) > 30, f"({metrics.si_sdr(ref, out):.1f} dB)")
    back = metrics.fractional_delay(metrics.fractional_delay(x, 10.5), -10.5)
    err = np.max(np.abs(back[1000:-1000] - x[1000:-1000])) / np.max(np.abs(x))
    check("fractional delay undoes itself", err < 1e-3, f"({err:.1e})")


def check_bands():
    rate = 48000
    t = np.arange(rate) / rate
    x = np.sin(2 * np.pi * 1000 * t) + 0.1 * np.sin(2 * np.pi * 10000 * t)
    e = metrics.band_energies_db(x, rate, [(500, 1500), (9000, 11000)])
    check("band energies: a 20 dB quieter tone is 20 dB lower", abs((e[0] - e[1]) - 20.0) < 0.2, f"({e[0] - e[1]:.2f})")


def check_labels_and_auc():
    rate = 16000
    frame = rate // 100
    rng = np.random.default_rng(2)
    clean = np.zeros(rate * 2)
    clean[rate // 2: rate] = rng.standard_normal(rate // 2) * 0.1   # 50 frames of speech
    lab = metrics.frame_labels(clean, rate)
    check("labels: speech frames marked", np.all(lab[50:100] == 1))
    check("labels: frames next to speech are left out", lab[49] == -1 and lab[100] == -1 and lab[101] == -1)
    check("labels: far silence is noise only", np.all(lab[:48] == 0) and np.all(lab[103:] == 0))
    check("labels: a clip without speech is noise only", np.all(metrics.frame_labels(np.zeros(rate), rate) == 0))
    check("labels: one label per 10 ms frame", len(lab) == len(clean) // frame)
    check("AUC of separated scores is 1", metrics.roc_auc([0.9, 0.8], [0.1, 0.2]) == 1.0)
    check("AUC of reversed scores is 0", metrics.roc_auc([0.1], [0.9, 0.5]) == 0.0)
    check("AUC of equal scores is 0.5", metrics.roc_auc([0.5, 0.5], [0.5]) == 0.5)
    check("AUC of a known case", abs(metrics.roc_auc([0.8, 0.4], [0.5, 0.1]) - 0.75) < 1e-12)
    v = metrics.vad_summary([0.9, 0.86, 0.5, 0.99], [0.0, 0.02, 0.03])
    check("VAD shares", v["speech_above"] == 0.75 and abs(v["noise_below"] - 2 / 3) < 1e-12)


def check_rumble_removal():
    rate = 16000
    t = np.arange(rate) / rate
    for f, expected, tolerance in ((30, -48.0, 3.0), (80, -0.83, 0.1), (100, -0.14, 0.05), (1000, 0.0, 0.01)):
        kept = audio.remove_rumble(np.sin(2 * np.pi * f * t), rate)[rate // 4:-rate // 4]
        got = 10 * np.log10(np.mean(kept ** 2) / 0.5)
        check(f"rumble removal: a {f} Hz tone changes by {expected} dB", abs(got - expected) < tolerance, f"({got:.2f})")


def check_timbre_sections():
    import scipy.signal
    from .mixer import _biquad
    # (kind, gain at its corner 1 kHz): expected gain at 20 Hz, 1 kHz, 20 kHz
    for kind, gain, expected in (("low", 6, (6, 3, 0)), ("low", -8, (-8, -4, 0)), ("high", 6, (0, 3, 6)),
                                 ("high", -8, (0, -4, -8)), ("peak", 6, (0, 6, 0)), ("peak", -8, (0, -8, 0))):
        _, h = scipy.signal.sosfreqz(_biquad(kind, 1000, gain, 0.707, 48000)[None], [20, 1000, 20000], fs=48000)
        got = 20 * np.log10(np.abs(h))
        check(f"timbre section {kind} {gain:+d} dB", np.allclose(got, expected, atol=0.2), f"({np.round(got, 2)})")


def check_estoi():
    rng = np.random.default_rng(4)
    t = np.arange(48000 * 3) / 48000
    # a speech-like test signal: harmonics under a syllable-rate envelope
    x = sum(np.sin(2 * np.pi * 140 * k * t) / k for k in range(1, 20)) * (0.6 + 0.4 * np.sin(2 * np.pi * 4 * t)) ** 4
    scores = [metrics.estoi(x, x + rng.standard_normal(len(x)) * np.std(x) * 10 ** (-snr / 20), 48000)
              for snr in (-5, 5, 20)]
    check("ESTOI: 1 for the signal itself, falling with the noise",
          abs(metrics.estoi(x, x, 48000) - 1) < 1e-6 and scores[0] < scores[1] < scores[2] < 1, f"({np.round(scores, 3)})")


def check_mixer():
    if not os.path.exists(corpus_paths("speech", "dev")[1]):
        print("skip mixer checks: corpora not prepared")
        return
    from .mixer import MixtureSource, active_power
    src = MixtureSource("dev", seed=3, seconds=3.0, p_reverb=0.5)
    a, b = src[11], src[11]
    check("mixer: an item is the same on every call", all(np.array_equal(a[k], b[k]) for k in ("noisy", "clean", "noise")))
    check("mixer: another index gives another item", not np.array_equal(src[12]["noisy"], a["noisy"]))
    again = MixtureSource("dev", seed=3, seconds=3.0, p_reverb=0.5)[11]
    check("mixer: a new source with the same seed gives the same item", np.array_equal(again["noisy"], a["noisy"]))
    for i in range(12):
        it = src[i]
        ok = np.allclose(it["noisy"], it["clean"] + it["noise"], atol=1e-6) and np.all(np.isfinite(it["noisy"]))
        ok &= len(it["noisy"]) == 3 * 48000 and np.abs(it["noisy"]).max() <= 0.9901
        if it["kind"] == "mixture" and not it["reverb"] and it["level_dbfs"] > -55:
            snr = 10 * math.log10(active_power(it["clean"].astype(np.float64), 48000) /
                                  np.mean(it["noise"].astype(np.float64) ** 2))
            ok &= abs(snr - it["snr_db"]) < 0.5
        check(f"mixer item {i} ({it['kind']}, {it['noise_kind']}, reverb {it['reverb']})", ok,
              f"snr {it['snr_db']:.1f} level {it['level_dbfs']:.1f} bw {it['bandwidth_hz']:.0f}")
    hosted = MixtureSource("dev", seed=3, seconds=3.0, p_reverb=0.5, p_host_rate=1.0)
    it = hosted[11]
    spectrum = np.abs(np.fft.rfft(it["noisy"].astype(np.float64))) ** 2
    f = np.fft.rfftfreq(len(it["noisy"]), 1 / 48000)
    above = spectrum[f > 8500].sum() / max(spectrum.sum(), 1e-30)
    check("mixer: a host-rate item holds nothing above the host's band", above < 1e-4 and it["bandwidth_hz"] <= 7600,
          f"({above:.1e}, bw {it['bandwidth_hz']:.0f})")
    check("mixer: host-rate items are the same items otherwise",
          np.array_equal(MixtureSource("dev", seed=3, seconds=3.0, p_reverb=0.5, p_host_rate=0.0)[11]["noisy"], a["noisy"]))
    shaped = MixtureSource("dev", seed=3, seconds=3.0, p_reverb=0.5, p_eq=1.0)[11]
    check("mixer: a timbre-changed item changes the speech and still sums",
          not np.allclose(shaped["clean"], a["clean"], atol=1e-4)
          and np.allclose(shaped["noisy"], shaped["clean"] + shaped["noise"], atol=1e-6))
    # One talker lowered and raised (the same draws, so the same clips): the voice moves down or up.
    def centroid(x):
        spectrum = np.abs(np.fft.rfft(x.astype(np.float64))) ** 2
        f = np.fft.rfftfreq(len(x), 1 / 48000)
        return float(np.sum(f * spectrum) / np.sum(spectrum))
    pitched = {name: MixtureSource("dev", seed=3, seconds=3.0, p_clean=1.0, **options)[5]
               for name, options in (("plain", {}), ("lowered", {"p_lowered": 1.0}),
                                     ("raised", {"p_raised": 1.0}))}
    c = {name: centroid(pitched[name]["clean"]) for name in ("lowered", "raised")}
    bw = {name: it["bandwidth_hz"] for name, it in pitched.items()}
    check("mixer: lowered and raised talkers sound lower and higher",
          c["lowered"] < c["raised"] and bw["lowered"] < bw["plain"] <= bw["raised"] <= 24000,
          f"(centroids {c['lowered']:.0f}/{c['raised']:.0f} Hz, "
          f"bw {bw['lowered']:.0f}/{bw['plain']:.0f}/{bw['raised']:.0f})")
    # Telephone chain and band-limited noise: every part ends where the chain ends, the sum still holds.
    def share(x, lo, hi):
        spectrum = np.abs(np.fft.rfft(x.astype(np.float64))) ** 2
        f = np.fft.rfftfreq(len(x), 1 / 48000)
        return spectrum[(f >= lo) & (f < hi)].sum() / max(spectrum.sum(), 1e-30)
    for i in range(4):
        it = MixtureSource("dev", seed=3, seconds=3.0, p_reverb=0.0, p_phone=1.0)[i]
        outside = max(share(it["clean"], 0, 150), share(it["clean"], 3800, 24000), share(it["noisy"], 4100, 24000))
        check(f"mixer: telephone item {i} ({it['kind']}) holds only the telephone band and sums",
              outside < 1e-3 and it["bandwidth_hz"] <= 3600
              and np.allclose(it["noisy"], it["clean"] + it["noise"], atol=1e-6), f"({outside:.1e})")
    for i in range(6):
        it = MixtureSource("dev", seed=3, seconds=3.0, p_reverb=0.0, p_noise_band=1.0)[i]
        plain = MixtureSource("dev", seed=3, seconds=3.0, p_reverb=0.0)[i]
        edge = it["bandwidth_hz"] if it["kind"] != "noise_only" else None
        if edge is not None and edge < 19000 and it["kind"] == "mixture":
            above = share(it["noise"], edge * 1.07, 24000)
            check(f"mixer: band-limited noise of item {i} ends at the speech's band",
                  above < 1e-4 and np.array_equal(plain["clean"], it["clean"]), f"({above:.1e}, bw {edge:.0f})")
    low = MixtureSource("dev", seed=3, seconds=1.0, sample_rate=16000)[0]
    check("mixer at 16 kHz", len(low["noisy"]) == 16000 and low["bandwidth_hz"] <= 8000)


def main():
    check_si_sdr()
    check_alignment()
    check_bands()
    check_labels_and_auc()
    check_rumble_removal()
    check_timbre_sections()
    check_estoi()
    check_mixer()
    failed = RESULTS.count(False)
    print(f"{len(RESULTS) - failed} passed, {failed} failed")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
