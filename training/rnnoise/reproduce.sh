#!/usr/bin/env bash
# Regenerates the suppressor's built-in network (data/rnnoise_model.c, its manifest
# data/rnnoise_model.json and the golden vectors tests/rnnoise/rnn_golden.h), or resumes an
# interrupted regeneration: corpora (once), feature dumps through the library's own C analysis,
# the training run with its wall-clock budget, export. Every step keeps what it has finished
# (feature chunks, the run's checkpoint), so running the script again continues where it stopped.
#
#   nohup training/rnnoise/reproduce.sh > training/work/rnnoise.log 2>&1 &
#   FRESH=1 training/rnnoise/reproduce.sh        # start over (the corpora are kept)
#
# The run starts from the previous built-in weights, data/rnnoise_model.c as of commit 69ea3e8
# (95 minutes of training on 9 hours of full-band mixtures; `git show 69ea3e8:training/rnnoise/reproduce.sh`
# made them), and fine-tunes them on band-limited mixtures of real talkers and recorded noise.
set -euo pipefail
cd "$(dirname "$0")/../.."
PY=/usr/bin/python3
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 MKL_NUM_THREADS=1
WORKERS=${WORKERS:-3}
WORK=training/work/rnnoise

[ "${FRESH:-0}" = 1 ] && rm -rf "$WORK"
mkdir -p "$WORK"
[ -f training/work/corpus/summary.json ] || $PY -m training.common.prepare --workers "$WORKERS"

# Features: `base` draws from the whole corpus with the suppressor's own mixture settings
# (make_features.MIXTURE), `real` leans on the recorded talkers and noise and adds the telephone
# chain of the shared mixer. Every item goes through one of the band limits of bandlimit.py.
FEATURES="$PY -m training.rnnoise.make_features --workers $WORKERS --seconds 8"
$FEATURES --set base --split dev --seed 2 --items 300
$FEATURES --set base --split train --seed 1 --items 15000
$FEATURES --set real --split train --seed 3 --items 8000 --mixture "$(cat training/rnnoise/real_mixture.json)"

# Training: one thread (the layers are too small for more to pay), from the previous weights.
git show 69ea3e8:data/rnnoise_model.c > "$WORK/start_model.c"
$PY -m training.rnnoise.train --run main --init "$WORK/start_model.c" --sets base:1,real:2 --seed 0 \
    --lr 1e-3 --over-weight 1.5 --noise-vad-weight 2 --minutes 75 --threads 1

$PY -m training.rnnoise.export --checkpoint "$WORK/runs/main/checkpoint.pt"
