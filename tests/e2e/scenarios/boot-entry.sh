#!/bin/bash
# Load options from boot entries, made as a distribution's boot-entry tool
# makes them: Linux writes Boot#### variables through efivarfs, each an
# EFI_LOAD_OPTION naming a file on the ESP by the partition's GUID, with the
# command line as UTF-16 optional data. The firmware then boots the entry and
# hands the optional data to the stub as its load options.
#
# Boot 1 starts a writer image from a scratch disk; its init adds Boot0100
# (the image without .cmdline, data with a NUL) first in BootOrder, Boot0101
# (the profiles image, data "@1 ..." without a NUL) as BootNext, and powers
# off. Boots 2 and 3 use the same variable store and a GPT disk whose ESP has
# no removable-media app, so only the entries can start the stub: boot 2
# takes BootNext, boot 3 BootOrder.
#
# A kernel that the stub passes no command line reads the stub's own load
# options, so each text carries what only the stub changes: the profile
# prefix, and blanks at both ends, which it drops.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/../images.sh"

img_init
plain=$(img_build no-cmdline --linux "$ZELMORA_KERNEL" --initrd "$(img_initrd main main)")
profiles=$(img_profiles)

uuid=6f1a7c22-5b0e-4d3a-9c41-2e8f0b7d5a13
esp_image "$E2E_TMP/esp.fat" "$plain" 'EFI\zelmora\zelmora.efi' \
	"$profiles" 'EFI\zelmora\profiles.efi'
gpt_disk "$E2E_TMP/disk.img" "$E2E_TMP/esp.fat" "$uuid"

hook=$E2E_TMP/hook
mkdir -p "$hook/boot-entry"
option() { /usr/bin/python3 "$E2E_HERE/load-option" "$@"; }
option entry --disk "$E2E_TMP/disk.img" --partition 1 --file '\EFI\zelmora\zelmora.efi' \
	--description 'Zelmora' --data '  console=ttyAMA0 panic=-1 zelmora.entry=1  ' \
	"$hook/boot-entry/Boot0100"
option entry --disk "$E2E_TMP/disk.img" --partition 1 --file '\EFI\zelmora\profiles.efi' \
	--description 'Zelmora profile one' --data '@1 console=ttyAMA0 panic=-1 zelmora.entry=2' \
	--no-nul "$hook/boot-entry/Boot0101"
option number 0101 "$hook/boot-entry/BootNext"
option number 0100 "$hook/boot-entry/BootOrder.head"
# What efibootmgr does with these: each variable in one write; the new entry
# goes in front of the BootOrder the firmware made.
cat >"$hook/hook.sh" <<'EOF'
v=/sys/firmware/efi/efivars g=8be4df61-93ca-11d2-aa0d-00e098032b8c d=/boot-entry
put() {
	dd if="$2" of="$v/$1-$g" bs=4096 conv=notrunc 2>/dev/null &&
		cmp -s "$2" "$v/$1-$g" && echo "ZELMORA: wrote $1=$(tail -c +5 "$2" | od -An -v -tx1 | tr -d ' \n')"
}
{ cat $d/BootOrder.head; tail -c +5 "$v/BootOrder-$g"; } >$d/BootOrder
put Boot0100 $d/Boot0100
put Boot0101 $d/Boot0101
put BootOrder $d/BootOrder
put BootNext $d/BootNext
EOF
writer=$E2E_TMP/writer.cpio
"$E2E_HERE/make-initrd" --marker entry-writer --tree "$hook" "$writer"
/usr/bin/python3 "$E2E_ROOT/tools/build-image" --stub "$ZELMORA_STUB" --linux "$ZELMORA_KERNEL" \
	--initrd "$writer" -o "$E2E_TMP/writer.efi"
esp_image "$E2E_TMP/writer.img" "$E2E_TMP/writer.efi" 'EFI\BOOT\BOOTAA64.EFI'

vars=$E2E_TMP/vars.fd
cp "$AAVMF_VARS" "$vars"
qemu_start --vars "$vars" "$E2E_TMP/writer.img"
e2e_wait "${IMG_KERNEL_FAIL[@]}" \
	--expect 'ZELMORA: marker=entry-writer' \
	--expect 'ZELMORA: wrote Boot0100=' \
	--expect 'ZELMORA: wrote Boot0101=' \
	--expect-re '^ZELMORA: wrote BootOrder=0001([0-9a-f]{4})+$' \
	--expect 'ZELMORA: wrote BootNext=0101' \
	--expect 'ZELMORA: done'
qemu_wait_poweroff

# Only the entries name the stub; the firmware's fallbacks end here.
entry_fail=(
	"${IMG_KERNEL_FAIL[@]}"
	--give-up-on 'BdsDxe: loading Boot0002 "EFI Internal Shell"'
	--fail-on 'ZELMORA: marker=entry-writer'
)
path="HD\\(1,GPT,(?i:$uuid),0x800,0x[0-9A-Fa-f]+\\)/\\\\EFI\\\\zelmora"

e2e_boot --vars "$vars" "${entry_fail[@]}" \
	--fail-on 'ZELMORA: marker=base' --fail-on 'ZELMORA: marker=profile-0' \
	--expect-re "^BdsDxe: starting Boot0101 \"Zelmora profile one\" from $path\\\\profiles\\.efi\$" \
	--expect-re '^ZELMORA: cmdline=console=ttyAMA0 panic=-1 zelmora\.entry=2$' \
	--expect 'ZELMORA: marker=profile-1' \
	--expect 'ZELMORA: done' \
	"$E2E_TMP/disk.img"

e2e_boot --vars "$vars" "${entry_fail[@]}" \
	--expect-re "^BdsDxe: starting Boot0100 \"Zelmora\" from $path\\\\zelmora\\.efi\$" \
	--expect-re '^ZELMORA: cmdline=console=ttyAMA0 panic=-1 zelmora\.entry=1$' \
	--expect 'ZELMORA: marker=main' \
	--expect 'ZELMORA: done' \
	"$E2E_TMP/disk.img"
