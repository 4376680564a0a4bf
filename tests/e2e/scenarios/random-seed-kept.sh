#!/bin/bash
# The seed file is left alone when it is read-only, and without the firmware's RNG and
# without a system token no seed file (and so no boot secret) is made. The ESP is a
# partition of a GPT disk.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/../images.sh"

img_init
img_boot_disk "$E2E_TMP/disk.img"
esp=$E2E_TMP/disk.img@@1M

kernel_boot() {
	e2e_boot "$@" "${IMG_KERNEL_FAIL[@]}" \
		--fail-on 'ZELMORA: efivar LoaderBootSecret-' \
		--expect 'ZELMORA: marker=main' \
		--expect 'ZELMORA: done' \
		"$E2E_TMP/disk.img"
}

# No RNG, no token: nothing is written, and the kernel finds no random-seed table.
kernel_boot --fail-on 'RNG=0x'
if mdir -i "$esp" ::/loader >/dev/null 2>&1; then
	e2e_die "a \\loader directory was made without firmware randomness"
fi

# A read-only seed file, with the RNG: left as it is.
head -c 64 /dev/urandom >"$E2E_TMP/seed"
mmd -i "$esp" ::/loader
mcopy -i "$esp" "$E2E_TMP/seed" ::/loader/random-seed
mattrib -i "$esp" +r ::/loader/random-seed
kernel_boot --qemu -device --qemu virtio-rng-pci
mcopy -n -i "$esp" ::/loader/random-seed "$E2E_TMP/seed.after"
cmp -s "$E2E_TMP/seed" "$E2E_TMP/seed.after" || e2e_die "the read-only seed file was changed"
