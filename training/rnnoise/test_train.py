"""The suppressor's signal error term must be smallest at the energy-wise gain Ec/Ey and must leave
out what carries no speech.

    /usr/bin/python3 -m unittest training.rnnoise.test_train
"""
import unittest

import torch

from training.rnnoise.train import signal_loss


class SignalLossTest(unittest.TestCase):
    def setUp(self):
        gen = torch.Generator().manual_seed(5)
        self.target = torch.rand(3, 50, 22, generator=gen)
        self.noisy = torch.rand(3, 50, 22, generator=gen) * 10.0 ** (4 * torch.rand(3, 50, 22, generator=gen))

    def test_smallest_at_the_energy_gain(self):
        best = (self.target ** 2).requires_grad_()
        loss = signal_loss(best, self.target, self.noisy, floor=1e-9)
        loss.backward()
        self.assertLess(best.grad.abs().max().item(), 1e-4)
        for other in (self.target, torch.clamp(self.target ** 2 * 1.1, max=1.0), torch.ones_like(self.target)):
            self.assertGreater(signal_loss(other, self.target, self.noisy).item(), loss.item())

    def test_no_gain_is_the_whole_clean_energy(self):
        self.assertAlmostEqual(signal_loss(torch.zeros_like(self.target), self.target, self.noisy).item(), 0.0, 4)

    def test_leaves_out_undefined_bands_and_sequences_without_speech(self):
        target = self.target.clone()
        target[0] = 0.0             # noise alone: no clean energy
        target[1, :, 10:] = -1.0    # bands above a band limit
        gains = self.target ** 2
        gains[1, :, 10:] = 0.0      # whatever the gains there
        alone = signal_loss(gains[1:2, :, :10], target[1:2, :, :10], self.noisy[1:2, :, :10])
        rest = signal_loss(gains[2:], target[2:], self.noisy[2:])
        self.assertAlmostEqual(signal_loss(gains, target, self.noisy).item(), (alone + rest).item() / 2, 4)


if __name__ == "__main__":
    unittest.main()
