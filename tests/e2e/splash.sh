# The splash scenarios' shared part. Source it after lib.sh:
#
#   . "$(dirname "$0")/../splash.sh"
#   splash_scenario [--device DEV] DEPTH...   # 1 4 8 16 24 32 32a, refused, rle
#
# For each depth it joins the stub with the bitmap of that depth and a small stand-in kernel
# (build-payload) that says "ZELMORA-PAYLOAD: entered" on the serial port without touching the
# firmware's console, boots the image on AAVMF with a ramfb display (or DEV), stops the machine through
# the QEMU monitor once that line came, takes a screendump and compares it pixel by pixel with
# the expected screen (splash.py compare): the background fill with the bitmap centred on it,
# or the fill alone for "refused". A bitmap that the stub refuses before drawing ("rle") must
# leave the screen exactly as a boot of the same image without .splash leaves it. With
# ZELMORA_SPLASH_PNG=FILE the screen of the first depth is also written to FILE as a PNG (the
# README's picture).

# _splash_boot NAME [BUILD-IMAGE-OPTION...]: boot the stand-in kernel joined with the options
# and take the screen into $E2E_TMP/screen-NAME.ppm.
_splash_boot() {
	local name=$1
	shift
	/usr/bin/python3 "$E2E_ROOT/tools/build-image" --stub "${ZELMORA_STUB:?}" \
		--linux "$E2E_TMP/payload.efi" "$@" -o "$E2E_TMP/splash-$name.efi"
	ESP_SIZE_MIB=8 esp_image "$E2E_TMP/esp.img" "$E2E_TMP/splash-$name.efi" 'EFI\BOOT\BOOTAA64.EFI'
	qemu_start "$E2E_TMP/esp.img" -- -device "$SPLASH_DEVICE"
	if ! e2e_wait --expect 'ZELMORA-PAYLOAD: entered' \
		--give-up-on 'BdsDxe: failed to start'; then
		echo "splash $name: the stand-in kernel did not start"
		qemu_stop
		return 1
	fi
	qemu_monitor stop "screendump $E2E_TMP/screen-$name.ppm" >/dev/null
	qemu_stop
}

splash_scenario() {
	local splash=(/usr/bin/python3 "$E2E_ROOT/tests/e2e/splash.py") failed=0 depth
	SPLASH_DEVICE=ramfb
	if [[ ${1-} == --device ]]; then
		SPLASH_DEVICE=$2
		shift 2
	fi
	e2e_init
	"$E2E_ROOT/tests/e2e/build-payload" "$E2E_TMP/payload.efi"
	"${splash[@]}" make "$E2E_TMP"
	for depth in "$@"; do
		local bmp=$E2E_TMP/splash-$depth.bmp screen=$E2E_TMP/screen-$depth.ppm check
		_splash_boot "$depth" --splash "$bmp" || { failed=1; continue; }
		case $depth in
		rle)
			_splash_boot none || { failed=1; continue; }
			check=(same "$screen" "$E2E_TMP/screen-none.ppm") ;;
		refused) check=(compare "$bmp" "$screen" --refused) ;;
		*) check=(compare "$bmp" "$screen" --expected "$E2E_TMP/expected-$depth.ppm") ;;
		esac
		if "${splash[@]}" "${check[@]}"; then
			echo "splash $depth: screen as expected"
		else
			echo "splash $depth: FAILED (E2E_KEEP=1 keeps the screens)"
			failed=1
		fi
		if [[ ${ZELMORA_SPLASH_PNG-} && $depth == "$1" ]]; then
			"${splash[@]}" png "$screen" "$ZELMORA_SPLASH_PNG"
		fi
	done
	return $failed
}
