/* The two text sections that identify the image: .sbat (the SBAT records that revocation
 * policies read) and .zlmagic (a marker that tools grep for). The stub itself never reads
 * either; the linker keeps them through /include. */

#define ZL_SBAT_TEXT                                                                          \
        "sbat,1,SBAT Version,sbat,1,https://github.com/rhboot/shim/blob/main/SBAT.md\n"       \
        "zelmora-stub,1,Zelmora,zelmora-stub," ZL_VERSION "," ZL_URL "\n"                      \
        "zelmora-stub." ZL_SBAT_DISTRO_ID "," ZL_SBAT_DISTRO_GENERATION                        \
        "," ZL_SBAT_DISTRO_SUMMARY "," ZL_SBAT_DISTRO_PKGNAME "," ZL_SBAT_DISTRO_VERSION        \
        "," ZL_SBAT_DISTRO_URL "\n"                                                            \
        "uki,1,UKI,uki,1,https://uapi-group.org/specifications/specs/unified_kernel_image/\n"

extern "C" {
/* extern: const data would otherwise have internal linkage and /include could not keep it. */
__attribute__((section(".sbat"), used)) extern const char sbat_section[] = ZL_SBAT_TEXT;
__attribute__((section(".zlmagic"), used)) extern const char magic_section[] =
        "#### LoaderInfo: zelmora-stub " ZL_VERSION " ####";
}
