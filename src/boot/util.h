/* Process-wide firmware pointers, pool and page memory, byte spans, overflow-checked
 * arithmetic and the small owning types that release memory at the end of a scope. */
#pragma once

#include "efi-log.h"
#include "efi.h"

namespace zl {

/* Set by the entry point before anything else runs. */
extern EFI_SYSTEM_TABLE *ST;
extern EFI_BOOT_SERVICES *BS;
extern EFI_RUNTIME_SERVICES *RT;

#define ELEMENTSOF(x) (sizeof(x) / sizeof((x)[0]))

template <typename T, typename... U> constexpr bool in_set(const T &x, const U &...set) {
        return ((x == set) || ...);
}
#define IN_SET(x, ...) ::zl::in_set((x), __VA_ARGS__)

constexpr bool ISPOWEROF2(uint64_t x) { return x != 0 && (x & (x - 1)) == 0; }

/* Overflow-checked updates: each returns false (and leaves *a alone) when the result would not
 * fit. */
inline bool MUL_ASSIGN_SAFE(size_t *a, size_t b) {
        size_t r;
        if (__builtin_mul_overflow(*a, b, &r))
                return false;
        *a = r;
        return true;
}
inline bool INC_SAFE(size_t *a, size_t b) {
        size_t r;
        if (__builtin_add_overflow(*a, b, &r))
                return false;
        *a = r;
        return true;
}

constexpr size_t ALIGN_UP(size_t x, size_t align) { return (x + align - 1) & ~(align - 1); }
constexpr size_t EFI_SIZE_TO_PAGES(size_t bytes) { return (bytes + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE; }

/* Pool memory. Allocation failure halts; nothing here ever returns NULL. */
void *xmalloc(size_t size);
void pool_free(void *p);

inline void *xmalloc_multiply(size_t n, size_t size) {
        assert(MUL_ASSIGN_SAFE(&size, n));
        return xmalloc(size);
}

template <typename T> inline T *xnew_array(size_t n) {
        return static_cast<T *>(xmalloc_multiply(n, sizeof(T)));
}

void *xrealloc(void *p, size_t old_size, size_t new_size);

/* A byte span. */
struct iovec {
        void *iov_base;
        size_t iov_len;
};

inline bool iovec_is_set(const iovec *iov) {
        return iov && iov->iov_len > 0 && iov->iov_base;
}
inline bool iovec_is_valid(const iovec *iov) {
        return !iov || iov->iov_base || iov->iov_len == 0;
}

/* A run of 4 KiB pages; n_pages 0 means nothing is held. */
struct PageAllocation {
        EFI_PHYSICAL_ADDRESS addr;
        size_t n_pages;
};

inline PageAllocation xmalloc_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type,
                                    size_t n_pages, EFI_PHYSICAL_ADDRESS addr) {
        assert(BS->AllocatePages(type, memory_type, n_pages, &addr) == EFI_SUCCESS);
        return PageAllocation{ addr, n_pages };
}

PageAllocation xmalloc_aligned_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type,
                                     size_t n_pages, size_t alignment,
                                     EFI_PHYSICAL_ADDRESS addr);

/* Releases a page run; a run of zero pages needs nothing. */
void page_allocation_free(PageAllocation *p);

/* Owning types: each releases what it holds when it goes out of scope, unless take() handed it
 * on. Kept trivial on purpose. */
template <typename T> struct PoolPtr {
        T *p = nullptr;
        PoolPtr() = default;
        explicit PoolPtr(T *q) : p(q) {}
        PoolPtr(const PoolPtr &) = delete;
        PoolPtr &operator=(const PoolPtr &) = delete;
        ~PoolPtr() { pool_free(const_cast<void *>(static_cast<const void *>(p))); }
        T *get() const { return p; }
        T *take() {
                T *q = p;
                p = nullptr;
                return q;
        }
        void reset(T *q = nullptr) {
                pool_free(const_cast<void *>(static_cast<const void *>(p)));
                p = q;
        }
        T **out() { return &p; }
        operator T *() const { return p; }
        T *operator->() const { return p; }
};

struct PagesHolder {
        PageAllocation pages{};
        PagesHolder() = default;
        explicit PagesHolder(PageAllocation a) : pages(a) {}
        PagesHolder(const PagesHolder &) = delete;
        PagesHolder &operator=(const PagesHolder &) = delete;
        ~PagesHolder() { page_allocation_free(&pages); }
        PageAllocation take() {
                PageAllocation a = pages;
                pages = {};
                return a;
        }
};

/* Runs a callable at scope exit. */
template <typename F> struct Defer {
        F f;
        bool armed = true;
        explicit Defer(F g) : f(g) {}
        Defer(const Defer &) = delete;
        ~Defer() {
                if (armed)
                        f();
        }
        void cancel() { armed = false; }
};
#define ZL_CONCAT_(a, b) a##b
#define ZL_CONCAT(a, b) ZL_CONCAT_(a, b)
#define defer(...) ::zl::Defer ZL_CONCAT(defer_, __LINE__)([&]() { __VA_ARGS__; })

} /* namespace zl */

namespace zl {

/* Called once by the entry point before the boot sequence; does nothing observable. */
void entry_hook(const char *identity, bool flag);

} /* namespace zl */
