#!/bin/bash
# With Secure Boot on (snakeoil keys), the signed image boots to init and the
# unsigned one is refused by the firmware.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/../images.sh"

img_init
initrd=$(img_initrd main main)
uki=$(img_build boot-embedded-cmdline --linux "$ZELMORA_KERNEL" --initrd "$initrd" --cmdline 'console=ttyAMA0 panic=-1')
signed=$(img_signed boot-embedded-cmdline)

esp_image "$E2E_TMP/esp.img" "$signed" 'EFI\BOOT\BOOTAA64.EFI'
e2e_boot --secure-boot "${IMG_KERNEL_FAIL[@]}" \
	--expect 'ZELMORA: marker=main' \
	--expect 'ZELMORA: done' \
	"$E2E_TMP/esp.img"

esp_image "$E2E_TMP/esp.img" "$uki" 'EFI\BOOT\BOOTAA64.EFI'
e2e_boot --secure-boot --fail-on 'ZELMORA: ' \
	--expect-re '^BdsDxe: failed to load Boot[0-9A-F]{4} .*: Access Denied$' \
	"$E2E_TMP/esp.img"
