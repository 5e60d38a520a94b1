#!/usr/bin/env bash
# Installs the Debian packages the training pipeline needs (not needed to build or test the
# library, so they stay out of scripts/setup.sh). Quick when everything is already there.
set -euo pipefail

packages=(
  python3-numpy python3-scipy python3-soundfile python3-torch libopenblas0-pthread libtcmalloc-minimal4 ffmpeg
  klettres-data fillets-ng-data-cs
  asterisk-core-sounds-en-g722 asterisk-core-sounds-es-g722 asterisk-core-sounds-fr-g722
  asterisk-core-sounds-it-g722 asterisk-core-sounds-ru-g722
  flite espeak-ng
)

"$(dirname "$0")/../../scripts/install_debian_packages.sh" "${packages[@]}"
