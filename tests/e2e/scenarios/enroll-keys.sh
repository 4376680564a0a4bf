#!/bin/bash
# Secure Boot key enrolment from setup mode: the test application (built from
# the library, tests/enroll-keys) enrols PK, KEK and db made here with openssl
# and efitools from \loader\keys\test on its ESP; being in a virtual machine it
# asks nothing, and the machine resets. On the next starts, with the same
# variable store, Secure Boot is on: the image signed with the new db key boots
# the kernel (which reads SecureBoot as 1) and the unsigned one is refused.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/../images.sh"

img_init

# Beside the stub, as make stub builds it, unless named.
app=${ZELMORA_ENROLL_APP:-$(dirname "$ZELMORA_STUB")/test-enroll-keys.efi}
[[ -f $app ]] || e2e_die "no enrolment test application at $app (make stub builds it)"

# The keys: each its own self-signed certificate; PK signs itself and KEK,
# KEK signs db.
keys=$E2E_TMP/keys
mkdir -p "$keys"
owner=5a5e1e7a-0c3b-4f1e-9d2a-7e2c0b1d4f6a
for k in PK KEK db; do
	openssl req -quiet -new -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 \
		-subj "/CN=zelmora e2e $k/" -keyout "$keys/$k.key" -out "$keys/$k.crt" 2>/dev/null
	cert-to-efi-sig-list -g "$owner" "$keys/$k.crt" "$keys/$k.esl" >/dev/null
done
sign-efi-sig-list -g "$owner" -k "$keys/PK.key" -c "$keys/PK.crt" PK "$keys/PK.esl" "$keys/PK.auth" >/dev/null
sign-efi-sig-list -g "$owner" -k "$keys/PK.key" -c "$keys/PK.crt" KEK "$keys/KEK.esl" "$keys/KEK.auth" >/dev/null
sign-efi-sig-list -g "$owner" -k "$keys/KEK.key" -c "$keys/KEK.crt" db "$keys/db.esl" "$keys/db.auth" >/dev/null

# The firmware's plain store: setup mode, no keys. Every boot keeps it.
vars=$E2E_TMP/vars.fd
cp "$AAVMF_VARS" "$vars"

esp_image "$E2E_TMP/esp.img" "$app" 'EFI\BOOT\BOOTAA64.EFI' \
	"$keys/PK.auth" 'loader\keys\test\PK.auth' \
	"$keys/KEK.auth" 'loader\keys\test\KEK.auth' \
	"$keys/db.auth" 'loader\keys\test\db.auth'
qemu_start --vars "$vars" "$E2E_TMP/esp.img"
e2e_wait --fail-on 'Failed to' --fail-on 'Key enrolment returned' \
	--expect 'Enrolling secure boot keys from directory: \loader\keys\test' \
	--expect 'Custom Secure Boot keys successfully enrolled, rebooting the system now!'
# The reset ends QEMU (-no-reboot) once the variables are stored.
qemu_wait_exit

# The kernel's init reports the global SecureBoot and SetupMode variables.
tree=$E2E_TMP/tree
mkdir -p "$tree"
cat >"$tree/hook.sh" <<'HOOK'
for v in SecureBoot SetupMode; do
	f=/sys/firmware/efi/efivars/$v-8be4df61-93ca-11d2-aa0d-00e098032b8c
	[ -e "$f" ] && echo "ZELMORA: $v=$(tail -c +5 "$f" | od -An -v -tx1 | tr -d ' \n')"
done
HOOK
initrd=$E2E_TMP/enroll.cpio
"$E2E_HERE/make-initrd" --marker enrolled --tree "$tree" "$initrd"
/usr/bin/python3 "$E2E_ROOT/tools/build-image" --stub "$ZELMORA_STUB" --linux "$ZELMORA_KERNEL" \
	--initrd "$initrd" --cmdline 'console=ttyAMA0 panic=-1' -o "$E2E_TMP/uki.efi"
sbsign --key "$keys/db.key" --cert "$keys/db.crt" --output "$E2E_TMP/uki.signed.efi" \
	"$E2E_TMP/uki.efi" 2>/dev/null

esp_image "$E2E_TMP/esp.img" "$E2E_TMP/uki.signed.efi" 'EFI\BOOT\BOOTAA64.EFI'
e2e_boot --vars "$vars" "${IMG_KERNEL_FAIL[@]}" \
	--expect 'ZELMORA: marker=enrolled' \
	--expect 'ZELMORA: SecureBoot=01' \
	--expect 'ZELMORA: SetupMode=00' \
	--expect 'ZELMORA: done' \
	"$E2E_TMP/esp.img"

esp_image "$E2E_TMP/esp.img" "$E2E_TMP/uki.efi" 'EFI\BOOT\BOOTAA64.EFI'
e2e_boot --vars "$vars" --fail-on 'ZELMORA: ' \
	--expect-re '^BdsDxe: failed to load Boot[0-9A-F]{4} .*: Access Denied$' \
	"$E2E_TMP/esp.img"
