#!/bin/bash
# console= words for a VirtIO console: with one VirtIO console PCI device and a command line
# that names no console, the stub appends "console=hvc0", and once the kernel's VirtIO console
# driver is loaded (a module in this kernel; the image's extra archive loads it) the kernel's
# console appears on that device; with a graphics output as well "console=tty0" follows. A
# command line that names a console, or two VirtIO consoles, get nothing.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/../images.sh"

img_init
initrd=$(img_initrd main main)
# The driver and the VirtIO modules under it, from the kernel's own package, and a hook that
# loads them in dependency order and then has the kernel print a line, which reaches every
# kernel console, hvc0 among them.
deb=$(compgen -G "$(dirname "$(dirname "$ZELMORA_MODULES")")/debs/linux-image-$ZELMORA_KERNEL_VERSION-unsigned_*_arm64.deb" | head -n1)
[[ $deb ]] || e2e_die "no kernel package for virtio_console.ko"
tree=$E2E_TMP/vcon
mkdir -p "$tree/lib/modules"
vmods="virtio_ring virtio virtio_pci_legacy_dev virtio_pci_modern_dev virtio_pci virtio_console"
for m in $vmods; do
	dpkg-deb --fsys-tarfile "$deb" | tar -xO --wildcards "*/$m.ko" >"$tree/lib/modules/$m.ko"
done
cat >"$tree/hook.sh" <<HOOK
dmesg -n 8
for m in $vmods; do insmod /lib/modules/\$m.ko || exit 1; done
echo "ZELMORA: virtio_console loaded"
# The VirtIO ports come up in the background; the kernel's console is on hvc0 once
# /proc/consoles lists it (bounded: the host may be loaded). The message goes out to every
# console before the write returns.
case " \$(cat /proc/cmdline) " in
*" console=hvc0 "*)
	n=600
	until grep -q '^hvc0 ' /proc/consoles; do
		[ \$n -gt 0 ] || { echo "ZELMORA: no console on hvc0"; exit 1; }
		n=\$((n - 1))
		sleep 0.1
	done ;;
esac
echo "<3>ZELMORA: a kernel message" >/dev/kmsg
dmesg -n 1
HOOK
"$E2E_HERE/make-initrd" --markers-only vcon --tree "$tree" "$E2E_TMP/vcon.cpio"
nocon=$E2E_TMP/none.efi
/usr/bin/python3 "$E2E_ROOT/tools/build-image" --stub "$ZELMORA_STUB" --linux "$ZELMORA_KERNEL" \
	--initrd "$initrd" --ucode "$E2E_TMP/vcon.cpio" --cmdline 'panic=-1 zelmora.console=1' -o "$nocon"
named=$(img_build console-words-named --linux "$ZELMORA_KERNEL" --initrd "$initrd" \
	--cmdline 'console=ttyAMA0 panic=-1')


# hvc_boot NAME QEMU-ARG... -- WORDS: boot the image without a console word with the given
# devices and one VirtIO console; the kernel's early messages on the serial console show its
# command line ending in WORDS, and the kernel's message from the hook reaches hvc0. (init's
# own console was chosen before hvc0 existed; with tty0 last it is the screen.)
hvc_boot() {
	local hvc=$E2E_TMP/$1.hvc qemu=()
	shift
	while [[ $1 != -- ]]; do qemu+=("$1"); shift; done
	local want=$2
	qemu_start "$E2E_TMP/none.img" -- "${qemu[@]}" -device virtio-serial-pci,id=vs1 \
		-device virtconsole,bus=vs1.0,chardev=c1 -chardev "file,id=c1,path=$hvc"
	local rc=0
	e2e_wait "${IMG_KERNEL_FAIL[@]}" \
		--expect-re "Kernel command line: panic=-1 zelmora\\.console=1 $want\$" || rc=1
	((rc == 0)) && { QEMU_LOG=$hvc e2e_wait --expect 'ZELMORA: a kernel message' || rc=1; }
	qemu_stop
	return $rc
}
esp_image "$E2E_TMP/none.img" "$nocon" 'EFI\BOOT\BOOTAA64.EFI'
hvc_boot one -- 'console=hvc0'
# With a graphics output too.
hvc_boot gpu -device virtio-gpu-pci -- 'console=hvc0 console=tty0'

# A command line that names a console: nothing added.
esp_image "$E2E_TMP/named.img" "$named" 'EFI\BOOT\BOOTAA64.EFI'
e2e_boot "${IMG_KERNEL_FAIL[@]}" \
	--qemu -device --qemu virtio-serial-pci,id=vs1 --qemu -device --qemu virtconsole,bus=vs1.0,chardev=c1 \
	--qemu -chardev --qemu "file,id=c1,path=$E2E_TMP/hvc.3" \
	--expect-re '^ZELMORA: cmdline=console=ttyAMA0 panic=-1$' \
	--expect 'ZELMORA: done' \
	"$E2E_TMP/named.img"

# Two VirtIO consoles: nothing added; the kernel keeps the firmware's serial console.
e2e_boot "${IMG_KERNEL_FAIL[@]}" \
	--qemu -device --qemu virtio-serial-pci,id=vs1 --qemu -device --qemu virtconsole,bus=vs1.0,chardev=c1 \
	--qemu -chardev --qemu "file,id=c1,path=$E2E_TMP/hvc.4" \
	--qemu -device --qemu virtio-serial-pci,id=vs2 --qemu -device --qemu virtconsole,bus=vs2.0,chardev=c2 \
	--qemu -chardev --qemu "file,id=c2,path=$E2E_TMP/hvc.5" \
	--expect-re '^ZELMORA: cmdline=panic=-1 zelmora\.console=1$' \
	--expect 'ZELMORA: done' \
	"$E2E_TMP/none.img"
