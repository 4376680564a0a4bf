/* Installing a flattened device tree as the firmware's device-tree configuration table, after
 * the firmware's fix-ups, and putting the previous table back; and the root "compatible" of a
 * tree, by which the image's .dtbauto trees are matched to this machine. */
#pragma once

#include "efi.h"

namespace zl {

struct EFI_FILE_PROTOCOL;

/* The last installation: the pages of its copy and the table it replaced. Starts zeroed;
 * pages 0 means there is nothing to undo. */
struct DevicetreeState {
        EFI_PHYSICAL_ADDRESS addr;
        uint64_t pages;
        void *orig;
};

/* The largest tree file devicetree_install() takes, and the smallest. */
constexpr uint64_t DEVICETREE_FILE_SIZE_MAX = 32 * 1024 * 1024;
constexpr uint64_t DEVICETREE_FILE_SIZE_MIN = 28;

/* New EfiACPIReclaimMemory pages for size bytes into state; on failure the status, and
 * state->pages keeps its value. */
EFI_STATUS devicetree_allocate(DevicetreeState *state, size_t size);
/* Lets EFI_DT_FIXUP_PROTOCOL (when there is one) fix up the len-byte tree at state->addr; when
 * it needs a bigger buffer the tree moves once to new pages of the size it asked for. */
EFI_STATUS devicetree_fixup(DevicetreeState *state, size_t len);
/* Copies the tree into new pages, fixes it up and installs it as the DTB table, recording the
 * table it replaced. A failed allocation leaves state as it was; on a failure after it the
 * pages stay recorded in state and the table is unchanged; the blob itself is not validated. */
EFI_STATUS devicetree_install_from_memory(DevicetreeState *state, const void *dtb_buffer,
                                          size_t dtb_length);
/* As devicetree_install_from_memory() from the file name under root_dir; a file below 28
 * bytes or above 32 MiB gives EFI_INVALID_PARAMETER. A failure before the allocation (the
 * open, the file information, the size) leaves state as it was. */
EFI_STATUS devicetree_install(DevicetreeState *state, EFI_FILE_PROTOCOL *root_dir,
                              const CHAR16 *name);
/* Puts back the table the last installation replaced and, only when that worked, frees its
 * pages. Nothing to undo: nothing happens. */
void devicetree_uninstall(DevicetreeState *state);

/* The first string of the root node's "compatible" property, pointing into the tree, or NULL
 * when the tree is unaligned, its header or structure block breaks a rule, or the root has no
 * usable "compatible" before its first child. */
const char *devicetree_get_compatible(const void *dtb);
/* EFI_SUCCESS when the tree's first root compatible equals compat, EFI_NOT_FOUND when it
 * differs, EFI_INVALID_PARAMETER for an unusable tree (unaligned, under 40 bytes, totalsize
 * above len, no root compatible) or a NULL compat. */
EFI_STATUS devicetree_match_by_compatible(const void *dtb, size_t len, const char *compat);
/* As devicetree_match_by_compatible() against the firmware tree's compatible;
 * EFI_UNSUPPORTED when the firmware has no tree or its tree has no compatible. */
EFI_STATUS devicetree_match_firmware(const void *dtb, size_t len);
/* Whether the firmware publishes a device-tree configuration table. */
bool firmware_has_devicetree(void);

/* The boot sequence's device-tree state: the last installation is undone when it goes. */
struct DevicetreeInstallation {
        DevicetreeState state = {};
        DevicetreeInstallation() = default;
        DevicetreeInstallation(const DevicetreeInstallation &) = delete;
        DevicetreeInstallation &operator=(const DevicetreeInstallation &) = delete;
        ~DevicetreeInstallation() { devicetree_uninstall(&state); }
        DevicetreeState *get() { return &state; }
};

} /* namespace zl */
