/* What the fuzz targets of command-line text check on their results. */
#pragma once

#include <cstddef>

#include "boot/efi.h"
#include "fuzz-check.h"

/* A normalised command line of n units: no blanks at either end, and no blank inside but the
 * space. */
inline void check_normalised(const zl::CHAR16 *s, size_t n) {
        for (size_t i = 0; i < n; i++)
                check(s[i] == u' ' || (s[i] > 0x20 && s[i] != 0x7F));
        check(n == 0 || (s[0] != u' ' && s[n - 1] != u' '));
}
