#!/usr/bin/env bash
# qvx-process from the outside: a clear message and a non-zero exit for every bad argument or file,
# and a complete run with resampling, alignment, the per-frame CSV and run-time changes; the input is
# never overwritten and a failed or interrupted run leaves no partial output.
# Usage: check_qvx_process.sh <path to qvx-process> <project version>
set -u
tool=$1
version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    printf 'FAIL: %b\n' "$*"
    exit 1
}

# info OPTION FILE: soxi's answer, without its remarks on libsndfile's float WAV header.
info() {
    soxi "$@" 2> /dev/null
}

# expect_error EXIT_CODE TEXT ARGS...: the tool exits with EXIT_CODE and prints TEXT.
expect_error() {
    local code=$1 text=$2
    shift 2
    local out rc
    out=$("$tool" "$@" 2>&1)
    rc=$?
    [ "$rc" -eq "$code" ] || fail "exit $rc (expected $code) for: $*\n$out"
    grep -qF -- "$text" <<<"$out" || fail "no '$text' for: $*\n$out"
}

sox -n -r 16000 -c 2 "$work/in.wav" synth 1.5 sine 300 sine 500 vol 0.3
sox -n -r 22050 -c 1 "$work/odd.wav" synth 0.5 sine 300
echo "not audio" > "$work/text.wav"

expect_error 2 "an input and an output file are needed"
expect_error 2 "too many file names" a b c
expect_error 2 "unknown option '--frobnicate'" --frobnicate a b
expect_error 2 "unknown option '-x'" -x a b
expect_error 2 "bad value 'loud' for --anc-mode" --anc-mode loud a b
expect_error 2 "bad value '12x' for --anc-mix" --anc-mix=12x a b
expect_error 2 "option --anc-mix needs a value" a b --anc-mix
expect_error 2 "option --align takes no value" --align=1 a b
expect_error 2 "--log-level must be 0 (verbose) to 4 (error)" --log-level 5 a b
expect_error 2 "--change expects SECONDS:SETTING=VALUE" --change anc-mode=1 a b
expect_error 2 "is not a run-time setting" --change 1:output-sample-rate=8000 a b
for time in inf -inf nan -1 1e999 ""; do
    expect_error 2 "--change: '$time' is not a time in seconds" --change "$time:anc-mode=off" a b
done
expect_error 1 "cannot read '$work/missing.wav'" "$work/missing.wav" "$work/o.wav"
expect_error 1 "cannot read '$work/text.wav'" "$work/text.wav" "$work/o.wav"
expect_error 1 "the input sample rate 22050 Hz is not a multiple of 100 Hz" "$work/odd.wav" "$work/o.wav"
expect_error 1 "QVX_ERROR_SAMPLE_RATE" --output-sample-rate 96100 "$work/in.wav" "$work/o.wav"
expect_error 1 "QVX_ERROR_INVALID_VALUE" --anc-mode 7 "$work/in.wav" "$work/o.wav"
expect_error 1 "QVX_ERROR_INVALID_VALUE" --change 0.2:vad-mode=9 "$work/in.wav" "$work/o.wav"
expect_error 1 "cannot tell the output format" "$work/in.wav" "$work/o.mp3"
expect_error 1 "FLAC holds integer samples only" --subtype float "$work/in.wav" "$work/o.flac"
expect_error 1 "cannot write '$work/no/dir/o.wav'" "$work/in.wav" "$work/no/dir/o.wav"
mkdir "$work/dir.wav"
expect_error 1 "'$work/dir.wav' is a directory" "$work/in.wav" "$work/dir.wav"
expect_error 1 "--format flac does not match the output name '$work/o.wav'" --format flac "$work/in.wav" "$work/o.wav"
expect_error 1 "--format wav does not match the output name '$work/o.FLAC'" --format wav "$work/in.wav" "$work/o.FLAC"
[ -e "$work/o.wav" ] && fail "a refused run wrote o.wav"

"$tool" --version > "$work/version.txt" 2>&1 || fail "--version failed"
[ "$(cat "$work/version.txt")" = "qvx-process (qvx-tessavo v$version)" ] || fail "--version: $(cat "$work/version.txt")"

# A refused setting is one message on standard error: the tool's, with the library's reason.
"$tool" --anc-mode 7 "$work/in.wav" "$work/o.wav" > "$work/stdout.txt" 2> "$work/stderr.txt" && fail "--anc-mode 7 accepted"
[ -s "$work/stdout.txt" ] && fail "a refused setting printed on standard output:\n$(cat "$work/stdout.txt")"
[ "$(wc -l < "$work/stderr.txt")" = 1 ] || fail "a refused setting printed more than one line:\n$(cat "$work/stderr.txt")"
grep -qF "qvx-process: the library refused the settings: " "$work/stderr.txt" &&
    grep -qF "Received 7. (QVX_ERROR_INVALID_VALUE)" "$work/stderr.txt" || fail "refusal message: $(cat "$work/stderr.txt")"
# A clamped setting: the library's warning on standard error, only the summary on standard output.
"$tool" --anc-mode off --anc-mix 150 "$work/in.wav" "$work/o.wav" > "$work/stdout.txt" 2> "$work/stderr.txt" ||
    fail "--anc-mix 150 refused:\n$(cat "$work/stderr.txt")"
grep -qF "qvx-process: library warning: Provided value (150)" "$work/stderr.txt" || fail "no clamp warning:\n$(cat "$work/stderr.txt")"
grep -qF "Quorvix" "$work/stdout.txt" && fail "library log line on standard output:\n$(cat "$work/stdout.txt")"

# The output (or the CSV) is never the input, whatever the path that names it; nothing is written.
cp "$work/in.wav" "$work/pristine.wav"
mkdir "$work/sub"
ln "$work/in.wav" "$work/hard.wav"
ln -s "$work/in.wav" "$work/soft.wav"
ln -s in.wav "$work/sub/relative.wav"
ln -s ../in.wav "$work/sub/up.wav"
for out in "$work/in.wav" "$work/sub/../in.wav" "$work/hard.wav" "$work/soft.wav" "$work/sub/up.wav"; do
    expect_error 1 "the output '$out' is the input file" --anc-mode off "$work/in.wav" "$out"
    expect_error 1 "the CSV file '$out' is the input file" --anc-mode off --vad-csv "$out" "$work/in.wav" "$work/o2.wav"
done
expect_error 1 "the output '$work/in.wav' is the input file" --anc-mode off "$work/soft.wav" "$work/in.wav"
expect_error 1 "the CSV file '$work/./o2.wav' is the output file" --vad-csv "$work/./o2.wav" "$work/in.wav" "$work/o2.wav"
cmp -s "$work/in.wav" "$work/pristine.wav" || fail "the input was changed"
[ -e "$work/o2.wav" ] && fail "a refused run wrote o2.wav"
ls -A "$work" | grep -q '^\.' && fail "temporary files left: $(ls -A "$work")"
# Through a symbolic link to another file: that file is replaced, the link stays.
: > "$work/target.wav"
ln -s target.wav "$work/link.wav"
"$tool" --quiet --anc-mode off "$work/in.wav" "$work/link.wav" || fail "writing through a link failed"
[ -L "$work/link.wav" ] || fail "the link was replaced"
[ "$(info -s "$work/target.wav")" = 24000 ] || fail "the link's target was not written"

# A run that fails half-way (a change the library refuses at 0.5 s) keeps the old output and CSV and
# leaves no temporary file behind.
echo old > "$work/keep.wav"
echo old > "$work/keep.csv"
expect_error 1 "the change '0.5:vad-mode=9' was refused" --change 0.5:vad-mode=9 --vad-csv "$work/keep.csv" \
    "$work/in.wav" "$work/keep.wav"
[ "$(cat "$work/keep.wav")" = old ] && [ "$(cat "$work/keep.csv")" = old ] || fail "a failed run changed its outputs"
ls -A "$work" | grep -q '^\.' && fail "temporary files left: $(ls -A "$work")"
# An interrupted run leaves the old file or the whole new one, and no temporary file.
sox -n -r 48000 -c 1 "$work/long.wav" synth 60 pinknoise vol 0.3
"$tool" --quiet --anc-mode high --aeq --agc "$work/long.wav" "$work/keep.wav" &
pid=$!
sleep 0.3
kill -TERM "$pid" 2> /dev/null
wait "$pid"
if [ "$(cat "$work/keep.wav")" != old ]; then
    [ "$(info -s "$work/keep.wav")" = 2880000 ] || fail "an interrupted run left a partial output"
fi
ls -A "$work" | grep -q '^\.' && fail "temporary files left after an interrupted run: $(ls -A "$work")"

# A header that claims more samples than the file holds: a warning, and the samples it holds.
sox -n -r 16000 -c 1 -b 16 "$work/whole.wav" synth 1 sine 440 vol 0.3
head -c $((44 + 2 * 8000)) "$work/whole.wav" > "$work/short.wav"
sox -n -r 16000 -c 1 "$work/whole.flac" synth 1 sine 440 vol 0.3
head -c 8000 "$work/whole.flac" > "$work/short.flac"
while read -r file samples warning; do
    "$tool" --quiet --anc-mode off --align "$work/$file" "$work/o.wav" 2> "$work/stderr.txt" ||
        fail "$file failed:\n$(cat "$work/stderr.txt")"
    grep -qF "$warning" "$work/stderr.txt" || fail "no warning for $file:\n$(cat "$work/stderr.txt")"
    [ "$(info -s "$work/o.wav")" = "$samples" ] || fail "$file: $(info -s "$work/o.wav") samples out, not $samples"
done <<EOF
short.wav 8000 the header of '$work/short.wav' does not match the file (RIFF : 32036 (should be 16036), data : 32000 (should be 16000)); the output covers the 8000 samples it holds (0.50 s)
short.flac 8192 '$work/short.flac' claims 16000 samples but holds 8192 (0.51 s); the output covers those
EOF
# A change past the input's end is reported, not silently dropped.
"$tool" --quiet --anc-mode off --change 3:anc-mix=50 "$work/in.wav" "$work/o.wav" 2> "$work/stderr.txt" ||
    fail "a late change failed:\n$(cat "$work/stderr.txt")"
grep -qF "the change '3:anc-mix=50' is past the last 10 ms frame of the input (1.49 s) and was not applied" \
    "$work/stderr.txt" || fail "no warning for a late change:\n$(cat "$work/stderr.txt")"

# The output rate follows the input unless --output-sample-rate is given; --format names a file
# whose name does not.
"$tool" --quiet --anc-mode off "$work/in.wav" "$work/same_rate.wav" || fail "16 kHz run failed"
[ "$(info -r "$work/same_rate.wav")" = 16000 ] || fail "the output rate is $(info -r "$work/same_rate.wav"), not 16000"
"$tool" --quiet --anc-mode off --format flac "$work/in.wav" "$work/o.audio" || fail "--format flac failed"
[ "$(info -t "$work/o.audio")" = flac ] || fail "--format flac wrote $(info -t "$work/o.audio")"

# Stereo 16 kHz in, one stream of a multistream handle, aligned 8 kHz FLAC out.
"$tool" --anc-mode low --agc --output-sample-rate 8000 --align --vad-csv "$work/vad.csv" \
    --change 0.5:anc-mode=off --change 1:anc-mix=40 --multistream "$work/in.wav" "$work/out.flac" \
    > "$work/run.txt" 2>&1 || fail "the run failed:\n$(cat "$work/run.txt")"
grep -qF "real-time factor" "$work/run.txt" || fail "no summary:\n$(cat "$work/run.txt")"
[ "$(info -s "$work/out.flac")" = 12000 ] || fail "aligned output has $(info -s "$work/out.flac") samples, not 12000"
[ "$(info -c "$work/out.flac")" = 1 ] || fail "output is not mono"
[ "$(info -r "$work/out.flac")" = 8000 ] || fail "output rate is not 8000"
[ "$(wc -l < "$work/vad.csv")" = 151 ] || fail "CSV has $(wc -l < "$work/vad.csv") lines, not 1 + 150 frames"
head -n 1 "$work/vad.csv" | grep -qx "frame,time_s,vad_probability,speech_active" || fail "CSV header"

# With --align the speech decisions move with the audio: HIGH with the equaliser and the gain control
# delays a 48 kHz chain by 9 + 720 + 512 + 600 = 1841 samples, 4 frames when rounded; row k of the
# aligned CSV is row k + 4 of the plain one, and both have a row for each of the 150 input frames.
# A buzz at a voice's pitch, swelling and fading four times a second: the speech probability rises on it
# (pink noise, even swelling, is noise to the suppressor).
sox -n -r 48000 -c 1 "$work/speechy.wav" synth 1.5 sawtooth 140 tremolo 4 90 vol 0.5
"$tool" --quiet --aeq --agc --vad-csv "$work/plain.csv" "$work/speechy.wav" "$work/o.wav" || fail "plain CSV run failed"
"$tool" --quiet --aeq --agc --align --vad-csv "$work/aligned.csv" "$work/speechy.wav" "$work/o.wav" ||
    fail "aligned CSV run failed"
[ "$(wc -l < "$work/plain.csv")" = 151 ] && [ "$(wc -l < "$work/aligned.csv")" = 151 ] || fail "CSV rows"
awk -F, 'NR == FNR { if (FNR > 1) p[$1] = $3; next }
         FNR > 1 { if ($1 + 4 in p && p[$1 + 4] != $3) bad++; if ($2 != sprintf("%.2f", $1 / 100)) bad++ }
         END { exit bad > 0 }' "$work/plain.csv" "$work/aligned.csv" || fail "the aligned CSV is not the plain one shifted by 4 frames"
awk -F, 'NR > 1 { if ($3 != "0.000000") n++ } END { exit n < 10 }' "$work/plain.csv" || fail "the CSV fixture has no speech probability"

# Without --align every 10 ms frame of the input is written, the last one padded, at the input's rate.
"$tool" --quiet "$work/odd.wav" "$work/o.wav" > /dev/null 2>&1 && fail "22050 Hz was accepted"
sox "$work/in.wav" -r 44100 "$work/in44.wav"
"$tool" --quiet --anc-mode off "$work/in44.wav" "$work/o44.wav" || fail "44.1 kHz run failed"
[ "$(info -s "$work/o44.wav")" = 66150 ] || fail "unaligned output has $(info -s "$work/o44.wav") samples, not 66150"
echo "qvx-process: all checks passed"
