"""Builds the 48 kHz training and development corpora in training/work/corpus.

    python3 -m training.common.prepare [--workers 4] [--seed 1] [--only speech,noise,rir]

Speech: every source clip decoded, its rumble below 60 Hz removed, its silences trimmed, its
effective bandwidth estimated at the source rate, resampled to 48 kHz. Noise: the real recordings
plus generated noise of five kinds (babble from the split's own talkers). Impulse responses: the
measured one plus synthetic ones. Everything is split into train and dev (talkers and noise files
of dev never appear in train) and is the same on every run with the same seed."""
import argparse
import json
import os
import time
from multiprocessing import Pool

import numpy as np

from . import audio, noisegen, rir, sources
from .corpus import Corpus, CorpusWriter, SPLITS
from .paths import CORPUS_DIR, SAMPLE_RATE, WORK_DIR

G722_DIR = os.path.join(WORK_DIR, "decoded_g722")

MIN_SPEECH_SECONDS = 0.25
GENERATED_NOISE_SECONDS = 10.0
GENERATED_NOISE_COUNT = {"train": 48, "dev": 10}   # per kind
SYNTHETIC_RIR_COUNT = {"train": 200, "dev": 40}
NOISE_KINDS = list(noisegen.GENERATORS) + ["babble"]


def _seeded_rng(seed, *keys):
    return np.random.default_rng([seed] + [sources.stable_hash(str(k)) for k in keys])


def _decode_speech(item):
    """Worker: decode, high-pass, trim, measure and resample one speech clip."""
    try:
        x, rate = audio.load_audio(item["path"], G722_DIR)
    except Exception as exc:  # a damaged file is skipped, not fatal
        return item, None, f"{exc}"
    if len(x) < MIN_SPEECH_SECONDS * rate:
        return item, None, "too short"
    x = audio.remove_rumble(x, rate)
    snr = audio.clip_snr_db(x, rate)
    x = audio.trim_silences(x, rate)
    if len(x) < MIN_SPEECH_SECONDS * rate:
        return item, None, "too short after trimming"
    bw = audio.estimate_bandwidth(x, rate)
    y = audio.resample(x, rate, SAMPLE_RATE)
    meta = dict(item, source_rate=int(rate), clip_bandwidth_hz=bw, clip_snr_db=round(snr, 1),
                level_db=round(audio.active_level_db(y, SAMPLE_RATE), 1))
    return meta, y.astype(np.float32), None


def _decode_noise(item):
    x, rate = audio.load_audio(item["path"])
    item = dict(item)
    if len(x) < item.pop("min_seconds", 0.0) * rate:
        return item, None
    bw = audio.estimate_bandwidth(x, rate, below_ref_db=80.0)
    y = audio.resample(x, rate, SAMPLE_RATE)
    return dict(item, source_rate=int(rate), bandwidth_hz=bw), y.astype(np.float32)


def _talker_bandwidths(metas):
    """A talker's recording chain is the same for a folder of their clips at one source rate,
    but one short clip (an 'u', say) may hold little energy near the band edge: each clip gets
    the larger of its own estimate and its group's median, capped at its own Nyquist edge."""
    groups = {}

    def key(m):
        return m["talker"], m["source_rate"], os.path.dirname(m["path"])

    for m in metas:
        groups.setdefault(key(m), []).append(m["clip_bandwidth_hz"])
    for m in metas:
        group_bw = float(np.median(groups[key(m)]))
        m["bandwidth_hz"] = float(min(max(group_bw, m["clip_bandwidth_hz"]), 0.97 * m["source_rate"] / 2))


def prepare_speech(pool):
    items = sources.speech_items()
    print(f"speech: {len(items)} source files", flush=True)
    g722 = [it["path"] for it in items if it["path"].endswith(".g722")]
    batches = [g722[i: i + 60] for i in range(0, len(g722), 60)]
    pool.starmap(audio.decode_g722_batch, [(b, G722_DIR) for b in batches])
    writers = {split: CorpusWriter("speech", split, SAMPLE_RATE) for split in SPLITS}
    skipped = {}
    for meta, y, err in pool.imap(_decode_speech, items, chunksize=8):
        if y is None:
            skipped[err] = skipped.get(err, 0) + 1
            continue
        writers[meta.pop("split")].add(y, **meta)
    metas = [m for w in writers.values() for m in w.items]
    _talker_bandwidths(metas)
    for w in writers.values():
        w.close()
    print(f"speech: {len(metas)} clips kept, {sum(skipped.values())} skipped {skipped}", flush=True)


_babble_speech = {}


def _generate_noise(job):
    """Worker: one generated noise clip; babble draws from the same split's speech."""
    seed, split, kind, i = job
    rng = _seeded_rng(seed, "noise", split, kind, i)
    n = int(GENERATED_NOISE_SECONDS * SAMPLE_RATE)
    if kind == "babble":
        if split not in _babble_speech:
            _babble_speech[split] = Corpus("speech", split)
        speech = _babble_speech[split]
        picks = rng.choice(len(speech), size=min(len(speech), 120), replace=False)
        x = noisegen.babble(rng, n, SAMPLE_RATE, [np.asarray(speech.clip(j), np.float64) for j in picks],
                            [speech.items[j]["talker"] for j in picks])
    else:
        x = noisegen.GENERATORS[kind](rng, n, SAMPLE_RATE)
    return dict(path=f"generated:{kind}:{i}", source="generated", kind=kind, bandwidth_hz=SAMPLE_RATE / 2), \
        x.astype(np.float32)


def prepare_noise(pool, seed):
    real = sources.real_noise_items()
    decoded = pool.map(_decode_noise, real)
    for split in SPLITS:
        w = CorpusWriter("noise", split, SAMPLE_RATE)
        for (meta, y) in decoded:
            if y is not None and meta["split"] == split:
                w.add(y, **{k: v for k, v in meta.items() if k != "split"})
        jobs = [(seed, split, kind, i) for kind in NOISE_KINDS for i in range(GENERATED_NOISE_COUNT[split])]
        for meta, y in pool.imap(_generate_noise, jobs):
            w.add(y, **meta)
        w.close()
        print(f"noise {split}: {len(w.items)} clips", flush=True)


def prepare_rir(seed):
    for split in SPLITS:
        w = CorpusWriter("rir", split, SAMPLE_RATE)
        for item in sources.real_rir_items():
            if item["split"] == split:
                x, rate = audio.load_audio(item["path"])
                h = rir.align_measured(audio.resample(x, rate, SAMPLE_RATE), SAMPLE_RATE)
                w.add(h, path=item["path"], source="measured")
        for i in range(SYNTHETIC_RIR_COUNT[split]):
            h = rir.synthetic_rir(_seeded_rng(seed, "rir", split, i), SAMPLE_RATE)
            w.add(h, path=f"synthetic:{i}", source="synthetic")
        w.close()
        print(f"rir {split}: {len(w.items)} responses", flush=True)


def summarise():
    """Writes corpus/summary.json and prints it: hours, talkers and files per split."""
    summary = {}
    for split in SPLITS:
        sp = Corpus("speech", split)
        by_source = {}
        for it in sp.items:
            s = by_source.setdefault(it["source"], dict(clips=0, hours=0.0, talkers=set(), fullband_hours=0.0))
            s["clips"] += 1
            s["hours"] += it["length"] / sp.sample_rate / 3600
            s["talkers"].add(it["talker"])
            if it["bandwidth_hz"] >= 16000:
                s["fullband_hours"] += it["length"] / sp.sample_rate / 3600
        for s in by_source.values():
            s["talkers"] = sorted(s["talkers"])
            s["hours"] = round(s["hours"], 3)
            s["fullband_hours"] = round(s["fullband_hours"], 3)
        noise = Corpus("noise", split)
        kinds = {}
        for it in noise.items:
            kinds[it["kind"]] = kinds.get(it["kind"], 0) + 1
        summary[split] = dict(speech_hours=round(sp.seconds() / 3600, 3), speech_clips=len(sp),
                              talkers=len({it["talker"] for it in sp.items}), speech_by_source=by_source,
                              noise_files=len(noise), noise_hours=round(noise.seconds() / 3600, 3),
                              noise_by_kind=kinds, rir=len(Corpus("rir", split)))
    with open(os.path.join(CORPUS_DIR, "summary.json"), "w", encoding="utf-8") as f:
        json.dump(summary, f, indent=1)
    for split, s in summary.items():
        print(f"[{split}] speech {s['speech_hours']} h in {s['speech_clips']} clips, {s['talkers']} talkers; "
              f"noise {s['noise_files']} clips ({s['noise_hours']} h); {s['rir']} impulse responses")
        for src, v in s["speech_by_source"].items():
            print(f"    {src:9s} {v['hours']:6.3f} h  {v['clips']:5d} clips  {len(v['talkers']):3d} talkers"
                  f"  full-band {v['fullband_hours']:.3f} h")
    return summary


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--only", default="speech,noise,rir", help="comma-separated parts to (re)build")
    args = ap.parse_args()
    parts = set(args.only.split(","))
    t0 = time.time()
    os.makedirs(CORPUS_DIR, exist_ok=True)
    with Pool(args.workers) as pool:
        if "speech" in parts:
            sources.synth_speech(generate=True, workers=args.workers)
            prepare_speech(pool)
        if "noise" in parts:
            prepare_noise(pool, args.seed)
    if "rir" in parts:
        prepare_rir(args.seed)
    summarise()
    print(f"done in {time.time() - t0:.0f} s", flush=True)


if __name__ == "__main__":
    main()
