/* UEFI drivers of the boot volume: loading and starting them, and connecting every handle's
 * drivers afresh so that what they provide shows up. */
#pragma once

#include "efi.h"

namespace zl {

/* Connects the drivers of every handle, recursively; each connection's result is not looked
 * at. EFI_SUCCESS also when there are no handles; a handle list that cannot be had is logged
 * and its status returned. */
EFI_STATUS reconnect_all_drivers(void);

/* Loads and starts every driver in "\EFI\zelmora\drivers" under root_dir: the files whose
 * names end in "aa64.efi" (ASCII case ignored), except hidden ones and directories, in listing
 * order, each through a file path on loaded_image's DeviceHandle (so root_dir must be the root
 * of that volume) with parent_image as parent. A driver that fails is logged, unloaded and
 * skipped; when any started, all drivers are reconnected. EFI_SUCCESS unless the directory
 * cannot be opened (other than missing) or listed. */
EFI_STATUS load_drivers(EFI_HANDLE parent_image, EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                        EFI_FILE_PROTOCOL *root_dir);

} /* namespace zl */
