#!/bin/bash
# With a TPM, PCR 11 equals what tests/e2e/measured-boot predicts from the image file alone,
# and the firmware's event log (copied out by init, parsed with tpm2_eventlog) holds one
# EV_IPL event per section name and per section contents, .pcrsig left out.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/../images.sh"

img_init
initrd=$(img_initrd main main)
printf 'ID=zelmora\nVERSION_ID=1\n' >"$E2E_TMP/osrel"
printf '6.1.0-test\n' >"$E2E_TMP/uname"
printf '{"sha256":[]}' >"$E2E_TMP/pcrsig"
printf 'not a real key\n' >"$E2E_TMP/pcrpkey"
uki=$(img_build measured --linux "$ZELMORA_KERNEL" --initrd "$initrd" --osrel "$E2E_TMP/osrel" \
	--cmdline 'console=ttyAMA0' --uname "$E2E_TMP/uname" --pcrsig "$E2E_TMP/pcrsig" \
	--pcrpkey "$E2E_TMP/pcrpkey")
esp_image "$E2E_TMP/esp.img" "$uki" 'EFI\BOOT\BOOTAA64.EFI'
e2e_boot --tpm "${IMG_KERNEL_FAIL[@]}" \
	--expect-re '^ZELMORA: pcr11=[0-9a-f]{64}$' \
	--expect 'ZELMORA: done' \
	"$E2E_TMP/esp.img"
"$E2E_HERE/measured-boot" check-sections "$QEMU_LOG" "$uki"
