#!/bin/bash
# The test initrd itself, without firmware or stub: QEMU starts the Debian
# kernel directly with a marker-only archive joined in front of the initrd
# and a TPM attached. init must report the command line, both markers and
# all sixteen PCRs, and power off.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/../images.sh"

img_init
initrd=$(img_initrd main main)
ucode=$(img_markers ucode ucode)
cat "$ucode" "$initrd" >"$E2E_TMP/joined.cpio"

E2E_BOOTS=1
e2e_tpm_start
QEMU_LOG=$E2E_TMP/console.log
qemu-system-aarch64 -M virt -cpu cortex-a72 -m 1024 -nographic -no-reboot -nic none \
	-chardev "socket,id=chrtpm,path=$E2E_TPM_DIR/sock" \
	-tpmdev emulator,id=tpm0,chardev=chrtpm -device tpm-tis-device,tpmdev=tpm0 \
	-kernel "$ZELMORA_KERNEL" -initrd "$E2E_TMP/joined.cpio" \
	-append 'console=ttyAMA0 panic=-1' </dev/null >"$QEMU_LOG" 2>&1 &
QEMU_PID=$!
E2E_T0=$SECONDS
e2e_wait "${IMG_KERNEL_FAIL[@]}" \
	--expect-re '^ZELMORA: cmdline=console=ttyAMA0 panic=-1$' \
	--expect 'ZELMORA: marker=main' \
	--expect 'ZELMORA: marker=ucode' \
	--expect-re '^ZELMORA: pcr0=[0-9a-f]{64}$' \
	--expect-re '^ZELMORA: pcr15=[0-9a-f]{64}$' \
	--expect 'ZELMORA: done'
qemu_stop
