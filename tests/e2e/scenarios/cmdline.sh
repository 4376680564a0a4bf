#!/bin/bash
# The kernel command line without Secure Boot: the image's .cmdline reaches the kernel when
# the image starts as \EFI\BOOT\BOOTAA64.EFI (no load options); started from the shell with
# words, the passed line replaces it; an SMBIOS OEM string's extra text is appended after it.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/../images.sh"

img_init
initrd=$(img_initrd main main)
uki=$(img_build cmdline-embedded --linux "$ZELMORA_KERNEL" --initrd "$initrd" \
	--cmdline 'console=ttyAMA0 panic=-1 zelmora.embedded=1')

esp_image "$E2E_TMP/esp.img" "$uki" 'EFI\BOOT\BOOTAA64.EFI'
e2e_boot "${IMG_KERNEL_FAIL[@]}" \
	--expect-re '^ZELMORA: cmdline=console=ttyAMA0 panic=-1 zelmora\.embedded=1$' \
	--expect 'ZELMORA: done' \
	"$E2E_TMP/esp.img"

e2e_boot "${IMG_KERNEL_FAIL[@]}" \
	--qemu -smbios --qemu 'type=11,value=io.zelmora.stub.kernel-cmdline-extra=  zelmora.extra=1	x ' \
	--expect-re '^ZELMORA: cmdline=console=ttyAMA0 panic=-1 zelmora\.embedded=1 zelmora\.extra=1 x$' \
	--expect 'ZELMORA: done' \
	"$E2E_TMP/esp.img"

img_shell_esp "$E2E_TMP/shell.img" "$uki" 'console=ttyAMA0 panic=-1 zelmora.passed=1'
img_shell_boot "${IMG_KERNEL_FAIL[@]}" --fail-on 'zelmora.embedded=1' \
	--expect-re '^ZELMORA: cmdline=console=ttyAMA0 panic=-1 zelmora\.passed=1$' \
	--expect 'ZELMORA: done' \
	"$E2E_TMP/shell.img"
