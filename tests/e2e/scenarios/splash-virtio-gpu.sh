#!/bin/bash
# The splash on AAVMF's other display, virtio-gpu (1280x800): 24 and 32 bits with alpha,
# centred on the larger screen, pixel for pixel.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/../splash.sh"
splash_scenario --device virtio-gpu-pci 24 32a
