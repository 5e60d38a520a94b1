#!/usr/bin/env bash
# Regenerates the HIGH-mode network's shipped weights, data/denoiser_network_weights.bin, and its golden
# vectors, from the weights they were trained from: five runs, each followed by the mean of some of its last
# weight files, a weighted blend of the last three means, a sixth run from that blend followed by the mean
# of some of its weight files, a seventh run from that mean blended half and half with it, and an eighth
# run from that blend whose mean is blended half and half with its start. Every step
# resumes or is skipped when its output is already there: run it again after an interruption
# (nohup training/neural/recipe.sh > recipe.log 2>&1 &).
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
#    above the speech band, the silence term (see train.py). Its budget of 80 minutes of training time was
#    cut to 60 minutes at 20.3 minutes (step 177) and to 45 at 31.1 (step 270); --stop-at replays the cuts.
run="$WORK/neural_r37"
r37() {
    $PY -m training.neural.train --start-weights "$start" --lr 3e-4 --batch 16 --si-sdr-weight 1e-2 \
        --silence-weight 3e-3 --seed 37 --threads "$THREADS" --checkpoint-minutes 5 --work "$run" "$@"
}
r37 --minutes 80 --stop-at 20.3
r37 --minutes 60 --stop-at 31.1
r37 --minutes 45

# 4. The mean of that run's weight files from 31 training minutes on (steps 270, 317, 377 and 424 of the
#    shipped run; train.log has one record per weight file).
mean_files() {  # mean_files RUN MINUTES OUT [UNTIL]: the mean of RUN's weight files written from MINUTES on (to UNTIL)
    [ -f "$3" ] || $PY -c "
import json, sys
import numpy as np
from training.neural import layout
run, since, out, until = sys.argv[1], float(sys.argv[2]), sys.argv[3], float(sys.argv[4])
records = [json.loads(line) for line in open(run + '/train.log') if line.startswith('{')]
files = [f\"{run}/weights_{r['step']:06d}.bin\" for r in records if since <= r['minutes'] <= until]
print('mean of', files)
layout.write_weights(out, layout.unflatten(np.mean([layout.flatten(layout.read_weights(f)) for f in files], axis=0)))
" "$1" "$2" "$3" "${4:-inf}"
}
blend_files() {  # blend_files OUT W1 FILE1 W2 FILE2 ...: the element-wise weighted sum of the files
    [ -f "$1" ] || $PY -c "
import sys
from training.neural import layout
out, parts = sys.argv[1], [(float(w), f) for w, f in zip(sys.argv[2::2], sys.argv[3::2])]
print('blend of', parts)
layout.write_weights(out, layout.unflatten(sum(w * layout.flatten(layout.read_weights(f)) for w, f in parts)))
" "$@"
}
blend="$WORK/neural_r37_mean.bin"
mean_files "$run" 31.0 "$blend"

# 5. A second run from that mean with a fresh optimiser: steady tones and 50/60 Hz hum as noise in 4% of
#    the items, 12% of the batches made of 4-second items with a loud burst early on (most over a steady
#    tone), speech taken away and the SI-SDR counting 1.25 times in items through a host rate or telephone
#    chain (see train.py). Budget 50 minutes of training time.
run2="$WORK/neural_r37c"
$PY -m training.neural.train --start-weights "$blend" --minutes 50 --lr 1.5e-4 --batch 16 --si-sdr-weight 1e-2 \
    --silence-weight 3e-3 --seed 39 --threads "$THREADS" --checkpoint-minutes 5 --tone-share 0.04 \
    --recovery-share 0.12 --chain-fidelity 1.25 --work "$run2"

# 6. The mean of the second run's weight files from 35 training minutes on (steps 585, 670, 762 and 845 of
#    that run; shipped until the third run).
blend2="$WORK/neural_r37c_mean.bin"
mean_files "$run2" 35.0 "$blend2"

# 7. A third run from that mean with a fresh optimiser, as the second plus the band-envelope term (what ESTOI
#    measures, weight 0.5), counted 3 times in host-rate and telephone items. Its budget was 75 minutes of
#    training time (5 threads); the shipped weights come from its first 36.2 minutes (step 739), where its
#    settings were changed (the rest of the run is in training/LOG.md).
run3="$WORK/neural_r37d"
$PY -m training.neural.train --start-weights "$blend2" --minutes 75 --stop-at 36.2 --lr 1.5e-4 --batch 16 \
    --si-sdr-weight 1e-2 --silence-weight 3e-3 --seed 40 --threads "$THREADS" --checkpoint-minutes 4 \
    --tone-share 0.04 --recovery-share 0.12 --chain-fidelity 1.25 --envelope-weight 0.5 --envelope-chain 3 \
    --work "$run3"

# 8. The mean of the third run's weight files from 24 training minutes on (steps 485, 571, 659 and 739 of
#    the shipped run; shipped until the fifth run).
blend3="$WORK/neural_r37d_mean.bin"
mean_files "$run3" 24.0 "$blend3" 36.3

# 9. A fourth run from that mean with a fresh optimiser, as the third with the silence weight at 5e-3, the
#    band-envelope term x2 in host-rate and telephone items, and those items brought back up to 48 kHz the
#    way the library brings up a host's input (--library-host). Its budget was 45 minutes of training time
#    (3 threads to step 160, then 5); the files used end at 28 minutes (step 600), --stop-at replays that.
run4="$WORK/neural_r37f"
HOST_RUN="--batch 16 --si-sdr-weight 1e-2 --silence-weight 5e-3 --threads $THREADS --tone-share 0.04 \
    --chain-fidelity 1.25 --envelope-weight 0.5 --envelope-chain 2 --library-host"
$PY -m training.neural.train --start-weights "$blend3" --minutes 45 --stop-at 28.1 --lr 1.5e-4 --seed 42 \
    --checkpoint-minutes 4 --recovery-share 0.12 $HOST_RUN --work "$run4"

# 10. The mean of the fourth run's weight files from 20 to 28.05 training minutes (steps 459, 529 and 600).
blend4="$WORK/neural_r37f_mean.bin"
mean_files "$run4" 20.0 "$blend4" 28.05

# 11. A fifth run from that mean with a fresh optimiser, as the fourth with a quarter of the batches made of
#    burst items and a held voiced sound (steady pitch) added to the target of half of them (--held-voice):
#    the fourth run's weights take a voice that holds its pitch for seconds away little by little, and
#    after a disturbance come back to it 10 dB off. Budget 20 minutes (4 threads, checkpoints every 3
#    minutes); the files used end at 15.2 minutes (step 238), --stop-at replays that.
run5="$WORK/neural_r37h"
$PY -m training.neural.train --start-weights "$blend4" --minutes 20 --stop-at 15.2 --lr 1e-4 --seed 44 \
    --checkpoint-minutes 3 --recovery-share 0.25 --held-voice 0.5 $HOST_RUN --work "$run5"

# 12. The mean of the fifth run's weight files from 9 to 15.17 training minutes (steps 150, 185 and 238).
blend5="$WORK/neural_r37h_mean.bin"
mean_files "$run5" 9.0 "$blend5" 15.17

# 13. 0.6 of the third run's mean, 0.25 of the fourth's and 0.15 of the fifth's, element-wise (the third
#     run's mean keeps noise removal on steady noise, the fourth's brings the gains behind hosts and on
#     impulsive noise, the fifth's the recovery after a disturbance; shipped until the sixth run).
blend6="$WORK/neural_r37_blend.bin"
blend_files "$blend6" 0.6 "$blend3" 0.25 "$blend4" 0.15 "$blend5"

# 14. A sixth run from that blend with a fresh optimiser, as the fourth with 35% of the items through a
#     telephone chain (15% before) and 70% of those chains a line's band-pass with skirts instead of a
#     sharp band edge (--phone-share, --phone-skirt): behind a telephone-band host the blend took noise
#     whose band ends in a line's skirts for speech. Budget 40 minutes of training time (5 threads in the
#     shipped run); the files used end at 16.1 minutes (step 240), --stop-at replays that.
run6="$WORK/neural_r37z"
$PY -m training.neural.train --start-weights "$blend6" --minutes 40 --stop-at 16.1 --lr 1e-4 --seed 53 \
    --checkpoint-minutes 4 --recovery-share 0.12 --phone-share 0.35 --phone-skirt 0.7 $HOST_RUN --work "$run6"

# 15. The mean of the sixth run's weight files from 8 to 16.2 training minutes (steps 122, 179 and 240).
blend7="$WORK/neural_r37z_mean.bin"
mean_files "$run6" 8.0 "$blend7" 16.2

# 16. A seventh run from that mean with a fresh optimiser, as the sixth with a quarter of the batches made of
#     burst items and a held voiced sound added to the target of half of them, as in the fifth run: the
#     sixth run's mean takes a voice that holds its pitch away again after a disturbance. Budget 12
#     minutes (4 threads, checkpoints every 3 minutes); the file used is the one at 9.1 minutes (step 158),
#     --stop-at replays that.
run7="$WORK/neural_r37zh"
$PY -m training.neural.train --start-weights "$blend7" --minutes 12 --stop-at 9.0 --lr 1e-4 --seed 55 \
    --checkpoint-minutes 3 --recovery-share 0.25 --held-voice 0.5 --phone-share 0.35 --phone-skirt 0.7 \
    $HOST_RUN --work "$run7"

# 17. Half the sixth run's mean and half the seventh run's last file, element-wise (the first removes more
#     steady noise, the second brings the held voice back after a disturbance; shipped until the eighth run).
blend8="$WORK/neural_r37zh_blend.bin"
last7=$(ls "$run7"/weights_*.bin | tail -1)
blend_files "$blend8" 0.5 "$blend7" 0.5 "$last7"

# 18. An eighth run from that blend with a fresh optimiser: the SI-SDR term counted twice as much (2e-2),
#     mixtures drawn at -5 to 20 dB SNR (the development set's range) instead of -5 to 30, a fifth of the
#     batches burst items with the held voice in a quarter of them, the telephone chains of the sixth run.
#     Budget 50 minutes of training time (3 threads in the shipped run).
run8="$WORK/neural_r38b"
$PY -m training.neural.train --start-weights "$blend8" --minutes 50 --lr 1e-4 --seed 71 --checkpoint-minutes 4 \
    --batch 16 --si-sdr-weight 2e-2 --silence-weight 5e-3 --snr-range -5 20 --threads "$THREADS" \
    --tone-share 0.04 --recovery-share 0.2 --held-voice 0.25 --phone-share 0.35 --phone-skirt 0.7 \
    --chain-fidelity 1.25 --envelope-weight 0.5 --envelope-chain 2 --library-host --work "$run8"

# 19. The mean of the eighth run's weight files from 16 training minutes on (steps 368 to 1066 of the
#     shipped run, ten files).
blend9="$WORK/neural_r38b_mean.bin"
mean_files "$run8" 16.0 "$blend9"

# 20. Shipped: half the blend of step 17 and half that mean, element-wise (the mean alone gains 0.1 dB more
#     SI-SDR at 0 dB SNR but leaves 2.8 dB more of recorded noise alone), with its golden vectors.
shipped="$WORK/neural_r38b_blend.bin"
blend_files "$shipped" 0.5 "$blend8" 0.5 "$blend9"
$PY -m training.neural.export --weights "$shipped"
