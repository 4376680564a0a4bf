#include "arch.h"

/* The linker places this symbol at the first byte of the image. */
extern "C" const uint8_t __ImageBase[];

namespace zl {

uintptr_t image_load_address(void) {
        return reinterpret_cast<uintptr_t>(__ImageBase);
}

uint64_t arch_read_counter(void) {
        uint64_t v;
        /* The barrier keeps the read from being taken ahead of the code before it. */
        asm volatile("isb\n\tmrs %0, cntvct_el0" : "=r"(v) : : "memory");
        return v;
}

uint64_t arch_read_counter_frequency(void) {
        uint64_t v;
        asm volatile("mrs %0, cntfrq_el0" : "=r"(v));
        return v;
}

bool arch_confidential_guest(void) {
        return false;
}

void arch_sync_icache(const void *start, size_t size) {
        if (size == 0)
                return;

        /* CTR_EL0: the smallest data and instruction cache lines (log2 of words), and whether
         * the cleaning (IDC) or the invalidation (DIC) is needed at all. */
        uint64_t ctr;
        asm volatile("mrs %0, ctr_el0" : "=r"(ctr));
        uintptr_t d_line = UINT64_C(4) << ((ctr >> 16) & 0xf);
        uintptr_t i_line = UINT64_C(4) << (ctr & 0xf);
        bool idc = ctr & (UINT64_C(1) << 28), dic = ctr & (UINT64_C(1) << 29);

        uintptr_t begin = reinterpret_cast<uintptr_t>(start), end = begin + size;
        if (!idc)
                for (uintptr_t p = begin & ~(d_line - 1); p < end; p += d_line)
                        asm volatile("dc cvau, %0" : : "r"(p) : "memory");
        asm volatile("dsb ish" : : : "memory");
        if (!dic) {
                for (uintptr_t p = begin & ~(i_line - 1); p < end; p += i_line)
                        asm volatile("ic ivau, %0" : : "r"(p) : "memory");
                asm volatile("dsb ish" : : : "memory");
        }
        asm volatile("isb" : : : "memory");
}

EFI_STATUS arch_call_image_entry(uintptr_t entry, EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
        return reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(entry)(image, system_table);
}

} /* namespace zl */
