#!/usr/bin/env bash
# Builds the fuzz targets (clang with libFuzzer, AddressSanitizer and UBSan) in build-fuzz and runs
# each for a bounded time. Inputs that reach new code collect in build-fuzz/corpus/<target>; the
# seeds in fuzz/corpus are only read. A crash or a failed check leaves its input in
# build-fuzz/findings and makes the script fail.
#   fuzz/run.sh [SECONDS_PER_TARGET] [WORKERS]     defaults: 1800 s, 2 workers (a long run)
#   fuzz/run.sh 30 1                               the short run of CI
# QVX_JOBS limits the parallel build jobs; QVX_FUZZ_TARGETS picks targets (default: both).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
seconds=${1:-1800}
workers=${2:-2}
jobs=${QVX_JOBS:-$(nproc)}
targets=${QVX_FUZZ_TARGETS:-fuzz_config fuzz_frames}
build=$PWD/build-fuzz

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DQVX_BUILD_FUZZ=ON -DQVX_BUILD_TESTS=OFF -DQVX_BUILD_BENCH=OFF -DQVX_BUILD_TOOLS=OFF \
    -DQVX_BUILD_EXAMPLES=OFF > /dev/null
# shellcheck disable=SC2086
cmake --build "$build" -j "$jobs" --target $targets

status=0
for target in $targets; do
    corpus="$build/corpus/$target"
    seeds="$PWD/fuzz/corpus/$target"
    findings="$build/findings"
    logs="$build/logs/$target"
    mkdir -p "$corpus" "$findings" "$logs"
    rm -f "$logs"/fuzz-*.log
    options=(-max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 -print_final_stats=1
             -artifact_prefix="$findings/$target-")
    case $target in
        fuzz_config) options+=(-max_len=512) ;;
        fuzz_frames) options+=(-max_len=8192) ;;
    esac
    echo "== $target: $seconds s, $workers worker(s)"
    if [ "$workers" -gt 1 ]; then
        # Independent workers that share the corpus directory; each writes its own log.
        (cd "$logs" && "$build/fuzz/$target" "${options[@]}" -jobs="$workers" -workers="$workers" \
            "$corpus" "$seeds") > /dev/null 2>&1 || true
        for log in "$logs"/fuzz-*.log; do
            grep -E '^#[0-9]+.*(pulse|DONE)|stat::number_of_executed_units|Done [0-9]+ runs' "$log" | tail -n 3
        done
    else
        "$build/fuzz/$target" "${options[@]}" "$corpus" "$seeds" > "$logs/fuzz-0.log" 2>&1 || true
        grep -E '^#[0-9]+.*(pulse|DONE)|stat::number_of_executed_units|Done [0-9]+ runs' "$logs/fuzz-0.log" | tail -n 3
    fi
    if grep -lE 'ERROR: (libFuzzer|AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer)|CHECK FAILED|runtime error' \
        "$logs"/fuzz-*.log > /dev/null; then
        echo "$target FOUND A FAULT; see $logs and $findings:"
        grep -hE -A12 'ERROR: |CHECK FAILED|runtime error' "$logs"/fuzz-*.log | head -n 40
        status=1
    fi
done
exit $status
