#!/usr/bin/env bash
# Installs every Debian package the build, tests, benchmarks, tools and fuzz targets need.
# Quick when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libhwy-dev libkissfft-dev robin-map-dev
  libsndfile1-dev
  espeak-ng sox
  clang libclang-rt-14-dev
)

"$(dirname "$0")/install_debian_packages.sh" "${packages[@]}"
