/* The firmware's current keyboard layout, read from the HII database. */
#pragma once

#include "efi.h"

namespace zl {

/* The language tag of the current keyboard layout's first description (for example
 * "en-US"), as a new string the caller frees, or NULL when the firmware has no HII database,
 * no current layout or a malformed one; each reason is a debug line. */
CHAR16 *hii_query_keyboard_layout_language(void);

} /* namespace zl */
