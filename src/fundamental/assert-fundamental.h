/* The assertion of the firmware-free modules. The handler lives in the firmware library
 * (efi-log), which every build of these modules links; only its declaration is needed here. */
#pragma once

namespace zl {

[[noreturn]] void efi_assert(const char *expr, const char *file, unsigned line,
                             const char *function);

} /* namespace zl */

/* The same definition as the firmware library's, so that either header may come first. */
#undef assert
#define assert(expr) ((expr) ? (void) 0 : ::zl::efi_assert(#expr, __FILE__, __LINE__, __func__))
