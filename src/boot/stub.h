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

/* Each slot and whether the boot sequence owns its memory: an owned slot holds pool memory
 * that initrd_slots_free() releases; a borrowed one is a span of the running image, never
 * released. A producer only fills its slot; what happens to it afterwards is this table's. */
struct InitrdSlotInfo {
        InitrdSlot slot;
        bool owned;
};
inline constexpr InitrdSlotInfo initrd_slot_table[_INITRD_SLOT_MAX] = {
        { SLOT_UCODE_SECTION, false },     /* the image's .ucode; first, as the kernel looks for
                                            * early microcode only at the start of the initrd */
        { SLOT_PREVIOUS_INITRD, true },    /* an initrd that an earlier loader published */
        { SLOT_INITRD_SECTION, false },    /* the image's .initrd */
        { SLOT_CREDENTIALS, true },        /* cpio archives, from here on */
        { SLOT_GLOBAL_CREDENTIALS, true },
        { SLOT_SYSEXT, true },
        { SLOT_GLOBAL_SYSEXT, true },
        { SLOT_CONFEXT, true },
        { SLOT_GLOBAL_CONFEXT, true },
        { SLOT_PCR_SIGNATURE, true },
        { SLOT_PCR_PUBLIC_KEY, true },
        { SLOT_OS_RELEASE, true },
        { SLOT_PROFILE, true },
        { SLOT_BOOT_SECRET, true },
};
constexpr bool initrd_slot_table_is_in_slot_order() {
        for (size_t i = 0; i < _INITRD_SLOT_MAX; i++)
                if (initrd_slot_table[i].slot != i)
                        return false;
        return true;
}
static_assert(initrd_slot_table_is_in_slot_order());

/* Releases the owned slots and empties them; the borrowed ones are left as they are. A second
 * call does nothing more. */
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
