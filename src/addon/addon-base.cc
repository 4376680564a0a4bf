/* The base image of addons: a PE32+ EFI application that carries no kernel and does nothing
 * when started. tools/build-image adds an addon's sections (.cmdline, .dtb, .dtbauto,
 * .initrd, .ucode, .uname) to it; the stub loads the result through the firmware's image
 * loader, so that it is verified like any image, reads those sections and unloads it again,
 * without ever starting it. Built only into the image, beside the stub. */
#include "boot/efi.h"

extern "C" {

/* Started by mistake (from a shell, say): not a program to run. */
zl::EFI_STATUS addon_entry(zl::EFI_HANDLE image, zl::EFI_SYSTEM_TABLE *system_table) {
        return zl::EFI_UNSUPPORTED;
}

/* SBAT records, which shim asks of every image it verifies. extern: const data would
 * otherwise have internal linkage and /include could not keep it. */
__attribute__((section(".sbat"), used)) extern const char addon_sbat_section[] =
        "sbat,1,SBAT Version,sbat,1,https://github.com/rhboot/shim/blob/main/SBAT.md\n"
        "zelmora-stub-addon,1,Zelmora,zelmora-stub," ZL_VERSION "," ZL_URL "\n";
}
