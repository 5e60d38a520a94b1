"""Writes the fixed development set (held-out talkers and held-out noise recordings only) as WAV files.

    python3 -m training.common.make_dev_set [--mixtures 20] [--seconds 5] [--seed 7]

Noise: only recorded noise, each held-out recording (whole noise kinds never heard in training among
them, see sources.HELD_OUT_NOISE_KINDS) on its own; the one-second ambience snippets of a category
count as one recording. Speech: held-out talkers of every source, full-band talkers among them.
Categories: mixtures at -5, 0, 5, 10, 15 and 20 dB SNR (`--mixtures` per SNR, the recordings taken in
turn), clean speech, clean full-band speech (at least 16 kHz wide), noise only (one item per recording)
and telephone-band noise only (each recording band-passed to 300-3400 Hz). Speech active levels are
drawn from -35..-15 dBFS, noise-only levels from -45..-20 dBFS; no reverberation, so the dry clean
speech is the reference.

Written to training/work/devset/<rate>/<id>_{noisy,clean,noise}.wav (float32 WAV) at 48000, 16000 and
8000 Hz: the 16 kHz items are the 48 kHz ones resampled (speech and noise alike lose their top band,
as behind a 16 kHz host), the 8 kHz items go through a telephone line's 300-3400 Hz band-pass first
(`mixer.telephone_channel`, a telephone-band host): under 300 Hz the voice's fundamental still passes,
attenuated, as on a real line, so every one of ESTOI's bands holds speech (a sharp band edge would leave
its three lowest bands to rounding residue). training/work/devset/manifest.json describes every item."""
import argparse
import json
import math
import os

import numpy as np
import soundfile as sf

from . import audio
from .mixer import MixtureSource, active_power, band_limit, telephone_channel
from .paths import DEVSET_DIR, SAMPLE_RATE
from .sources import stable_hash

SNRS = (-5, 0, 5, 10, 15, 20)
RATES = (48000, 16000, 8000)
FULLBAND_HZ = 16000.0
PHONE_BAND_HZ = (300.0, 3400.0)
SPEECH_LEVELS_DBFS = (-35.0, -15.0)
NOISE_LEVELS_DBFS = (-45.0, -20.0)
# Every held-out source is heard; the 16 kHz read speech most, synthetic voices least.
DEV_SOURCE_WEIGHTS = {"speechocean": 0.3, "klettres": 0.15, "ktuberling": 0.15, "fillets": 0.1,
                      "asterisk": 0.1, "mycroft": 0.15, "synth": 0.05}


def held_out_recordings(noise):
    """Recording name -> indices of its clips in the dev noise corpus (recorded noise only)."""
    out = {}
    for i, it in enumerate(noise.items):
        if it["source"] != "generated":
            out.setdefault(it["kind"], []).append(i)
    return dict(sorted(out.items()))


def _rng(seed, *keys):
    return np.random.default_rng([seed] + [stable_hash(str(k)) for k in keys])


def build(mixtures, clean_items, fullband_items, seconds, seed, out_dir=DEVSET_DIR, rates=RATES):
    n = int(round(seconds * SAMPLE_RATE))
    speech_src = MixtureSource("dev", seed=seed, seconds=seconds, p_clean=1.0, p_noise_only=0.0, p_reverb=0.0,
                               level_range=SPEECH_LEVELS_DBFS, source_weights=DEV_SOURCE_WEIGHTS)
    fullband_src = MixtureSource("dev", seed=seed + 3, seconds=seconds, p_clean=1.0, p_noise_only=0.0,
                                 p_reverb=0.0, level_range=SPEECH_LEVELS_DBFS, min_bandwidth_hz=FULLBAND_HZ,
                                 source_weights={"klettres": 1.0, "ktuberling": 1.0})
    speech_src._load()
    recordings = held_out_recordings(speech_src.noise)
    names = list(recordings)
    manifest = dict(seconds=seconds, seed=seed, rates=list(rates), snrs=list(SNRS), phone_band_hz=list(PHONE_BAND_HZ),
                    recordings=names, items=[])
    for rate in rates:
        os.makedirs(os.path.join(out_dir, str(rate)), exist_ok=True)

    def noise_of(name, *keys):
        x = speech_src._noise_from(_rng(seed, "noise", name, *keys), recordings[name], n)
        return x / math.sqrt(float(np.mean(x ** 2)) + 1e-20)

    def write(item_id, clean, noise, **meta):
        peak = float(np.abs(clean + noise).max())
        if peak > 0.99:
            clean, noise = clean * (0.99 / peak), noise * (0.99 / peak)
            meta["level_dbfs"] += 20 * math.log10(0.99 / peak)
        for rate in rates:
            c, z = clean, noise
            if rate == 8000:
                c, z = (telephone_channel(v, SAMPLE_RATE, *PHONE_BAND_HZ) for v in (c, z))
            c, z = audio.resample(c, SAMPLE_RATE, rate), audio.resample(z, SAMPLE_RATE, rate)
            d = os.path.join(out_dir, str(rate))
            audio.write_wav(os.path.join(d, f"{item_id}_clean.wav"), c, rate)
            audio.write_wav(os.path.join(d, f"{item_id}_noise.wav"), z, rate)
            audio.write_wav(os.path.join(d, f"{item_id}_noisy.wav"), np.asarray(c) + np.asarray(z), rate)
        meta["level_dbfs"] = round(meta["level_dbfs"], 2)
        manifest["items"].append(dict(id=item_id, **meta))

    for j, snr in enumerate(SNRS):
        for k in range(mixtures):
            index = j * mixtures + k
            it = speech_src[index]
            name = names[index % len(names)]
            speech = it["clean"].astype(np.float64)
            noise = noise_of(name, "mixture", index)
            noise *= math.sqrt(active_power(speech, SAMPLE_RATE) / 10 ** (snr / 10))
            write(f"snr{snr:+03d}_{k:02d}", speech, noise, category="mixture", snr_db=snr,
                  level_dbfs=it["level_dbfs"], bandwidth_hz=it["bandwidth_hz"], talker=it["talker"], noise_kind=name)
    for category, prefix, src, count in (("clean", "clean", speech_src, clean_items),
                                         ("fullband_clean", "fullband", fullband_src, fullband_items)):
        for k in range(count):
            it = src[10_000 + k]
            write(f"{prefix}_{k:02d}", it["clean"].astype(np.float64), np.zeros(n), category=category, snr_db=None,
                  level_dbfs=it["level_dbfs"], bandwidth_hz=it["bandwidth_hz"], talker=it["talker"], noise_kind=None)
    for k, name in enumerate(names):
        for category, prefix, band in (("noise_only", "noise", None), ("noise_phone", "phone", PHONE_BAND_HZ)):
            level = float(_rng(seed, "level", category, name).uniform(*NOISE_LEVELS_DBFS))
            noise = noise_of(name, category)
            if band:
                noise = band_limit(noise, SAMPLE_RATE, *band)
                noise /= math.sqrt(float(np.mean(noise ** 2)) + 1e-20)
            write(f"{prefix}_{k:02d}", np.zeros(n), noise * 10 ** (level / 20), category=category, snr_db=None,
                  level_dbfs=level, bandwidth_hz=None, talker=None, noise_kind=name)
    counts = {}
    for it in manifest["items"]:
        counts[it["category"]] = counts.get(it["category"], 0) + 1
    print(f"{counts}; {len(names)} held-out noise recordings", flush=True)
    with open(os.path.join(out_dir, "manifest.json"), "w", encoding="utf-8") as f:
        json.dump(manifest, f, indent=1)
    return manifest


def load_manifest(dev_dir=DEVSET_DIR):
    with open(os.path.join(dev_dir, "manifest.json"), encoding="utf-8") as f:
        return json.load(f)


def item_path(dev_dir, rate, item_id, part):
    """Path of one item's `part` ("noisy", "clean" or "noise") at `rate`."""
    return os.path.join(dev_dir, str(rate), f"{item_id}_{part}.wav")


def read_item(dev_dir, rate, item_id, parts=("noisy", "clean", "noise")):
    """One item's signals at `rate` as float64 arrays, keyed by part."""
    out = {}
    for part in parts:
        x, r = sf.read(item_path(dev_dir, rate, item_id, part), dtype="float64")
        if r != rate:
            raise ValueError(f"{item_id}_{part}: {r} Hz, expected {rate}")
        out[part] = x
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--mixtures", type=int, default=20, help="mixtures per SNR")
    ap.add_argument("--clean-items", type=int, default=12)
    ap.add_argument("--fullband-items", type=int, default=10)
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--out", default=DEVSET_DIR)
    args = ap.parse_args()
    m = build(args.mixtures, args.clean_items, args.fullband_items, args.seconds, args.seed, args.out)
    print(f"{len(m['items'])} items written to {args.out}")


if __name__ == "__main__":
    main()
