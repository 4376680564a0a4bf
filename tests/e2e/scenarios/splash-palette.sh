#!/bin/bash
# The splash in the palette depths (1, 4 and 8 bits) and at 24 bits, on AAVMF's ramfb screen:
# the background fill with the bitmap centred on it, pixel for pixel; and a run-length encoded
# bitmap, which the stub refuses before it draws, leaves the screen as the firmware left it.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/../splash.sh"
splash_scenario 4 1 8 24 rle
