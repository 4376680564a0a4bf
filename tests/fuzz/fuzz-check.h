/* The one assertion of the fuzz targets: a broken promise stops the run where it was found,
 * so libFuzzer keeps the input. */
#pragma once

inline void check(bool ok) {
        if (!ok)
                __builtin_trap();
}
