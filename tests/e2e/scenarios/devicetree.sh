#!/bin/bash
# With ACPI off the firmware publishes the emulator's device tree. The image's trees are the
# emulator's own (dumped by QEMU, decompiled and compiled back by dtc) with a marker property
# and, for one of two .dtbauto, another root compatible: the .dtbauto whose compatible equals
# the firmware tree's is installed, over the .dtb; without .dtbauto the .dtb is.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/../images.sh"

img_init
initrd=$(img_initrd initrd initrd)
plain=$(img_devicetree dt-plain plain)
other=$(img_devicetree dt-other other zelmora,other-board)
auto=$(img_devicetree dt-auto auto)

args=(--linux "$ZELMORA_KERNEL" --initrd "$initrd" --cmdline 'console=ttyAMA0 panic=-1')
both=$(img_build dt-both "${args[@]}" --dtb "$plain" --dtbauto "$other" --dtbauto "$auto")
esp_image "$E2E_TMP/esp-both.img" "$both" 'EFI\BOOT\BOOTAA64.EFI'
e2e_boot "${IMG_KERNEL_FAIL[@]}" --qemu -machine --qemu acpi=off \
	--fail-on 'ZELMORA: dt-marker=plain' \
	--fail-on 'ZELMORA: dt-marker=other' \
	--expect 'ZELMORA: dt-model=linux,dummy-virt' \
	--expect 'ZELMORA: dt-marker=auto' \
	--expect 'ZELMORA: done' \
	"$E2E_TMP/esp-both.img"

only=$(img_build dt-plain "${args[@]}" --dtb "$plain" --dtbauto "$other")
esp_image "$E2E_TMP/esp-plain.img" "$only" 'EFI\BOOT\BOOTAA64.EFI'
e2e_boot "${IMG_KERNEL_FAIL[@]}" --qemu -machine --qemu acpi=off \
	--expect 'ZELMORA: dt-marker=plain' \
	--expect 'ZELMORA: done' \
	"$E2E_TMP/esp-plain.img"
