#!/bin/bash
# Hardware IDs steer the .dtbauto choice on the default machine (ACPI: the firmware publishes no
# tree). The .hwids table's CHIDs come from fwupdtool, an independent implementation, for the
# SMBIOS strings the emulator is given: HardwareID-3 (all six identity strings) names one tree,
# HardwareID-11 (manufacturer and family) another. With the exact strings the first tree is
# installed; with another product name the second; with another manufacturer none.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/../images.sh"

img_init
command -v fwupdtool >/dev/null || e2e_die "fwupdtool (package fwupd) is needed"
initrd=$(img_initrd initrd initrd)
# Trees without hardware nodes: the kernel stays with ACPI but shows their root properties.
exact=$(img_min_devicetree hw-exact zelmora-dt-exact zelmora,board-x)
family=$(img_min_devicetree hw-family zelmora-dt-family zelmora,karvo)
stray=$(img_min_devicetree hw-stray zelmora-dt-stray zelmora,stray)

cat >"$E2E_TMP/hwids.ini" <<'INI'
[HwIds]
Manufacturer=Zelmora Labs
Family=Karvo
ProductName=Board X
ProductSku=SKU-1
BaseboardManufacturer=Zelmora
BaseboardProduct=Mainboard 7
INI
fwupdtool hwids "$E2E_TMP/hwids.ini" 2>/dev/null >"$E2E_TMP/hwids.out" ||
	e2e_die "fwupdtool hwids failed"
# chid FIELDS: the GUID fwupdtool printed for exactly these fields.
chid() {
	sed -n "s/^{\([0-9a-f-]*\)}   <- $1\$/\1/p" "$E2E_TMP/hwids.out"
}
id3=$(chid 'Manufacturer + Family + ProductName + ProductSku + BaseboardManufacturer + BaseboardProduct')
id11=$(chid 'Manufacturer + Family')
[[ $id3 && $id11 ]] || e2e_die "fwupdtool printed no HardwareID-3/-11: $(cat "$E2E_TMP/hwids.out")"
# The less specific entry first: the CHID type order decides, not the table order.
cat >"$E2E_TMP/hwids.txt" <<EOT
devicetree $id11 zelmora,karvo Karvo family
devicetree $id3 zelmora,board-x Board X
EOT
/usr/bin/python3 "$E2E_ROOT/tools/make-hwids" "$E2E_TMP/hwids.txt" -o "$E2E_TMP/hwids.bin"

uki=$(img_build hwids --linux "$ZELMORA_KERNEL" --initrd "$initrd" \
	--cmdline 'console=ttyAMA0 panic=-1' --hwids "$E2E_TMP/hwids.bin" \
	--dtbauto "$stray" --dtbauto "$family" --dtbauto "$exact")
esp_image "$E2E_TMP/esp.img" "$uki" 'EFI\BOOT\BOOTAA64.EFI'

# smbios MANUFACTURER PRODUCT: the emulator's SMBIOS options.
smbios() {
	printf '%s\n' --qemu -smbios --qemu "type=0,vendor=Zelmora Firmware,version=1.0" \
		--qemu -smbios --qemu "type=1,manufacturer=$1,family=Karvo,product=$2,sku=SKU-1" \
		--qemu -smbios --qemu "type=2,manufacturer=Zelmora,product=Mainboard 7"
}
boot_with() {
	local opts=()
	mapfile -t opts < <(smbios "$1" "$2")
	shift 2
	e2e_boot "${IMG_KERNEL_FAIL[@]}" "${opts[@]}" "$@" --expect 'ZELMORA: done' "$E2E_TMP/esp.img"
}
boot_with 'Zelmora Labs' 'Board X' \
	--fail-on 'ZELMORA: fdt-marker=zelmora-dt-family' --fail-on 'ZELMORA: fdt-marker=zelmora-dt-stray' \
	--expect 'ZELMORA: fdt-marker=zelmora-dt-exact'
boot_with 'Zelmora Labs' 'Board Y' \
	--fail-on 'ZELMORA: fdt-marker=zelmora-dt-exact' --fail-on 'ZELMORA: fdt-marker=zelmora-dt-stray' \
	--expect 'ZELMORA: fdt-marker=zelmora-dt-family'
boot_with 'Other Labs' 'Board X' --fail-on 'ZELMORA: fdt-marker=zelmora-dt-'
