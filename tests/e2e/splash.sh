# The splash scenarios' shared part. Source it after lib.sh:
#
#   . "$(dirname "$0")/../splash.sh"
#   splash_scenario DEPTH...        # e.g. 1 4 8 24; "refused" for the refused bitmap
#
# For each depth it joins the stub with the bitmap of that depth (splash.py make) and a small
# stand-in kernel (build-payload) that says "ZELMORA-PAYLOAD: entered" on the serial port
# without touching the firmware's console, boots the image on AAVMF with a ramfb display, stops
# the machine through the QEMU monitor once that line came, takes a screendump and compares it
# pixel by pixel with the expected screen (splash.py compare). With ZELMORA_SPLASH_PNG=FILE the
# screen of the first depth is also written to FILE as a PNG (the README's picture).

splash_scenario() {
	local here=$E2E_ROOT/tests/e2e stub=${ZELMORA_STUB:?} failed=0 depth
	e2e_init
	"$here/build-payload" "$E2E_TMP/payload.efi"
	/usr/bin/python3 "$here/splash.py" make "$E2E_TMP"
	for depth in "$@"; do
		local bmp=$E2E_TMP/splash-$depth.bmp screen=$E2E_TMP/screen-$depth.ppm
		/usr/bin/python3 "$E2E_ROOT/tools/build-image" --stub "$stub" \
			--linux "$E2E_TMP/payload.efi" --splash "$bmp" -o "$E2E_TMP/splash-$depth.efi"
		ESP_SIZE_MIB=8 esp_image "$E2E_TMP/esp.img" "$E2E_TMP/splash-$depth.efi" 'EFI\BOOT\BOOTAA64.EFI'
		qemu_start "$E2E_TMP/esp.img" -- -device ramfb
		if ! e2e_wait --timeout 40 --expect 'ZELMORA-PAYLOAD: entered' \
			--give-up-on 'BdsDxe: failed to start'; then
			echo "splash $depth: the stand-in kernel did not start"
			failed=1
			qemu_stop
			continue
		fi
		qemu_monitor stop "screendump $screen" >/dev/null
		qemu_stop
		local args=()
		[[ $depth == refused ]] && args=(--refused)
		if /usr/bin/python3 "$here/splash.py" compare "$bmp" "$screen" "${args[@]}" \
			--expected "$E2E_TMP/expected-$depth.ppm"; then
			echo "splash $depth: screen as expected"
		else
			echo "splash $depth: FAILED (E2E_KEEP=1 keeps the screens)"
			failed=1
		fi
		if [[ ${ZELMORA_SPLASH_PNG-} && $depth == "$1" ]]; then
			/usr/bin/python3 "$here/splash.py" png "$screen" "$ZELMORA_SPLASH_PNG"
		fi
	done
	return $failed
}
