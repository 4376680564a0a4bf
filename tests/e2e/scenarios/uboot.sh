#!/bin/bash
# U-Boot as the firmware: it boots \EFI\BOOT\BOOTAA64.EFI from a GPT disk. The plain image boots
# the kernel; an image with an embedded .dtb (the emulator's tree with a marker) hands it to
# U-Boot's device-tree fix-up protocol before installing it, and the guest sees the marker and
# what U-Boot's fix-up added: the property u-boot,version in /chosen (the tree as built holds
# stdout-path and QEMU's seeds there; the kernel's EFI entry adds its linux,uefi-* properties).
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/../images.sh"

img_init
[[ -f $UBOOT_BIN ]] || e2e_die "U-Boot (package u-boot-qemu) is needed: $UBOOT_BIN"
initrd=$(img_initrd initrd initrd)
tree=$(img_devicetree uboot-tree uboot)
args=(--linux "$ZELMORA_KERNEL" --initrd "$initrd" --cmdline 'console=ttyAMA0 panic=-1')

plain=$(img_build uboot-plain "${args[@]}")
esp_image "$E2E_TMP/esp-plain.img" "$plain" 'EFI\BOOT\BOOTAA64.EFI'
gpt_disk "$E2E_TMP/disk-plain.img" "$E2E_TMP/esp-plain.img" 6d1c6a7e-4b1e-4f4e-9c1a-2f5f0e1d2c3b
e2e_boot "${IMG_KERNEL_FAIL[@]}" --uboot \
	--expect 'EFI stub: Booting Linux Kernel...' \
	--expect 'ZELMORA: marker=initrd' \
	--expect 'ZELMORA: done' \
	"$E2E_TMP/disk-plain.img"

dtb=$(img_build uboot-dtb "${args[@]}" --dtb "$tree")
esp_image "$E2E_TMP/esp-dtb.img" "$dtb" 'EFI\BOOT\BOOTAA64.EFI'
gpt_disk "$E2E_TMP/disk-dtb.img" "$E2E_TMP/esp-dtb.img" 6d1c6a7e-4b1e-4f4e-9c1a-2f5f0e1d2c3c
e2e_boot "${IMG_KERNEL_FAIL[@]}" --uboot \
	--expect 'ZELMORA: dt-marker=uboot' \
	--expect-re 'ZELMORA: dt-chosen=.* u-boot,version ' \
	--expect 'ZELMORA: done' \
	"$E2E_TMP/disk-dtb.img"
