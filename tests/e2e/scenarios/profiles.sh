#!/bin/bash
# An image with a base .initrd and two profiles, each with its own .initrd
# (marker base, profile-0, profile-1). A profile's sections replace the base
# ones of the same name: "@1" selects profile 1, no "@" means profile 0, and
# a profile the image lacks stops the boot.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/../images.sh"

img_init
uki=$(img_profiles)

# only_marker NAME: fill $fail with e2e_wait options that fail on the others.
only_marker() {
	local m
	fail=()
	for m in base profile-0 profile-1; do
		[[ $m == "$1" ]] || fail+=(--fail-on "ZELMORA: marker=$m")
	done
}

img_shell_esp "$E2E_TMP/esp.img" "$uki" '@1 console=ttyAMA0 panic=-1'
only_marker profile-1
img_shell_boot "${IMG_KERNEL_FAIL[@]}" "${fail[@]}" \
	--expect-re '^ZELMORA: cmdline=console=ttyAMA0 panic=-1$' \
	--expect 'ZELMORA: marker=profile-1' \
	--expect 'ZELMORA: done' \
	"$E2E_TMP/esp.img"

img_shell_esp "$E2E_TMP/esp.img" "$uki" 'console=ttyAMA0 panic=-1'
only_marker profile-0
img_shell_boot "${IMG_KERNEL_FAIL[@]}" "${fail[@]}" \
	--expect 'ZELMORA: marker=profile-0' \
	--expect 'ZELMORA: done' \
	"$E2E_TMP/esp.img"

img_shell_esp "$E2E_TMP/esp.img" "$uki" '@7 console=ttyAMA0 panic=-1'
img_shell_boot --fail-on 'ZELMORA: ' \
	--expect-re '^src/boot/stub\.cc:[0-9]+@find_sections: Unable to locate embedded per-profile PE sections: Not found$' \
	"$E2E_TMP/esp.img"
