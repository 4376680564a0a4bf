/* The few reads that depend on the processor or on the image layout. The image build takes
 * them from arch-aa64.cc; host tests provide a twin. */
#pragma once

#include <stdint.h>

#include "efi.h"

namespace zl {

/* The address at which the firmware placed the stub's own image (its first byte). */
uintptr_t image_load_address(void);

/* The generic timer: the virtual counter (CNTVCT_EL0) and the frequency the firmware recorded
 * for it in Hz (CNTFRQ_EL0, 0 when it recorded none). */
uint64_t arch_read_counter(void);
uint64_t arch_read_counter_frequency(void);

/* Whether the processor runs as a confidential-computing guest, whose host is not trusted.
 * Always false on 64-bit ARM, which the stub has no such test for. */
bool arch_confidential_guest(void);

/* Makes code just written to [start, start + size) visible to instruction fetch: cleans the
 * data cache and invalidates the instruction cache over the range to the point of
 * unification. */
void arch_sync_icache(const void *start, size_t size);

/* Calls the image entry point at entry with the image handle and the system table and
 * returns its status. */
EFI_STATUS arch_call_image_entry(uintptr_t entry, EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table);

} /* namespace zl */
