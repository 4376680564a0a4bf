#!/bin/bash
# Under Secure Boot (snakeoil keys), with signed images:
#  - an unsigned addon is refused by the firmware's verification, with its line, and the boot
#    goes on; a signed addon beside it is used;
#  - a command line passed by a boot entry is dropped when the image carries .cmdline, and
#    used when it carries none.
# The entries are written as in the boot-entry scenario: a first (signed) boot's init writes
# Boot0100 (the image with .cmdline, first in BootOrder) and Boot0101 (the image without,
# BootNext), both with the same optional data; boot 2 takes BootNext, boot 3 BootOrder.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/../images.sh"

img_init
base=$(dirname "$ZELMORA_STUB")/zelmora-addon.efi
[[ -f $base ]] || e2e_die "no addon base image beside the stub: $base"
initrd=$(img_initrd main main)
img_build sb-with-cmdline --linux "$ZELMORA_KERNEL" --initrd "$initrd" \
	--cmdline 'console=ttyAMA0 panic=-1 zelmora.embedded=1' >/dev/null
with=$(img_signed sb-with-cmdline)
img_build sb-no-cmdline --linux "$ZELMORA_KERNEL" --initrd "$initrd" >/dev/null
without=$(img_signed sb-no-cmdline)

# ---- addons ----
build_addon() { /usr/bin/python3 "$E2E_ROOT/tools/build-image" --addon "$base" "$@"; }
build_addon --cmdline 'zelmora.signed=1' -o "$E2E_TMP/signed.unsigned"
e2e_sign "$E2E_TMP/signed.unsigned" "$E2E_TMP/signed.addon.efi"
build_addon --cmdline 'zelmora.unsigned=1' -o "$E2E_TMP/unsigned.addon.efi"
ESP_SIZE_MIB=96 esp_image "$E2E_TMP/esp.img" "$with" 'EFI\BOOT\BOOTAA64.EFI' \
	"$E2E_TMP/signed.addon.efi" 'loader\addons\signed.addon.efi' \
	"$E2E_TMP/unsigned.addon.efi" 'loader\addons\unsigned.addon.efi'
e2e_boot --secure-boot "${IMG_KERNEL_FAIL[@]}" --fail-on 'zelmora.unsigned=1' \
	--expect-re "^src/boot/stub\\.cc:[0-9]+@load_addons: Failed to read 'unsigned\\.addon\\.efi' from '\\\\loader\\\\addons\\\\unsigned\\.addon\\.efi', ignoring: (Access denied|Security violation)\$" \
	--expect-re '^ZELMORA: cmdline=console=ttyAMA0 panic=-1 zelmora\.embedded=1 zelmora\.signed=1$' \
	--expect 'ZELMORA: done' \
	"$E2E_TMP/esp.img"

# ---- passed command lines, through boot entries ----
uuid=3c9d4e1a-7b2f-4a60-8d15-9e0c2b7f4a86
ESP_SIZE_MIB=96 esp_image "$E2E_TMP/esp.fat" "$with" 'EFI\zelmora\with.efi' \
	"$without" 'EFI\zelmora\without.efi'
gpt_disk "$E2E_TMP/disk.img" "$E2E_TMP/esp.fat" "$uuid"

data='console=ttyAMA0 panic=-1 zelmora.passed=1'
hook=$E2E_TMP/hook
mkdir -p "$hook/boot-entry"
option() { /usr/bin/python3 "$E2E_HERE/load-option" "$@"; }
option entry --disk "$E2E_TMP/disk.img" --partition 1 --file '\EFI\zelmora\with.efi' \
	--description 'Zelmora with cmdline' --data "$data" "$hook/boot-entry/Boot0100"
option entry --disk "$E2E_TMP/disk.img" --partition 1 --file '\EFI\zelmora\without.efi' \
	--description 'Zelmora without cmdline' --data "$data" "$hook/boot-entry/Boot0101"
option number 0101 "$hook/boot-entry/BootNext"
option number 0100 "$hook/boot-entry/BootOrder.head"
cat >"$hook/hook.sh" <<'HOOK'
v=/sys/firmware/efi/efivars g=8be4df61-93ca-11d2-aa0d-00e098032b8c d=/boot-entry
put() {
	dd if="$2" of="$v/$1-$g" bs=4096 conv=notrunc 2>/dev/null &&
		cmp -s "$2" "$v/$1-$g" && echo "ZELMORA: wrote $1"
}
{ cat $d/BootOrder.head; tail -c +5 "$v/BootOrder-$g"; } >$d/BootOrder
put Boot0100 $d/Boot0100
put Boot0101 $d/Boot0101
put BootOrder $d/BootOrder
put BootNext $d/BootNext
HOOK
"$E2E_HERE/make-initrd" --marker sb-entry-writer --tree "$hook" "$E2E_TMP/writer.cpio"
/usr/bin/python3 "$E2E_ROOT/tools/build-image" --stub "$ZELMORA_STUB" --linux "$ZELMORA_KERNEL" \
	--initrd "$E2E_TMP/writer.cpio" -o "$E2E_TMP/writer.unsigned"
e2e_sign "$E2E_TMP/writer.unsigned" "$E2E_TMP/writer.efi"
esp_image "$E2E_TMP/writer.img" "$E2E_TMP/writer.efi" 'EFI\BOOT\BOOTAA64.EFI'

vars=$E2E_TMP/vars.fd
cp "$AAVMF_VARS_SNAKEOIL" "$vars"
qemu_start --vars "$vars" "$E2E_TMP/writer.img"
e2e_wait "${IMG_KERNEL_FAIL[@]}" \
	--expect 'ZELMORA: marker=sb-entry-writer' \
	--expect 'ZELMORA: wrote BootNext' \
	--expect 'ZELMORA: done'
qemu_wait_poweroff

entry_fail=(
	"${IMG_KERNEL_FAIL[@]}"
	--give-up-on 'BdsDxe: loading Boot0002 "EFI Internal Shell"'
	--fail-on 'ZELMORA: marker=sb-entry-writer'
)
# No .cmdline: the passed line is used.
e2e_boot --vars "$vars" "${entry_fail[@]}" \
	--expect 'BdsDxe: starting Boot0101 "Zelmora without cmdline"' \
	--expect-re '^ZELMORA: cmdline=console=ttyAMA0 panic=-1 zelmora\.passed=1$' \
	--expect 'ZELMORA: done' \
	"$E2E_TMP/disk.img"
# .cmdline embedded: the passed line is dropped.
e2e_boot --vars "$vars" "${entry_fail[@]}" --fail-on 'zelmora.passed=1' \
	--expect 'BdsDxe: starting Boot0100 "Zelmora with cmdline"' \
	--expect-re '^ZELMORA: cmdline=console=ttyAMA0 panic=-1 zelmora\.embedded=1$' \
	--expect 'ZELMORA: done' \
	"$E2E_TMP/disk.img"
