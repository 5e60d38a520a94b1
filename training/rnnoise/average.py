"""The element-wise mean of the network parameters of several checkpoints of one network (a run's
last snapshots, or those of runs forked from one another), written as a checkpoint that calibrate.py
and export.py read. Single snapshots of a run wander with its small-batch steps; their mean sits
nearer the middle of where they wander.

    /usr/bin/python3 -m training.rnnoise.average --out MEAN.pt RUN/step_002000.pt RUN/step_002600.pt ...

The last checkpoint supplies everything but the parameters (step, history, sizes); the history
gains an entry naming the averaged files.
"""
import argparse
import os

import torch


def average(paths):
    ckpts = [torch.load(p) for p in paths]
    sizes = ckpts[0]["sizes"]
    if any(c["sizes"] != sizes for c in ckpts):
        raise ValueError("the checkpoints have networks of different sizes")
    out = dict(ckpts[-1])
    out.pop("optimizer", None)
    out["model"] = {k: torch.stack([c["model"][k].float() for c in ckpts]).mean(0).to(v.dtype)
                    for k, v in ckpts[0]["model"].items()}
    out["history"] = list(ckpts[-1].get("history", [])) + [
        dict(step=ckpts[-1].get("step"), minutes=round(ckpts[-1].get("elapsed", 0.0) / 60, 1),
             args=dict(average=[os.path.relpath(p) for p in paths]))]
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--out", required=True)
    ap.add_argument("checkpoints", nargs="+")
    args = ap.parse_args()
    torch.save(average(args.checkpoints), args.out)
    print(f"wrote {args.out} (mean of {len(args.checkpoints)} checkpoints)")


if __name__ == "__main__":
    main()
