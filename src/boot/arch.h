/* The few reads that depend on the processor or on the image layout. The image build takes
 * them from arch-aa64.cc; host tests provide a twin. */
#pragma once

#include <stdint.h>

namespace zl {

/* The address at which the firmware placed the stub's own image (its first byte). */
uintptr_t image_load_address(void);

} /* namespace zl */
