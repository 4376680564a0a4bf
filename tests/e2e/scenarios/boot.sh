#!/bin/bash
# The joined image as the removable-media default boots the Debian kernel with the embedded
# initrd: init reports its marker and powers off. Nothing passes load options here, so the
# kernel's command line is empty.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/../images.sh"

img_init
initrd=$(img_initrd main main)
uki=$(img_build boot --linux "$ZELMORA_KERNEL" --initrd "$initrd")
esp_image "$E2E_TMP/esp.img" "$uki" 'EFI\BOOT\BOOTAA64.EFI'
e2e_boot "${IMG_KERNEL_FAIL[@]}" \
	--expect-re '^ZELMORA: cmdline=$' \
	--expect 'ZELMORA: marker=main' \
	--expect 'ZELMORA: done' \
	"$E2E_TMP/esp.img"
