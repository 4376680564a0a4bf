#!/bin/bash
# .ucode and .initrd both reach the kernel: each archive carries a marker
# file, and init sees both.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/../images.sh"

img_init
initrd=$(img_initrd initrd initrd)
ucode=$(img_markers ucode ucode)
uki=$(img_build ucode --linux "$ZELMORA_KERNEL" --ucode "$ucode" --initrd "$initrd" \
	--cmdline 'console=ttyAMA0 panic=-1')
esp_image "$E2E_TMP/esp.img" "$uki" 'EFI\BOOT\BOOTAA64.EFI'
# init lists the markers in name order.
e2e_boot "${IMG_KERNEL_FAIL[@]}" \
	--expect 'ZELMORA: marker=initrd' \
	--expect 'ZELMORA: marker=ucode' \
	--expect 'ZELMORA: done' \
	"$E2E_TMP/esp.img"
