#include "vmm.h"

namespace zl {

bool running_in_confidential_vm(void) {
        return false;
}

} /* namespace zl */
