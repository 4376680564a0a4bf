#!/bin/bash
# The stub alone, with nothing joined to it, booted as the removable-media
# default: it must say that the image has no .linux section and hand control
# back to the firmware with an error, which the firmware reports before it
# goes on to its next boot option (the built-in shell). A success status would
# send the firmware to its setup menu (UiApp) instead: that fails here.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"

stub=${ZELMORA_STUB:?}
e2e_init
esp_image "$E2E_TMP/esp.img" "$stub" 'EFI\BOOT\BOOTAA64.EFI'
e2e_boot \
	--expect-re '^src/boot/stub\.cc:[0-9]+@find_sections: Image lacks \.linux section\.$' \
	--expect-re '^BdsDxe: failed to start Boot[0-9A-F]{4} ' \
	--expect-re '^BdsDxe: (loading|starting) Boot[0-9A-F]{4} ' \
	--give-up-on 'UEFI Interactive Shell' \
	--give-up-on '"UiApp"' \
	"$E2E_TMP/esp.img"
