/* The panel ID of the built-in panel, from the EDID the firmware discovered. */
#pragma once

#include "efi.h"

namespace zl {

/* A new panel ID string (caller frees with pool_free) from EFI_EDID_DISCOVERED_PROTOCOL.
 * Returns LocateProtocol's error when the protocol is missing, EFI_UNSUPPORTED when it
 * carries no EDID, EFI_INCOMPATIBLE_VERSION for a block that is not an EDID base block and
 * EFI_INVALID_PARAMETER for a letter code out of range; ret_panel is written only on
 * success. */
EFI_STATUS edid_get_discovered_panel_id(CHAR16 **ret_panel);

} /* namespace zl */
