#!/bin/bash
# The splash in the bit-field depths, on AAVMF's ramfb screen: 16 bits (5-6-5), 32 bits with a
# 40-byte header, 32 bits with an alpha mask (blended over the background), and a 32-bit
# bitmap whose colour masks are 0, which leaves the background fill alone.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/../splash.sh"
splash_scenario 16 32 32a refused
