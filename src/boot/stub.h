/* The stub's entry point and boot sequence. */
#pragma once

#include "efi.h"
#include "util.h"

namespace zl {

struct EFI_SHELL_PARAMETERS_PROTOCOL;

/* The image's entry point, called by the firmware. */
ZL_LIBC EFI_STATUS stub_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table);

/* The boot sequence; returns only when the kernel could not be started or came back. */
EFI_STATUS run(EFI_HANDLE stub_image);

/* The fourteen initrd slots, in the order the kernel receives them. */
enum InitrdSlot {
        SLOT_UCODE_SECTION,
        SLOT_PREVIOUS_INITRD,
        SLOT_INITRD_SECTION,
        SLOT_CREDENTIALS,
        SLOT_GLOBAL_CREDENTIALS,
        SLOT_SYSEXT,
        SLOT_GLOBAL_SYSEXT,
        SLOT_CONFEXT,
        SLOT_GLOBAL_CONFEXT,
        SLOT_PCR_SIGNATURE,
        SLOT_PCR_PUBLIC_KEY,
        SLOT_OS_RELEASE,
        SLOT_PROFILE,
        SLOT_BOOT_SECRET,
        _INITRD_SLOT_MAX,
};

/* Releases the owned slots (all but the two that point into the image) and empties them. */
void initrd_slots_free(iovec slots[_INITRD_SLOT_MAX]);

/* Folds one measurement result into a three-state flag (-1 nothing counted yet). */
void combine_measured_flag(int *flag, bool measured);

/* The passed command line (or NULL) and the profile number, from the shell's argument vector
 * or the load options. Never fails. */
void process_arguments(EFI_HANDLE stub_image, EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                       CHAR16 **ret_cmdline, uint32_t *ret_profile);
void parse_profile_from_argument(const EFI_SHELL_PARAMETERS_PROTOCOL *shell,
                                 CHAR16 **ret_cmdline, uint32_t *ret_profile);
/* The load-options form; the command line is written to *cmdline as soon as it is copied. */
void parse_profile_from_cmdline(const CHAR16 *load_options, size_t load_options_size,
                                CHAR16 **cmdline, uint32_t *ret_profile);

} /* namespace zl */
