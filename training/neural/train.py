"""Trains the HIGH-mode denoiser network on the CPU, with checkpoints that resume.

    /usr/bin/python3 -m training.neural.train --minutes 70 --lr 2e-3   # from scratch, or resumes
    /usr/bin/python3 -m training.neural.export                      # shipped weights + golden vectors

Items come from training.common.mixer (deterministic by seed and index: a resumed run sees the items it
would have seen). Each batch item runs through the model exactly as the library runs it: the analysis'
running normalisations first adapt over one second of the same recording (pre-roll, analysis only; one
batch in five starts from a freshly built network instead), then the network runs over the segment.

Loss: inside each item's speech bandwidth every error counts; above it (a band-limited recording says
nothing of its speech there) only residual output beyond the target, which there is silence, so the
network learns to remove noise at every frequency without learning that high frequencies are noise:
- on the enhanced spectrum against the clean spectrum of the same hop: compressed magnitudes
  (|.|^0.3) and the compressed complex spectra;
- on the driver's time output against the clean input 720 samples earlier: compressed magnitudes of a
  multi-resolution STFT;
- on the 32 band gains against the ideal amplitude ratio of each band;
- the SI-SDR of the driver's time output, both signals band-limited to the item's speech bandwidth
  (items that hold speech only): it punishes what the spectral terms let through, the small spectral
  and phase distortions that cost clean and lightly disturbed speech its fidelity;
- the output's level against the input's, in dB, where the clean target is silent (noise-only items,
  pauses), floored at -SILENCE_FLOOR_DB: the squared errors fade as the residual gets small, this term
  asks as much for the next dB at 20 dB down as at 5;
- optionally (--level-weight) how far the speech in the output lies from the clean speech's level, in dB
  (the SI-SDR's projection scale, items that hold speech only): every term above but the spectral ones,
  which weigh little beside them, is blind to the output's overall scale or rewards turning it down, so
  without it the network learns to lower the speech with the noise (about 10 dB at 20 dB SNR);
- optionally (--signal-weight) the band signal error of the gains in dB, weighted by energy: its optimum
  is the energy-wise gain S/(S+N), where the gain term's sqrt(S/(S+N)), weighing every band alike, keeps
  noise wherever the speech is uncertain.
Gains and magnitudes below their targets (speech taken away) count SUPPRESSION_PENALTY times as much as
residual noise.
The learning rate follows a cosine over the run's time budget (--minutes of training time, kept in the
checkpoint, so an interrupted run resumes where it stopped on the same schedule).
"""
import argparse
import json
import math
import os
import time

import numpy as np
import torch
import torch.nn.functional as F

from training.common.losses import band_signal_error_db
from training.common.mixer import MixtureSource
from training.common.paths import WORK_DIR
from training.neural import model as net

SAMPLE_RATE = 48000
PREROLL_SECONDS = 1.0
COMPRESSION = 0.3
STFT_SIZES = ((256, 64), (512, 128), (1024, 256))
SPECTRAL_WEIGHT = 10.0  # brings the hop-spectrum terms (DFT scaled by 1/480) level with the STFT term
GAIN_WEIGHT = 0.3  # direct band-gain target: a short run learns speech-preserving gains much sooner
# How many times more an error that takes speech away counts than residual noise. Above 1 the network
# keeps noise it could remove; below 1 it removes more noise at some cost to the speech.
SUPPRESSION_PENALTY = 1.0
P_CLEAN = 0.08  # shares of clean-only and noise-only training items
P_NOISE_ONLY = 0.25
P_HOST_RATE = 0.35  # share of items passed through a 16 or 8 kHz host rate first, as such hosts' input arrives
HOST_RATES = (16000, 8000)  # drawn evenly
P_PHONE = 0.15  # share of items passed through a telephone chain (300-3400 Hz band-pass, 8 kHz, mu-law)
# Share of items whose noise ends where the speech's recording chain ends (noise-only items: at the band of
# the speech drawn for them), so that a missing top band never marks a sound as speech.
P_NOISE_BAND = 0.5
SILENCE_FLOOR_DB = 35.0  # the silence term asks for no more than this
SNR_RANGE = (-5.0, 30.0)  # input SNRs of the mixtures, drawn evenly in dB
# Band-envelope correlation (what ESTOI measures): 1/3-octave bands from 150 Hz, frames of 25 ms every
# 12.5 ms, correlations over sliding segments of 30 frames (384 ms) every 5 frames.
ENVELOPE_BANDS = 15
ENVELOPE_WINDOW, ENVELOPE_HOP, ENVELOPE_FFT = 1200, 600, 2048
ENVELOPE_SEGMENT, ENVELOPE_STRIDE = 30, 5
ENVELOPE_SILENCE_DB = 40.0  # frames this far below the item's loudest clean frame count as silent
# Real talkers first; synthetic voices a minority. The full-band sources (klettres, ktuberling) and the
# 22 kHz game dialogue keep the top band's speech in the loss.
SPEECH_SOURCE_WEIGHTS = {"speechocean": 0.24, "klettres": 0.18, "ktuberling": 0.12, "fillets": 0.14,
                         "asterisk": 0.1, "mycroft": 0.12, "synth": 0.1}
# Recorded noise (lossless field recordings weighted highest) with generated noise as a minority.
NOISE_WEIGHTS = {"tumult": 0.22, "freesound": 0.08, "ambience": 0.12, "household": 0.12, "blanket": 0.1,
                 "stk": 0.08, "shaped": 0.05, "hum": 0.04, "fan": 0.05, "clicks": 0.04, "babble": 0.1}
# Share of items whose talker is slowed down (lower voice, harmonics closer than the analysis bins): most
# training talkers speak higher than the low voices the network otherwise serves worst.
P_LOWERED = 0.25
# Share of items whose talker's timbre is reshaped (shelves and a presence peak): a voice brighter, darker or
# more nasal than any training talker must not have its odd band taken for noise.
P_EQ = 0.3
# Steady tones and bursts (both off unless a run asks for them with --tone-share / --recovery-share): a
# steady tone or mains hum is noise whose target is silence, and a loud burst early in a long item must not
# change how the network treats the steady sound that follows it (its recurrent state has to let go).
RECOVERY_SECONDS = 4.0  # length of a burst item after the pre-roll (at least twice the segment length)
RECOVERY_NOISE_ONLY = 0.4  # share of noise-only items among the burst items (the rest as the mixer draws)
P_RECOVERY_TONE = 0.7  # share of burst items with a steady tone or hum under them (default of --recovery-tone)


def steady_tone(rng, n):
    """A steady sinusoid (80-1000 Hz) or mains hum (50 or 60 Hz with its harmonics up to 1 kHz, falling
    off faster than a voice's), its frequency drifting by up to 0.3% and its level by up to 3 dB over
    seconds; unit RMS. A harmonic series on a voice's fundamental would teach the network to take a held
    vowel for hum."""
    t = np.arange(n) / SAMPLE_RATE
    if rng.uniform() < 0.5:
        f0 = float(np.exp(rng.uniform(np.log(80.0), np.log(1000.0))))
        partials = [(1, 1.0)]
    else:
        f0 = float((50.0, 60.0)[int(rng.integers(2))])
        slope = float(rng.uniform(0.8, 2.0))
        partials = [(h, float(rng.uniform(0.1, 1.0)) * h ** -slope) for h in range(1, int(1000 // f0) + 1)]
    drift = 1.0 + rng.uniform(-0.003, 0.003) * np.sin(2 * np.pi * t / rng.uniform(2.0, 10.0) + rng.uniform(0, 2 * np.pi))
    phase = 2 * np.pi * f0 * np.cumsum(drift) / SAMPLE_RATE
    x = sum(a * np.sin(h * phase + rng.uniform(0, 2 * np.pi)) for h, a in partials if h * f0 < 0.45 * SAMPLE_RATE)
    x = x * 10 ** (rng.uniform(0.0, 3.0) * np.sin(2 * np.pi * t / rng.uniform(1.0, 8.0) + rng.uniform(0, 2 * np.pi)) / 20)
    return x / (np.sqrt(np.mean(x ** 2)) + 1e-20)


def add_tone(rng, item, start):
    """Adds a steady tone or hum to the noise of `item` (in place): under speech 0-30 dB below its level,
    in noise-only items -10..+20 dB against the noise. `start`: first sample counted for the levels."""
    n = len(item["noisy"])
    clean = item["clean"][start:].astype(np.float64)
    if np.any(clean != 0):
        reference = np.sqrt(np.mean(clean ** 2)) * 10 ** (rng.uniform(-30.0, 0.0) / 20)
    else:
        reference = np.sqrt(np.mean(item["noise"][start:].astype(np.float64) ** 2)) * 10 ** (rng.uniform(-10.0, 20.0) / 20)
    tone = steady_tone(rng, n) * max(reference, 1e-4)
    item["noise"] = item["noise"] + tone
    item["noisy"] = item["noisy"] + tone


def add_held_voice(rng, item, start):
    """Adds a held voiced sound to the target of `item` (in place) over its whole length: a steady pitch of
    90-260 Hz drifting by at most 0.5%, harmonics up to the item's speech bandwidth, pulsing at a syllable
    rate (2-5 Hz) or held with a slow swell, 0-15 dB above the item's noise (or its speech). Steady tones and
    hum are noise; a voice that holds its pitch for seconds (a held vowel, singing, a synthetic voice) is
    not, however long it lasts. `start`: first sample counted for the levels."""
    n = len(item["noisy"])
    t = np.arange(n) / SAMPLE_RATE
    f0 = float(np.exp(rng.uniform(np.log(90.0), np.log(260.0))))
    drift = 1.0 + rng.uniform(0.0, 0.005) * np.sin(2 * np.pi * t / rng.uniform(1.0, 6.0) + rng.uniform(0, 2 * np.pi))
    phase = 2 * np.pi * f0 * np.cumsum(drift) / SAMPLE_RATE
    slope = float(rng.uniform(0.7, 1.5))
    top = min(float(item["bandwidth_hz"]), 8000.0)
    voiced = sum(np.sin(h * phase + rng.uniform(0, 2 * np.pi)) * h ** -slope for h in range(1, int(top // (1.01 * f0)) + 1))
    if rng.uniform() < 0.6:
        envelope = (0.5 - 0.5 * np.cos(2 * np.pi * rng.uniform(2.0, 5.0) * t + rng.uniform(0, 2 * np.pi))) ** rng.uniform(0.5, 2.0)
    else:
        envelope = 10 ** (rng.uniform(0.0, 6.0) * np.sin(2 * np.pi * t / rng.uniform(1.0, 4.0) + rng.uniform(0, 2 * np.pi)) / 20)
    voiced = voiced * envelope
    reference = np.sqrt(np.mean(item["noisy"][start:].astype(np.float64) ** 2)) + 1e-4
    voiced = voiced / (np.sqrt(np.mean(voiced[start:] ** 2)) + 1e-20) * reference * 10 ** (rng.uniform(0.0, 15.0) / 20)
    item["clean"] = item["clean"] + voiced
    item["noisy"] = item["noisy"] + voiced


def add_burst(rng, item, start):
    """A loud burst of 50-500 ms 0.1-0.8 s into the segment, 10-30 dB above the item's level: the item's
    own noise made louder (as a sound that swells; clicks where the item has no noise), a few clicks, or
    a loud voiced sound. Voiced bursts belong to the target, the others to the noise. (Bursts of fresh
    white or pink noise taught the network to take a long sibilant for noise.)"""
    n = len(item["noisy"])
    at = start + int(rng.uniform(0.1, 0.8) * SAMPLE_RATE)
    length = min(int(rng.uniform(0.05, 0.5) * SAMPLE_RATE), n - at)
    level = np.sqrt(np.mean(item["noisy"][start:].astype(np.float64) ** 2)) + 1e-5
    gain = 10 ** (rng.uniform(10.0, 30.0) / 20)
    ramp = np.minimum(1.0, np.minimum(np.arange(length) + 1, length - np.arange(length)) / (0.005 * SAMPLE_RATE))
    kind = (0, 0, 2, 3)[int(rng.integers(4))]
    burst = np.zeros(n)
    if kind == 0 and np.any(item["noise"][at:at + length] != 0):
        burst[at:at + length] = item["noise"][at:at + length] * (gain - 1.0) * ramp
    elif kind <= 2:
        for _ in range(int(rng.integers(1, 6))):
            click = at + int(rng.integers(length))
            size = min(int(rng.uniform(0.001, 0.02) * SAMPLE_RATE), n - click)
            decay = np.exp(-np.arange(size) / (0.2 * size + 1)) * rng.standard_normal(size)
            burst[click:click + size] += decay * level * gain * 3.0
    t = np.arange(length) / SAMPLE_RATE
    if kind == 3:
        f0 = rng.uniform(90.0, 260.0) * (1.0 + 0.1 * t / max(t[-1], 1e-3) * rng.uniform(-1.0, 1.0))
        phase = 2 * np.pi * np.cumsum(f0) / SAMPLE_RATE
        voiced = sum(np.sin(h * phase) / h for h in range(1, 40) if h * f0.max() < 0.45 * SAMPLE_RATE)
        voiced = voiced / (np.sqrt(np.mean(voiced ** 2)) + 1e-20) * level * gain * ramp
        item["clean"] = item["clean"].astype(np.float64).copy()
        item["clean"][at:at + length] += voiced
        item["noisy"] = item["noisy"] + np.pad(voiced, (at, n - at - length))
    else:
        item["noise"] = item["noise"] + burst
        item["noisy"] = item["noisy"] + burst


def finish(item):
    """Keeps the peak under 1 (the whole item scaled down) and float32 arrays."""
    peak = float(np.abs(item["noisy"]).max())
    scale = 0.99 / peak if peak > 0.99 else 1.0
    for key in ("noisy", "clean", "noise"):
        item[key] = (np.asarray(item[key], np.float64) * scale).astype(np.float32)
    return item


class Batches(torch.utils.data.IterableDataset):
    """Batch k holds items k*B ... k*B + B - 1 of the training source, from `first` on. With a recovery
    share, about that share of the batches hold instead fewer, longer items (RECOVERY_SECONDS) with a loud
    burst early on, most of them over a steady tone; with a tone share, that share of the other items gets
    a steady tone or hum in its noise. With `library_host` the host-rate and telephone items come back up
    to 48 kHz through the library's own input resampler."""

    def __init__(self, seed, first, batch, seconds, host_rate_share, snr_range, tone_share=0.0,
                 recovery_share=0.0, library_host=False, recovery_tone=P_RECOVERY_TONE, held_voice=0.0,
                 phone_share=P_PHONE, phone_skirt=0.0, noise_weights=None):
        super().__init__()
        self.seed, self.first, self.batch, self.seconds = seed, first, batch, seconds
        self.host_rate_share, self.snr_range = host_rate_share, tuple(snr_range)
        self.tone_share, self.recovery_share = tone_share, recovery_share
        self.library_host, self.recovery_tone, self.held_voice = library_host, recovery_tone, held_voice
        self.phone_share, self.phone_skirt = phone_share, phone_skirt
        self.noise_weights = dict(NOISE_WEIGHTS, **(noise_weights or {}))

    def __iter__(self):
        def source(seconds, p_noise_only, seed):
            return MixtureSource("train", seed=seed, seconds=seconds + PREROLL_SECONDS,
                                 p_clean=P_CLEAN, p_noise_only=p_noise_only, p_host_rate=self.host_rate_share,
                                 host_rates=HOST_RATES, snr_range=self.snr_range,
                                 source_weights=SPEECH_SOURCE_WEIGHTS, noise_weights=self.noise_weights,
                                 p_lowered=P_LOWERED, p_eq=P_EQ, p_noise_band=P_NOISE_BAND,
                                 p_phone=self.phone_share, p_phone_skirt=self.phone_skirt,
                                 library_host=self.library_host)
        regular = source(self.seconds, P_NOISE_ONLY, self.seed)
        long_seconds = max(RECOVERY_SECONDS, 2 * self.seconds)
        bursts = source(long_seconds, RECOVERY_NOISE_ONLY, self.seed + 500)
        long_count = max(2, int(round(self.batch * self.seconds / long_seconds)))
        preroll = int(PREROLL_SECONDS * SAMPLE_RATE)
        k = self.first
        while True:
            rng = np.random.default_rng([self.seed, 7, k])
            if self.recovery_share > 0 and rng.uniform() < self.recovery_share:
                items = []
                for i in range(long_count):
                    item = dict(bursts[k * self.batch + i])
                    if rng.uniform() < self.recovery_tone:
                        add_tone(rng, item, preroll)
                    if self.held_voice > 0 and rng.uniform() < self.held_voice:
                        add_held_voice(rng, item, preroll)
                    add_burst(rng, item, preroll)
                    items.append(finish(item))
            else:
                items = [source_item for source_item in (regular[k * self.batch + i] for i in range(self.batch))]
                if self.tone_share > 0:
                    items = [dict(item) for item in items]
                    for item in items:
                        if rng.uniform() < self.tone_share:
                            add_tone(rng, item, preroll)
                            finish(item)
            yield k, {key: torch.from_numpy(np.stack([item[key] for item in items]))
                      for key in ("noisy", "clean")}, torch.tensor([item["bandwidth_hz"] for item in items]), \
                torch.tensor([float(item["chain"] != "") for item in items])
            k += 1


def bandwidth_mask(bandwidth_hz, bins, rate_per_bin):
    """[B, 1, bins]: 1 for bins at or below the item's speech bandwidth."""
    frequencies = torch.arange(bins, dtype=torch.float32) * rate_per_bin
    return (frequencies[None, None, :] <= bandwidth_hz[:, None, None]).float()


def compress(spectrum):
    magnitude = torch.sqrt(spectrum.real ** 2 + spectrum.imag ** 2 + 1e-12)
    compressed = magnitude ** COMPRESSION
    return compressed, spectrum * (compressed / magnitude)


def one_sided_weight(estimate, target, mask, penalty):
    """Weight of each error: inside the speech band every error counts (speech taken away `penalty` [B]
    times); above it only what the output holds beyond the target (residual noise), since a band-limited
    recording says nothing of its speech there but the target is silence."""
    below = estimate < target
    inside = mask.expand_as(estimate)
    return torch.where(below, inside * penalty[:, None, None], torch.ones_like(estimate))


def spectral_loss(estimate, target, mask, penalty):
    """Compressed-magnitude and compressed-complex squared errors, per bin weighted by
    `one_sided_weight`."""
    est_mag, est_cplx = compress(estimate)
    tgt_mag, tgt_cplx = compress(target)
    weight = one_sided_weight(est_mag, tgt_mag, mask, penalty)
    norm = float(est_mag.numel())
    magnitude = ((est_mag - tgt_mag) ** 2 * weight).sum() / norm
    complex_weight = torch.maximum(mask.expand_as(est_mag), (est_mag > tgt_mag).float())
    cplx = ((est_cplx - tgt_cplx).abs() ** 2 * complex_weight).sum() / norm
    return magnitude, cplx


def stft_loss(estimate, target, bandwidth_hz, penalty):
    total = 0.0
    for size, hop in STFT_SIZES:
        window = torch.hann_window(size)
        spec = lambda x: torch.stft(x, size, hop, window=window, return_complex=True).transpose(1, 2)  # noqa
        mask = bandwidth_mask(bandwidth_hz, size // 2 + 1, SAMPLE_RATE / size)
        est_mag, _ = compress(spec(estimate))
        tgt_mag, _ = compress(spec(target))
        weight = one_sided_weight(est_mag, tgt_mag, mask, penalty)
        total = total + ((est_mag - tgt_mag) ** 2 * weight).sum() / float(est_mag.numel())
    return total / len(STFT_SIZES)


def envelope_bands():
    """[ENVELOPE_FFT // 2 + 1, ENVELOPE_BANDS] 0/1 matrix of the 1/3-octave bands (centres 150 Hz *
    2^(k/3)) and the band edges [ENVELOPE_BANDS + 1] in Hz."""
    edges = 150.0 * 2.0 ** ((np.arange(ENVELOPE_BANDS + 1) - 0.5) / 3.0)
    frequencies = np.arange(ENVELOPE_FFT // 2 + 1) * SAMPLE_RATE / ENVELOPE_FFT
    matrix = (frequencies[:, None] >= edges[None, :-1]) & (frequencies[:, None] < edges[None, 1:])
    return torch.from_numpy(matrix.astype(np.float32)), torch.from_numpy(edges.astype(np.float32))


def _unit(x, dim, weight):
    """x minus its weighted mean along `dim`, scaled to unit norm (0 where it is constant)."""
    count = weight.sum(dim, keepdim=True).clamp_min(1.0)
    centred = (x - (x * weight).sum(dim, keepdim=True) / count) * weight
    return centred / torch.sqrt((centred ** 2).sum(dim, keepdim=True) + 1e-12)


def envelope_correlation(estimate, target, bandwidth_hz, weight):
    """Mean over the speech items of 1 - the band-envelope correlation of `estimate` against `target`,
    as ESTOI computes it: both signals cut to the item's speech bandwidth, square-root energies of
    1/3-octave bands frame by frame, and in each sliding segment of ENVELOPE_SEGMENT frames every band's
    envelope, then every frame's band vector, made zero-mean and unit-norm, their products averaged.
    Bands starting above the speech bandwidth and segments that are mostly silent in the target do not
    count; `weight` [B] scales each item. 0 for identical signals (or no speech item)."""
    matrix, edges = envelope_bands()
    window = torch.hann_window(ENVELOPE_WINDOW)

    def envelopes(x):  # [B, frames, bands]
        spectrum = torch.stft(x, ENVELOPE_FFT, ENVELOPE_HOP, ENVELOPE_WINDOW, window=window, center=False,
                              return_complex=True).transpose(1, 2)
        frequencies = torch.arange(spectrum.shape[-1], dtype=torch.float32) * (SAMPLE_RATE / ENVELOPE_FFT)
        keep = (frequencies[None, None, :] <= bandwidth_hz[:, None, None]).float()
        power = (spectrum.real ** 2 + spectrum.imag ** 2) * keep
        return power, torch.sqrt(power @ matrix + 1e-12)

    clean_power, clean_env = envelopes(target)
    _, out_env = envelopes(estimate)
    frame_energy = clean_power.sum(-1)
    active = (frame_energy > frame_energy.max(dim=1, keepdim=True).values * 10 ** (-ENVELOPE_SILENCE_DB / 10)).float()
    bands = (edges[None, :-1] < bandwidth_hz[:, None]).float()  # [B, bands]
    if clean_env.shape[1] < ENVELOPE_SEGMENT:
        return estimate.new_zeros(())
    segment = lambda x: x.unfold(1, ENVELOPE_SEGMENT, ENVELOPE_STRIDE)  # noqa: E731  [B, S, bands, N]
    x, y = segment(clean_env), segment(out_env)
    band_weight = bands[:, None, :, None]
    x, y = _unit(x, -1, band_weight.expand_as(x)), _unit(y, -1, band_weight.expand_as(y))
    x, y = _unit(x, -2, band_weight.expand_as(x)), _unit(y, -2, band_weight.expand_as(y))
    correlation = (x * y).sum(-2).mean(-1)  # [B, S]
    speech = (active.unfold(1, ENVELOPE_SEGMENT, ENVELOPE_STRIDE).mean(-1) >= 0.5).float()
    speech = speech * (target.pow(2).sum(-1) > 1e-10).float()[:, None]
    total = (speech * weight[:, None]).sum()
    if speech.sum() == 0:
        return estimate.new_zeros(())
    return ((1.0 - correlation) * speech * weight[:, None]).sum() / total.clamp_min(1e-12)


def losses(model, batch, preroll_hops, fidelity, envelope=None):
    """`fidelity` [B]: how much speech taken away and the SI-SDR count in each item (relative to 1);
    `envelope` [B]: how much each item's band-envelope term counts (not computed when None). "signal": the
    band signal error of the gains (see signal_error)."""
    noisy, clean, bandwidth = batch
    penalty = SUPPRESSION_PENALTY * fidelity
    output, details = net.denoise(model, noisy, preroll_hops)
    hops = details["enhanced"].shape[1]
    with torch.no_grad():
        def delayed_spectra(signal):  # the spectra the gains and the deep filter act on, hop by hop
            spectra = torch.fft.rfft(net.hop_windows(signal) * model.window, dim=-1) * model.dft_scale
            return F.pad(spectra, (0, 0, 2, 0))[:, preroll_hops:preroll_hops + hops]
        target = delayed_spectra(clean)
        ideal_gains, gain_weight, gain_present = ideal_band_gains(target, delayed_spectra(noisy - clean), model, bandwidth)
        band_sum = (model.band_matrix > 0).float()
        clean_bands = (target.real ** 2 + target.imag ** 2) @ band_sum
        noisy_bands = (lambda y: (y.real ** 2 + y.imag ** 2) @ band_sum)(delayed_spectra(noisy))
    mask = bandwidth_mask(bandwidth, net.BINS, SAMPLE_RATE / net.WINDOW)
    skip = 2  # the first hops have no delayed spectrum (fresh start) or no filter history (pre-roll)
    magnitude, cplx = spectral_loss(details["enhanced"][:, skip:], target[:, skip:], mask, penalty)
    in_band, present = gain_weight[:, skip:], gain_present[:, skip:]
    error = details["gains"][:, skip:] - ideal_gains[:, skip:]
    weight = present * torch.where(error < 0, in_band * penalty[:, None, None], torch.ones_like(error))
    gains = (error ** 2 * weight).sum() / present.sum().clamp_min(1.0)
    start = preroll_hops * net.HOP
    clean_late = F.pad(clean, (net.WET_LAG, 0))[:, start:start + output.shape[1]]
    first = (skip + 2) * net.HOP
    multi = stft_loss(output[:, first:], clean_late[:, first:], bandwidth, penalty)
    si_sdr_term, level = band_limited_si_sdr_and_level(output[:, first:], clean_late[:, first:], bandwidth, fidelity)
    noisy_late = F.pad(noisy, (net.WET_LAG, 0))[:, start:start + output.shape[1]]
    silence = silence_level(output[:, first:], clean_late[:, first:], noisy_late[:, first:])
    signal = signal_error(details["gains"][:, skip:], clean_bands[:, skip:], noisy_bands[:, skip:])
    parts = {"magnitude": magnitude, "complex": cplx, "stft": multi, "gains": gains, "si_sdr": si_sdr_term,
             "silence": silence, "signal": signal, "level": level}
    if envelope is not None:
        parts["envelope"] = envelope_correlation(output[:, first:], clean_late[:, first:], bandwidth, envelope)
    return parts


SIGNAL_ERROR_FLOOR = 1e-3  # an item's band signal error counts down to 30 dB under its speech energy


def signal_error(gains, clean_bands, noisy_bands):
    """Mean over the items with speech of the error energy that band gains g [B, hops, bands] leave, in dB
    under the speech energy (`band_signal_error_db`), floored at SIGNAL_ERROR_FLOOR; its optimum is g =
    Ec / Ey. Above an item's speech band Ec is nothing and the term asks for silence there. 0 when no item
    holds speech."""
    return band_signal_error_db(gains, clean_bands, noisy_bands, clean_bands.sum((1, 2)) > 1e-10, SIGNAL_ERROR_FLOOR)


def silence_level(estimate, clean, noisy):
    """Mean over items of the output's level against the input's, in dB, over the hops where the clean
    target is silent (noise-only items throughout; pauses of at least three hops more than 60 dB below
    the item's loudest hop). Floored at -SILENCE_FLOOR_DB: past that no more is asked. Unlike the
    squared errors, which fade as the residual gets small, it asks as much for the next dB at 20 dB
    down as at 5. 0 when no item has such hops."""
    hops = estimate.shape[1] // net.HOP
    energy = lambda x: (x[:, :hops * net.HOP].reshape(x.shape[0], hops, net.HOP) ** 2).sum(-1)  # noqa: E731
    e_clean, e_out, e_in = energy(clean), energy(estimate), energy(noisy)
    peak = e_clean.max(dim=1, keepdim=True).values
    quiet = (e_clean <= peak * 1e-6).float()
    # a hop counts only when both neighbours are quiet too (onsets and decays stay speech)
    silent = -F.max_pool1d(-quiet[:, None], 3, stride=1, padding=1)[:, 0]
    out_energy, in_energy = (e_out * silent).sum(1), (e_in * silent).sum(1)
    valid = (silent.sum(1) >= 10) & (in_energy > 1e-9)
    if not valid.any():
        return estimate.new_zeros(())
    level = 10.0 * torch.log10(out_energy[valid].clamp_min(1e-12) / in_energy[valid])
    return level.clamp_min(-SILENCE_FLOOR_DB).mean()


def band_limited_si_sdr_and_level(estimate, target, bandwidth_hz, weight):
    """Over the items whose target holds speech, both signals cut to the item's speech bandwidth first:
    the mean SI-SDR in dB times `weight` [B], and the mean of |20 log10 s|, s the scale of the output's
    projection on the clean speech, how many dB the speech comes out louder or quieter than it went in
    (scales under 1e-3 count as 60 dB). Both 0 when no item holds speech."""
    frequencies = torch.arange(estimate.shape[-1] // 2 + 1, dtype=torch.float32) * (SAMPLE_RATE / estimate.shape[-1])
    keep = (frequencies[None, :] <= bandwidth_hz[:, None]).float()
    cut = lambda x: torch.fft.irfft(torch.fft.rfft(x, dim=-1) * keep, n=x.shape[-1], dim=-1)  # noqa: E731
    estimate, target = cut(estimate), cut(target)
    reference_energy = (target * target).sum(-1)
    speech = reference_energy > 1e-10
    if not speech.any():
        return estimate.new_zeros(()), estimate.new_zeros(())
    scale = (estimate * target).sum(-1) / reference_energy.clamp_min(1e-12)
    projection = scale[:, None] * target
    error = estimate - projection
    ratio = (projection ** 2).sum(-1).clamp_min(1e-12) / (error ** 2).sum(-1).clamp_min(1e-12)
    level = (20.0 * torch.log10(scale.clamp_min(1e-3))).abs()
    return ((10.0 * torch.log10(ratio)) * weight)[speech].mean(), level[speech].mean()


def ideal_band_gains(clean, noise, model, bandwidth):
    """Amplitude ratio sqrt(speech / (speech + noise)) per ERB band and hop; a weight that is 0 for bands
    that start above the item's speech bandwidth or hold (almost) no energy, and one that is 0 only for
    bands holding (almost) no energy (above the speech band a gain still must not pass noise)."""
    speech_power = (clean.real ** 2 + clean.imag ** 2) @ model.band_matrix
    noise_power = (noise.real ** 2 + noise.imag ** 2) @ model.band_matrix
    total = speech_power + noise_power
    band_start = torch.tensor(np.cumsum([0] + net.BAND_WIDTHS[:-1]), dtype=torch.float32) * (SAMPLE_RATE / net.WINDOW)
    present = (total > 1e-14).float()
    weight = (band_start[None, None, :] <= bandwidth[:, None, None]).float() * present
    return torch.sqrt(speech_power / total.clamp_min(1e-20)), weight, present


def initialise(model, batch):
    """Unit-scale activations from the first batch, then a start at pass-through: band gains about 0.9
    and the deep filter exactly passing the current bin (its pathway and output layer start at zero), so
    that speech survives from step one and training only has to learn what to take away."""
    for module in model.modules():
        if isinstance(module, net.BatchNorm):
            module.calibrating = True
    with torch.no_grad():
        net.denoise(model, batch[0][:, :SAMPLE_RATE])
        model.dec0_bn.beta.fill_(2.0)
        model.df_bn.gamma.zero_()
        model.df_bn.beta.zero_()
        model.df_bn.beta[2 * (net.DF_TAPS - 1)] = 1.0
        model.df_linear_out.weight.zero_()


def learning_rate(args, elapsed):
    progress = min(elapsed / (args.minutes * 60.0), 1.0)
    warm = min(1.0, elapsed / 120.0)
    floor = args.lr * 0.05
    return warm * (floor + (args.lr - floor) * 0.5 * (1.0 + math.cos(math.pi * progress)))


def save(path, model, optimizer, step, elapsed, args):
    tmp = path + ".tmp"
    torch.save({"model": model.state_dict(), "optimizer": optimizer.state_dict(), "step": step,
                "elapsed": elapsed, "args": vars(args)}, tmp)
    os.replace(tmp, path)


@torch.no_grad()
def validate(model, items):
    """Mean SI-SDR improvement on dev mixtures and attenuation on dev noise-only items (PyTorch model)."""
    improvements, attenuation = [], []
    for item in items:
        noisy = torch.from_numpy(item["noisy"])[None]
        output, _ = net.denoise(model, noisy)
        out = output[0, net.WET_LAG + SAMPLE_RATE // 2:].numpy().astype(np.float64)
        clean = item["clean"][SAMPLE_RATE // 2:len(item["clean"]) - net.WET_LAG].astype(np.float64)
        noisy_in = item["noisy"][SAMPLE_RATE // 2:len(item["noisy"]) - net.WET_LAG].astype(np.float64)
        if item["kind"] == "noise_only":
            attenuation.append(10 * np.log10(np.sum(noisy_in ** 2) / max(np.sum(out ** 2), 1e-20)))
        elif item["kind"] == "mixture":
            improvements.append(si_sdr(out, clean) - si_sdr(noisy_in, clean))
    return float(np.mean(improvements)), float(np.mean(attenuation))


def si_sdr(estimate, reference):
    scale = np.dot(estimate, reference) / max(np.dot(reference, reference), 1e-20)
    target = scale * reference
    return 10 * np.log10(max(np.sum(target ** 2), 1e-20) / max(np.sum((estimate - target) ** 2), 1e-20))


def dev_items(count=12):
    source = MixtureSource("dev", seed=99, seconds=3.0, p_noise_only=0.25, p_clean=0.0, level_range=(-40, -15))
    return [source[i] for i in range(count)]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--minutes", type=float, default=60.0, help="training time budget")
    parser.add_argument("--batch", type=int, default=8)
    parser.add_argument("--seconds", type=float, default=1.0, help="segment length (doubled, batch halved, "
                        "for the second half of the run)")
    parser.add_argument("--lr", type=float, default=1e-3)
    parser.add_argument("--si-sdr-weight", type=float, default=1e-2,
                        help="weight of the SI-SDR term per dB (its gradient then outweighs each other term's)")
    parser.add_argument("--silence-weight", type=float, default=3e-3,
                        help="weight per dB of the output's level where the target is silent")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--threads", type=int, default=6)
    parser.add_argument("--checkpoint-minutes", type=float, default=4.0)
    parser.add_argument("--stop-at", type=float, default=None, metavar="MINUTES",
                        help="end this invocation (with a checkpoint) at this much training time, the schedule "
                        "still the one of --minutes; a later invocation resumes, possibly with another --minutes")
    parser.add_argument("--work", default=os.path.join(WORK_DIR, "neural"), help="checkpoints, log, weights")
    parser.add_argument("--start-weights", default=None, metavar="FILE",
                        help="a new run (no checkpoint in --work yet) starts from these weights "
                        "(for example data/denoiser_network_weights.bin) with a fresh optimiser")
    parser.add_argument("--host-rate-share", type=float, default=P_HOST_RATE,
                        help="share of items passed through a 16 or 8 kHz host rate first")
    parser.add_argument("--snr-range", type=float, nargs=2, default=SNR_RANGE, metavar=("LOW", "HIGH"),
                        help="input SNRs of the mixtures in dB")
    parser.add_argument("--tone-share", type=float, default=0.0,
                        help="share of the items with a steady tone or mains hum added to their noise")
    parser.add_argument("--recovery-share", type=float, default=0.0,
                        help="share of the batches made of long items with a loud burst early on")
    parser.add_argument("--chain-fidelity", type=float, default=1.0,
                        help="how much more speech taken away and the SI-SDR count in items that passed "
                        "through a host rate or telephone chain")
    parser.add_argument("--envelope-weight", type=float, default=0.0,
                        help="weight of 1 - the band-envelope correlation of output and clean speech (what ESTOI "
                        "measures)")
    parser.add_argument("--envelope-chain", type=float, default=1.0,
                        help="how much more the band-envelope term counts in items that passed through a host "
                        "rate or telephone chain")
    parser.add_argument("--level-weight", type=float, default=0.0,
                        help="weight per dB of the speech's level change through the network")
    parser.add_argument("--signal-weight", type=float, default=0.0,
                        help="weight per dB of the band gains' signal error (energy-weighted; optimum S/(S+N))")
    parser.add_argument("--recovery-tone", type=float, default=P_RECOVERY_TONE,
                        help="share of the burst items with a steady tone or hum under them")
    parser.add_argument("--held-voice", type=float, default=0.0,
                        help="share of the burst items with a held voiced sound (steady pitch) added to their target")
    parser.add_argument("--library-host", action="store_true",
                        help="host-rate and telephone items come back up to 48 kHz through the library's own input "
                        "resampler, whose pass band ends at 95%% of the host's Nyquist frequency")
    parser.add_argument("--phone-share", type=float, default=P_PHONE,
                        help="share of items passed through a telephone chain")
    parser.add_argument("--phone-skirt", type=float, default=0.0,
                        help="share of the telephone chains whose band-pass has a line filter's skirts instead of "
                        "a sharp band edge (the voice's low harmonics pass under the band, attenuated)")
    parser.add_argument("--noise-weights", type=json.loads, default=None, metavar="JSON",
                        help="noise groups' sampling weights over the defaults, e.g. '{\"babble\": 0.3}'")
    args = parser.parse_args()
    checkpoint = os.path.join(args.work, "checkpoint.pt")
    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    os.makedirs(args.work, exist_ok=True)

    model = net.DenoiserNetwork()
    optimizer = torch.optim.AdamW(model.parameters(), lr=args.lr, betas=(0.9, 0.99), weight_decay=1e-4)
    step, elapsed = 0, 0.0
    if os.path.exists(checkpoint):
        saved = torch.load(checkpoint)
        model.load_state_dict(saved["model"])
        optimizer.load_state_dict(saved["optimizer"])
        step, elapsed = saved["step"], saved["elapsed"]
        print(f"resumed at step {step}, {elapsed / 60:.1f} min trained", flush=True)
    validation = dev_items()

    def loader(first_step):
        phase_two = elapsed >= args.minutes * 30.0
        batch = args.batch // 2 if phase_two else args.batch
        seconds = args.seconds * 2 if phase_two else args.seconds
        data = Batches(args.seed + (1000 if phase_two else 0), first_step, batch, seconds,
                       args.host_rate_share, args.snr_range, args.tone_share, args.recovery_share,
                       args.library_host, args.recovery_tone, args.held_voice, args.phone_share, args.phone_skirt,
                       args.noise_weights)
        return phase_two, iter(torch.utils.data.DataLoader(data, batch_size=None, num_workers=1, prefetch_factor=4))

    phase_two, batches = loader(step)
    if step == 0 and args.start_weights:
        model.import_weights(args.start_weights)
    elif step == 0:
        _, first_batch, _, _ = next(iter(Batches(args.seed, 10 ** 6, args.batch, args.seconds,
                                              args.host_rate_share, args.snr_range)))
        initialise(model, (first_batch["noisy"],))
    last_save = time.time()
    log = open(os.path.join(args.work, "train.log"), "a")
    end = args.minutes if args.stop_at is None else min(args.minutes, args.stop_at)
    while elapsed < end * 60.0:
        started = time.time()
        index, batch, bandwidth, chained = next(batches)
        preroll = 0 if index % 5 == 0 else int(PREROLL_SECONDS * SAMPLE_RATE) // net.HOP
        noisy, clean = batch["noisy"], batch["clean"]
        if not preroll:  # fresh start: drop the pre-roll second altogether
            cut = int(PREROLL_SECONDS * SAMPLE_RATE)
            noisy, clean = noisy[:, cut:], clean[:, cut:]
        for group in optimizer.param_groups:
            group["lr"] = learning_rate(args, elapsed)
        fidelity = 1.0 + (args.chain_fidelity - 1.0) * chained
        envelope = 1.0 + (args.envelope_chain - 1.0) * chained if args.envelope_weight > 0 else None
        parts = losses(model, (noisy, clean, bandwidth), preroll, fidelity, envelope)
        loss = (SPECTRAL_WEIGHT * (parts["magnitude"] + parts["complex"]) + parts["stft"] + GAIN_WEIGHT * parts["gains"]
                - args.si_sdr_weight * parts["si_sdr"] + args.silence_weight * parts["silence"]
                + args.signal_weight * parts["signal"] + args.level_weight * parts["level"])
        if envelope is not None:
            loss = loss + args.envelope_weight * parts["envelope"]
        optimizer.zero_grad()
        loss.backward()
        norm = torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
        if torch.isfinite(norm):
            optimizer.step()
        step += 1
        elapsed += time.time() - started
        if step % 10 == 0:
            line = (f"step {step} min {elapsed / 60:.1f} lr {learning_rate(args, elapsed):.2e} loss {loss.item():.4f} "
                    + " ".join(f"{k} {v.item():.4f}" for k, v in parts.items()) + f" grad {norm.item():.2f}")
            print(line, flush=True)
            log.write(line + "\n")
            log.flush()
        if time.time() - last_save > args.checkpoint_minutes * 60 or elapsed >= end * 60.0:
            save(checkpoint, model, optimizer, step, elapsed, args)
            model.export_weights(os.path.join(args.work, f"weights_{step:06d}.bin"))
            improvement, attenuation = validate(model, validation)
            record = {"step": step, "minutes": elapsed / 60, "dev_si_sdr_improvement": improvement,
                      "dev_noise_attenuation_db": attenuation}
            print(json.dumps(record), flush=True)
            log.write(json.dumps(record) + "\n")
            log.flush()
            last_save = time.time()
        if not phase_two and elapsed >= args.minutes * 30.0:
            phase_two, batches = loader(step)
    print("done", flush=True)


if __name__ == "__main__":
    main()
