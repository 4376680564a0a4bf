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

# img_fetch SCRIPT WHAT: run tests/e2e/SCRIPT, a fetch script that prints shell assignments
# and exits 3 when its download is impossible, and take its assignments; skip the scenario
# (exit 77) when it cannot download WHAT, fail on any other error.
img_fetch() {
	local assignments rc=0
	assignments=$("$E2E_HERE/$1") || rc=$?
	if ((rc == 3)); then
		echo "skipped: $2 cannot be downloaded (tests/e2e/$1)"
		exit 77
	fi
	((rc == 0)) || e2e_die "cannot get $2 (tests/e2e/$1)"
	eval "$assignments"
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

# _img_dtb_write OUT MARKER [COMPATIBLE]: the emulator's own tree (dumped once,
# as QEMU builds it for the bench's machine with a firmware loaded: without one
# it adds a GPIO power key that the bench's machine does not have, and a
# kernel that probes it hangs) with the root property
# zelmora,marker = MARKER and, when given, COMPATIBLE as its root compatible.
# With IMG_DTB_TPM set the machine has the TPM of qemu_args --tpm, so that the
# tree describes it to the kernel (a throwaway TPM answers QEMU for the dump).
_img_dtb_write() {
	local out=$1 marker=$2 compat=${3-} virt=$IMG_DIR/virt${IMG_DTB_TPM:+-tpm}.dts
	if [[ ! -f $virt ]]; then
		local tpm=() dir=
		if [[ ${IMG_DTB_TPM-} ]]; then
			dir=$(mktemp -d "$E2E_TMP/dump-tpm.XXXXXX") || return 1
			swtpm socket --tpm2 --tpmstate dir="$dir" --ctrl type=unixio,path="$dir/sock" \
				--terminate --daemon || return 1
			e2e_until "${E2E_TIMEOUT:-$E2E_TIMEOUT_DEFAULT}" test -S "$dir/sock" || return 1
			tpm=(-chardev "socket,id=chrtpm,path=$dir/sock"
				-tpmdev emulator,id=tpm0,chardev=chrtpm -device tpm-tis-device,tpmdev=tpm0)
		fi
		qemu-system-aarch64 -M virt -cpu cortex-a72 -m 1024 -nic none \
			-drive "if=pflash,format=raw,readonly=on,file=$AAVMF_CODE" "${tpm[@]}" \
			-machine dumpdtb="$virt.dtb" >/dev/null 2>&1 || return 1
		dtc -q -I dtb -O dts -o "$virt" "$virt.dtb" || return 1
	fi
	sed -e "0,/^\/ {/s//\/ {\n\tzelmora,marker = \"$marker\";/" "$virt" >"$out.dts"
	if [[ $compat ]]; then
		sed -i -e "0,/^\tcompatible = .*;/s//\tcompatible = \"$compat\";/" "$out.dts"
	fi
	dtc -q -I dts -O dtb -o "$out" "$out.dts"
}

# img_devicetree NAME MARKER [COMPATIBLE]: a compiled tree (see _img_dtb_write).
img_devicetree() {
	local name=$1
	shift
	_img_once "$IMG_DIR/$name.dtb" _img_dtb_write "$IMG_DIR/$name.dtb.new" "$@"
}

# img_devicetree_tpm NAME MARKER [COMPATIBLE]: as img_devicetree for a machine
# with a TPM.
img_devicetree_tpm() {
	local name=$1
	shift
	IMG_DTB_TPM=1 _img_once "$IMG_DIR/$name.dtb" _img_dtb_write "$IMG_DIR/$name.dtb.new" "$@"
}

# _img_min_dtb_write OUT MARKER COMPATIBLE: a tree of a root node (compatible, marker) and an
# empty /chosen. The kernel counts such a tree as no hardware description and keeps to ACPI,
# yet shows the root's properties.
_img_min_dtb_write() {
	printf '/dts-v1/;\n/ {\n\t#address-cells = <2>;\n\t#size-cells = <2>;\n\tcompatible = "%s";\n\tzelmora,marker = "%s";\n\tchosen { };\n};\n' \
		"$3" "$2" >"$1.dts"
	dtc -q -I dts -O dtb -o "$1" "$1.dts"
}

# img_min_devicetree NAME MARKER COMPATIBLE: a compiled tree (see _img_min_dtb_write).
img_min_devicetree() {
	local name=$1
	shift
	_img_once "$IMG_DIR/$name.dtb" _img_min_dtb_write "$IMG_DIR/$name.dtb.new" "$@"
}
