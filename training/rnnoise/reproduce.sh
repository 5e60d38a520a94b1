#!/usr/bin/env bash
# Regenerates the suppressor's built-in network (data/rnnoise_model.c, its manifest
# data/rnnoise_model.json and the golden vectors tests/rnnoise/rnn_golden.h), or resumes an
# interrupted regeneration: corpora (once), feature dumps through the library's own C analysis,
# the training sessions in order with their seeds, budgets and stopping steps, the calibration of
# the voice-activity output, export. Every step keeps what it has finished (feature chunks, each
# run's checkpoint), so running the script again continues where it stopped.
#
#   nohup training/rnnoise/reproduce.sh > training/work/rnnoise.log 2>&1 &
#   FRESH=1 training/rnnoise/reproduce.sh        # start over (the corpora are kept)
#
# The first run starts from the previous built-in weights, data/rnnoise_model.c as of commit 69ea3e8
# (95 minutes of training on 9 hours of full-band mixtures; `git show 69ea3e8:training/rnnoise/reproduce.sh`
# made them). Sessions end at a fixed step where the shipped weights' sessions were stopped by hand;
# their wall-clock budgets shape the learning-rate decay. training/LOG.md tells how the shipped
# sessions differed (they picked up feature chunks while the dumps were still being written).
set -euo pipefail
cd "$(dirname "$0")/../.."
PY=/usr/bin/python3
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 MKL_NUM_THREADS=1
WORKERS=${WORKERS:-3}
WORK=training/work/rnnoise
RUNS=$WORK/runs

[ "${FRESH:-0}" = 1 ] && rm -rf "$WORK"
mkdir -p "$WORK"
[ -f training/work/corpus/summary.json ] || $PY -m training.common.prepare --workers "$WORKERS"

# Features: `base` draws on the Debian talkers and the first noise collections with the suppressor's
# own mixture settings (make_features.MIXTURE), `real` leans on the recorded talkers and noise
# (real_mixture.json). Every item goes through one of the band limits of bandlimit.py.
FEATURES="$PY -m training.rnnoise.make_features --workers $WORKERS --seconds 8"
$FEATURES --set base --split dev --seed 2 --items 300
$FEATURES --set base --split train --seed 1 --items 15000
$FEATURES --set real --split train --seed 3 --items 5400 --mixture "$(cat training/rnnoise/real_mixture.json)"
# `tel` leans on band-limited material and noise alone: 45% of the items noise alone, half through the
# mixer's telephone chain (band-pass, codec tilt, 8 kHz, mu-law in half), then bandlimit.py's 16 kHz host
# (35%), 8 kHz host (5%) or telephone band-pass (10%) on top (tel_mixture.json).
$FEATURES --set tel --split train --seed 5 --items 8000 --mixture "$(cat training/rnnoise/tel_mixture.json)" \
    --limits '{"host16": 0.35, "host8": 0.05, "phone": 0.1}'
# `lhost`: the host rates' round trips come back up through the library's own input resampler (pass band
# to 95% of the host's Nyquist frequency, nothing above it), as a host's input reaches the suppressor:
# 16 kHz host 55%, 8 kHz host 15%, telephone 10% and wideband telephone 10% band-passes (half of them at
# their host rate), the rest full band; 35% of the items noise alone (lhost_mixture.json).
$FEATURES --set lhost --split train --seed 7 --items 3000 --mixture "$(cat training/rnnoise/lhost_mixture.json)" \
    --limits '{"host16": 0.55, "host8": 0.15, "phone": 0.1, "wideband": 0.1}' --library-host
# `burst`: a steady tone in light noise with a short loud burst of speech or of a synthetic voiced sound
# every few seconds (burst_mixture.json; make_features.burst_tone_item), the tone to be taken away again
# after each burst; 16 kHz host 50%, 8 kHz host 10%, wideband telephone 10%, through the library's resampler.
$FEATURES --set burst --split train --seed 9 --items 800 --mixture "$(cat training/rnnoise/burst_mixture.json)" \
    --limits '{"host16": 0.5, "host8": 0.1, "wideband": 0.1}' --library-host
# `lowsnr`: mixtures at -5 to 5 dB SNR with crowds and babble weighted up, 20% noise alone, the talkers
# of `real` (lowsnr_mixture.json); 16 kHz host 40%, 8 kHz host, telephone and wideband telephone 10% each,
# through the library's resampler. Speech deep in noise is where the probability ranked worst.
$FEATURES --set lowsnr --split train --seed 11 --items 4000 --mixture "$(cat training/rnnoise/lowsnr_mixture.json)" \
    --limits '{"host16": 0.4, "host8": 0.1, "phone": 0.1, "wideband": 0.1}' --library-host

# Training, one thread per run (the layers are too small for more to pay).
TRAIN="$PY -m training.rnnoise.train --threads 1"
FIRST="--sets base:1,real:2 --seed 0"
git show 69ea3e8:data/rnnoise_model.c > "$WORK/start_model.c"
# 1. From the previous weights: leftover noise weighs 1.5 times removed speech, noise-only frames
#    twice in the voice-activity loss.
$TRAIN $FIRST --run warm --init "$WORK/start_model.c" --lr 1e-3 --batch 32 --minutes 75 --stop-step 1500
[ -f "$RUNS/warm/step_001500.pt" ] || cp "$RUNS/warm/checkpoint.pt" "$RUNS/warm/step_001500.pt"
# 2. From step 1500 of the first run: leftover noise weighs 2.5 in frames without speech, removed
#    speech 1.5 in frames with speech, noise-only frames 4 times in the voice-activity loss.
$TRAIN $FIRST --run wfb --init "$RUNS/warm/step_001500.pt" --lr 1e-3 --batch 128 --weigh-by-frame \
    --over-weight 2.5 --under-weight 1.5 --noise-vad-weight 4 --minutes 70 --stop-step 713

# 3. From step 713 of the second run, on `real` and the telephone-weighted `tel`: removed speech weighs
#    2.5 in frames with speech, leftover noise 2.5 in frames without speech and 0.6 in frames with
#    speech, the voice-activity loss 1.5, noise-only frames 4 times in it.
TEL="--batch 128 --weigh-by-frame --over-weight 2.5 --under-weight 2.5 --speech-over-weight 0.6"
$TRAIN --run tel_b --seed 12 --sets real:1,tel:1.5 --init "$RUNS/wfb/checkpoint.pt" --lr 5e-4 $TEL \
    --vad-weight 1.5 --noise-vad-weight 4 --minutes 88 --snapshot-minutes 6 --stop-step 1829
# 4. From there: the voice-activity loss 3, noise-only frames twice in it.
$TRAIN --run tel_c --seed 13 --sets real:1,tel:1.5 --init "$RUNS/tel_b/checkpoint.pt" --lr 4e-4 $TEL \
    --vad-weight 3 --noise-vad-weight 2 --minutes 70 --snapshot-minutes 6 --stop-step 2941
# 5. From there, with `real` weighted up and `base` back in.
$TRAIN --run tel_e --seed 15 --sets real:2,tel:1,base:1 --init "$RUNS/tel_c/checkpoint.pt" --lr 3e-4 $TEL \
    --vad-weight 3 --noise-vad-weight 2 --minutes 40 --snapshot-minutes 5 --stop-step 1965

# 6. From step 1965 of the fifth run, with the library-resampled host items (`lhost`) x3 and the
#    tone-and-burst items (`burst`) x0.7 added to the sets, the fifth run's loss: 60 minutes, forked at
#    step 3500 into a seventh run.
HOST="--sets real:2,tel:1,base:1,lhost:3,burst:0.7"
$TRAIN --run lowC --seed 23 $HOST --init "$RUNS/tel_e/checkpoint.pt" --lr 3e-4 $TEL \
    --vad-weight 3 --noise-vad-weight 2 --minutes 60 --snapshot-minutes 5 --stop-step 3500
[ -f "$RUNS/lowC/fork_003500.pt" ] || cp "$RUNS/lowC/checkpoint.pt" "$RUNS/lowC/fork_003500.pt"
$TRAIN --run lowC --seed 23 $HOST --init "$RUNS/tel_e/checkpoint.pt" --lr 3e-4 $TEL \
    --vad-weight 3 --noise-vad-weight 2 --minutes 60 --snapshot-minutes 5
# 7. From step 3500 of the sixth run: the voice-activity loss 5, noise-only frames 1.5 times in it, lr
#    1.5e-4 over 27 minutes.
$TRAIN --run lowE --seed 25 $HOST --init "$RUNS/lowC/fork_003500.pt" --lr 1.5e-4 $TEL \
    --vad-weight 5 --noise-vad-weight 1.5 --minutes 27 --snapshot-minutes 4
[ -f "$RUNS/lowE/final.pt" ] || cp "$RUNS/lowE/checkpoint.pt" "$RUNS/lowE/final.pt"
# The mean of the last three snapshots of the sixth run (its end among them) and the last two
# snapshots and the end of the seventh (the weights shipped before the eighth and ninth runs).
$PY -m training.rnnoise.average --out "$WORK/mean.pt" $(ls "$RUNS"/lowC/step_*.pt | tail -3) \
    $(ls "$RUNS"/lowE/step_*.pt | tail -2) "$RUNS/lowE/final.pt"

# 8. From that mean: the energy-weighted band signal error added (weight 0.1), lr 1.5e-4 over a
#    45-minute budget, stopped at step 2901 (25.9 min).
SIGNAL="$HOST $TEL --vad-weight 5 --signal-weight 0.1"
$TRAIN --run lowS --seed 27 $SIGNAL --init "$WORK/mean.pt" --lr 1.5e-4 --noise-vad-weight 1.5 \
    --minutes 45 --snapshot-minutes 5 --stop-step 2901
# 9. From there: leftover noise x4 in frames without speech, noise-only frames x2.5 in the
#    voice-activity loss (the signal term had let room noise and the pause gate slip), lr 1e-4 over 22 minutes.
$TRAIN --run lowT --seed 28 $SIGNAL --init "$RUNS/lowS/checkpoint.pt" --lr 1e-4 --over-weight 4 \
    --noise-vad-weight 2.5 --minutes 22 --snapshot-minutes 4
[ -f "$RUNS/lowT/final.pt" ] || cp "$RUNS/lowT/checkpoint.pt" "$RUNS/lowT/final.pt"
# 10. From the ninth run's end: noise-only frames back to x1.5 in the voice-activity loss (x2.5 had cost
#     the probability's ranking of speech against noise), lr 5e-5 over 14 minutes.
$TRAIN --run lowU --seed 29 $SIGNAL --init "$RUNS/lowT/final.pt" --lr 5e-5 --over-weight 4 \
    --noise-vad-weight 1.5 --minutes 14 --snapshot-minutes 4
[ -f "$RUNS/lowU/final.pt" ] || cp "$RUNS/lowU/checkpoint.pt" "$RUNS/lowU/final.pt"
# The mean of the last three snapshots of the ninth run and its end with the last two snapshots of the
# tenth and its end (between both on the ranking and on the pause gate).
$PY -m training.rnnoise.average --out "$WORK/signal_mean.pt" $(ls "$RUNS"/lowT/step_*.pt | tail -3) "$RUNS/lowT/final.pt" \
    $(ls "$RUNS"/lowU/step_*.pt | tail -2) "$RUNS/lowU/final.pt"
# 11. From that mean, with `lowsnr` x3 in the sets: leftover noise x6 in frames without speech, noise-only
#     frames x1 in the voice-activity loss (the gate is set by the calibration below, the loss is left to
#     rank speech against noise), lr 5e-5 over 20 minutes.
$TRAIN --run lowZc --seed 37 --sets real:2,tel:1,base:1,lhost:3,burst:0.7,lowsnr:3 --init "$WORK/signal_mean.pt" \
    --lr 5e-5 $TEL --signal-weight 0.1 --vad-weight 5 --over-weight 6 --noise-vad-weight 1 --minutes 20 \
    --snapshot-minutes 4
[ -f "$RUNS/lowZc/final.pt" ] || cp "$RUNS/lowZc/checkpoint.pt" "$RUNS/lowZc/final.pt"
# The voice-activity logit scaled by 8.0 (the largest allowed) and lowered until 95% of the noise-only
# frames of `real`'s recorded noise fall under the gain control's pause gate; then export.
$PY -m training.rnnoise.calibrate --checkpoint "$RUNS/lowZc/final.pt" --out "$WORK/calibrated.pt" --max-scale 8 \
    --max-offset 10 --set real --target 0.95
$PY -m training.rnnoise.export --checkpoint "$WORK/calibrated.pt"
