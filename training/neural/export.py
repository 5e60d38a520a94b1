"""Ships trained weights: writes data/denoiser_network_weights.bin and regenerates the committed golden
vectors in tests/neural/data for them.

    /usr/bin/python3 -m training.neural.export                          # the training checkpoint
    /usr/bin/python3 -m training.neural.export --weights FILE           # an exported weight file
    /usr/bin/python3 -m training.neural.export --weights F1 F2 ...      # the mean of several

The mean of the last few checkpoints' weights of one run smooths out the step-to-step wander of a
small-batch run; they lie close enough together that their mean is a network of the same kind.

Batch normalisations are already in inference form (running mean and variance, no batch statistics),
so the file holds exactly what the model trained with.
"""
import argparse
import os

import numpy as np
import torch

from training.common.paths import REPO_ROOT, WORK_DIR
from training.neural import layout
from training.neural import make_golden
from training.neural import model as net

SHIPPED = os.path.join(REPO_ROOT, "data", "denoiser_network_weights.bin")
GOLDEN_DIR = os.path.join(REPO_ROOT, "tests", "neural", "data")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    source = parser.add_mutually_exclusive_group()
    source.add_argument("--checkpoint", default=os.path.join(WORK_DIR, "neural", "checkpoint.pt"))
    source.add_argument("--weights", nargs="+", help="weight files in the built-in layout (several: their mean)")
    args = parser.parse_args()

    if args.weights:
        values = layout.unflatten(np.mean([layout.flatten(layout.read_weights(path)) for path in args.weights], axis=0))
    else:
        model = net.DenoiserNetwork()
        model.load_state_dict(torch.load(args.checkpoint)["model"])
        values = {key: value.detach().numpy() for key, value in model.weight_arrays().items()}
    flat = layout.flatten(values)
    variances = [values[(slot, "running_var")] for slot, kind, _ in layout.SLOTS if kind == "bn"]
    if min(float(v.min()) for v in variances) < 0:
        raise SystemExit("negative running variance")
    layout.write_weights(SHIPPED, values)
    print(f"{SHIPPED}: {flat.size} values, max |w| {np.abs(flat).max():.4f}")

    inputs, outputs = make_golden.golden(SHIPPED, make_golden.DEFAULT_CALLS)
    make_golden.write(GOLDEN_DIR, inputs, outputs)
    print(f"{GOLDEN_DIR}: {len(outputs)} calls, max |out| {np.abs(outputs).max():.4f}")


if __name__ == "__main__":
    main()
