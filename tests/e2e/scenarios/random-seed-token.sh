#!/bin/bash
# Without firmware randomness the seed is refreshed from the system token and the seed file
# alone, and the kernel still finds the random-seed table: boot 1, with the firmware's RNG,
# creates the seed file, and its init writes a 32-byte LoaderSystemToken through efivarfs
# (as a boot loader's installer would); boot 2, on the same disk and variable store but
# without an RNG, so that neither the firmware nor the kernel's own EFI entry adds to the
# table, replaces the seed, and the kernel's "efi:" line names the table the stub installed.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/../images.sh"

img_init
hook=$E2E_TMP/hook
mkdir -p "$hook"
cat >"$hook/hook.sh" <<'HOOK'
t=/sys/firmware/efi/efivars/LoaderSystemToken-4a67b082-0a4c-41cf-b6c7-440b29bb8c4f
if [ ! -e "$t" ]; then
	# Attributes non-volatile, boot service and runtime access, then the token; one write.
	{ printf '\007\000\000\000'; head -c 32 /dev/urandom; } >/token
	dd if=/token of="$t" bs=4096 2>/dev/null && echo "ZELMORA: wrote LoaderSystemToken"
fi
HOOK
initrd=$E2E_TMP/token.cpio
"$E2E_HERE/make-initrd" --marker token --tree "$hook" "$initrd"
img_boot_disk "$E2E_TMP/disk.img" --linux "$ZELMORA_KERNEL" --initrd "$initrd"
esp=$E2E_TMP/disk.img@@1M
vars=$E2E_TMP/vars.fd
cp "$AAVMF_VARS" "$vars"

seed() {
	mcopy -n -i "$esp" ::/loader/random-seed "$1" 2>/dev/null || e2e_die "no seed file after the boot"
}

e2e_boot --vars "$vars" --qemu -device --qemu virtio-rng-pci "${IMG_KERNEL_FAIL[@]}" \
	--expect 'ZELMORA: marker=token' \
	--expect 'ZELMORA: wrote LoaderSystemToken' \
	--expect 'ZELMORA: done' \
	"$E2E_TMP/disk.img"
seed "$E2E_TMP/seed1"

e2e_boot --vars "$vars" "${IMG_KERNEL_FAIL[@]}" \
	--expect-re 'efi: .*RNG=0x' \
	--expect 'ZELMORA: marker=token' \
	--expect-re '^ZELMORA: efivar LoaderSystemToken-4a67b082-0a4c-41cf-b6c7-440b29bb8c4f=[0-9a-f]{64}$' \
	--expect 'ZELMORA: done' \
	"$E2E_TMP/disk.img"
seed "$E2E_TMP/seed2"
[[ $(stat -c %s "$E2E_TMP/seed2") == 32 ]] || e2e_die "the refreshed seed is not 32 bytes"
if cmp -s "$E2E_TMP/seed1" "$E2E_TMP/seed2"; then
	e2e_die "the seed was not refreshed from the token"
fi
