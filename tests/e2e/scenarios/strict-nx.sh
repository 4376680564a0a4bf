#!/bin/bash
# Debian 13's strict-NX edk2 (tests/e2e/fetch-firmware-trixie) with Secure Boot on (its
# snakeoil store) and EFI_MEMORY_ATTRIBUTE_PROTOCOL kept (the fw_cfg item set to n; the
# firmware removes the protocol at boot when it is y): the image signed with its snakeoil key
# boots the kernel through the stub's own loader with the kernel's code sections made
# read-only and executable, so at debug level the stub never says the protocol is missing.
# With the item set to y it does say so (the line the first boot must not show is the stub's).
# The unsigned image is refused. Skipped only when the firmware cannot be downloaded.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/../images.sh"

img_init
img_fetch fetch-firmware-trixie "Debian 13's qemu-efi-aarch64"
# lib.sh boots $AAVMF_CODE, --secure-boot copies $AAVMF_VARS_SNAKEOIL and e2e_sign signs with
# $SNAKEOIL_KEY: all of them Debian 13's here.
AAVMF_CODE=$TRIXIE_CODE_STRICTNX
AAVMF_VARS_SNAKEOIL=$TRIXIE_VARS_SNAKEOIL
SNAKEOIL_KEY=$TRIXIE_SNAKEOIL_KEY
SNAKEOIL_CERT=$TRIXIE_SNAKEOIL_CERT

uki=$(img_build boot --linux "$ZELMORA_KERNEL" --initrd "$(img_initrd main main)")
e2e_sign "$uki" "$E2E_TMP/signed.efi"
no_protocol='No EFI_MEMORY_ATTRIBUTE_PROTOCOL found, skipping NX_COMPAT support.'
debug=(--qemu -smbios --qemu type=11,value=io.zelmora.boot.loglevel=debug)
uninstall=name=opt/org.tianocore/UninstallMemAttrProtocol
keep_protocol=(--qemu -fw_cfg --qemu "$uninstall,string=n")

esp_image "$E2E_TMP/esp.img" "$E2E_TMP/signed.efi" 'EFI\BOOT\BOOTAA64.EFI'
e2e_boot --secure-boot "${debug[@]}" "${keep_protocol[@]}" "${IMG_KERNEL_FAIL[@]}" \
	--fail-on "$no_protocol" --fail-on 'Cannot make kernel image' \
	--expect-re '^src/boot/initrd\.cc:[0-9]+@initrd_register: Installed new initrd of size [0-9]+\.$' \
	--expect 'EFI stub: UEFI Secure Boot is enabled.' \
	--expect 'ZELMORA: marker=main' \
	--expect 'ZELMORA: done' \
	"$E2E_TMP/esp.img"

e2e_boot --secure-boot "${debug[@]}" --qemu -fw_cfg --qemu "$uninstall,string=y" "${IMG_KERNEL_FAIL[@]}" \
	--expect-re "^src/boot/linux\\.cc:[0-9]+@linux_exec: ${no_protocol//./\\.}\$" \
	"$E2E_TMP/esp.img"

esp_image "$E2E_TMP/esp.img" "$uki" 'EFI\BOOT\BOOTAA64.EFI'
e2e_boot --secure-boot "${keep_protocol[@]}" --fail-on 'ZELMORA: ' \
	--expect-re '^BdsDxe: failed to load Boot[0-9A-F]{4} .*: Access Denied$' \
	"$E2E_TMP/esp.img"
