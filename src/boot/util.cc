#include "util.h"

#include "efi-string.h"

namespace zl {

EFI_SYSTEM_TABLE *ST = nullptr;
EFI_BOOT_SERVICES *BS = nullptr;
EFI_RUNTIME_SERVICES *RT = nullptr;

void *xmalloc(size_t size) {
        void *p = nullptr;
        assert(BS->AllocatePool(EfiLoaderData, size, &p) == EFI_SUCCESS);
        return p;
}

void pool_free(void *p) {
        if (!p)
                return;
        (void) BS->FreePool(p);
}

void *xrealloc(void *p, size_t old_size, size_t new_size) {
        assert(p || old_size == 0);
        void *t = xmalloc(new_size);
        size_t n = old_size < new_size ? old_size : new_size;
        if (n > 0)
                memcpy(t, p, n);
        pool_free(p);
        return t;
}

PageAllocation xmalloc_aligned_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type,
                                     size_t n_pages, size_t alignment,
                                     EFI_PHYSICAL_ADDRESS addr) {
        if (alignment > 1)
                assert(ISPOWEROF2(alignment));

        if (alignment <= EFI_PAGE_SIZE) {
                EFI_PHYSICAL_ADDRESS aligned = addr;
                assert(BS->AllocatePages(type, memory_type, n_pages, &aligned) == EFI_SUCCESS);
                return PageAllocation{ aligned, n_pages };
        }

        /* Over-allocate by the alignment, then give back the unaligned head and the tail. */
        size_t extra_pages = EFI_SIZE_TO_PAGES(alignment);
        size_t total_pages = n_pages + extra_pages;
        assert(BS->AllocatePages(type, memory_type, total_pages, &addr) == EFI_SUCCESS);

        EFI_PHYSICAL_ADDRESS aligned = (addr + alignment - 1) & ~(EFI_PHYSICAL_ADDRESS) (alignment - 1);
        size_t unaligned_pages = EFI_SIZE_TO_PAGES(aligned - addr);
        if (unaligned_pages > 0)
                assert(BS->FreePages(addr, unaligned_pages) == EFI_SUCCESS);

        unaligned_pages = extra_pages - unaligned_pages;
        if (unaligned_pages > 0) {
                addr = aligned + n_pages * EFI_PAGE_SIZE;
                assert(BS->FreePages(addr, unaligned_pages) == EFI_SUCCESS);
        }

        return PageAllocation{ aligned, n_pages };
}

void page_allocation_free(PageAllocation *p) {
        if (!p || p->n_pages == 0)
                return;
        (void) BS->FreePages(p->addr, p->n_pages);
        *p = PageAllocation{};
}

} /* namespace zl */

namespace zl {

void entry_hook(const char *identity, bool flag) {
}

} /* namespace zl */
