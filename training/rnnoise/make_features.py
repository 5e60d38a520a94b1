"""Dumps the suppressor's training material: for each mixture of training.common.mixer, passed
through one of the band limits of training.rnnoise.bandlimit, the network inputs of the noisy
signal and the target gains and voice-activity labels from its clean part, all computed by the
library's own C analysis.

    /usr/bin/python3 -m training.rnnoise.make_features --set base --split train --seed 1 --items 15000

Each set lives in training/work/rnnoise/features/<set>/ as chunks of 100 items; chunks already
written are kept, so an interrupted dump resumes.
"""
import argparse
import json
import os
from multiprocessing import Pool

import numpy as np

from training.rnnoise import features as F

WORK = os.path.join(F.ROOT, "training", "work", "rnnoise", "features")
CHUNK = 100  # mixtures per output file
KINDS = {"mixture": 0, "clean": 1, "noise_only": 2}

# The suppressor's mixtures: a fifth of the items are noise alone (its probability must fall on
# recorded noise, and its gains to nothing), recorded noise outweighs generated noise, and the
# talkers' voices and timbres vary.
MIXTURE = dict(p_clean=0.08, p_noise_only=0.2, p_reverb=0.3, snr_range=(-5.0, 25.0), level_range=(-60.0, 0.0),
               p_eq=0.3, p_lowered=0.1, p_raised=0.1,
               source_weights={"klettres": 0.27, "fillets": 0.25, "asterisk": 0.2, "mycroft": 0.23, "synth": 0.05},
               noise_weights={"ambience": 0.35, "household": 0.3, "shaped": 0.08, "hum": 0.05, "fan": 0.07,
                              "clicks": 0.05, "babble": 0.1})


def burst_tone_item(speech, rng, seconds, rate=48000):
    """A steady tone (a fundamental of 60-600 Hz and up to two harmonics, -45 to -15 dBFS) in light
    white noise, with a short loud burst (0.1-0.6 s, 5-25 dB over the tone) every 1.5-3 s: half of
    them a synthetic voiced sound (harmonics of 90-250 Hz falling as 1/h), half the loudest stretch
    of `speech` (an item of training.common.mixer). The burst is the speech, the tone and the noise
    are noise: after a burst the tone must be taken away again as it was before."""
    n = int(round(seconds * rate))
    t = np.arange(n) / rate
    f0 = float(np.exp(rng.uniform(np.log(60.0), np.log(600.0))))
    tone = sum(rng.uniform(0.2, 1.0) ** (k > 1) * np.sin(2 * np.pi * f0 * k * t + rng.uniform(0, 2 * np.pi))
               for k in range(1, int(rng.integers(1, 4)) + 1) if f0 * k < rate / 2)
    level_db = rng.uniform(-45.0, -15.0)
    tone *= 10 ** (level_db / 20) / np.sqrt(np.mean(tone ** 2))
    noise = tone + rng.standard_normal(n) * 10 ** ((level_db - rng.uniform(25.0, 50.0)) / 20)
    clean = np.zeros(n)
    source = np.asarray(speech["clean"], np.float64)
    bandwidth = rate / 2
    start = rng.uniform(0.5, 1.5)
    while start < seconds - 0.7:
        length = int(rng.uniform(0.1, 0.6) * rate)
        i0 = int(start * rate)
        if rng.uniform() < 0.5 or not np.any(source):
            f = rng.uniform(90.0, 250.0)
            tt = np.arange(length) / rate
            burst = sum(np.sin(2 * np.pi * f * h * tt) / h for h in range(1, 13) if f * h < rate / 2)
        else:
            energy = np.convolve(source ** 2, np.ones(length), "valid")[::480]
            j = int(np.argmax(energy)) * 480
            burst = source[j:j + length].copy()
            bandwidth = speech.get("bandwidth_hz") or bandwidth
        fade = np.minimum(1.0, np.minimum(np.arange(length), np.arange(length)[::-1]) / (0.005 * rate))
        burst *= fade * 10 ** ((level_db + rng.uniform(5.0, 25.0)) / 20) / max(np.sqrt(np.mean(burst ** 2)), 1e-9)
        clean[i0:i0 + length] = burst[:n - i0]
        start += length / rate + rng.uniform(1.5, 3.0)
    peak = np.max(np.abs(clean + noise))
    if peak > 0.99:
        clean, noise = clean * 0.99 / peak, noise * 0.99 / peak
    return dict(noisy=(clean + noise).astype(np.float32), clean=clean.astype(np.float32),
                noise=noise.astype(np.float32), kind="mixture", bandwidth_hz=float(bandwidth))


def _chunk(args):
    set_name, split, seed, seconds, chunk, items, options, shares, library_host = args
    from training.common.mixer import MixtureSource  # imported in the worker
    from training.rnnoise.bandlimit import CODES, LIMITS, apply_band_limit

    path = os.path.join(WORK, set_name, f"{split}_{chunk:04d}.npz")
    if os.path.exists(path):
        return path
    options = dict(options)
    burst_tone = options.pop("burst_tone", False)
    source = MixtureSource(split, seed, seconds, sample_rate=48000, **options)
    feats, gains, vads, kinds, limits, bands = [], [], [], [], [], []
    for index in range(chunk * CHUNK, min(items, (chunk + 1) * CHUNK)):
        item = source[index]
        if burst_tone:
            item = burst_tone_item(item, np.random.default_rng([seed, 8191, index]), seconds)
        m = apply_band_limit(item, np.random.default_rng([seed, 4099, index]),
                             LIMITS if shares is None else tuple(shares.items()), library_host)
        clean = np.asarray(m["clean"], np.float32)
        has_speech = m["kind"] != "noise_only" and bool(np.any(clean != 0.0))
        f, ec, ey, _ = F.extract(np.asarray(m["noisy"], np.float32), clean)
        g, v = F.targets(ec, ey, m.get("bandwidth_hz"), has_speech)
        feats.append(f)
        gains.append(g)
        vads.append(v)
        bands.append(ey)
        kinds.append(KINDS.get(m["kind"], 0))
        limits.append(CODES[m["band_limit"]])
    frames = min(len(f) for f in feats)
    np.savez(path + ".tmp.npz", features=np.stack([f[:frames] for f in feats]),
             gains=np.stack([g[:frames] for g in gains]), vad=np.stack([v[:frames] for v in vads]),
             noisy_bands=np.stack([e[:frames] for e in bands]).astype(np.float32),
             kind=np.array(kinds, np.int8), band_limit=np.array(limits, np.int8))
    os.replace(path + ".tmp.npz", path)
    return path


def make(set_name, split, seed, items, seconds, workers, options, limits=None, library_host=False):
    """`limits`: shares of the band limits of training.rnnoise.bandlimit by name (None: its
    LIMITS); `library_host`: host-rate round trips come back up through the library's resampler."""
    os.makedirs(os.path.join(WORK, set_name), exist_ok=True)
    with open(os.path.join(WORK, set_name, f"{split}_settings.json"), "w") as f:
        settings = dict(split=split, seed=seed, items=items, seconds=seconds, mixture=options, limits=limits)
        if library_host:
            settings["library_host"] = True
        json.dump(settings, f, indent=1)
    F.library()  # build the module once, before the workers load it
    jobs = [(set_name, split, seed, seconds, c, items, options, limits, library_host) for c in range((items + CHUNK - 1) // CHUNK)]
    with Pool(workers) as pool:
        for path in pool.imap_unordered(_chunk, jobs):
            print("wrote", path, flush=True)


def chunk_paths(set_name, split):
    d = os.path.join(WORK, set_name)
    if not os.path.isdir(d):
        return []
    return sorted(os.path.join(d, n) for n in os.listdir(d)
                  if n.startswith(split + "_") and n.endswith(".npz") and ".tmp" not in n)


def load(set_name, split, limit=None):
    """Chunks of a set: dict of features [N, T, 42], gains [N, T, 22], vad [N, T], noisy band
    energies [N, T, 22], kind [N], band_limit [N]."""
    parts = [np.load(p) for p in chunk_paths(set_name, split)[:limit]]
    if not parts:
        raise FileNotFoundError(f"no features of set {set_name!r}, split {split!r}")
    frames = min(p["features"].shape[1] for p in parts)
    out = {k: np.concatenate([p[k][:, :frames] for p in parts]) for k in ("features", "gains", "vad", "noisy_bands")}
    for k in ("kind", "band_limit"):
        out[k] = np.concatenate([p[k] for p in parts])
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--set", default="base", help="name of the feature set (a folder of its own)")
    ap.add_argument("--split", default="train", choices=("train", "dev"))
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--items", type=int, default=3000)
    ap.add_argument("--seconds", type=float, default=8.0)
    ap.add_argument("--workers", type=int, default=3)
    ap.add_argument("--mixture", default="{}", help="JSON: mixer options over the suppressor's defaults")
    ap.add_argument("--limits", default=None,
                    help='JSON: share of each band limit of bandlimit.py, e.g. {"host16": 0.2} (default: its LIMITS)')
    ap.add_argument("--library-host", action="store_true",
                    help="host-rate round trips of the band limits come back up through the library's own "
                         "input resampler (pass band to 95%% of the host's Nyquist frequency)")
    args = ap.parse_args()
    options = dict(MIXTURE, **json.loads(args.mixture))
    limits = None if args.limits is None else json.loads(args.limits)
    make(args.set, args.split, args.seed, args.items, args.seconds, args.workers, options, limits, args.library_host)


if __name__ == "__main__":
    main()
