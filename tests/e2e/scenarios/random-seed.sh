#!/bin/bash
# Two boots in a row on one GPT disk (the ESP its partition, made with sfdisk) and one
# variable store, with the firmware's RNG (virtio-rng). The first boot creates
# \loader\random-seed, the second replaces it; the kernel finds the random-seed table (its
# "efi:" line names RNG) and its pool is ready before init runs. The first boot also makes
# LoaderBootSecret (non-volatile, boot-service access only: in the variable store, not in the
# guest's efivarfs) and \loader\boot-secret-mixin (32 bytes); the second keeps both. No
# secret shows on the console or in efivarfs.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/../images.sh"

img_init
img_boot_disk "$E2E_TMP/disk.img"
esp=$E2E_TMP/disk.img@@1M
vars=$E2E_TMP/vars.fd
cp "$AAVMF_VARS" "$vars"
loader_guid=4a67b082-0a4c-41cf-b6c7-440b29bb8c4f

boot() {
	e2e_boot --vars "$vars" --qemu -device --qemu virtio-rng-pci "${IMG_KERNEL_FAIL[@]}" \
		--fail-on 'ZELMORA: efivar LoaderBootSecret-' \
		--expect-re 'efi: .*RNG=0x' \
		--expect 'random: crng init done' \
		--expect 'ZELMORA: marker=main' \
		--expect 'ZELMORA: done' \
		"$E2E_TMP/disk.img"
	e2e_clean_log >>"$E2E_TMP/consoles.log"
}

# A file of the ESP as hex ("" when missing).
esp_hex() {
	mcopy -n -i "$esp" "::$1" "$E2E_TMP/out" 2>/dev/null || { echo; return; }
	od -An -v -tx1 "$E2E_TMP/out" | tr -d ' \n'
	echo
}

secret_var() {
	/usr/bin/python3 "$E2E_ROOT/tests/e2e/varstore.py" "$vars" LoaderBootSecret "$loader_guid" ||
		e2e_die "LoaderBootSecret is not in the variable store"
}

boot
seed1=$(esp_hex /loader/random-seed)
mixin1=$(esp_hex /loader/boot-secret-mixin)
var1=$(secret_var)
[[ ${#seed1} == 64 ]] || e2e_die "first boot: seed file is not 32 bytes: '$seed1'"
[[ ${#mixin1} == 64 ]] || e2e_die "first boot: mixin file is not 32 bytes: '$mixin1'"
[[ $var1 == "attributes=0x03 data="* && ${#var1} == $((21 + 64)) ]] ||
	e2e_die "first boot: LoaderBootSecret is not 32 bytes non-volatile boot-service-only: $var1"

boot
seed2=$(esp_hex /loader/random-seed)
[[ ${#seed2} == 64 && $seed2 != "$seed1" ]] || e2e_die "second boot did not replace the seed ($seed1 -> $seed2)"
[[ $(esp_hex /loader/boot-secret-mixin) == "$mixin1" ]] || e2e_die "second boot changed the mixin file"
[[ $(secret_var) == "$var1" ]] || e2e_die "second boot changed LoaderBootSecret"

# Neither stored secret nor the boot secret derived from them (the image has no .osrel, so
# the id is "linux") appears in either console, which also lists the guest's efivarfs.
secret=$(/usr/bin/python3 - "${var1#*data=}" "$mixin1" <<'PY'
import hashlib, struct, sys
efivar, mixin = (bytes.fromhex(x) for x in sys.argv[1:3])
os_id = b"linux"
print(hashlib.sha256(b"zelmora-stub derive secret label v1" + efivar + mixin +
                     struct.pack("<Q", len(os_id)) + os_id).hexdigest())
PY
)
for s in "${var1#*data=}" "$mixin1" "$secret"; do
	if grep -qi -e "$s" -e "${s:0:16}" "$E2E_TMP/consoles.log"; then
		e2e_die "a secret shows on the console: $s"
	fi
done
