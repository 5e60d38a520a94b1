#!/usr/bin/env bash
# Runs qvx-tessavo on a speech-in-noise sample that it makes itself: synthetic speech (espeak-ng)
# mixed with generated noise and hum (sox), processed by qvx-process with the neural noise canceller
# and with the recurrent suppressor. Works on a fresh machine: installs the packages, builds the tool.
# Builds in build/, the optimised build that scripts/test.sh makes; QVX_JOBS limits the parallel build
# jobs (default: all cores), as in scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

build_dir=build
jobs=${QVX_JOBS:-$(nproc)}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build_dir" --target qvx-process -j "$jobs"
tool="$build_dir/tools/qvx-process"

out=demo
mkdir -p "$out"
text="Hello, this is a short test of the voice processing library. \
The noise around my voice should go away, while the words stay clear and easy to follow. \
One, two, three, four, five."
espeak-ng -v en-us -s 145 -w "$out/speech_22k.wav" "$text"
# Half a second of silence around the speech, at 48 kHz.
sox "$out/speech_22k.wav" -r 48000 "$out/speech.wav" pad 0.5 0.5 norm -3
seconds=$(soxi -D "$out/speech.wav")
# Pink noise plus a 100 Hz hum, together about 12 dB below the speech.
sox -n -r 48000 -c 1 "$out/pink.wav" synth "$seconds" pinknoise vol 0.1
sox -n -r 48000 -c 1 "$out/hum.wav" synth "$seconds" sine 100 vol 0.03
sox -m -v 1 "$out/pink.wav" -v 1 "$out/hum.wav" "$out/noise.wav"
sox -m -v 1 "$out/speech.wav" -v 1 "$out/noise.wav" "$out/noisy.wav"

echo
echo "== neural noise canceller (HIGH), equaliser and gain control on"
"$tool" --anc-mode high --aeq --agc --align --vad-csv "$out/vad_high.csv" "$out/noisy.wav" "$out/cleaned_high.wav"
echo
echo "== recurrent noise suppressor (LOW), at 16 kHz in and out"
sox "$out/noisy.wav" -r 16000 "$out/noisy_16k.wav"
"$tool" --anc-mode low --output-sample-rate 16000 --align --vad-csv "$out/vad_low.csv" \
    "$out/noisy_16k.wav" "$out/cleaned_low_16k.wav"

echo
echo "Input:  $out/noisy.wav (speech: $out/speech.wav, noise: $out/noise.wav)"
echo "Output: $out/cleaned_high.wav (HIGH) and $out/cleaned_low_16k.wav (LOW, 16 kHz)"
echo "Per-frame speech probability and speech-active flag: $out/vad_high.csv, $out/vad_low.csv"
