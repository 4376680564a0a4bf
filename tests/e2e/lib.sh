# Helpers for the e2e scenarios: build an ESP image, boot it in QEMU with
# AAVMF, and watch the serial console. Source it from bash:
#
#   . tests/e2e/lib.sh
#   e2e_init                                   # private temp dir, cleanup on exit
#   esp_image "$E2E_TMP/esp.img" "$stub" 'EFI\BOOT\BOOTAA64.EFI'
#   e2e_boot --expect 'some line' --expect-re '^regex$' "$E2E_TMP/esp.img"
#
# e2e_boot is qemu_start + e2e_wait + qemu_stop. Scenarios that need to talk
# to the console use those pieces and e2e_send in between; qemu_monitor talks
# to the running boot's QEMU monitor (e.g. "stop", "screendump F.ppm").
#
# Environment:
#   E2E_TIMEOUT  seconds a wait may take before it fails (default 300: generous, for a
#                loaded host; every wait ends as soon as what it waits for is there)
#   E2E_KEEP=1   keep the temp dir (path printed on exit)
#   E2E_VERBOSE=1  print the console log even when the scenario passes

E2E_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

AAVMF_CODE=/usr/share/AAVMF/AAVMF_CODE.fd
UBOOT_BIN=/usr/lib/u-boot/qemu_arm64/u-boot.bin
AAVMF_VARS=/usr/share/AAVMF/AAVMF_VARS.fd
AAVMF_VARS_SNAKEOIL=/usr/share/AAVMF/AAVMF_VARS.snakeoil.fd
SNAKEOIL_KEY=/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.key
SNAKEOIL_CERT=/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.pem
SNAKEOIL_PASS=snakeoil

# Lines that mean the firmware or the app crashed: fail at once instead of
# waiting for the time limit.
E2E_FAIL_ON=(
	'Synchronous Exception at'
	'ASSERT_EFI_ERROR'
	'ASSERT ['
)

E2E_TIMEOUT_DEFAULT=300

E2E_TMP=
E2E_BOOTS=0
QEMU_PID=
QEMU_LOG=
QEMU_MONITOR=
E2E_TPM_DIR=
E2E_IN_FD=

e2e_die() {
	echo "e2e: $*" >&2
	exit 1
}

# Make a private temp dir in $E2E_TMP and clean up on exit.
e2e_init() {
	E2E_TMP=$(mktemp -d "${TMPDIR:-/tmp}/zelmora-e2e.XXXXXX")
	# QEMU's -drive splits on commas.
	[[ $E2E_TMP != *,* ]] || e2e_die "temp dir must not contain a comma: $E2E_TMP"
	trap e2e_cleanup EXIT
	trap 'exit 130' INT
	trap 'exit 143' TERM
}

e2e_cleanup() {
	qemu_stop
	local pid
	for pid in "$E2E_TMP"/tpm.*/pid; do
		[[ -f $pid ]] && kill "$(cat "$pid")" 2>/dev/null || true
	done
	if [[ ${E2E_KEEP-} == 1 ]]; then
		echo "e2e: kept $E2E_TMP" >&2
	elif [[ $E2E_TMP ]]; then
		rm -rf "$E2E_TMP"
	fi
}

# esp_image IMG [SRC ESP_PATH]...
# Make a FAT image of $ESP_SIZE_MIB MiB (default 64) holding each SRC at
# ESP_PATH ('\' or '/' separated, e.g. 'EFI\BOOT\BOOTAA64.EFI').
esp_image() {
	local img=$1
	shift
	(($# % 2 == 0)) || e2e_die "esp_image: SRC without ESP_PATH"
	rm -f "$img"
	mkfs.vfat -C -n ESP "$img" $((${ESP_SIZE_MIB:-64} * 1024)) >/dev/null
	local -A made=()
	local src dst dir
	while (($#)); do
		src=$1 dst=${2//\\//}
		shift 2
		[[ -f $src ]] || e2e_die "esp_image: no such file: $src"
		dst=/${dst#/}
		dir=
		local part parts
		IFS=/ read -ra parts <<<"${dst%/*}"
		for part in "${parts[@]}"; do
			[[ $part ]] || continue
			dir+=/$part
			if [[ -z ${made[$dir]-} ]]; then
				mmd -D s -i "$img" "::$dir" 2>/dev/null || true # may exist already
				made[$dir]=1
			fi
		done
		mcopy -o -i "$img" "$src" "::$dst"
	done
}

# gpt_disk DISK FAT PARTUUID [FRONT_MIB]: a disk image DISK with a GPT whose
# partition, an EFI system partition with the unique GUID PARTUUID starting
# at 1 MiB, holds the FAT image FAT (from esp_image). With FRONT_MIB, a Linux
# data partition of that many MiB comes first and the ESP is the second
# partition, behind it (mtools reach it as "DISK@@$((1 + FRONT_MIB))M").
# Boot entries name such a partition by its GUID.
gpt_disk() {
	local disk=$1 fat=$2 uuid=$3 front=${4:-0} sectors table
	sectors=$(($(stat -c %s "$fat") / 512))
	rm -f "$disk"
	# 1 MiB in front for the GPT, 1 MiB behind for its backup copy.
	truncate -s $(((sectors + 4096 + front * 2048) * 512)) "$disk"
	table='label: gpt\n'
	((front == 0)) || table+="start=2048, size=$((front * 2048)), type=linux\n"
	table+="start=$((2048 + front * 2048)), size=$sectors, type=uefi, uuid=$uuid\n"
	printf "$table" | sfdisk -q "$disk" >/dev/null || e2e_die "sfdisk failed on $disk"
	dd if="$fat" of="$disk" bs=512 seek=$((2048 + front * 2048)) conv=notrunc status=none
}

# e2e_sign IN OUT: sign a PE image with the snakeoil key that
# AAVMF_VARS.snakeoil.fd trusts.
e2e_sign() {
	local key=$E2E_TMP/snakeoil.key
	[[ -f $key ]] || openssl pkey -in "$SNAKEOIL_KEY" -passin "pass:$SNAKEOIL_PASS" -out "$key"
	sbsign --key "$key" --cert "$SNAKEOIL_CERT" --output "$2" "$1" 2>/dev/null ||
		e2e_die "sbsign failed for $1"
}

# e2e_until S TEST...: run TEST every fifth of a second until it succeeds, for at most S
# seconds; fail when it never did.
e2e_until() {
	local deadline=$((SECONDS + $1))
	shift
	until "$@"; do
		((SECONDS < deadline)) || return 1
		sleep 0.2
	done
}

# Start a fresh software TPM 2.0 (sha256 bank) in $E2E_TPM_DIR, and wait until
# its control socket is there for QEMU to connect to. It ends when QEMU
# disconnects.
e2e_tpm_start() {
	E2E_TPM_DIR=$E2E_TMP/tpm.$E2E_BOOTS
	mkdir "$E2E_TPM_DIR"
	swtpm_setup --tpm2 --tpmstate "$E2E_TPM_DIR" --pcr-banks sha256 \
		>"$E2E_TPM_DIR/setup.log" 2>&1 ||
		{ cat "$E2E_TPM_DIR/setup.log" >&2; e2e_die "swtpm_setup failed"; }
	swtpm socket --tpm2 --tpmstate dir="$E2E_TPM_DIR" \
		--ctrl type=unixio,path="$E2E_TPM_DIR/sock" \
		--pid file="$E2E_TPM_DIR/pid" --log file="$E2E_TPM_DIR/swtpm.log" \
		--terminate --daemon ||
		e2e_die "swtpm failed to start"
	e2e_until "${E2E_TIMEOUT:-$E2E_TIMEOUT_DEFAULT}" test -S "$E2E_TPM_DIR/sock" ||
		e2e_die "swtpm made no socket"
}

# qemu_args [--secure-boot] [--tpm] [--vars FILE] [--uboot] ESP [-- EXTRA...]
# Fill the array QEMU_ARGS with the command line, and prepare a fresh copy of
# the firmware's variables (and a fresh TPM) for this boot. With --vars the
# firmware keeps its variables in FILE (a copy of $AAVMF_VARS the scenario
# made), so what one boot writes there the next one finds. With --uboot the
# firmware is Debian's U-Boot ($UBOOT_BIN) instead of AAVMF; ESP is then a
# GPT disk (gpt_disk) from which it boots \EFI\BOOT\BOOTAA64.EFI.
qemu_args() {
	local vars=$AAVMF_VARS tpm=0 store= uboot=0
	E2E_BOOTS=$((E2E_BOOTS + 1))
	while (($#)); do
		case $1 in
		--secure-boot) vars=$AAVMF_VARS_SNAKEOIL ;;
		--tpm) tpm=1 ;;
		--vars) store=$2; shift ;;
		--uboot) uboot=1 ;;
		*) break ;;
		esac
		shift
	done
	local esp=${1:?qemu_args: ESP image missing}
	shift
	[[ ${1-} == -- ]] && shift
	[[ $esp != *,* ]] || e2e_die "ESP path must not contain a comma: $esp"
	if [[ -z $store ]]; then
		store=$E2E_TMP/vars.$E2E_BOOTS.fd
		cp "$vars" "$store"
	fi
	[[ -f $store && $store != *,* ]] || e2e_die "bad variable store: $store"
	QEMU_ARGS=(
		qemu-system-aarch64 -M virt -cpu cortex-a72 -m 1024
		-nographic -no-reboot -nic none -boot menu=on,splash-time=0
		-drive "if=pflash,format=raw,readonly=on,file=$AAVMF_CODE"
		-drive "if=pflash,format=raw,file=$store"
		-drive "if=none,id=esp,format=raw,file=$esp"
		-device virtio-blk-pci,drive=esp
	)
	if ((uboot)); then
		QEMU_ARGS=(
			qemu-system-aarch64 -M virt -cpu cortex-a72 -m 1024
			-nographic -no-reboot -nic none -bios "$UBOOT_BIN"
			-drive "if=none,id=esp,format=raw,file=$esp"
			-device virtio-blk-pci,drive=esp
		)
	fi
	if ((tpm)); then
		e2e_tpm_start
		QEMU_ARGS+=(
			-chardev "socket,id=chrtpm,path=$E2E_TPM_DIR/sock"
			-tpmdev emulator,id=tpm0,chardev=chrtpm
			-device tpm-tis-device,tpmdev=tpm0
		)
	fi
	QEMU_ARGS+=("$@")
}

# qemu_start [--secure-boot] [--tpm] [--vars FILE] ESP [-- EXTRA...]
# Boot in the background; the serial console goes to $QEMU_LOG, and the QEMU
# monitor listens on $QEMU_MONITOR (see qemu_monitor).
qemu_start() {
	qemu_stop
	qemu_args "$@"
	QEMU_MONITOR=$E2E_TMP/monitor.$E2E_BOOTS.sock
	QEMU_ARGS+=(-monitor "unix:$QEMU_MONITOR,server,nowait")
	QEMU_LOG=$E2E_TMP/console.$E2E_BOOTS.log
	# The console's input is a FIFO we keep open, so e2e_send can type.
	local fifo=$E2E_TMP/console.$E2E_BOOTS.in
	mkfifo "$fifo"
	exec {E2E_IN_FD}<>"$fifo"
	"${QEMU_ARGS[@]}" <"$fifo" >"$QEMU_LOG" 2>&1 &
	QEMU_PID=$!
	E2E_T0=$SECONDS
}

qemu_stop() {
	if [[ $QEMU_PID ]]; then
		# QEMU can hang for ever on SIGTERM while the firmware writes its variable
		# store (the vCPU stuck in the flash write): a few seconds' grace, then SIGKILL.
		kill "$QEMU_PID" 2>/dev/null || true
		e2e_until 5 _e2e_qemu_gone || kill -KILL "$QEMU_PID" 2>/dev/null || true
		wait "$QEMU_PID" 2>/dev/null || true
		QEMU_PID=
	fi
	if [[ $E2E_IN_FD ]]; then
		exec {E2E_IN_FD}>&-
		E2E_IN_FD=
	fi
}

# qemu_monitor COMMAND...: run each command in the QEMU monitor of the boot
# that qemu_start started, one after the other, and print the replies.
qemu_monitor() {
	[[ $QEMU_PID ]] || e2e_die "qemu_monitor: no QEMU running"
	/usr/bin/python3 "$E2E_ROOT/tests/e2e/monitor.py" "$QEMU_MONITOR" "$@"
}

# qemu_wait_exit [S]: wait up to S seconds (default $E2E_TIMEOUT) for QEMU to end
# by itself (the guest powered off), so that all it wrote to its files is there.
qemu_wait_exit() {
	local limit=${1:-${E2E_TIMEOUT:-$E2E_TIMEOUT_DEFAULT}}
	e2e_until "$limit" _e2e_qemu_gone || { _e2e_fail "QEMU still running after ${limit}s"; return 1; }
	wait "$QEMU_PID" 2>/dev/null || true
	QEMU_PID=
}

# qemu_wait_poweroff [S]: after the guest's init said it was done, wait up to S seconds
# (default 60) for its power-off to end QEMU; a power-off that hangs (seen rarely with the
# kernel under load) is the kernel's and QEMU's, not the image's: QEMU is then stopped, with a
# note, and the scenario goes on. Variables the guest wrote are in the store already (each
# SetVariable is written through to the flash file).
qemu_wait_poweroff() {
	local limit=${1:-60}
	e2e_until "$limit" _e2e_qemu_gone ||
		echo "e2e: QEMU still running ${limit}s after the guest powered off; stopping it" >&2
	qemu_stop
}

_e2e_qemu_gone() {
	! kill -0 "$QEMU_PID" 2>/dev/null
}

# e2e_send TEXT: type TEXT on the serial console (printf escapes allowed).
e2e_send() {
	# shellcheck disable=SC2059
	printf "$1" >&"$E2E_IN_FD"
}

# The console log without escape sequences and carriage returns.
e2e_clean_log() {
	/usr/bin/python3 "$E2E_ROOT/tests/e2e/match.py" --clean "${1:-$QEMU_LOG}"
}

# _e2e_match PATTERNS LOG: see match.py.
_e2e_match() {
	/usr/bin/python3 "$E2E_ROOT/tests/e2e/match.py" "$@"
}

# e2e_wait [--timeout S] [--expect FIXED]... [--expect-re REGEX]...
#          [--fail-on FIXED]... [--give-up-on FIXED]...
# Wait until the console showed every expected line, in the order given
# (a line may satisfy several in a row; REGEX is a Python regular expression
# searched in each line). Fails, printing the log, on the time limit, on a
# crash marker (E2E_FAIL_ON and --fail-on), when a --give-up-on line shows up
# while something expected is still missing, or when QEMU exits first.
e2e_wait() {
	local limit=${E2E_TIMEOUT:-$E2E_TIMEOUT_DEFAULT} pats=$E2E_TMP/patterns.$RANDOM f
	: >"$pats"
	for f in "${E2E_FAIL_ON[@]}"; do printf 'X\t%s\n' "$f" >>"$pats"; done
	while (($#)); do
		case $1 in
		--timeout) limit=$2 ;;
		--expect) printf 'F\t%s\n' "$2" >>"$pats" ;;
		--expect-re) printf 'R\t%s\n' "$2" >>"$pats" ;;
		--fail-on) printf 'X\t%s\n' "$2" >>"$pats" ;;
		--give-up-on) printf 'G\t%s\n' "$2" >>"$pats" ;;
		*) e2e_die "e2e_wait: unknown option $1" ;;
		esac
		shift 2
	done
	local deadline=$((SECONDS + limit)) why='no console yet' rc size seen=
	while :; do
		# The matcher reads the whole log: run it only when the log grew, which keeps a
		# long wait from loading the host itself.
		size=$(stat -c %s "$QEMU_LOG" 2>/dev/null) || size=
		if [[ $size != "$seen" ]]; then
			seen=$size
			why=$(_e2e_match "$pats" "$QEMU_LOG") && rc=0 || rc=$?
			((rc == 0)) && break
			((rc == 2 || rc == 3)) && { _e2e_fail "$why"; return 1; }
		fi
		if ! kill -0 "$QEMU_PID" 2>/dev/null; then
			why=$(_e2e_match "$pats" "$QEMU_LOG") && break
			_e2e_fail "QEMU exited; $why"
			return 1
		fi
		((SECONDS < deadline)) || { _e2e_fail "timed out after ${limit}s; $why"; return 1; }
		sleep 0.2
	done
	if [[ ${E2E_VERBOSE-} == 1 ]]; then
		e2e_clean_log
		echo
	fi
	return 0
}

_e2e_fail() {
	echo "e2e: FAILED: $1" >&2
	echo "----- console ($((SECONDS - E2E_T0))s) -----" >&2
	e2e_clean_log >&2
	echo "----- end of console -----" >&2
}

# e2e_boot [--secure-boot] [--tpm] [--vars FILE] [--uboot] [--qemu ARG]...
#          [e2e_wait options] ESP
# Boot ESP, wait for the expected lines, stop QEMU. Each --qemu ARG is added
# to QEMU's command line.
e2e_boot() {
	local start=() extra=() wait=()
	while (($# > 1)); do
		case $1 in
		--secure-boot|--tpm|--uboot) start+=("$1"); shift ;;
		--vars) start+=("$1" "$2"); shift 2 ;;
		--qemu) extra+=("$2"); shift 2 ;;
		*) wait+=("$1" "$2"); shift 2 ;;
		esac
	done
	qemu_start "${start[@]}" "$1" -- "${extra[@]}"
	local rc=0
	e2e_wait "${wait[@]}" || rc=1
	qemu_stop
	return $rc
}
