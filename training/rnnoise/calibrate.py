"""Sharpens the voice-activity output of a checkpoint for the chain's gates, without changing how it
ranks frames: the output's logit is multiplied by a factor and, where that is not enough, lowered by an
offset (both folded into the last layer's weights and bias, so the library's network is unchanged in
form). The factor is the smallest of 1.0, 1.1, ... up to `--max-scale` that puts `--target` of the
noise-only frames (after each item's first second) under the gain control's pause gate of 0.025,
measured on training items (the last chunks of one or more feature sets); a logit of 0 then stays a
probability of 0.5, the speech detector's default threshold. A larger factor ties more frames at a
probability of exactly 1.0 in the library's float sigmoid and so blurs the ranking: when the largest
factor still falls short of the target, the logit is lowered by 0.25, 0.5, ... up to `--max-offset`,
which keeps the ranking whole and moves the detector's 0.5 that much higher on the logit.

    /usr/bin/python3 -m training.rnnoise.calibrate --checkpoint IN.pt --out OUT.pt
"""
import argparse

import numpy as np
import torch

from training.rnnoise import make_features
from training.rnnoise.model import SuppressorNet

GATE = 0.025
GATE_LOGIT = float(np.log(GATE / (1 - GATE)))  # the gate on the logit, about -3.66


def vad_logits(model, feats, batch=50):
    out = []
    with torch.no_grad():
        for i in range(0, len(feats), batch):
            x = (torch.from_numpy(feats[i:i + batch]) - model.feature_mean) * model.feature_inv_std
            d = torch.tanh(model.input_dense(x))
            v, _ = model.vad_gru(d)
            out.append(model.vad_output(v)[..., 0].numpy())
    return np.concatenate(out)


def choose(noise_logits, target, max_scale, max_offset):
    """The factor and the lowering (scale, offset) for noise-only frames' logits, as described above."""
    scale = 1.0
    while np.mean(noise_logits * scale < GATE_LOGIT) < target and scale < max_scale:
        scale = round(scale + 0.1, 1)
    offset = 0.0
    while np.mean(noise_logits * scale - offset < GATE_LOGIT) < target and offset < max_offset:
        offset += 0.25
    return scale, offset


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--checkpoint", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--set", default="base", help="feature sets, comma-separated: real,lhost")
    ap.add_argument("--chunks", type=int, default=4, help="each set's last N training chunks")
    ap.add_argument("--target", type=float, default=0.93)
    ap.add_argument("--max-scale", type=float, default=3.0)
    ap.add_argument("--max-offset", type=float, default=0.0, help="largest lowering of the logit, 0: none")
    args = ap.parse_args()
    ckpt = torch.load(args.checkpoint)
    model = SuppressorNet(ckpt["sizes"])
    model.load_state_dict(ckpt["model"])
    model.eval()
    paths = [p for name in args.set.split(",") for p in make_features.chunk_paths(name, "train")[-args.chunks:]]
    parts = [np.load(p) for p in paths]
    feats = np.concatenate([p["features"] for p in parts])
    kind = np.concatenate([p["kind"] for p in parts])
    vad = np.concatenate([p["vad"] for p in parts])
    z = vad_logits(model, feats)
    noise = z[kind == 2][:, 100:].ravel()
    speech = z[(kind == 0)][vad[kind == 0] > 0.5]
    scale, offset = choose(noise, args.target, args.max_scale, args.max_offset)
    for s, o in sorted({(1.0, 0.0), (scale, 0.0), (scale, offset)}):
        print(f"scale {s:.1f}, offset -{o:.2f}: noise frames under the gate {np.mean(noise * s - o < GATE_LOGIT):.3f}, "
              f"speech frames over 0.85 {np.mean(1 / (1 + np.exp(o - speech * s)) > 0.85):.3f}")
    with torch.no_grad():
        model.vad_output.weight.mul_(scale)
        model.vad_output.bias.mul_(scale).sub_(offset)
    ckpt["model"] = model.state_dict()
    ckpt.setdefault("history", []).append(dict(step=ckpt.get("step"), minutes=round(ckpt.get("elapsed", 0) / 60, 1),
                                               args=dict(calibrate=vars(args), vad_logit_scale=scale,
                                                         vad_logit_offset=-offset)))
    torch.save(ckpt, args.out)
    print(f"wrote {args.out} (voice-activity logit scaled by {scale:.1f}, lowered by {offset:.2f})")


if __name__ == "__main__":
    main()
