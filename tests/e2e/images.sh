# Helpers for the scenarios that boot the Debian test kernel out of a joined
# image. Source it after lib.sh:
#
#   . "$(dirname "$0")/../lib.sh"
#   . "$(dirname "$0")/../images.sh"
#   img_init                                    # skip when ZELMORA_E2E_KERNEL=0
#   initrd=$(img_initrd main base)              # the test initrd + marker "base"
#   ucode=$(img_markers ucode ucode)            # an archive of marker "ucode" only
#   uki=$(img_build NAME --linux "$ZELMORA_KERNEL" --initrd "$initrd" ...)
#   img_shell_esp "$E2E_TMP/esp.img" "$uki" 'console=ttyAMA0 panic=-1'
#   img_shell_boot --expect 'ZELMORA: done' "$E2E_TMP/esp.img"
#
# Artifacts are built once per name into a directory that all scenarios of
# one tests/e2e/run share ($E2E_RUN_DIR), else into the scenario's temp dir:
# a name must mean the same arguments in every scenario.

E2E_HERE=$E2E_ROOT/tests/e2e

# Console lines that end a kernel boot early: the kernel gave up, or the stub
# returned to the firmware's menu or to the shell (img_shell_esp).
IMG_KERNEL_FAIL=(
	--fail-on 'Kernel panic - not syncing'
	--give-up-on 'BdsDxe: starting Boot0000 "UiApp"'
	--give-up-on 'zelmora.efi returned: '
)

# img_init: skip the scenario (exit 77) when ZELMORA_E2E_KERNEL=0 (no kernel
# download, for quick runs), then e2e_init and the kernel's paths
# (ZELMORA_KERNEL, ...).
img_init() {
	if [[ ${ZELMORA_E2E_KERNEL-1} == 0 ]]; then
		echo "skipped: ZELMORA_E2E_KERNEL=0"
		exit 77
	fi
	e2e_init
	local env
	env=$("$E2E_HERE/fetch-kernel") || e2e_die "cannot get the test kernel (tests/e2e/fetch-kernel)"
	eval "$env"
	IMG_DIR=${E2E_RUN_DIR:-$E2E_TMP}/images
	mkdir -p "$IMG_DIR"
}

# _img_once FILE CMD...: run CMD (which writes "$FILE.new") unless FILE
# exists; print FILE. Scenarios running at once wait for each other.
_img_once() {
	local file=$1
	shift
	(
		flock 9
		if [[ ! -f $file ]]; then
			"$@" || exit 1
			mv "$file.new" "$file"
		fi
	) 9>"$IMG_DIR/.lock" || e2e_die "building $(basename "$file") failed"
	echo "$file"
}

# img_initrd NAME [MARKER]...: the test initrd with the given marker files.
img_initrd() {
	local name=$1
	shift
	local args=() m
	for m in "$@"; do args+=(--marker "$m"); done
	_img_once "$IMG_DIR/$name.cpio" "$E2E_HERE/make-initrd" "${args[@]}" "$IMG_DIR/$name.cpio.new"
}

# img_markers NAME MARKER...: an archive holding only the marker files.
img_markers() {
	local name=$1
	shift
	_img_once "$IMG_DIR/$name.cpio" "$E2E_HERE/make-initrd" --markers-only "$@" "$IMG_DIR/$name.cpio.new"
}

# img_build NAME BUILD-IMAGE-OPTION...: $ZELMORA_STUB joined with the given
# sections (tools/build-image options, --stub and -o added).
img_build() {
	local name=$1
	shift
	_img_once "$IMG_DIR/$name.efi" /usr/bin/python3 "$E2E_ROOT/tools/build-image" \
		--stub "$ZELMORA_STUB" "$@" -o "$IMG_DIR/$name.efi.new"
}

# img_profiles: the image with a base .initrd and two profiles (IDs zero and
# one), each with its own .initrd (markers base, profile-0, profile-1).
img_profiles() {
	local base p0 p1
	base=$(img_initrd base base)
	p0=$(img_initrd profile-0 profile-0)
	p1=$(img_initrd profile-1 profile-1)
	img_build profiles --linux "$ZELMORA_KERNEL" --initrd "$base" \
		--profile $'ID=zero\nTITLE=Profile zero' --initrd "$p0" \
		--profile $'ID=one\nTITLE=Profile one' --initrd "$p1"
}

# img_boot_disk DISK [BUILD-IMAGE-OPTION...]: a GPT disk (gpt_disk) whose EFI system
# partition holds, as the removable-media app, the image "boot" (the test kernel and initrd
# with marker main) or, with options, an image "boot-disk" built with them; mtools reach
# the partition as "DISK@@1M".
img_boot_disk() {
	local disk=$1 uki
	shift
	if (($#)); then
		uki=$E2E_TMP/boot-disk.efi
		/usr/bin/python3 "$E2E_ROOT/tools/build-image" --stub "$ZELMORA_STUB" "$@" -o "$uki" ||
			e2e_die "building the boot-disk image failed"
	else
		uki=$(img_build boot --linux "$ZELMORA_KERNEL" --initrd "$(img_initrd main main)")
	fi
	ESP_SIZE_MIB=32 esp_image "$E2E_TMP/boot-disk.fat" "$uki" 'EFI\BOOT\BOOTAA64.EFI'
	gpt_disk "$disk" "$E2E_TMP/boot-disk.fat" 9e1f3c5a-7b2d-4e6f-8a0c-1d3e5f7a9b2c
}

# img_signed NAME: the image NAME signed with the snakeoil key.
img_signed() {
	local name=$1
	_img_once "$IMG_DIR/$name.signed.efi" e2e_sign "$IMG_DIR/$name.efi" "$IMG_DIR/$name.signed.efi.new"
}

# img_shell_esp ESP IMAGE WORDS [SRC ESP_PATH]...: an ESP without a
# removable-media app, so the firmware falls back to its shell, whose
# startup.nsh runs "fs0:\zelmora.efi WORDS" and, should that return, prints
# "zelmora.efi returned: STATUS"; further files as esp_image takes them.
img_shell_esp() {
	local esp=$1 image=$2 words=$3
	shift 3
	# With echo off the last line is not echoed, so only a return prints it.
	printf 'fs0:\\zelmora.efi %s\r\necho -off\r\necho "zelmora.efi returned: %%lasterror%%"\r\n' \
		"$words" >"$E2E_TMP/startup.nsh"
	esp_image "$esp" "$image" 'zelmora.efi' "$E2E_TMP/startup.nsh" 'startup.nsh' "$@"
}

# img_shell_boot [e2e_wait option]... ESP: boot an ESP from img_shell_esp,
# skip the shell's countdown with a key, then wait as e2e_wait does.
img_shell_boot() {
	local esp=${*: -1}
	qemu_start "$esp"
	local rc=0
	e2e_wait --expect 'Press ESC in' && e2e_send ' ' && e2e_wait "${@:1:$#-1}" || rc=1
	qemu_stop
	return $rc
}
