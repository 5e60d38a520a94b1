#!/usr/bin/env bash
# Builds and runs every test: the optimised (Release) build, then AddressSanitizer + UBSan,
# then ThreadSanitizer on the concurrency tests.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

# QVX_JOBS limits the parallel build and test jobs (default: all cores).
jobs=${QVX_JOBS:-$(nproc)}

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQVX_SANITIZE=address -DQVX_BUILD_BENCH=OFF
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE no_sanitizer

cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVX_SANITIZE=thread -DQVX_BUILD_BENCH=OFF -DQVX_BUILD_TOOLS=OFF
cmake --build build-tsan -j "$jobs"
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -j "$jobs" -R 'Concurren|Threads'
