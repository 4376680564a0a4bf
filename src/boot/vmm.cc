#include "vmm.h"

#include "arch.h"

namespace zl {

bool running_in_confidential_vm(void) {
        return arch_confidential_guest();
}

} /* namespace zl */
