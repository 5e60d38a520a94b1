"""Checks of the training items' additions (steady tones, bursts). Run:
/usr/bin/python3 -m unittest training.neural.test_train"""
import unittest

import numpy as np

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

    def test_steady_tone_is_steady_and_unit_level(self):
        for seed in range(12):
            tone = train.steady_tone(np.random.default_rng(seed), 4 * RATE)
            second = [np.sqrt(np.mean(tone[k * RATE:(k + 1) * RATE] ** 2)) for k in range(4)]
            with self.subTest(seed=seed):
                self.assertAlmostEqual(float(np.sqrt(np.mean(tone ** 2))), 1.0, places=6)
                self.assertLess(20 * np.log10(max(second) / min(second)), 6.5)


if __name__ == "__main__":
    unittest.main()
