#!/bin/bash
# The Stub and Loader variables without a TPM, the ESP the second partition of a GPT disk,
# behind a Linux partition, and the image started from the firmware's shell, whose
# startup.nsh first sets LoaderFirmwareInfo (as a boot manager would leave it) and
# LoaderKeyboardLayout. Both are left as they were; the partition's GUID, the image's path,
# the firmware type and the empty bank mask are exported; no StubPcr variable is written; the
# random seed lands on this ESP, and only the boot secret is under /.extra.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/../images.sh"

img_init
uuid=6b2e4d8f-1a3c-4e5f-9a7b-8c9d0e1f2a3b
guid=4a67b082-0a4c-41cf-b6c7-440b29bb8c4f
uki=$(img_build boot --linux "$ZELMORA_KERNEL" --initrd "$(img_initrd main main)")
# "preset" in UTF-16 with its NUL, as raw bytes; the layout as a shell string.
printf 'setvar LoaderFirmwareInfo -guid %s -bs -rt =7000720065007300650074000000\r\n' "$guid" \
	>"$E2E_TMP/startup.nsh"
printf 'setvar LoaderKeyboardLayout -guid %s -bs -rt =L"xx-XX"\r\n' "$guid" >>"$E2E_TMP/startup.nsh"
printf 'fs0:\\zelmora.efi console=ttyAMA0 panic=-1\r\necho -off\r\necho "zelmora.efi returned: %%lasterror%%"\r\n' \
	>>"$E2E_TMP/startup.nsh"
ESP_SIZE_MIB=32 esp_image "$E2E_TMP/esp.fat" "$uki" 'zelmora.efi' "$E2E_TMP/startup.nsh" 'startup.nsh'
gpt_disk "$E2E_TMP/disk.img" "$E2E_TMP/esp.fat" "$uuid" 8
esp=$E2E_TMP/disk.img@@9M

qemu_start "$E2E_TMP/disk.img" -- -device virtio-rng-pci
rc=0
e2e_wait --expect 'Press ESC in' && e2e_send ' ' &&
	e2e_wait "${IMG_KERNEL_FAIL[@]}" --expect 'ZELMORA: marker=main' --expect 'ZELMORA: done' || rc=1
qemu_stop
((rc == 0))

keyboard=$(grep -a -o "ZELMORA: efivar LoaderKeyboardLayout-$guid=[0-9a-f]*" "$QEMU_LOG" | cut -d= -f2)
[[ $keyboard == 780078002d0058005800* ]] || e2e_die "LoaderKeyboardLayout is not the shell's: '$keyboard'"
up=${uuid^^}
/usr/bin/python3 "$E2E_HERE/check-extra" "$QEMU_LOG" --only-extra \
	--extra =555:dir \
	--extra boot-secret=400 \
	--var LoaderFirmwareInfo=preset \
	--var StubDevicePartUUID="$up" \
	--var LoaderDevicePartUUID="$up" \
	--var 'StubImageIdentifier=\zelmora.efi' \
	--var 'LoaderImageIdentifier=\zelmora.efi' \
	--var 'LoaderFirmwareType=re:UEFI [0-9]+\.[0-9]{2,}' \
	--var LoaderTpm2ActivePcrBanks=0x00000000 \
	--var StubProfile=0 \
	--var StubPcrKernelImage=absent \
	--var StubPcrKernelParameters=absent \
	--var StubPcrInitRDSysExts=absent \
	--var StubPcrInitRDConfExts=absent
mcopy -n -i "$esp" ::/loader/random-seed "$E2E_TMP/seed" 2>/dev/null ||
	e2e_die "no \\loader\\random-seed on the ESP behind the other partition"
[[ $(stat -c %s "$E2E_TMP/seed") == 32 ]] || e2e_die "the seed file is not 32 bytes"
echo "ok: seed file on partition 2"
