/* The stub's entry point and boot sequence. */
#pragma once

#include "devicetree.h"
#include "efi.h"
#include "pe.h"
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

/* Each slot, whether the boot sequence owns its memory and whether it holds secrets: an owned
 * slot holds pool memory that initrd_slots_free() releases, wiped first when it holds
 * secrets (credentials, the boot secret); a borrowed one is a span of the running image,
 * never released. A producer only fills its slot; what happens to it afterwards is this
 * table's. */
struct InitrdSlotInfo {
        InitrdSlot slot;
        bool owned;
        bool secret;
};
inline constexpr InitrdSlotInfo initrd_slot_table[_INITRD_SLOT_MAX] = {
        { SLOT_UCODE_SECTION, false, false }, /* the image's .ucode; first, as the kernel looks
                                               * for early microcode only at the start of the
                                               * initrd */
        { SLOT_PREVIOUS_INITRD, true, false }, /* an initrd that an earlier loader published */
        { SLOT_INITRD_SECTION, false, false }, /* the image's .initrd */
        { SLOT_CREDENTIALS, true, true },      /* cpio archives, from here on */
        { SLOT_GLOBAL_CREDENTIALS, true, true },
        { SLOT_SYSEXT, true, false },
        { SLOT_GLOBAL_SYSEXT, true, false },
        { SLOT_CONFEXT, true, false },
        { SLOT_GLOBAL_CONFEXT, true, false },
        { SLOT_PCR_SIGNATURE, true, false },
        { SLOT_PCR_PUBLIC_KEY, true, false },
        { SLOT_OS_RELEASE, true, false },
        { SLOT_PROFILE, true, false },
        { SLOT_BOOT_SECRET, true, true },
};
constexpr bool initrd_slot_table_is_in_slot_order() {
        for (size_t i = 0; i < _INITRD_SLOT_MAX; i++)
                if (initrd_slot_table[i].slot != i)
                        return false;
        return true;
}
static_assert(initrd_slot_table_is_in_slot_order());

/* Releases the owned slots (wiping those that hold secrets) and empties them; the borrowed
 * ones are left as they are. A second call does nothing more. */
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

/* ---- The kernel command line ---- */

/* A section of a loaded image as a new 8-bit string (ending at an inner NUL), or NULL when
 * the section is absent. */
char *pe_section_to_str8(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                         const PeSectionLocation *section);
/* A section of a loaded image decoded from UTF-8 into a new UTF-16 string (ending at an inner
 * NUL; characters beyond U+FFFF dropped). */
CHAR16 *pe_section_to_str16(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                            const PeSectionLocation *section);

/* Chooses between the passed command line and the embedded .cmdline: a passed one that is not
 * empty is measured and kept, unless Secure Boot is on and the image carries .cmdline (or,
 * without one, runs in a confidential VM): then, as when none was passed, the embedded text
 * (normalised, unmeasured: it is in PCR 11 already) or nothing. */
void settle_command_line(EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                         const PeSectionLocation sections[], PoolPtr<CHAR16> *cmdline,
                         int *parameters_measured);
/* Measures text (unless NULL or empty) and appends it to *cmdline after a space; takes the
 * text over. */
void cmdline_append_measured(PoolPtr<CHAR16> text, PoolPtr<CHAR16> *cmdline,
                             int *parameters_measured);
/* Appends, each measured, the addon text and then the SMBIOS extra text (not on a
 * confidential VM). */
void cmdline_append_addons_and_smbios_extra(const CHAR16 *cmdline_addons,
                                            PoolPtr<CHAR16> *cmdline, int *parameters_measured);

/* ---- Addons ---- */

/* One collected section of one addon: the addon's file name and a copy of the section. */
struct NamedAddon {
        CHAR16 *filename;
        void *blob;
        size_t blob_size;
};

/* Releases one record's name and copy. */
void named_addon_release(NamedAddon *addon);

/* Records in reading order, each released with the array. */
using NamedAddons = PoolArray<NamedAddon, named_addon_release>;

/* The records the addons contribute, across both directories, in reading order. */
struct AddonRecords {
        NamedAddons devicetree; /* .dtbauto, or else .dtb */
        NamedAddons initrd;
        NamedAddons ucode;
};

/* The names in directory path under root that are taken as addons (see the .cc), sorted by
 * UTF-16 code unit, in *ret_names (an empty list for a missing directory), which takes the
 * place of what it held. After an error the names read so far are released and *ret_names
 * is left as it was. */
EFI_STATUS load_addons_from_dir(EFI_FILE_PROTOCOL *root, const CHAR16 *path, StringList *ret_names);
/* Loads each addon of directory path on the image's volume, appends its .cmdline text
 * (normalised, after a space) to *cmdline_addons and its records to *addons, and unloads it
 * again. uname is the image's kernel release or NULL. Errors that end the directory are
 * logged and returned; what was collected before stays. */
EFI_STATUS load_addons(EFI_HANDLE stub_image, EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                       const CHAR16 *path, const char *uname, PoolPtr<CHAR16> *cmdline_addons,
                       AddonRecords *addons);
/* The global addons, then those of the image's own sidecar directory. */
void load_all_addons(EFI_HANDLE stub_image, EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                     const char *uname, PoolPtr<CHAR16> *cmdline_addons, AddonRecords *addons);

/* ---- Device-tree addons ---- */

/* Installs the addons' trees in array order, each over the previous one in *state, and
 * measures each installed one into PCR 12. A tree that cannot be installed is logged and
 * skipped; a failed measurement is logged and leaves the later addons untouched. */
void install_addon_devicetrees(DevicetreeState *state, const NamedAddon *addons, size_t n_addons,
                               int *parameters_measured);

/* ---- The initrd list ---- */

/* The initrds handed to the join, in the order the kernel receives them; the entries only
 * point at memory that others own. */
using InitrdList = PoolArray<iovec>;

/* Measures the microcode addons, last to first, into PCR 12 and appends each measured one
 * that holds data; a failed measurement is logged and leaves the rest out. */
void measure_and_append_ucode_addons(const NamedAddons &ucode_addons, InitrdList *initrds,
                                     int *parameters_measured);
/* As above for the initrd addons, first to last. */
void measure_and_append_initrd_addons(const NamedAddons &initrd_addons, InitrdList *initrds,
                                      int *parameters_measured);

} /* namespace zl */
