#!/usr/bin/env bash
# Regenerates the HIGH-mode network's shipped weights, data/denoiser_network_weights.bin, and its golden
# vectors, from the weights they were trained from. Every step resumes or is skipped when its output is
# already there: run it again after an interruption (nohup training/neural/recipe.sh > recipe.log 2>&1 &).
#
#   THREADS=4           training threads (the time budget is training time, so fewer threads train less)
#   QVX_TRAINING_WORK   work folder (default training/work)
#
# The starting weights are the ones shipped at commit 341809d; training/LOG.md tells how they were made.
# The runs are not bit-reproducible: checkpoints are written by the clock and the budget is training time,
# so a slower machine makes fewer steps; the data, seeds, settings and blend are the same.
set -euo pipefail
cd "$(dirname "$0")/../.."

PY=/usr/bin/python3
WORK=${QVX_TRAINING_WORK:-training/work}
THREADS=${THREADS:-4}
START_COMMIT=341809d
export LD_PRELOAD=libtcmalloc_minimal.so.4 TCMALLOC_RELEASE_RATE=0 OPENBLAS_NUM_THREADS=1 \
    OMP_NUM_THREADS=$THREADS OMP_WAIT_POLICY=PASSIVE

# 1. Corpora and development set (deterministic).
[ -f "$WORK/corpus/summary.json" ] || $PY -m training.common.prepare
[ -f "$WORK/devset/manifest.json" ] || $PY -m training.common.make_dev_set

# 2. The starting weights.
start="$WORK/start_weights_$START_COMMIT.bin"
[ -f "$start" ] || git show "$START_COMMIT:data/denoiser_network_weights.bin" > "$start"

# 3. One run from them with a fresh optimiser: the new data and band limits, residual noise counted
#    above the speech band, the silence term (see train.py). Budget 80 minutes of training time.
run="$WORK/neural_r37"
$PY -m training.neural.train --start-weights "$start" --minutes 80 --lr 3e-4 --batch 16 \
    --si-sdr-weight 1e-2 --silence-weight 3e-3 --seed 37 --threads "$THREADS" --checkpoint-minutes 5 --work "$run"

# 4. The shipped weights: the run's weight file written nearest 20.3 minutes of training time (step 177 of
#    the shipped run; train.log has one record per weight file). Later files remove more noise, but a
#    200 ms burst turned them into passing a steady tone for good (test_engine_recovery). Golden vectors
#    are regenerated.
shipped=$($PY -c "
import json, sys
records = [json.loads(line) for line in open(sys.argv[1]) if line.startswith('{')]
best = min(records, key=lambda r: abs(r['minutes'] - 20.3))
print(f\"{sys.argv[2]}/weights_{best['step']:06d}.bin\")" "$run/train.log" "$run")
$PY -m training.neural.export --weights "$shipped"
