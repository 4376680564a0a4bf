#!/bin/bash
# The generated initrds on a measured boot from a GPT disk (the ESP its one partition, with a
# GUID set here), with the firmware's RNG so that a boot secret is made: credentials and
# system and configuration extensions from the image's own .extra.d directory and from
# \loader\credentials and \loader\extensions reach /.extra with their modes (an
# x.confext.raw in \loader\extensions only among the configuration extensions, hidden and
# unmatched files nowhere), the embedded .pcrsig, .pcrpkey, .osrel and .profile as 0444
# files, and /.extra/boot-secret as 0400. Every measured archive's event-log digest is the
# SHA-256 of the archive tests/e2e/newc.py packs from the same files, and PCR 12 and 13 replay
# from them alone. The Stub and Loader variables are in efivarfs byte for byte. A second boot
# on the same disk and variable store gives the same boot secret; a changed mixin file a
# different one.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/../images.sh"

img_init
uuid=3f0c9a1e-7d24-4b5a-8e61-c2d3e4f5a6b7
src=$E2E_TMP/src
mkdir -p "$src/own" "$src/creds" "$src/ext" "$src/cpio"
printf 'ID=zelmora-e2e\nVERSION_ID=1\n' >"$src/osrel"
printf '{"sha256":[{"pcrs":[11],"sig":"e2e"}]}\n' >"$src/pcrsig"
printf -- '-----BEGIN PUBLIC KEY-----\nZTJl\n-----END PUBLIC KEY-----\n' >"$src/pcrpkey"
printf 'ID=zero\nTITLE=Profile zero' >"$src/profile"
printf 'own credential\n' >"$src/own/host.cred"
printf 'SHOUTING' >"$src/own/Upper.CRED"
printf 'hidden' >"$src/own/.hidden.cred"
printf 'not a credential' >"$src/own/notes.txt"
head -c 5000 /dev/urandom >"$src/own/tools.raw"
printf 'own confext' >"$src/own/etc.confext.raw"
printf 'global A' >"$src/creds/A.cred"
: >"$src/creds/b.cred"
head -c 3001 /dev/urandom >"$src/ext/base.raw"
printf 'global confext' >"$src/ext/x.confext.raw"

uki=$E2E_TMP/initrds.efi
/usr/bin/python3 "$E2E_ROOT/tools/build-image" --stub "$ZELMORA_STUB" --linux "$ZELMORA_KERNEL" \
	--initrd "$(img_initrd main main)" --osrel "$src/osrel" --pcrsig "$src/pcrsig" \
	--pcrpkey "$src/pcrpkey" --profile @"$src/profile" -o "$uki" ||
	e2e_die "building the image failed"
sidecar='EFI\BOOT\BOOTAA64.EFI.extra.d'
args=("$uki" 'EFI\BOOT\BOOTAA64.EFI')
for f in "$src"/own/* "$src"/own/.hidden.cred; do args+=("$f" "$sidecar\\${f##*/}"); done
for f in "$src"/creds/*; do args+=("$f" "loader\\credentials\\${f##*/}"); done
for f in "$src"/ext/*; do args+=("$f" "loader\\extensions\\${f##*/}"); done
ESP_SIZE_MIB=32 esp_image "$E2E_TMP/esp.fat" "${args[@]}"
gpt_disk "$E2E_TMP/disk.img" "$E2E_TMP/esp.fat" "$uuid"
vars=$E2E_TMP/vars.fd
cp "$AAVMF_VARS" "$vars"

boot() {
	e2e_boot --tpm --vars "$vars" --qemu -device --qemu virtio-rng-pci "${IMG_KERNEL_FAIL[@]}" \
		--expect 'ZELMORA: marker=main' \
		--expect 'ZELMORA: done' \
		"$E2E_TMP/disk.img"
}
newc() { /usr/bin/python3 "$E2E_HERE/newc.py" "$@"; }
check() { /usr/bin/python3 "$E2E_HERE/check-extra" "$QEMU_LOG" "$@"; }

boot
version=$(grep -a -o 'LoaderInfo: zelmora-stub [^ ]* ####' "$ZELMORA_STUB" | cut -d' ' -f3)
[[ $version ]] || e2e_die "no version in the stub's .zlmagic"
up=${uuid^^}
check --only-extra \
	--extra =555:dir \
	--extra credentials=500:dir \
	--extra credentials/host.cred=400:"$src/own/host.cred" \
	--extra credentials/Upper.CRED=400:"$src/own/Upper.CRED" \
	--extra global_credentials=500:dir \
	--extra global_credentials/A.cred=400:"$src/creds/A.cred" \
	--extra global_credentials/b.cred=400:"$src/creds/b.cred" \
	--extra sysext=555:dir \
	--extra sysext/tools.raw=444:"$src/own/tools.raw" \
	--extra global_sysext=555:dir \
	--extra global_sysext/base.raw=444:"$src/ext/base.raw" \
	--extra confext=555:dir \
	--extra confext/etc.confext.raw=444:"$src/own/etc.confext.raw" \
	--extra global_confext=555:dir \
	--extra global_confext/x.confext.raw=444:"$src/ext/x.confext.raw" \
	--extra tpm2-pcr-signature.json=444:"$src/pcrsig" \
	--extra tpm2-pcr-public-key.pem=444:"$src/pcrpkey" \
	--extra os-release=444:"$src/osrel" \
	--extra profile=444:"$src/profile" \
	--extra boot-secret=400 \
	--var StubInfo="zelmora-stub $version" \
	--var StubFeatures=hex:ff1f000000000000 \
	--var StubProfile=0 \
	--var StubDevicePartUUID="$up" \
	--var 'StubImageIdentifier=\EFI\BOOT\BOOTAA64.EFI' \
	--var StubDeviceURL=absent \
	--var LoaderDevicePartUUID="$up" \
	--var 'LoaderImageIdentifier=\EFI\BOOT\BOOTAA64.EFI' \
	--var 'LoaderFirmwareInfo=re:.+ [0-9]+\.[0-9]{2,}' \
	--var 'LoaderFirmwareType=re:UEFI [0-9]+\.[0-9]{2,}' \
	--var LoaderTpm2ActivePcrBanks=0x00000002 \
	--var LoaderDeviceURL=absent \
	--var StubPcrKernelImage=11 \
	--var StubPcrKernelParameters=12 \
	--var StubPcrInitRDSysExts=13 \
	--var StubPcrInitRDConfExts=12

c=$src/cpio
newc dir "$c/creds.cpio" .extra/credentials 500 400 "$src/own" --match .cred
newc dir "$c/global-creds.cpio" .extra/global_credentials 500 400 "$src/creds" --match .cred
newc dir "$c/sysext.cpio" .extra/sysext 555 444 "$src/own" --match .raw --exclude .confext.raw
newc dir "$c/global-sysext.cpio" .extra/global_sysext 555 444 "$src/ext" --match .raw --exclude .confext.raw
newc dir "$c/confext.cpio" .extra/confext 555 444 "$src/own" --match .confext.raw
newc dir "$c/global-confext.cpio" .extra/global_confext 555 444 "$src/ext" --match .confext.raw
for a in "$c"/*.cpio; do
	cpio -t --quiet <"$a" >/dev/null || e2e_die "GNU cpio cannot read $a"
done
"$E2E_HERE/measured-boot" check-initrds "$QEMU_LOG" \
	12 "Credentials initrd" "$c/creds.cpio" \
	12 "Global credentials initrd" "$c/global-creds.cpio" \
	13 "System extension initrd" "$c/sysext.cpio" \
	13 "Global system extension initrd" "$c/global-sysext.cpio" \
	12 "Configuration extension initrd" "$c/confext.cpio" \
	12 "Global configuration extension initrd" "$c/global-confext.cpio"
secret1=$(check --print-sha boot-secret)

# The same disk and variable store: the same boot secret.
boot
secret2=$(check --print-sha boot-secret)
[[ $secret1 && $secret2 == "$secret1" ]] || e2e_die "the boot secret changed between boots ($secret1 -> $secret2)"

# Another mixin file: another boot secret.
head -c 32 /dev/urandom >"$E2E_TMP/mixin"
mcopy -o -i "$E2E_TMP/disk.img@@1M" "$E2E_TMP/mixin" ::/loader/boot-secret-mixin
boot
secret3=$(check --print-sha boot-secret)
[[ $secret3 && $secret3 != "$secret1" ]] || e2e_die "a new mixin file left the boot secret as it was"
echo "ok: boot secret $secret1 kept across boots, $secret3 with another mixin"
