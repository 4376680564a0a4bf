#include "arch.h"

/* The linker places this symbol at the first byte of the image. */
extern "C" const uint8_t __ImageBase[];

namespace zl {

uintptr_t image_load_address(void) {
        return reinterpret_cast<uintptr_t>(__ImageBase);
}

} /* namespace zl */
