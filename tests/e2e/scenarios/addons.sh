#!/bin/bash
# Addons from \loader\addons and from the image's own \EFI\BOOT\BOOTAA64.EFI.extra.d, with a
# TPM and an SMBIOS extra text:
#  - the command line is the image's .cmdline, the global addons' texts in code-unit order of
#    their names (".ADDON.EFI" in upper case taken too), the sidecar's, then the SMBIOS extra;
#  - an addon whose .uname is not the image's and a unified image placed as an addon are
#    skipped with their lines; other files are not looked at;
#  - microcode addons reach the kernel before the image's .initrd, last read first, and
#    initrd addons after it, in reading order (markers by unpacking order);
#  - PCR 12 and its events equal the offline prediction (tests/e2e/measured-boot): the addon
#    text, the SMBIOS extra, the microcode and the initrd addons; started again from the shell
#    with "@1" and a command line, also the profile number and the passed command line first
#    (the sidecar directory is then \zelmora.efi.extra.d).
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/../images.sh"

img_init
base=$(dirname "$ZELMORA_STUB")/zelmora-addon.efi
[[ -f $base ]] || e2e_die "no addon base image beside the stub: $base"
initrd=$(img_initrd main main)
printf 'zelmora-test-1' >"$E2E_TMP/uname"
printf 'some-other-kernel' >"$E2E_TMP/uname-other"
uki=$(img_build addons-uki --linux "$ZELMORA_KERNEL" --initrd "$initrd" \
	--cmdline 'console=ttyAMA0 panic=-1' --uname "$E2E_TMP/uname" \
	--profile 'ID=zero' --profile 'ID=one')

addon() {
	local out=$E2E_TMP/$1
	shift
	/usr/bin/python3 "$E2E_ROOT/tools/build-image" --addon "$base" "$@" -o "$out"
	echo "$out"
}
a=$(addon A.ADDON.EFI --cmdline 'zelmora.A=1' --ucode "$(img_markers addon-ucode-A addon-ucode-A)")
b=$(addon b.addon.efi --cmdline ' zelmora.b=1 ' --initrd "$(img_markers addon-initrd-b addon-initrd-b)")
mismatch=$(addon mismatch.addon.efi --cmdline 'zelmora.mismatch=1' --uname "$E2E_TMP/uname-other" \
	--initrd "$(img_markers addon-initrd-mismatch addon-initrd-mismatch)")
s=$(addon s.addon.efi --cmdline 'zelmora.s=1' --uname "$E2E_TMP/uname" \
	--ucode "$(img_markers addon-ucode-s addon-ucode-s)" \
	--initrd "$(img_markers addon-initrd-s addon-initrd-s)")
# A unified image is no addon, whatever its name.
/usr/bin/python3 "$E2E_ROOT/tools/build-image" --stub "$ZELMORA_STUB" --linux "$base" \
	--cmdline 'zelmora.uki=1' -o "$E2E_TMP/uki.addon.efi"
printf 'not an addon\n' >"$E2E_TMP/notes.txt"

esp_image "$E2E_TMP/esp.img" "$uki" 'EFI\BOOT\BOOTAA64.EFI' \
	"$b" 'loader\addons\b.addon.efi' "$a" 'loader\addons\A.ADDON.EFI' \
	"$mismatch" 'loader\addons\mismatch.addon.efi' "$E2E_TMP/uki.addon.efi" 'loader\addons\uki.addon.efi' \
	"$E2E_TMP/notes.txt" 'loader\addons\notes.txt' \
	"$s" 'EFI\BOOT\BOOTAA64.EFI.extra.d\s.addon.efi'

e2e_boot --tpm "${IMG_KERNEL_FAIL[@]}" \
	--qemu -smbios --qemu 'type=11,value=io.zelmora.stub.kernel-cmdline-extra=zelmora.extra=1' \
	--fail-on 'zelmora.mismatch=1' --fail-on 'zelmora.uki=1' --fail-on 'marker=addon-initrd-mismatch' \
	--expect-re '^src/boot/stub\.cc:[0-9]+@load_addons: \.uname mismatch between mismatch\.addon\.efi and UKI, ignoring$' \
	--expect-re '^src/boot/stub\.cc:[0-9]+@load_addons: uki\.addon\.efi is a UKI, not an addon, ignoring\.$' \
	--expect-re '^ZELMORA: cmdline=console=ttyAMA0 panic=-1 zelmora\.A=1 zelmora\.b=1 zelmora\.s=1 zelmora\.extra=1$' \
	--expect 'ZELMORA: marker-order=addon-ucode-s addon-ucode-A main addon-initrd-b addon-initrd-s' \
	--expect-re '^ZELMORA: pcr12=[0-9a-f]{64}$' \
	--expect 'ZELMORA: done' \
	"$E2E_TMP/esp.img"
"$E2E_HERE/measured-boot" check-pcr12 "$QEMU_LOG" \
	--addon-text 'zelmora.A=1 zelmora.b=1 zelmora.s=1' --smbios-extra 'zelmora.extra=1' \
	--ucode-addon "A.ADDON.EFI=$a" --ucode-addon "s.addon.efi=$s" \
	--initrd-addon "b.addon.efi=$b" --initrd-addon "s.addon.efi=$s"
"$E2E_HERE/measured-boot" check-sections "$QEMU_LOG" "$uki"

# From the shell: profile 1 and a passed command line, measured first.
img_shell_esp "$E2E_TMP/shell.img" "$uki" '@1 console=ttyAMA0 panic=-1 zelmora.passed=1' \
	"$b" 'loader\addons\b.addon.efi' "$a" 'loader\addons\A.ADDON.EFI' \
	"$s" 'zelmora.efi.extra.d\s.addon.efi'
qemu_start --tpm "$E2E_TMP/shell.img" -- -smbios 'type=11,value=io.zelmora.stub.kernel-cmdline-extra=zelmora.extra=1'
rc=0
e2e_wait --expect 'Press ESC in' && e2e_send ' ' &&
	e2e_wait "${IMG_KERNEL_FAIL[@]}" \
		--expect-re '^ZELMORA: cmdline=console=ttyAMA0 panic=-1 zelmora\.passed=1 zelmora\.A=1 zelmora\.b=1 zelmora\.s=1 zelmora\.extra=1$' \
		--expect 'ZELMORA: marker-order=addon-ucode-s addon-ucode-A main addon-initrd-b addon-initrd-s' \
		--expect-re '^ZELMORA: pcr12=[0-9a-f]{64}$' \
		--expect 'ZELMORA: done' || rc=1
qemu_stop
((rc == 0))
"$E2E_HERE/measured-boot" check-pcr12 "$QEMU_LOG" --profile 1 \
	--cmdline 'console=ttyAMA0 panic=-1 zelmora.passed=1' \
	--addon-text 'zelmora.A=1 zelmora.b=1 zelmora.s=1' --smbios-extra 'zelmora.extra=1' \
	--ucode-addon "A.ADDON.EFI=$a" --ucode-addon "s.addon.efi=$s" \
	--initrd-addon "b.addon.efi=$b" --initrd-addon "s.addon.efi=$s"
"$E2E_HERE/measured-boot" check-sections "$QEMU_LOG" "$uki" --profile 1
