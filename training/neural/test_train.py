"""Checks of the training items' additions (steady tones, bursts), of their host-rate round trip, of the
band-envelope term, of the band signal error and of the speech level term.
Run: /usr/bin/python3 -m unittest training.neural.test_train"""
import os
import unittest

import numpy as np
import torch

from training.common import metrics
from training.common.mixer import MixtureSource
from training.common.paths import CORPUS_DIR
from training.neural import train

RATE = train.SAMPLE_RATE


def item(kind, seconds=5.0, seed=0):
    rng = np.random.default_rng(seed)
    n = int(seconds * RATE)
    speech = np.zeros(n, np.float32)
    if kind != "noise_only":
        speech[RATE:] = (0.1 * np.sin(2 * np.pi * 150 * np.arange(n - RATE) / RATE)).astype(np.float32)
    noise = (0.01 * rng.standard_normal(n)).astype(np.float32)
    return {"noisy": speech + noise, "clean": speech, "noise": noise}


class Additions(unittest.TestCase):
    def test_items_stay_clean_plus_noise_under_full_scale(self):
        for seed in range(24):
            for kind in ("mixture", "noise_only"):
                rng = np.random.default_rng(seed)
                x = item(kind, seed=seed)
                before = x["clean"].copy()
                train.add_tone(rng, x, RATE)
                train.add_burst(rng, x, RATE)
                x = train.finish(x)
                with self.subTest(seed=seed, kind=kind):
                    self.assertTrue(all(x[k].dtype == np.float32 for k in ("noisy", "clean", "noise")))
                    self.assertLessEqual(float(np.abs(x["noisy"]).max()), 0.99 + 1e-6)
                    np.testing.assert_allclose(x["noisy"], x["clean"] + x["noise"], atol=1e-5)
                    # the target changes only where a voiced burst went in, and never in the pre-roll
                    self.assertEqual(float(np.abs(x["clean"][:RATE]).max(initial=0.0)), 0.0)
                    late = slice(int(2.4 * RATE), None)  # after any burst: the item's own scale
                    scale = np.dot(x["clean"][late], before[late]) / max(np.dot(before[late], before[late]), 1e-20)
                    changed = np.abs(x["clean"] - scale * before) > 1e-4
                    if changed.any():
                        self.assertLess(np.flatnonzero(changed)[-1] - np.flatnonzero(changed)[0], int(0.5 * RATE))

    def test_burst_is_loud_early_and_short(self):
        for seed in range(24):
            rng = np.random.default_rng(seed)
            x = item("noise_only", seed=seed)
            quiet = x["noisy"].copy()
            train.add_burst(rng, x, RATE)
            added = np.abs(x["noisy"] - quiet) > 1e-6
            with self.subTest(seed=seed):
                self.assertTrue(added.any())
                first, last = np.flatnonzero(added)[[0, -1]]
                self.assertGreaterEqual(first, int(1.1 * RATE) - 1)
                self.assertLess(last, int(2.3 * RATE))
                peak = np.abs(x["noisy"] - quiet).max()
                self.assertGreater(peak, 3.0 * np.sqrt(np.mean(quiet ** 2)))

    def test_held_voice_goes_to_the_target_within_the_band_and_level(self):
        for seed in range(12):
            rng = np.random.default_rng(seed)
            x = item(("mixture", "noise_only")[seed % 2], seed=seed)
            x["bandwidth_hz"] = (8000.0, 3400.0)[seed % 3 == 0]
            clean, noise = x["clean"].copy(), x["noise"].copy()
            reference = np.sqrt(np.mean(x["noisy"][RATE:].astype(np.float64) ** 2))
            train.add_held_voice(rng, x, RATE)
            voice = x["clean"] - clean
            with self.subTest(seed=seed):
                np.testing.assert_array_equal(x["noise"], noise)
                np.testing.assert_allclose(x["noisy"], x["clean"] + x["noise"], atol=1e-6)
                above = 20 * np.log10(np.sqrt(np.mean(voice[RATE:] ** 2)) / reference)
                self.assertGreaterEqual(above, -0.01)
                self.assertLessEqual(above, 15.01)
                spectrum = np.abs(np.fft.rfft(voice * np.hanning(len(voice)))) ** 2
                frequencies = np.fft.rfftfreq(len(voice), 1 / RATE)
                self.assertLess(spectrum[frequencies > x["bandwidth_hz"] * 1.02].sum(), 1e-4 * spectrum.sum())

    def test_steady_tone_is_steady_and_unit_level(self):
        for seed in range(12):
            tone = train.steady_tone(np.random.default_rng(seed), 4 * RATE)
            second = [np.sqrt(np.mean(tone[k * RATE:(k + 1) * RATE] ** 2)) for k in range(4)]
            with self.subTest(seed=seed):
                self.assertAlmostEqual(float(np.sqrt(np.mean(tone ** 2))), 1.0, places=6)
                self.assertLess(20 * np.log10(max(second) / min(second)), 6.5)


@unittest.skipUnless(os.path.exists(os.path.join(CORPUS_DIR, "summary.json")), "no prepared corpus")
class LibraryHostRoundTrip(unittest.TestCase):
    """Behind a 16 or 8 kHz host the library's input carries nothing from 95% of the host's Nyquist
    frequency up; items brought up the library's way must not either, and items through no host or
    telephone chain must not change with the option."""

    def test_only_chained_items_change_and_they_end_under_the_host_band_edge(self):
        def source(library_host):
            return MixtureSource("train", seed=5, seconds=1.0, p_noise_only=0.2, p_host_rate=0.5, p_phone=0.4,
                                 library_host=library_host)
        plain, library = source(False), source(True)
        chains = set()
        for index in range(16):
            a, b = plain[index], library[index]
            chains.add(a["chain"])
            with self.subTest(index=index, chain=a["chain"]):
                self.assertEqual(a["chain"], b["chain"])
                if not a["chain"]:
                    for key in ("noisy", "clean", "noise"):
                        np.testing.assert_array_equal(a[key], b[key])
                    continue
                np.testing.assert_allclose(b["noisy"], b["clean"] + b["noise"], atol=1e-5)
                nyquist = 8000.0 if a["chain"] == "host16000" else 4000.0
                x = b["noisy"].astype(np.float64)
                spectrum = np.abs(np.fft.rfft(x * np.hanning(len(x)))) ** 2
                above = np.fft.rfftfreq(len(x), 1 / RATE) > nyquist
                # the round trip of `through_host` leaves 18-78 dB under the total there
                self.assertLess(10 * np.log10(spectrum[above].sum() / spectrum.sum()), -90.0)
        self.assertTrue({"", "phone"} <= chains and chains & {"host16000", "host8000"}, chains)

    def test_telephone_skirts_keep_the_voice_under_the_band_and_change_nothing_else(self):
        def source(p_phone_skirt):
            return MixtureSource("train", seed=6, seconds=1.0, p_noise_only=0.0, p_clean=1.0, p_phone=0.5,
                                 p_phone_skirt=p_phone_skirt, library_host=True)
        sharp, skirted = source(0.0), source(1.0)

        def under_band_db(x):  # 80-180 Hz, where only the voice's fundamental lies, against 500-3000 Hz
            spectrum = np.abs(np.fft.rfft(x.astype(np.float64) * np.hanning(len(x)))) ** 2
            f = np.fft.rfftfreq(len(x), 1 / RATE)
            return 10 * np.log10(spectrum[(f > 80) & (f < 180)].sum() / spectrum[(f > 500) & (f < 3000)].sum())
        phones = 0
        for index in range(12):
            a, b = sharp[index], skirted[index]
            with self.subTest(index=index, chain=a["chain"]):
                self.assertEqual(a["chain"], b["chain"])
                if a["chain"] != "phone":
                    np.testing.assert_array_equal(a["clean"], b["clean"])
                    continue
                phones += 1
                self.assertLess(under_band_db(a["clean"]), -60.0)
                self.assertGreater(under_band_db(b["clean"]), -60.0)
                self.assertLess(under_band_db(b["clean"]), 0.0)
        self.assertGreater(phones, 2)


def voice(seconds=2.0):
    """Harmonics of 140 Hz, each with its own syllable-rate envelope."""
    t = np.arange(int(seconds * RATE)) / RATE
    return 0.05 * sum(np.sin(2 * np.pi * 140 * h * t) / np.sqrt(h)
                      * np.maximum(0.0, np.sin(2 * np.pi * (2 + 0.7 * (h % 3)) * t + h)) ** 2 for h in range(1, 25))


class EnvelopeTerm(unittest.TestCase):
    def term(self, output, clean, bandwidth_hz=20000.0):
        as_batch = lambda x: torch.tensor(np.asarray(x)[None], dtype=torch.float32)  # noqa: E731
        return train.envelope_correlation(as_batch(output), as_batch(clean), torch.tensor([bandwidth_hz]),
                                          torch.ones(1)).item()

    def test_follows_the_intelligibility_measure(self):
        clean = voice()
        rng = np.random.default_rng(3)
        self.assertLess(self.term(clean, clean), 1e-5)
        self.assertLess(self.term(0.2 * clean, clean), 1e-5)
        for snr in (20, 10, 0, -5):
            noisy = clean + rng.standard_normal(len(clean)) * np.sqrt(np.mean(clean ** 2)) * 10 ** (-snr / 20)
            with self.subTest(snr=snr):
                self.assertAlmostEqual(1.0 - self.term(noisy, clean), metrics.estoi(clean, noisy, RATE), delta=0.01)

    def test_ignores_what_lies_above_the_speech_band(self):
        clean = voice()
        t = np.arange(len(clean)) / RATE
        hiss = 0.05 * np.sin(2 * np.pi * 3000 * t) * (np.sin(2 * np.pi * 5 * t) > 0)  # a gated tone at 3 kHz
        self.assertLess(self.term(clean + hiss, clean, bandwidth_hz=2000.0), 1e-3)
        self.assertGreater(self.term(clean + hiss, clean, bandwidth_hz=4000.0), 0.01)


class SignalError(unittest.TestCase):
    """The band signal error must be the error energy the gains leave, relative to the speech, and have
    its optimum at the energy-wise gain."""

    def test_equals_the_error_energy_when_speech_and_noise_do_not_overlap(self):
        rng = np.random.default_rng(4)
        hops, bands = 20, 6
        # two bins per band: speech in the first, noise in the second (so they are exactly uncorrelated)
        speech = rng.standard_normal((1, hops, bands)) + 1j * rng.standard_normal((1, hops, bands))
        noise = rng.standard_normal((1, hops, bands)) + 1j * rng.standard_normal((1, hops, bands))
        gains = rng.uniform(0.0, 1.0, (1, hops, bands))
        clean_bands = np.abs(speech) ** 2
        noisy_bands = clean_bands + np.abs(noise) ** 2
        error = np.sum(np.abs(gains * speech - speech) ** 2 + np.abs(gains * noise) ** 2)
        expected = 10 * np.log10(error / clean_bands.sum())
        as_tensor = lambda x: torch.tensor(x, dtype=torch.float64)  # noqa: E731
        got = train.signal_error(as_tensor(gains), as_tensor(clean_bands), as_tensor(noisy_bands)).item()
        self.assertAlmostEqual(got, expected, places=6)

    def test_optimum_is_the_energy_wise_gain(self):
        rng = np.random.default_rng(5)
        clean_bands = torch.tensor(rng.uniform(0.0, 1.0, (3, 10, 8)))
        noisy_bands = clean_bands + torch.tensor(rng.uniform(0.01, 2.0, (3, 10, 8)))
        optimum = (clean_bands / noisy_bands).requires_grad_()
        train.signal_error(optimum, clean_bands, noisy_bands).backward()
        self.assertLess(float(optimum.grad.abs().max()), 1e-9)
        for offset in (-0.05, 0.05):
            moved = train.signal_error(optimum.detach() + offset, clean_bands, noisy_bands).item()
            self.assertGreater(moved, train.signal_error(optimum.detach(), clean_bands, noisy_bands).item())
        # the square-root target of the gain term keeps more noise: a worse signal error
        root = train.signal_error(torch.sqrt(clean_bands / noisy_bands), clean_bands, noisy_bands).item()
        self.assertGreater(root, train.signal_error(optimum.detach(), clean_bands, noisy_bands).item() + 0.5)

    def test_noise_only_items_do_not_count_and_the_floor_holds(self):
        clean_bands = torch.zeros(2, 10, 8)
        clean_bands[0, :5] = 1.0  # item 0 holds speech in its first hops; item 1 is noise alone
        noisy_bands = clean_bands + 0.1
        gains = torch.full((2, 10, 8), 0.5, requires_grad=True)
        train.signal_error(gains, clean_bands, noisy_bands).backward()
        self.assertTrue(torch.all(gains.grad[1] == 0))
        self.assertGreater(float(gains.grad[0, 5:].abs().min()), 0.0)  # pauses: residual noise counts
        self.assertAlmostEqual(train.signal_error(clean_bands, clean_bands, clean_bands).item(),
                               10 * np.log10(train.SIGNAL_ERROR_FLOOR), places=5)
        self.assertEqual(train.signal_error(gains, torch.zeros(2, 10, 8), noisy_bands).item(), 0.0)


class SpeechLevel(unittest.TestCase):
    @staticmethod
    def level(estimate, clean, bandwidth_hz):
        return train.band_limited_si_sdr_and_level(estimate, clean, bandwidth_hz, torch.ones(1))[1]

    def test_counts_the_dB_the_speech_moved_and_nothing_else(self):
        clean = torch.tensor(voice()[None], dtype=torch.float32)
        noise = 0.01 * torch.randn(clean.shape, generator=torch.Generator().manual_seed(6))
        full = torch.tensor([20000.0])
        for gain in (1.0, 0.3, 2.0):
            with self.subTest(gain=gain):
                self.assertAlmostEqual(self.level(gain * clean + noise, clean, full).item(),
                                       abs(20 * np.log10(gain)), delta=0.05)
        # above the speech band and in noise-only items nothing counts
        t = torch.arange(clean.shape[-1]) / RATE
        hiss = 0.5 * torch.sin(2 * np.pi * 6000 * t)[None]
        self.assertLess(self.level(clean + hiss, clean, torch.tensor([4000.0])).item(), 0.01)
        self.assertEqual(self.level(noise, torch.zeros_like(clean), full).item(), 0.0)


if __name__ == "__main__":
    unittest.main()
