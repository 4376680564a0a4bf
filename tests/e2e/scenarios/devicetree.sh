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
qemu-system-aarch64 -M virt,acpi=off -cpu cortex-a72 -m 1024 -nic none \
	-machine dumpdtb="$E2E_TMP/virt.dtb" >/dev/null 2>&1
dtc -q -I dtb -O dts -o "$E2E_TMP/virt.dts" "$E2E_TMP/virt.dtb"

# tree NAME MARKER [COMPATIBLE]: the emulator's tree with the marker (and another compatible).
tree() {
	local src=$E2E_TMP/$1.dts
	sed -e "0,/^\/ {/s//\/ {\n\tzelmora,marker = \"$2\";/" "$E2E_TMP/virt.dts" >"$src"
	if [[ ${3-} ]]; then
		sed -i -e "0,/^\tcompatible = .*;/s//\tcompatible = \"$3\";/" "$src"
	fi
	dtc -q -I dts -O dtb -o "$E2E_TMP/$1.dtb" "$src"
	echo "$E2E_TMP/$1.dtb"
}
plain=$(tree plain plain)
other=$(tree other other zelmora,other-board)
auto=$(tree auto auto)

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
