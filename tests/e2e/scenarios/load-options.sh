#!/bin/bash
# An image without .cmdline, started from the firmware shell with arguments:
# the stub joins them (one space between words) into the kernel's command
# line.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/../images.sh"

img_init
initrd=$(img_initrd main main)
uki=$(img_build no-cmdline --linux "$ZELMORA_KERNEL" --initrd "$initrd")
img_shell_esp "$E2E_TMP/esp.img" "$uki" 'console=ttyAMA0 panic=-1  quiet'
img_shell_boot "${IMG_KERNEL_FAIL[@]}" \
	--expect-re '^ZELMORA: cmdline=console=ttyAMA0 panic=-1 quiet$' \
	--expect 'ZELMORA: done' \
	"$E2E_TMP/esp.img"
