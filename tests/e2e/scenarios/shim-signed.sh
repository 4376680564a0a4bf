#!/bin/bash
# Debian's signed shim (shim-signed:arm64, signed by the Microsoft UEFI CA) as
# the removable-media app on AAVMF with only the vendor keys (AAVMF_VARS.ms.fd,
# Secure Boot on) starts the image as its second stage, grubaa64.efi. The image
# is signed with a key of this scenario's own that shim trusts through MokList,
# written into the variable store as an enrolment leaves it (non-volatile,
# boot-services access: shim deletes a MokList with the runtime bit and mirrors
# it into MokListRT itself). SHIM_VERBOSE makes shim log its decisions as lines.
# The stub then boots the kernel through the firmware's LoadImage, which shim
# hooks: shim logs that the kernel lies in the .linux section of the image it
# verified and loads it. The same image signed by another key is refused by
# shim, and no kernel starts.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/../images.sh"

img_init
img_fetch fetch-shim "Debian's signed shim"

initrd=$(img_initrd main main)
uki=$(img_build boot --linux "$ZELMORA_KERNEL" --initrd "$initrd")

for k in mok other; do
	openssl req -quiet -new -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 \
		-subj "/CN=zelmora e2e $k/" -keyout "$E2E_TMP/$k.key" -out "$E2E_TMP/$k.crt" 2>/dev/null
	sbsign --key "$E2E_TMP/$k.key" --cert "$E2E_TMP/$k.crt" --output "$E2E_TMP/uki.$k.efi" \
		"$uki" 2>/dev/null || e2e_die "sbsign failed for $uki"
done

# The store as shim's enrolment leaves it: MokList holds one EFI_SIGNATURE_LIST of type
# EFI_CERT_X509_GUID with the DER certificate, owned by shim's GUID.
shim_guid=605dab50-e046-4300-abb6-3dd810dd8b23
cert-to-efi-sig-list -g "$shim_guid" "$E2E_TMP/mok.crt" "$E2E_TMP/mok.esl" >/dev/null
printf '\001' >"$E2E_TMP/verbose"
vars=$E2E_TMP/vars.ms.fd
cp /usr/share/AAVMF/AAVMF_VARS.ms.fd "$vars"
/usr/bin/python3 "$E2E_HERE/varstore.py" --set "$vars" MokList "$shim_guid" 0x3 "$E2E_TMP/mok.esl"
/usr/bin/python3 "$E2E_HERE/varstore.py" --set "$vars" SHIM_VERBOSE "$shim_guid" 0x3 "$E2E_TMP/verbose"

# shim_boot IMAGE E2E_WAIT-OPTION...: boot shim with IMAGE as its second stage, on a fresh
# copy of the store, and wait as e2e_wait does.
shim_boot() {
	local image=$1 rc=0
	shift
	esp_image "$E2E_TMP/esp.img" "$ZELMORA_SHIM" 'EFI\BOOT\BOOTAA64.EFI' "$image" 'EFI\BOOT\grubaa64.efi'
	cp "$vars" "$E2E_TMP/vars.boot.fd"
	qemu_start --vars "$E2E_TMP/vars.boot.fd" "$E2E_TMP/esp.img"
	e2e_wait "$@" || rc=1
	qemu_stop
	return $rc
}

# Shim's LoadImage checks the kernel's buffer against the cached .linux section of the image it
# verified and loads the kernel (its SizeOfImage): only the firmware's road calls it so.
kernel_size=$(/usr/bin/python3 -c '
import struct, sys
head = open(sys.argv[1], "rb").read(4096)
pe, = struct.unpack_from("<I", head, 0x3C)
print("0x%X" % struct.unpack_from("<I", head, pe + 24 + 56))' "$ZELMORA_KERNEL")
shim_boot "$E2E_TMP/uki.mok.efi" "${IMG_KERNEL_FAIL[@]}" \
	--fail-on 'Variable MokList has incorrect attribute' \
	--expect-re 'load_image\(\) attempting to load \\EFI\\BOOT\\grubaa64\.efi$' \
	--expect-re 'check_db_cert_in_ram\(\) trying to verify cert [0-9]+ \(MokListRT\)$' \
	--expect-re 'check_db_cert_in_ram\(\) AuthenticodeVerify\(\) succeeded' \
	--expect 'Verification succeeded' \
	--expect-re "validate_cached_section\(\) .* section: '\.linux'$" \
	--expect 'Verification succeeded' \
	--expect "handle_image() Loading $kernel_size bytes at " \
	--expect 'EFI stub: Booting Linux Kernel...' \
	--expect 'EFI stub: UEFI Secure Boot is enabled.' \
	--expect 'ZELMORA: marker=main' \
	--expect 'ZELMORA: done'

shim_boot "$E2E_TMP/uki.other.efi" --fail-on 'EFI stub: ' --fail-on 'ZELMORA: ' \
	--expect-re 'load_image\(\) attempting to load \\EFI\\BOOT\\grubaa64\.efi$' \
	--expect 'Verification failed: Security Policy Violation' \
	--expect 'Failed to load image: Security Policy Violation' \
	--expect-re '^BdsDxe: failed to start Boot[0-9A-F]{4} '
