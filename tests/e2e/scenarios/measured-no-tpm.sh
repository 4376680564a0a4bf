#!/bin/bash
# Without a TPM the kernel still boots, the guest sees no PCRs and no event log, and the stub
# did not claim an SMBIOS measurement.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/../images.sh"

img_init
initrd=$(img_initrd main main)
uki=$(img_build boot --linux "$ZELMORA_KERNEL" --initrd "$initrd")
esp_image "$E2E_TMP/esp.img" "$uki" 'EFI\BOOT\BOOTAA64.EFI'
e2e_boot "${IMG_KERNEL_FAIL[@]}" \
	--qemu -smbios --qemu type=1,manufacturer=Zelmora \
	--fail-on 'ZELMORA: efivar LoaderPcrSMBIOS' \
	--expect 'ZELMORA: marker=main' \
	--expect 'ZELMORA: done' \
	"$E2E_TMP/esp.img"
"$E2E_HERE/measured-boot" check-unmeasured "$QEMU_LOG"
