"""Evaluates the shipped library, through its C interface, on the development set.

    python3 -m training.common.evaluate --mode HIGH --mode LOW --mode OFF --rate 48000 \
        [--lib build-x/src/engine/libqvx-tessavo.so] [--jobs 3] [--dnsmos] [--no-quiet]

For each mode: the chain's latency (cross-correlation of a clean item's output with its input,
to a fraction of a sample), then per item, with the output aligned to that latency and the
first half second (the adaptive blocks' warm-up) left out:
  - SI-SDR of the input and of the output against the clean speech, per input SNR;
  - clean speech: SI-SDR of the output against the aligned clean input;
  - noise only: attenuation in dB (input energy over output energy);
  - full-band clean speech: energy change in dB of each band above 4 kHz;
  - speech probability per 10 ms frame against labels from the clean speech's frame energy:
    share of speech frames with p > 0.85, of noise-only frames with p < 0.025, ROC AUC; the
    same again with the whole input 40 dB quieter;
  - DNSMOS (SIG, BAK, OVRL) of the output at 16 kHz, with --dnsmos, when the scorer is set up.
Results are printed and written to training/work/eval/<mode>_<rate>.json."""
import argparse
import json
import math
import os
import subprocess
import tempfile
from multiprocessing import Pool

import numpy as np

from . import audio, metrics
from .make_dev_set import item_path, load_manifest, read_item
from .paths import DEVSET_DIR, DNSMOS_DIR, EVAL_DIR
from .qvx import Library

WARMUP_SECONDS = 0.5
QUIET_DB = -40.0
NOISE_CATEGORIES = ("noise_only", "noise_phone")
NOISE_GATE_AFTER_SECONDS = 1.0  # the gain control's pause gate is judged from here on
HIGH_BANDS = ((4000, 6000), (6000, 8000), (8000, 12000), (12000, 16000), (16000, 20000))
MAX_LATENCY_SECONDS = 0.1

_lib = None


def _library(path):
    global _lib
    if _lib is None or _lib.path != path:
        _lib = Library(path)
    return _lib


def _read(dev_dir, rate, item_id, part):
    return read_item(dev_dir, rate, item_id, (part,))[part]


def measure_latency(lib_path, dev_dir, rate, mode, manifest):
    """The chain's delay in samples at `rate`, from a clean item."""
    clean_id = next(it["id"] for it in manifest["items"] if it["category"] == "clean")
    x = _read(dev_dir, rate, clean_id, "clean")
    out, _, _ = _library(lib_path).process(x, rate, mode)
    return metrics.estimate_delay(x, out, MAX_LATENCY_SECONDS * rate)


def evaluate_item(job):
    """Worker: runs one item through the library and measures it."""
    lib_path, dev_dir, rate, mode, delay, item, quiet, wav_dir = job
    lib = _library(lib_path)
    clean = _read(dev_dir, rate, item["id"], "clean")
    noisy = _read(dev_dir, rate, item["id"], "noisy")
    out, probs, _ = lib.process(noisy, rate, mode)
    skip = int(WARMUP_SECONDS * rate)
    res = dict(id=item["id"], category=item["category"], snr_db=item["snr_db"], noise_kind=item.get("noise_kind"))
    ref, est = metrics.align(clean, out, delay, skip)
    noisy_ref, _ = metrics.align(noisy, out, delay, skip)
    if item["category"] not in NOISE_CATEGORIES:
        res["si_sdr_in"] = metrics.si_sdr(clean[skip:], noisy[skip:])
        res["si_sdr_out"] = metrics.si_sdr(ref, est)
        # the scale of the output's projection on the clean speech: how much louder or quieter the
        # speech comes out (noise removal that lowers the speech with it shows here, not in SI-SDR)
        scale = float(np.dot(est, ref) / max(np.dot(ref, ref), 1e-30))
        res["speech_level_change_db"] = 20 * math.log10(max(scale, 1e-6))
    else:
        res["attenuation_db"] = 10 * math.log10(np.sum(noisy_ref ** 2) / max(np.sum(est ** 2), 1e-30))
        # The gain control lifts what it takes for speech: the noise's level change with it on.
        out_agc, _, _ = lib.process(noisy, rate, mode, agc=True)
        _, est_agc = metrics.align(noisy, out_agc, delay, skip)
        res["agc_level_change_db"] = 10 * math.log10(max(np.sum(est_agc ** 2), 1e-30) / np.sum(noisy_ref ** 2))
        after = int(NOISE_GATE_AFTER_SECONDS * 100)
        res["noise_frames_below_gate"] = float(np.mean(probs[after: len(noisy) // (rate // 100)] < 0.025))
    if item["category"] == "mixture":
        res["estoi_in"] = metrics.estoi(clean[skip:], noisy[skip:], rate)
        res["estoi_out"] = metrics.estoi(ref, est, rate)
        frame = rate // 100
        pauses = np.repeat(metrics.frame_labels(ref, rate) == 0, frame)
        m = min(len(pauses), len(est))
        pauses = pauses[:m]
        if pauses.sum() >= 10 * frame:
            res["pause_attenuation_db"] = 10 * math.log10(
                np.sum(noisy_ref[:m][pauses] ** 2) / max(np.sum(est[:m][pauses] ** 2), 1e-30))
    if item["category"] == "fullband_clean":
        bands = [b for b in HIGH_BANDS if b[1] <= min(item["bandwidth_hz"], rate / 2) + 1]
        if bands:
            change = metrics.band_energies_db(est, rate, bands) - metrics.band_energies_db(ref, rate, bands)
            res["band_change_db"] = {f"{lo // 1000}-{hi // 1000}k": float(c) for (lo, hi), c in zip(bands, change)}
    labels = metrics.frame_labels(clean, rate)
    first = skip // (rate // 100)
    n = min(len(labels), len(probs))
    lab, p = labels[first:n], probs[first:n]
    res["vad_speech"] = p[lab == 1].tolist()
    res["vad_noise"] = p[lab == 0].tolist()
    if quiet:
        _, pq, _ = lib.process(noisy * 10 ** (QUIET_DB / 20), rate, mode)
        pq = pq[first:n]
        res["vad_quiet_speech"] = pq[lab == 1].tolist()
        res["vad_quiet_noise"] = pq[lab == 0].tolist()
    if wav_dir:
        aligned = metrics.fractional_delay(out, -delay)[: len(noisy)]
        audio.write_wav(os.path.join(wav_dir, f"{item['id']}.wav"), audio.resample(aligned, rate, 16000), 16000)
    return res


def _mean(values):
    v = [x for x in values if x is not None and math.isfinite(x)]
    return float(np.mean(v)) if v else float("nan")


def summarise(results):
    s = dict(per_snr={}, vad={}, vad_quiet={})
    for snr in sorted({r["snr_db"] for r in results if r["category"] == "mixture"}):
        rows = [r for r in results if r["category"] == "mixture" and r["snr_db"] == snr]
        s["per_snr"][f"{snr:g}"] = dict(
            items=len(rows), si_sdr_in=_mean(r["si_sdr_in"] for r in rows),
            si_sdr_out=_mean(r["si_sdr_out"] for r in rows),
            si_sdr_improvement=_mean(r["si_sdr_out"] - r["si_sdr_in"] for r in rows),
            speech_level_change_db=_mean(r["speech_level_change_db"] for r in rows),
            vad=metrics.vad_summary([p for r in rows for p in r["vad_speech"]],
                                    [p for r in rows for p in r["vad_noise"]]))
    clean = [r["si_sdr_out"] for r in results if r["category"] in ("clean", "fullband_clean")]
    if clean:
        s["clean_si_sdr"] = dict(mean=_mean(clean), median=float(np.median(clean)), min=float(np.min(clean)),
                                 items=len(clean))
        s["clean_speech_level_change_db"] = _mean(r["speech_level_change_db"] for r in results
                                                  if r["category"] in ("clean", "fullband_clean"))
    mixtures = [r for r in results if r["category"] == "mixture"]
    if mixtures:
        s["si_sdr_improvement_mean"] = _mean(r["si_sdr_out"] - r["si_sdr_in"] for r in mixtures)
        s["estoi"] = dict(input=_mean(r["estoi_in"] for r in mixtures), output=_mean(r["estoi_out"] for r in mixtures))
        for snr, row in s["per_snr"].items():
            rows = [r for r in mixtures if f"{r['snr_db']:g}" == snr]
            row["estoi_in"] = _mean(r["estoi_in"] for r in rows)
            row["estoi_out"] = _mean(r["estoi_out"] for r in rows)
        pauses = [r["pause_attenuation_db"] for r in mixtures if "pause_attenuation_db" in r]
        if pauses:
            s["pause_attenuation_db"] = dict(mean=_mean(pauses), median=float(np.median(pauses)), items=len(pauses))
    for category, key in (("noise_only", "noise_attenuation_db"), ("noise_phone", "phone_noise_attenuation_db")):
        rows = [r for r in results if r["category"] == category]
        if not rows:
            continue
        atten = [r["attenuation_db"] for r in rows]
        worst = min(rows, key=lambda r: r["attenuation_db"])
        s[key] = dict(median=float(np.median(atten)), mean=_mean(atten), min=float(np.min(atten)),
                      worst=worst["noise_kind"], items=len(atten),
                      per_recording={r["noise_kind"]: round(r["attenuation_db"], 2) for r in rows})
        s[key.replace("attenuation", "agc_level_change")] = dict(
            median=float(np.median([r["agc_level_change_db"] for r in rows])),
            max=float(np.max([r["agc_level_change_db"] for r in rows])))
        s[key.replace("_attenuation_db", "_frames_below_gate")] = _mean(r["noise_frames_below_gate"] for r in rows)
    bands = {}
    for r in results:
        for b, c in r.get("band_change_db", {}).items():
            bands.setdefault(b, []).append(c)
    if bands:
        s["fullband_band_change_db"] = {b: dict(mean=_mean(v), worst=float(np.min(v)), items=len(v))
                                        for b, v in bands.items()}
    groups = {"all": results,
              "mixtures": [r for r in results if r["category"] == "mixture"],
              "clean_and_noise_only": [r for r in results if r["category"] != "mixture"]}
    for key, prefix in (("vad", "vad_"), ("vad_quiet", "vad_quiet_")):
        if not any(prefix + "speech" in r for r in results):
            continue
        for name, rows in groups.items():
            s[key][name] = metrics.vad_summary(
                [p for r in rows for p in r.get(prefix + "speech", [])],
                [p for r in rows for p in r.get(prefix + "noise", [])])
    return s


def run_dnsmos(files, threads=3):
    """DNSMOS scores of 16 kHz files, or None when the scorer is not set up."""
    script = os.path.join(DNSMOS_DIR, "dnsmos.js")
    if not os.path.exists(os.path.join(DNSMOS_DIR, "node_modules", "onnxruntime-node")):
        print(f"DNSMOS: the scorer's runtime is not installed (run `npm ci --onnxruntime-node-install=skip` "
              f"in {DNSMOS_DIR})")
        return None
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
        f.write("\n".join(files))
        listing = f.name
    try:
        proc = subprocess.run(["node", script, "--model", os.path.join(DNSMOS_DIR, "sig_bak_ovr.onnx"),
                               "--threads", str(threads), "--list", listing],
                              capture_output=True, text=True, check=True)
    finally:
        os.unlink(listing)
    return {os.path.basename(d["file"])[:-4]: d for d in map(json.loads, proc.stdout.splitlines()) if d}


_input_scores = {}


def dnsmos_of_input(dev_dir, items, rate):
    """DNSMOS of the unprocessed inputs at `rate` (resampled to 16 kHz like the outputs), scored once per
    set of items."""
    key = (dev_dir, rate, tuple(it["id"] for it in items))
    if key not in _input_scores:
        if rate == 16000:
            files = [item_path(dev_dir, 16000, it["id"], "noisy") for it in items]
        else:
            folder = os.path.join(EVAL_DIR, "wav", f"input_{rate}")
            os.makedirs(folder, exist_ok=True)
            files = []
            for it in items:
                files.append(os.path.join(folder, f"{it['id']}_noisy.wav"))
                audio.write_wav(files[-1], audio.resample(_read(dev_dir, rate, it["id"], "noisy"), rate, 16000), 16000)
        scores = run_dnsmos(files)
        _input_scores[key] = dnsmos_table({k[: -len("_noisy")]: v for k, v in scores.items()}, items)
    return _input_scores[key]


def dnsmos_table(scores, items):
    by_cat = {}
    for it in items:
        key = it["category"] if it["category"] != "mixture" else f"snr {it['snr_db']:+g}"
        d = scores.get(it["id"])
        if d:
            by_cat.setdefault(key, []).append((d["SIG"], d["BAK"], d["OVRL"]))
    return {k: dict(SIG=_mean(v[0] for v in rows), BAK=_mean(v[1] for v in rows),
                    OVRL=_mean(v[2] for v in rows), items=len(rows)) for k, rows in by_cat.items()}


def evaluate(mode, rate, lib_path, dev_dir, jobs, quiet, dnsmos, limit=None):
    manifest = load_manifest(dev_dir)
    items = manifest["items"]
    if limit:  # an even sample over the categories, for a quick check
        items = items[:: max(1, math.ceil(len(items) / limit))][:limit]
    lib = _library(lib_path)
    delay = measure_latency(lib.path, dev_dir, rate, mode, manifest)
    print(f"[{mode} @ {rate} Hz] library {lib.path} ({lib.version()}); latency {delay:.2f} samples", flush=True)
    wav_dir = os.path.join(EVAL_DIR, "wav", f"{mode}_{rate}") if dnsmos else None
    if wav_dir:
        os.makedirs(wav_dir, exist_ok=True)
    work = [(lib.path, dev_dir, rate, mode, delay, it, quiet, wav_dir) for it in items]
    with Pool(jobs) as pool:
        results = pool.map(evaluate_item, work, chunksize=1)
    summary = dict(mode=mode, rate=rate, library=lib.path, version=lib.version(), latency_samples=delay,
                   warmup_seconds=WARMUP_SECONDS, **summarise(results))
    if dnsmos:
        scores = run_dnsmos([os.path.join(wav_dir, f"{it['id']}.wav") for it in items])
        if scores is not None:
            summary["dnsmos"] = dnsmos_table(scores, items)
            summary["dnsmos_input"] = dnsmos_of_input(dev_dir, items, rate)
    summary["items"] = [{k: v for k, v in r.items() if not k.startswith("vad_")} for r in results]
    os.makedirs(EVAL_DIR, exist_ok=True)
    with open(os.path.join(EVAL_DIR, f"{mode}_{rate}.json"), "w", encoding="utf-8") as f:
        json.dump(summary, f, indent=1)
    return summary


TABLE_HEADER = ("| mode @ rate | ΔSI-SDR at -5/0/5/10/15/20 dB (mean) | ESTOI in → out | noise alone quieter "
                "(median / min) | 300-3400 Hz noise alone quieter (median / min) | pauses quieter | ROC AUC "
                "(mixtures) | noise frames p < 0.025 after 1 s | noise alone with AGC (median) | clean SI-SDR "
                "(mean / min) | DNSMOS OVRL in → out (mixtures) |")


def _dnsmos_ovrl(s, key):
    rows = [v for k, v in s.get(key, {}).items() if k.startswith("snr ")]
    return _mean(v["OVRL"] for v in rows) if rows else float("nan")


def table_rows(summaries):
    """One Markdown row per summary with the figures the targets are stated in."""
    rows = [TABLE_HEADER, "|" + "---|" * (TABLE_HEADER.count("|") - 1)]
    for s in summaries:
        snr = "/".join(f"{v['si_sdr_improvement']:+.1f}" for v in s["per_snr"].values())
        est = s.get("estoi", {})
        n, ph = s.get("noise_attenuation_db", {}), s.get("phone_noise_attenuation_db", {})
        c = s.get("clean_si_sdr", {})
        cell = lambda d, a, b: f"{d[a]:.1f} / {d[b]:.1f}" if d else "–"  # noqa: E731
        rows.append(
            f"| {s['mode']} @ {s['rate'] // 1000} kHz | {snr} ({s.get('si_sdr_improvement_mean', float('nan')):+.2f}) "
            f"| {est.get('input', float('nan')):.3f} → {est.get('output', float('nan')):.3f} "
            f"| {cell(n, 'median', 'min')} | {cell(ph, 'median', 'min')} "
            f"| {s.get('pause_attenuation_db', {}).get('mean', float('nan')):.1f} "
            f"| {s.get('vad', {}).get('mixtures', {}).get('auc', float('nan')):.3f} "
            f"| {s.get('noise_frames_below_gate', float('nan')):.2f} "
            f"| {s.get('noise_agc_level_change_db', {}).get('median', float('nan')):+.1f} dB "
            f"| {cell(c, 'mean', 'min')} | {_dnsmos_ovrl(s, 'dnsmos_input'):.2f} → {_dnsmos_ovrl(s, 'dnsmos'):.2f} |")
    return rows


def print_report(summaries):
    first = summaries[0]
    print(f"\nSI-SDR (dB) at {first['rate']} Hz, output aligned by the measured latency; improvement in brackets")
    print(f"{'SNR':>5} {'input':>7}" + "".join(f" {s['mode']:>16}" for s in summaries))
    for snr, row in first["per_snr"].items():
        cells = "".join(f" {s['per_snr'][snr]['si_sdr_out']:7.2f} ({s['per_snr'][snr]['si_sdr_improvement']:+6.2f})"
                        for s in summaries)
        print(f"{snr:>5} {row['si_sdr_in']:7.2f}{cells}")
    for s in summaries:
        print(f"\n[{s['mode']}] latency {s['latency_samples']:.2f} samples")
        if "clean_si_sdr" in s:
            c = s["clean_si_sdr"]
            print(f"  clean speech SI-SDR: mean {c['mean']:.2f} dB, median {c['median']:.2f} dB, "
                  f"min {c['min']:.2f} dB ({c['items']} items)")
        for key, label in (("noise_attenuation_db", "noise alone"), ("phone_noise_attenuation_db", "300-3400 Hz noise alone")):
            if key in s:
                a = s[key]
                print(f"  {label} quieter by: median {a['median']:.2f} dB, min {a['min']:.2f} dB ({a['worst']}), "
                      f"{a['items']} recordings; with AGC {s[key.replace('attenuation', 'agc_level_change')]['median']:+.2f} dB")
                print("    " + ", ".join(f"{k} {v:.1f}" for k, v in a["per_recording"].items()))
        print("  speech level change (dB) at " + ", ".join(
            f"{snr} dB SNR {row['speech_level_change_db']:+.1f}" for snr, row in s["per_snr"].items())
            + f"; clean speech {s.get('clean_speech_level_change_db', float('nan')):+.1f}")
        if "pause_attenuation_db" in s:
            print(f"  speech pauses in mixtures quieter by {s['pause_attenuation_db']['mean']:.2f} dB (mean of "
                  f"{s['pause_attenuation_db']['items']} items)")
        if "fullband_band_change_db" in s:
            print("  full-band speech, energy change per band: " + ", ".join(
                f"{b} {v['mean']:+.2f} dB (worst {v['worst']:+.2f})" for b, v in s["fullband_band_change_db"].items()))
        for key, label in (("vad", "speech probability"), ("vad_quiet", f"speech probability, input {QUIET_DB:+.0f} dB")):
            for group, v in s.get(key, {}).items():
                print(f"  {label} [{group}]: speech frames p>0.85 {v['speech_above']:.3f} ({v['speech_frames']}), "
                      f"noise frames p<0.025 {v['noise_below']:.3f} ({v['noise_frames']}), AUC {v['auc']:.3f}")
    print("\n" + "\n".join(table_rows(summaries)))
    scored = [s for s in summaries if "dnsmos" in s]
    if scored:
        print("\nDNSMOS SIG / BAK / OVRL of the 16 kHz output (input: the unprocessed item, resampled alike)")
        print(f"{'':>15} {'input':>18}" + "".join(f" {s['mode']:>18}" for s in scored))
        for cat, v in scored[0]["dnsmos_input"].items():
            cells = "".join(f"   {s['dnsmos'][cat]['SIG']:.2f} {s['dnsmos'][cat]['BAK']:.2f} {s['dnsmos'][cat]['OVRL']:.2f}"
                            for s in scored)
            print(f"{cat:>15}    {v['SIG']:.2f} {v['BAK']:.2f} {v['OVRL']:.2f}{cells}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--mode", action="append", choices=["HIGH", "LOW", "OFF"], help="repeatable")
    ap.add_argument("--rate", type=int, default=48000, choices=[48000, 16000, 8000])
    ap.add_argument("--lib", default=None, help="path of libqvx-tessavo.so (default: the Release build/)")
    ap.add_argument("--devset", default=DEVSET_DIR)
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--no-quiet", action="store_true", help="skip the pass with the input 40 dB quieter")
    ap.add_argument("--dnsmos", action="store_true", help="also score the output with DNSMOS")
    ap.add_argument("--limit", type=int, default=None, help="only N items spread over the set (a quick check)")
    args = ap.parse_args()
    summaries = [evaluate(m, args.rate, args.lib, args.devset, args.jobs, not args.no_quiet, args.dnsmos, args.limit)
                 for m in (args.mode or ["HIGH"])]
    print_report(summaries)


if __name__ == "__main__":
    main()
