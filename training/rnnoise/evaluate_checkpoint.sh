#!/usr/bin/env bash
# Measures a training checkpoint of the suppressor through the library's C interface on the
# development set, without touching the checkout: the checkpoint is exported into a scratch copy of
# the committed sources at HEAD (training/work/rnnoise/evaltree), the library is built there and
# training.common.evaluate runs on it. Its summaries are copied to
# training/work/rnnoise/eval/<run>_<checkpoint>/.
#
#   training/rnnoise/evaluate_checkpoint.sh training/work/rnnoise/runs/main/checkpoint.pt --rate 48000
#
# Arguments after the checkpoint go to training.common.evaluate (default: --mode LOW --rate 48000).
set -euo pipefail
cd "$(dirname "$0")/../.."
PY=/usr/bin/python3
CKPT=$(realpath "$1")
shift
TREE=training/work/rnnoise/evaltree
BUILD=training/work/rnnoise/evalbuild
# The scratch copy follows HEAD file by file, so that the build there recompiles only what changed.
if [ ! -f "$TREE/.commit" ]; then
    rm -rf "$TREE"
    mkdir -p "$TREE"
    git archive HEAD | tar -x -C "$TREE"
elif [ "$(cat "$TREE/.commit")" != "$(git rev-parse HEAD)" ]; then
    git diff --name-only --no-renames "$(cat "$TREE/.commit")" HEAD | while read -r f; do
        if git cat-file -e "HEAD:$f" 2>/dev/null; then
            mkdir -p "$TREE/$(dirname "$f")"
            git show "HEAD:$f" > "$TREE/$f"
        else
            rm -f "$TREE/$f"
        fi
    done
fi
git rev-parse HEAD > "$TREE/.commit"
$PY -m training.rnnoise.export --checkpoint "$CKPT" --out "$TREE/data/rnnoise_model.c" \
    --golden "$TREE/tests/rnnoise/rnn_golden.h" --manifest ''
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    cmake -S "$TREE" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DQVX_BUILD_TESTS=OFF -DQVX_BUILD_BENCH=OFF \
        -DQVX_BUILD_TOOLS=OFF > /dev/null
fi
cmake --build "$BUILD" --target qvx-tessavo -j2 > /dev/null
[ $# -gt 0 ] || set -- --mode LOW --rate 48000
$PY -m training.common.evaluate --lib "$BUILD/src/engine/libqvx-tessavo.so" "$@"
# Keep this checkpoint's summaries beside the others: training/work/rnnoise/eval/<run>_<checkpoint>/.
KEEP=training/work/rnnoise/eval/$(basename "$(dirname "$CKPT")")_$(basename "$CKPT" .pt)
mkdir -p "$KEEP"
cp training/work/eval/*.json "$KEEP"/
