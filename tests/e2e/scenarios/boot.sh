#!/bin/bash
# The joined image as the removable-media default boots the Debian kernel
# with the embedded initrd and command line: init reports the command line
# and its marker, and powers off.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/../images.sh"

img_init
initrd=$(img_initrd main main)
uki=$(img_build boot --linux "$ZELMORA_KERNEL" --initrd "$initrd" --cmdline 'console=ttyAMA0 panic=-1')
esp_image "$E2E_TMP/esp.img" "$uki" 'EFI\BOOT\BOOTAA64.EFI'
e2e_boot "${IMG_KERNEL_FAIL[@]}" \
	--expect-re '^ZELMORA: cmdline=console=ttyAMA0 panic=-1$' \
	--expect 'ZELMORA: marker=main' \
	--expect 'ZELMORA: done' \
	"$E2E_TMP/esp.img"
