"""Trains the suppressor's network on dumped feature sets; resumes from its run's checkpoint.

    /usr/bin/python3 -m training.rnnoise.train --run main --sets base --minutes 90 --threads 1

Loss: band gains compared in the square-root domain (squared plus a quartic term that punishes
large errors). Leftover noise (a gain above its target) costs `--over-weight` times the error,
removed speech (a gain below it) `--under-weight` times; with `--weigh-by-frame` the first holds
only in frames labelled without speech and the second only in frames labelled speech, where
leftover noise costs `--speech-over-weight` times instead. The
voice-activity output is trained with binary cross-entropy, weighted `--vad-weight`; the frames of noise-only items weigh
`--noise-vad-weight` times more, since the gain control's pause gate needs the probability near 0
on noise that is heard for long. Undefined targets (-1) are left out.

`--signal-weight` adds the band signal error that the gains leave, weighed by energy as a
signal-to-distortion ratio is: per sequence with speech, the sum over its band-frames of
Ec - 2 g Ec + g^2 Ey (Ec = target^2 Ey the clean band energy, Ey the noisy one) over the sum of Ec,
in dB, averaged over those sequences. Its optimum is the energy-wise gain Ec/Ey, and the loud
bands of speech weigh most, where the gain terms weigh every band-frame alike.

A run lives in training/work/rnnoise/runs/<run>/: checkpoint.pt (the latest state, written every
`--save-every` steps and at the end; a rerun resumes from it within the same wall-clock budget),
snapshots step_<n>.pt every `--snapshot-minutes`, log.txt. `--init` starts a new run from weights
(a checkpoint or an exported data/rnnoise_model.c) instead of random ones. `--rescan-minutes`
picks up feature chunks that a dump still running has written since the start.
"""
import argparse
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # before numpy and torch load: threads only contend here
import re
import signal
import time

import numpy as np
import torch

from training.common.losses import band_signal_error_db
from training.common.metrics import roc_auc
from training.rnnoise import bandlimit, make_features
from training.rnnoise.model import SuppressorNet

WORK = os.path.join(make_features.F.ROOT, "training", "work", "rnnoise")
RUNS = os.path.join(WORK, "runs")


def gain_loss(pred, target, over_weight=1.0, under_weight=1.0, vad=None, speech_over_weight=1.0):
    """With `vad` (frame labels), leftover noise weighs `over_weight` in frames without speech and
    `speech_over_weight` in frames with speech, removed speech `under_weight` only in frames with
    speech; elsewhere both weigh 1. `under_weight` may also be a tensor [batch] (one weight per
    sequence)."""
    if torch.is_tensor(under_weight):
        under_weight = under_weight[:, None, None]
    mask = (target >= 0).float()
    d = torch.sqrt(pred + 1e-6) - torch.sqrt(torch.clamp(target, min=0.0) + 1e-6)
    if vad is None:
        w = torch.where(d > 0, over_weight, under_weight)
    else:
        pause, speech = (vad == 0)[..., None], (vad == 1)[..., None]
        w = torch.where((d > 0) & pause, over_weight,
                        torch.where(speech, torch.where(d < 0, under_weight, speech_over_weight), 1.0))
    per = w * (d * d + 10.0 * d ** 4)
    return (per * mask).sum() / torch.clamp(mask.sum(), min=1.0)


def signal_loss(pred, target, noisy_bands, floor=1e-3):
    """The band signal error of the gains `pred` as a share of the clean energy, in dB, averaged
    over the sequences with speech (0 without any); shares under `floor` count as `floor`."""
    mask = (target >= 0).float()
    ey = noisy_bands.float() * mask
    ec = torch.clamp(target, min=0.0) ** 2 * ey
    speech = ec.sum(dim=(1, 2)) > 1e-4 * ey.sum(dim=(1, 2))
    return band_signal_error_db(pred, ec, ey, speech, floor)


def vad_loss(pred, target, weight=None):
    mask = (target >= 0).float()
    if weight is not None:
        mask = mask * weight
    p = torch.clamp(pred, 1e-6, 1 - 1e-6)
    t = torch.clamp(target, min=0.0)
    bce = -(t * torch.log(p) + (1 - t) * torch.log(1 - p))
    return (bce * mask).sum() / torch.clamp(mask.sum(), min=1.0)


def monitor(model, dev, batch=50):
    """Figures of the network alone on whole dev items, from their first frame: losses, noise-only
    attenuation of the band energies by the gains (after the first second), the share of
    noise-only frames with probability under 0.025 and the probability's ROC AUC on mixtures."""
    feats, gains, vad, kind = dev["features"], dev["gains"], dev["vad"], dev["kind"]
    g_all, v_all = [], []
    model.eval()
    with torch.no_grad():
        for i in range(0, len(feats), batch):
            g, v, _ = model(torch.from_numpy(feats[i:i + batch]))
            g_all.append(g.numpy())
            v_all.append(v[..., 0].numpy())
    model.train()
    g, v = np.concatenate(g_all), np.concatenate(v_all)
    gl = gain_loss(torch.from_numpy(g), torch.from_numpy(gains)).item()
    vl = vad_loss(torch.from_numpy(v), torch.from_numpy(vad)).item()
    out = {"gain": gl, "vad": vl}
    if (kind == 0).any():
        out["signal_db"] = signal_loss(torch.from_numpy(g[kind == 0]), torch.from_numpy(gains[kind == 0]),
                                       torch.from_numpy(dev["noisy_bands"][kind == 0])).item()
    noise = kind == 2
    if noise.any():
        ey = dev["noisy_bands"][noise][:, 100:]
        gg = g[noise][:, 100:]
        out["noise_att_db"] = float(10 * np.log10(ey.sum() / ((gg ** 2 * ey).sum() + 1e-9)))
        out["noise_p_low"] = float(np.mean(v[noise][:, 100:] < 0.025))
    mix = kind == 0
    lab = vad[mix]
    keep = lab >= 0
    out["auc_mix"] = roc_auc(v[mix][keep][lab[keep] > 0.5], v[mix][keep][lab[keep] < 0.5])
    return out


def load_c_model(path):
    """A SuppressorNet with the weights of an exported data/rnnoise_model.c."""
    text = open(path).read()
    arrays = {m.group(1): np.array([float(x.rstrip("f")) for x in m.group(2).replace("\n", " ").split(",")
                                    if x.strip()], np.float32)
              for m in re.finditer(r"static const float (\w+)\[\d+\] = \{(.*?)\};", text, re.S)}
    sizes = {"dense": len(arrays["input_dense_bias"]), "vad": len(arrays["vad_gru_bias_ih"]) // 3,
             "noise": len(arrays["noise_gru_bias_ih"]) // 3, "denoise": len(arrays["denoise_gru_bias_ih"]) // 3}
    model = SuppressorNet(sizes)
    state = model.state_dict()
    for name, value in arrays.items():
        key = name.replace("_weight_", ".weight_").replace("_bias_", ".bias_")
        key = re.sub(r"_gru\.(weight|bias)_(ih|hh)$", r"_gru.\1_\2_l0", key)
        key = re.sub(r"^(input_dense|vad_output|gain_output)_(weight|bias)$", r"\1.\2", key)
        state[key] = torch.from_numpy(value).reshape(state[key].shape)
    model.load_state_dict(state)
    return model


class FeaturePool:
    """The training chunks of several feature sets, drawn from by set weight, then uniformly. With
    `noisy_bands` the noisy band energies come along too, scaled to each item's largest and kept
    in half precision next to the gain targets (the signal error is a ratio within a sequence)."""

    def __init__(self, set_weights, noisy_bands=False):
        self.set_weights = set_weights
        self.noisy_bands = noisy_bands
        self.paths = {s: [] for s in set_weights}
        self.chunks = {s: [] for s in set_weights}
        self.rescan()

    def rescan(self):
        added = 0
        for s in self.set_weights:
            for p in make_features.chunk_paths(s, "train"):
                if p not in self.paths[s]:
                    z = np.load(p)
                    chunk = {k: z[k] for k in ("features", "gains", "vad", "kind", "band_limit")}
                    if self.noisy_bands:
                        ey = z["noisy_bands"]
                        top = np.maximum(ey.max(axis=(1, 2), keepdims=True), 1e-9)
                        chunk["noisy_bands"] = (ey / top).astype(np.float16)
                        chunk["gains"] = chunk["gains"].astype(np.float16)
                    self.chunks[s].append(chunk)
                    self.paths[s].append(p)
                    added += 1
        return added

    def items(self):
        return {s: sum(len(c["kind"]) for c in self.chunks[s]) for s in self.chunks}

    def batch(self, rng, size, seq):
        present = [s for s in self.set_weights if self.chunks[s]]
        w = np.array([self.set_weights[s] for s in present], np.float64)
        xs, gs, vs, ws, ls, es = [], [], [], [], [], []
        for _ in range(size):
            s = present[rng.choice(len(present), p=w / w.sum())]
            c = self.chunks[s][int(rng.integers(len(self.chunks[s])))]
            i = int(rng.integers(len(c["kind"])))
            frames = c["features"].shape[1]
            o = int(rng.integers(0, frames - seq + 1))
            xs.append(c["features"][i, o:o + seq])
            gs.append(c["gains"][i, o:o + seq])
            vs.append(c["vad"][i, o:o + seq])
            ws.append(c["kind"][i] == 2)
            ls.append(c["band_limit"][i])
            if self.noisy_bands:
                es.append(c["noisy_bands"][i, o:o + seq])
        ey = torch.from_numpy(np.stack(es).astype(np.float32)) if es else None
        return (torch.from_numpy(np.stack(xs)), torch.from_numpy(np.stack(gs).astype(np.float32)),
                torch.from_numpy(np.stack(vs)), torch.from_numpy(np.array(ws)), np.array(ls), ey)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--run", default="main", help="name of the run (its own folder under runs/)")
    ap.add_argument("--sets", default="base", help="feature sets with sampling weights: base:1,real:2")
    ap.add_argument("--dev-set", default="base")
    ap.add_argument("--init", default=None, help="checkpoint.pt or rnnoise_model.c to start a new run from")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--minutes", type=float, default=60.0, help="training time budget, over all resumes")
    ap.add_argument("--stop-step", type=int, default=0, help="end the session at this step (0: at the budget)")
    ap.add_argument("--batch", type=int, default=32)
    ap.add_argument("--sequence", type=int, default=200, help="frames per training sequence")
    ap.add_argument("--lr", type=float, default=2e-3)
    ap.add_argument("--lr-floor", type=float, default=0.05, help="last learning rate, as a share of --lr")
    ap.add_argument("--over-weight", type=float, default=1.5)
    ap.add_argument("--under-weight", type=float, default=1.0)
    ap.add_argument("--weigh-by-frame", action="store_true",
                    help="over-weight only in frames without speech, under-weight only in frames with speech")
    ap.add_argument("--speech-over-weight", type=float, default=1.0,
                    help="with --weigh-by-frame: the weight of leftover noise in frames with speech")
    ap.add_argument("--limit-under-weight", default="",
                    help="removed speech weighs this many times more in items of these band limits of "
                         "bandlimit.py, e.g. host16:2,wideband:1.5")
    ap.add_argument("--signal-weight", type=float, default=0.0,
                    help="weight of the energy-weighted band signal error in dB (0: left out)")
    ap.add_argument("--vad-weight", type=float, default=1.0)
    ap.add_argument("--noise-vad-weight", type=float, default=2.0)
    ap.add_argument("--threads", type=int, default=1, help="1 is fastest for these small layers")
    ap.add_argument("--save-every", type=int, default=500)
    ap.add_argument("--snapshot-minutes", type=float, default=10.0)
    ap.add_argument("--rescan-minutes", type=float, default=0.0, help="0: load the chunks once")
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    run_dir = os.path.join(RUNS, args.run)
    os.makedirs(run_dir, exist_ok=True)
    checkpoint = os.path.join(run_dir, "checkpoint.pt")
    log_file = open(os.path.join(run_dir, "log.txt"), "a")

    def log(text):
        print(text, flush=True)
        log_file.write(text + "\n")
        log_file.flush()

    set_weights = {}
    for part in args.sets.split(","):
        name, _, w = part.partition(":")
        set_weights[name] = float(w or 1.0)
    limit_under = np.ones(max(bandlimit.CODES.values()) + 1, np.float32)
    for part in filter(None, args.limit_under_weight.split(",")):
        name, _, w = part.partition(":")
        limit_under[bandlimit.CODES[name]] = float(w)
    pool = FeaturePool(set_weights, noisy_bands=args.signal_weight > 0)
    dev = make_features.load(args.dev_set, "dev")
    log(f"run {args.run}: {vars(args)}")
    log(f"train items {pool.items()}, dev {dev['features'].shape}")

    model = SuppressorNet()
    step, elapsed = 0, 0.0
    history = []  # the command line of every session of the run, with the step it started at
    rng = np.random.default_rng(args.seed)
    if os.path.exists(checkpoint):
        ckpt = torch.load(checkpoint)
        model = SuppressorNet(ckpt["sizes"])
        model.load_state_dict(ckpt["model"])
        opt = torch.optim.Adam(model.parameters(), lr=args.lr, betas=(0.9, 0.99))
        opt.load_state_dict(ckpt["optimizer"])
        step, elapsed = ckpt["step"], ckpt["elapsed"]
        rng.bit_generator.state = ckpt["rng"]
        history = ckpt.get("history", [])
        log(f"resumed at step {step}, {elapsed / 60:.1f} min")
    else:
        if args.init:
            if args.init.endswith(".c"):
                model = load_c_model(args.init)
            else:
                ckpt = torch.load(args.init)
                model = SuppressorNet(ckpt["sizes"])
                model.load_state_dict(ckpt["model"])
                history = ckpt.get("history", [])  # the runs that made the starting point come first
            log(f"started from {args.init}")
        else:
            flat = np.concatenate([c["features"].reshape(-1, c["features"].shape[-1])
                                   for chunks in pool.chunks.values() for c in chunks[:20]])
            model.set_normalisation(flat.mean(0), flat.std(0))
        opt = torch.optim.Adam(model.parameters(), lr=args.lr, betas=(0.9, 0.99))
        log("start " + " ".join(f"{k} {v:.4f}" for k, v in monitor(model, dev).items()))

    history.append(dict(step=step, minutes=round(elapsed / 60, 1), args=vars(args)))

    def save(path=checkpoint):
        tmp = path + ".tmp"
        torch.save({"model": model.state_dict(), "optimizer": opt.state_dict(), "step": step,
                    "elapsed": elapsed, "rng": rng.bit_generator.state, "sizes": model.sizes,
                    "history": history}, tmp)
        os.replace(tmp, path)

    # A stop request (kill, logout) ends the session after the current step, with a checkpoint.
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGHUP, lambda *_: stop.append(1))

    budget = args.minutes * 60.0
    start = time.time() - elapsed
    next_snapshot = (int(elapsed // (args.snapshot_minutes * 60)) + 1) * args.snapshot_minutes * 60
    next_rescan = time.time() + args.rescan_minutes * 60
    frames = min(c["features"].shape[1] for chunks in pool.chunks.values() for c in chunks)
    seq = min(args.sequence, frames)
    while elapsed < budget and not stop and not (args.stop_step and step >= args.stop_step):
        # Cosine decay over the time budget, down to lr_floor.
        f = args.lr_floor
        lr = args.lr * (f + (1 - f) * 0.5 * (1 + np.cos(np.pi * min(elapsed / budget, 1.0))))
        for group in opt.param_groups:
            group["lr"] = lr
        x, tg, tv, noise_only, limits, ey = pool.batch(rng, args.batch, seq)
        under = args.under_weight * torch.from_numpy(limit_under[limits]) if args.limit_under_weight \
            else args.under_weight
        g, v, _ = model(x)
        vw = torch.where(noise_only[:, None], args.noise_vad_weight, 1.0).expand_as(tv)
        loss = gain_loss(g, tg, args.over_weight, under, tv if args.weigh_by_frame else None,
                         args.speech_over_weight) + \
            args.vad_weight * vad_loss(v[..., 0], tv, vw)
        if args.signal_weight > 0:
            loss = loss + args.signal_weight * signal_loss(g, tg, ey)
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
        opt.step()
        step += 1
        elapsed = time.time() - start
        if step % args.save_every == 0:
            save()
            figures = monitor(model, dev)
            log(f"step {step} {elapsed / 60:.1f} min lr {lr:.2e} loss {loss.item():.4f} " +
                " ".join(f"{k} {v:.4f}" for k, v in figures.items()))
        if elapsed >= next_snapshot:
            save(os.path.join(run_dir, f"step_{step:06d}.pt"))
            next_snapshot += args.snapshot_minutes * 60
        if args.rescan_minutes > 0 and time.time() >= next_rescan:
            added = pool.rescan()
            next_rescan = time.time() + args.rescan_minutes * 60
            if added:
                log(f"step {step}: {added} new chunks, train items {pool.items()}")
    save()
    log("done: step %d " % step + " ".join(f"{k} {v:.4f}" for k, v in monitor(model, dev).items()))


if __name__ == "__main__":
    main()
