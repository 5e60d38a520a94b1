"""Training terms shared by both networks' trainers (PyTorch)."""
import torch


def band_signal_error_db(gains, clean_bands, noisy_bands, speech, floor):
    """Per item [B], the error energy that band gains g [B, frames, bands] leave, summed over the item's
    band-frames, Ec - 2 g Ec + g^2 Ey (Ec, Ey the clean and noisy band energies, speech and noise
    uncorrelated), over its summed Ec, in dB, floored at `floor`; the mean over the items where `speech`
    [B] holds (0 when none does). Weighed by energy like the SDR it stands for, its optimum is g = Ec / Ey."""
    if not speech.any():
        return gains.sum() * 0.0
    error = (clean_bands - 2.0 * gains * clean_bands + gains ** 2 * noisy_bands).sum((1, 2))
    share = error[speech].clamp_min(0.0) / clean_bands.sum((1, 2))[speech]
    return (10.0 * torch.log10(share.clamp_min(floor))).mean()
