"""The calibration's choice of factor and lowering (/usr/bin/python3 -m unittest training.rnnoise.test_calibrate)."""
import unittest

import numpy as np

from training.rnnoise.calibrate import GATE_LOGIT, choose


class ChooseTest(unittest.TestCase):
    def under_gate(self, logits, scale, offset):
        return np.mean(logits * scale - offset < GATE_LOGIT)

    def test_scaling_alone_where_it_reaches_the_target(self):
        logits = np.linspace(-3.0, -1.0, 1000)  # every frame under the gate once scaled by 3.7
        scale, offset = choose(logits, 0.95, 8.0, 10.0)
        self.assertEqual(offset, 0.0)
        self.assertGreaterEqual(self.under_gate(logits, scale, offset), 0.95)
        self.assertLess(self.under_gate(logits, round(scale - 0.1, 1), 0.0), 0.95)

    def test_lowers_the_logit_where_the_largest_factor_falls_short(self):
        logits = np.linspace(-1.0, 0.5, 1000)  # noise frames around 0: no factor puts 95% under the gate
        scale, offset = choose(logits, 0.95, 8.0, 10.0)
        self.assertEqual(scale, 8.0)
        self.assertGreater(offset, 0.0)
        self.assertGreaterEqual(self.under_gate(logits, scale, offset), 0.95)
        self.assertLess(self.under_gate(logits, scale, offset - 0.25), 0.95)

    def test_lowering_stops_at_its_limit_and_is_off_by_default(self):
        logits = np.full(100, 2.0)
        self.assertEqual(choose(logits, 0.95, 8.0, 1.0), (8.0, 1.0))
        self.assertEqual(choose(logits, 0.95, 8.0, 0.0), (8.0, 0.0))


if __name__ == "__main__":
    unittest.main()
