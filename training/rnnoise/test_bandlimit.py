"""The host-rate round trip of the suppressor's training items must bring a host's signal up as the
library does, or the network learns a band edge it never meets behind a host.

    /usr/bin/python3 -m unittest training.rnnoise.test_bandlimit

Needs a built library (QVX_LIB, else build/src/engine/libqvx-tessavo.so); skipped without one.
"""
import os
import unittest

import numpy as np

from training.common import metrics
from training.common.paths import REPO_ROOT
from training.common.qvx import Library
from training.common.mixer import library_upsample

LIB = os.environ.get("QVX_LIB", os.path.join(REPO_ROOT, "build", "src", "engine", "libqvx-tessavo.so"))


@unittest.skipUnless(os.path.exists(LIB), "no built library")
class LibraryUpsampleTest(unittest.TestCase):
    def test_matches_the_library_input_resampler(self):
        rng = np.random.default_rng(3)
        for host in (16000, 8000):
            x = (0.05 * rng.standard_normal(2 * host)).astype(np.float32)
            ours = library_upsample(x, host)
            theirs, _, _ = Library(LIB).process(x, host, "OFF", output_rate=48000)
            delay = metrics.estimate_delay(ours, theirs, 4800)
            ref, est = metrics.align(ours, theirs, delay, 4800)
            self.assertGreater(metrics.si_sdr(ref, est), 60.0, host)
            self.assertAlmostEqual(float(np.std(est) / np.std(ref)), 1.0, delta=1e-3)


if __name__ == "__main__":
    unittest.main()
