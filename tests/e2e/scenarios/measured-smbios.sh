#!/bin/bash
# SMBIOS from the emulator's -smbios options: System Information, Baseboard Information and OEM
# Strings are measured into PCR 1 as three tagged events whose digests match the guest's raw
# table entries (System Information with byte 24 as 0), LoaderPcrSMBIOS is set, and the OEM
# string io.zelmora.boot.loglevel=debug makes the stub's debug lines visible. A level name
# that is not exactly one of the names gives the warning and changes nothing.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/../images.sh"

img_init
initrd=$(img_initrd main main)
uki=$(img_build boot --linux "$ZELMORA_KERNEL" --initrd "$initrd")
esp_image "$E2E_TMP/esp.img" "$uki" 'EFI\BOOT\BOOTAA64.EFI'
e2e_boot --tpm "${IMG_KERNEL_FAIL[@]}" \
	--qemu -smbios --qemu type=1,manufacturer=Zelmora,product=Bench,family=Benches,sku=SKU-1 \
	--qemu -smbios --qemu type=2,manufacturer=BoardCo,product=Board-7 \
	--qemu -smbios --qemu type=11,value=io.zelmora.boot.loglevel=debug \
	--expect-re '^src/boot/initrd\.cc:[0-9]+@initrd_register: Installed new initrd of size [0-9]+\.$' \
	--expect-re '^ZELMORA: efivar LoaderPcrSMBIOS-4a67b082-0a4c-41cf-b6c7-440b29bb8c4f=31000000$' \
	--expect 'ZELMORA: done' \
	"$E2E_TMP/esp.img"
"$E2E_HERE/measured-boot" check-smbios "$QEMU_LOG"

# The bare stub is enough to see the warning: it stops at the missing .linux right after.
esp_image "$E2E_TMP/bare.img" "$ZELMORA_STUB" 'EFI\BOOT\BOOTAA64.EFI'
e2e_boot --qemu -smbios --qemu type=11,value=io.zelmora.boot.loglevel=Debug \
	--fail-on 'Installed new initrd' \
	--expect-re "^src/boot/efi-log\\.cc:[0-9]+@log_set_max_level_from_smbios: Failed to parse log level 'Debug', ignoring\\.$" \
	--expect-re '^src/boot/stub\.cc:[0-9]+@find_sections: Image lacks \.linux section\.$' \
	"$E2E_TMP/bare.img"
