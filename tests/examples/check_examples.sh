#!/usr/bin/env bash
# Runs the example hosts on synthetic speech in noise (espeak-ng and sox, installed by scripts/setup.sh):
# each must exit 0, give back every whole input frame, write only finite samples that are not silence,
# and (single stream) find speech in it.
# Usage: check_examples.sh single_stream <path to single_stream>
#        check_examples.sh multistream <path to multistream>
set -u
example=$1
program=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    printf 'FAIL: %b\n' "$*"
    exit 1
}

raw() { echo -t raw -e float -b 32 -r "$1" -c "$2"; }

# finite_and_audible FILE RATE CHANNEL_COUNT: no NaN or infinity, and each channel's RMS above -50 dBFS.
finite_and_audible() {
    local file=$1 rate=$2 channels=$3
    if od -An -v -f "$file" | grep -qiE 'nan|inf'; then fail "$file holds NaN or infinite samples"; fi
    for ((c = 1; c <= channels; c++)); do
        rms=$(sox $(raw "$rate" "$channels") "$file" -n remix "$c" stat 2>&1 | awk '/RMS +amplitude/ {print $3}')
        awk -v r="$rms" 'BEGIN { exit !(r > 0.003) }' || fail "channel $c of $file is silent (RMS $rms)"
    done
}

espeak-ng -v en-us -s 150 -w "$work/speech.wav" "The quick brown fox jumps over the lazy dog, twice." ||
    fail "espeak-ng failed"

case $example in
single_stream)
    sox "$work/speech.wav" -r 16000 -c 1 "$work/speech16.wav" pad 0.3 0.3 norm -6
    sox -n -r 16000 -c 1 "$work/noise.wav" synth "$(soxi -D "$work/speech16.wav")" pinknoise vol 0.05
    sox -m "$work/speech16.wav" "$work/noise.wav" $(raw 16000 1) "$work/in.f32"
    "$program" < "$work/in.f32" > "$work/out.f32" 2> "$work/log" || fail "exit $?:\n$(cat "$work/log")"
    in_frames=$(( $(stat -c %s "$work/in.f32") / 640 ))
    [ "$(stat -c %s "$work/out.f32")" -eq $((in_frames * 640)) ] || fail "output is not $in_frames frames"
    grep -qE "^$in_frames frames, [1-9][0-9]* with speech$" "$work/log" ||
        fail "expected '$in_frames frames, N with speech' (N > 0), got:\n$(cat "$work/log")"
    finite_and_audible "$work/out.f32" 16000 1
    ;;
multistream)
    # Three talkers: the speech, the speech half a second later, and the speech an octave down.
    sox "$work/speech.wav" -r 48000 -c 1 "$work/a.wav" pad 0.3 0.8 norm -6
    sox "$work/speech.wav" -r 48000 -c 1 "$work/b.wav" pad 0.8 0.3 norm -6
    sox "$work/speech.wav" -r 48000 -c 1 "$work/c.wav" pitch -1200 pad 0.3 0.8 norm -6
    sox -M "$work/a.wav" "$work/b.wav" "$work/c.wav" $(raw 48000 3) "$work/in.f32"
    "$program" 3 < "$work/in.f32" > "$work/out.f32" 2> "$work/log" || fail "exit $?:\n$(cat "$work/log")"
    frames=$(( $(stat -c %s "$work/in.f32") / (3 * 1920) ))
    [ "$(stat -c %s "$work/out.f32")" -eq $((frames * 3 * 1920)) ] || fail "output is not $frames frames of 3 channels"
    grep -qx "3 talkers, $frames frames each" "$work/log" || fail "unexpected summary:\n$(cat "$work/log")"
    finite_and_audible "$work/out.f32" 48000 3
    # The usage message for a bad channel count.
    "$program" 0 < /dev/null > /dev/null 2>&1
    [ $? -eq 2 ] || fail "multistream 0 should exit with 2"
    ;;
*)
    fail "unknown example $example"
    ;;
esac
echo "ok: $example"
