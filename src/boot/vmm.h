/* What the stub can tell about the virtual machine it runs in, and the volume that the
 * virtual machine's boot order points at. */
#pragma once

#include "efi.h"

namespace zl {

/* Whether this is a confidential-computing guest, whose host-provided SMBIOS data must not
 * steer the boot: the processor's answer (always false on 64-bit ARM, which has no such test
 * here). */
bool running_in_confidential_vm(void);

/* ---- Whether this is a virtual machine ---- */

/* Whether SMBIOS declares the machine virtual; asked once per run. */
bool running_in_virtual_machine(void);

/* The answer: -1 until asked, then 0 or 1; visible so that host tests can start afresh. */
extern int running_in_virtual_machine_cached;

/* ---- The boot volume of the virtual machine's boot order ---- */

/* The first volume with an "\EFI" directory among those that the VMMBootOrder0000,
 * VMMBootOrder0001, ... variables name (a volume matches when its device path begins with the
 * variable's path), tried in their order; at the first number that is missing or holds no
 * valid device path, the first volume with "\EFI" of any kind. Every handle's drivers are
 * connected first. The device goes to *ret_vmm_dev and its open root to *ret_vmm_dir (the
 * caller closes it); EFI_NOT_FOUND when no volume fits; a volume without a device path ends
 * the search with HandleProtocol's status. Outputs are written only on success. */
EFI_STATUS vmm_open(EFI_HANDLE *ret_vmm_dev, EFI_FILE_PROTOCOL **ret_vmm_dir);

} /* namespace zl */
