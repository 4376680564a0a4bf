#!/bin/bash
# A splash does not get in the kernel's way: the image with a .splash bitmap boots the Debian
# kernel on a machine with a screen (ramfb), and init reports as usual.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/../images.sh"

img_init
/usr/bin/python3 "$E2E_HERE/splash.py" make "$E2E_TMP"
initrd=$(img_initrd main main)
uki=$(img_build splash-kernel --linux "$ZELMORA_KERNEL" --initrd "$initrd" \
	--splash "$E2E_TMP/splash-24.bmp" --cmdline 'console=ttyAMA0 panic=-1')
esp_image "$E2E_TMP/esp.img" "$uki" 'EFI\BOOT\BOOTAA64.EFI'
e2e_boot "${IMG_KERNEL_FAIL[@]}" --qemu -device --qemu ramfb \
	--expect 'EFI stub: Booting Linux Kernel' \
	--expect 'ZELMORA: marker=main' \
	--expect 'ZELMORA: done' \
	"$E2E_TMP/esp.img"
