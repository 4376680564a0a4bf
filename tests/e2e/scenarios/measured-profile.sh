#!/bin/bash
# "@1" selects profile 1: PCR 12 holds the tagged profile event (the UTF-16 text "1" with its
# NUL) and then the passed command line (the image has no .cmdline), which the event log
# shows, and PCR 11 covers the base sections with profile 1 laid over them, as predicted from
# the image file. Without "@" profile 0 is booted and PCR 12
# stays untouched.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/../images.sh"

img_init
base=$(img_initrd base base)
p1=$(img_markers profile-1-markers profile-1)
uki=$(img_build measured-profiles --linux "$ZELMORA_KERNEL" --initrd "$base" \
	--profile $'ID=zero\nTITLE=Profile zero' \
	--profile $'ID=one\nTITLE=Profile one' --ucode "$p1")

img_shell_esp "$E2E_TMP/esp.img" "$uki" '@1 console=ttyAMA0 panic=-1'
qemu_start --tpm "$E2E_TMP/esp.img"
rc=0
e2e_wait --expect 'Press ESC in' && e2e_send ' ' &&
	e2e_wait "${IMG_KERNEL_FAIL[@]}" \
		--expect 'ZELMORA: marker=profile-1' \
		--expect-re '^ZELMORA: pcr12=[0-9a-f]{64}$' \
		--expect 'ZELMORA: done' || rc=1
qemu_stop
((rc == 0))
"$E2E_HERE/measured-boot" check-pcr12 "$QEMU_LOG" --profile 1 --cmdline 'console=ttyAMA0 panic=-1'
"$E2E_HERE/measured-boot" check-sections "$QEMU_LOG" "$uki" --profile 1

# Removable-media boot, no load options: profile 0.
esp_image "$E2E_TMP/esp0.img" "$uki" 'EFI\BOOT\BOOTAA64.EFI'
e2e_boot --tpm "${IMG_KERNEL_FAIL[@]}" \
	--fail-on 'ZELMORA: marker=profile-1' \
	--expect-re '^ZELMORA: pcr12=0{64}$' \
	--expect 'ZELMORA: done' \
	"$E2E_TMP/esp0.img"
"$E2E_HERE/measured-boot" check-profile "$QEMU_LOG" 0
"$E2E_HERE/measured-boot" check-sections "$QEMU_LOG" "$uki"
