/* What the stub can tell about the virtual machine it runs in. */
#pragma once

namespace zl {

/* Whether this is a confidential-computing guest, whose host-provided SMBIOS data must not
 * steer the boot. Always false on 64-bit ARM, which has no such test here. */
bool running_in_confidential_vm(void);

} /* namespace zl */
