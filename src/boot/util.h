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
/* The pages that hold bytes; counted without the rounding sum, which could overflow. */
constexpr size_t EFI_SIZE_TO_PAGES(size_t bytes) {
        return bytes / EFI_PAGE_SIZE + (bytes % EFI_PAGE_SIZE != 0);
}

/* The pointer for a physical address the firmware handed out (memory is identity-mapped
 * while boot services run), and back. */
template <typename T = void> inline T *PHYSICAL_ADDRESS_TO_POINTER(EFI_PHYSICAL_ADDRESS addr) {
        return reinterpret_cast<T *>(static_cast<uintptr_t>(addr));
}
inline EFI_PHYSICAL_ADDRESS POINTER_TO_PHYSICAL_ADDRESS(const void *p) {
        return static_cast<EFI_PHYSICAL_ADDRESS>(reinterpret_cast<uintptr_t>(p));
}

/* Typed protocol access: P is a protocol record type that carries its GUID as P::guid. The
 * output is written only on success; the firmware's status comes back unchanged. Every
 * protocol the stub looks up goes through these, so a lookup cannot pair a GUID with the
 * wrong record type. */
template <typename P> EFI_STATUS handle_protocol(EFI_HANDLE handle, P **ret) {
        void *p = nullptr;
        EFI_STATUS err = BS->HandleProtocol(handle, &P::guid, &p);
        if (err == EFI_SUCCESS)
                *ret = static_cast<P *>(p);
        return err;
}
template <typename P> EFI_STATUS locate_protocol(P **ret) {
        void *p = nullptr;
        EFI_STATUS err = BS->LocateProtocol(&P::guid, nullptr, &p);
        if (err == EFI_SUCCESS)
                *ret = static_cast<P *>(p);
        return err;
}
/* Whether some handle carries protocol P. */
template <typename P> bool protocol_present() {
        P *p;
        return locate_protocol(&p) == EFI_SUCCESS;
}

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

/* ---- Ownership ----
 * One style everywhere: whatever must be released or put back is held by an owner declared
 * right where it is acquired, so that every return releases exactly what is held, the last
 * acquired first, and no release is written twice. The owners are these few types, kept
 * trivial on purpose, and defer() for a one-off undo:
 *   PoolPtr<T>        pool memory (pool_free)
 *   SecretPool<T>     pool memory that may hold a secret: wiped, then freed
 *   Secret<T>         a value that is a secret (a digest, a seed, a hash context): wiped
 *   PagesHolder       a page run (page_allocation_free); SecretPages wipes it first
 *   PoolArray<T>      a pool array grown by push()
 *   Owner<T, Release> a handle that Release gives back (e.g. FileHandle below)
 *   Lent<T>           a record lent out for a while and put back as it was
 * An owner hands what it holds on with take(), and can be moved, so that a function can hand
 * back an owner. Owners of a module's own resource are named beside the function that
 * releases it (InitrdRegistration in initrd.h, SecurityOverrideScope in secure-boot.h), so
 * that this header needs no module above it.
 *
 * Secrets (RNG bytes, seeds, the system token, the boot secret and its inputs, credentials,
 * key files and the archives that carry them) live only in SecretPool, Secret, SecretPages or
 * a PoolArray that wipes: these are the only places that wipe memory, so a secret is wiped on
 * every road out, whatever returns early. */

/* Hands an owner on to another (what std::move does; the image has no standard library). */
template <typename T> constexpr T &&move(T &t) {
        return static_cast<T &&>(t);
}

/* Overwrites a secret's n bytes at p (NULL: none) with zeros in a way the compiler cannot
 * drop; only the owners below call it. */
void secret_wipe(void *p, size_t n);

template <typename T> struct PoolPtr {
        T *p = nullptr;
        PoolPtr() = default;
        explicit PoolPtr(T *q) : p(q) {}
        PoolPtr(PoolPtr &&o) : p(o.take()) {}
        PoolPtr &operator=(PoolPtr &&o) {
                if (this != &o)
                        reset(o.take());
                return *this;
        }
        PoolPtr(const PoolPtr &) = delete;
        PoolPtr &operator=(const PoolPtr &) = delete;
        ~PoolPtr() { reset(); }
        T *get() const { return p; }
        [[nodiscard]] T *take() {
                T *q = p;
                p = nullptr;
                return q;
        }
        void reset(T *q = nullptr) {
                T *old = p;
                p = q;
                pool_free(const_cast<void *>(static_cast<const void *>(old)));
        }
        /* The slot for a function's output; what was held before is freed first. */
        T **out() {
                reset();
                return &p;
        }
        operator T *() const { return p; }
        T *operator->() const { return p; }
};

/* A pool block of size bytes that may hold a secret: all size bytes are wiped before the
 * block goes back, whoever made it (the firmware's own tables included). take() hands the
 * block on unwiped: it is then the taker's to wipe. */
template <typename T> struct SecretPool {
        T *p = nullptr;
        size_t size = 0;
        SecretPool() = default;
        SecretPool(T *q, size_t n) : p(q), size(n) {}
        SecretPool(SecretPool &&o) : p(o.p), size(o.size) { o.forget(); }
        SecretPool &operator=(SecretPool &&o) {
                if (this != &o) {
                        reset(o.p, o.size);
                        o.forget();
                }
                return *this;
        }
        SecretPool(const SecretPool &) = delete;
        SecretPool &operator=(const SecretPool &) = delete;
        ~SecretPool() { reset(); }
        /* A new block of n bytes; exhaustion halts. */
        static SecretPool xalloc(size_t n) { return SecretPool(static_cast<T *>(xmalloc(n)), n); }
        T *get() const { return p; }
        [[nodiscard]] T *take() {
                T *q = p;
                forget();
                return q;
        }
        /* Wipes and frees what was held, then holds q (n bytes). */
        void reset(T *q = nullptr, size_t n = 0) {
                T *old = p;
                size_t old_size = size;
                p = q;
                size = n;
                if (!old)
                        return;
                secret_wipe(const_cast<void *>(static_cast<const void *>(old)), old_size);
                pool_free(const_cast<void *>(static_cast<const void *>(old)));
        }
        /* Wipes the bytes and keeps the block. */
        void wipe() { secret_wipe(p, size); }
        operator T *() const { return p; }
        T *operator->() const { return p; }

private:
        void forget() {
                p = nullptr;
                size = 0;
        }
};

/* A secret value held in place (on the stack or in a record), wiped when the owner goes;
 * moving copies the bytes and wipes the source. Secret<uint8_t[32]> is a 32-byte buffer. */
template <typename T> struct Secret {
        static_assert(__is_trivially_copyable(T), "a secret is plain bytes");
        T value{};
        Secret() = default;
        Secret(Secret &&o) {
                __builtin_memcpy(&value, &o.value, sizeof(T));
                o.wipe();
        }
        Secret &operator=(Secret &&o) {
                if (this != &o) {
                        __builtin_memcpy(&value, &o.value, sizeof(T));
                        o.wipe();
                }
                return *this;
        }
        Secret(const Secret &) = delete;
        Secret &operator=(const Secret &) = delete;
        ~Secret() { wipe(); }
        void wipe() { secret_wipe(&value, sizeof(T)); }
};

/* A page run released when the owner goes; with Wipe its bytes are wiped first. */
template <bool Wipe> struct PageRunHolder {
        PageAllocation pages{};
        PageRunHolder() = default;
        explicit PageRunHolder(PageAllocation a) : pages(a) {}
        PageRunHolder(PageRunHolder &&o) : pages(o.take()) {}
        PageRunHolder &operator=(PageRunHolder &&o) {
                if (this != &o) {
                        release();
                        pages = o.take();
                }
                return *this;
        }
        PageRunHolder(const PageRunHolder &) = delete;
        PageRunHolder &operator=(const PageRunHolder &) = delete;
        ~PageRunHolder() { release(); }
        [[nodiscard]] PageAllocation take() {
                PageAllocation a = pages;
                pages = {};
                return a;
        }
        /* The slot for a function's output; what was held before is freed first. */
        PageAllocation *out() {
                release();
                return &pages;
        }
        void release() {
                if (Wipe && pages.n_pages > 0)
                        secret_wipe(PHYSICAL_ADDRESS_TO_POINTER(pages.addr), pages.n_pages * EFI_PAGE_SIZE);
                page_allocation_free(&pages);
        }
};
using PagesHolder = PageRunHolder<false>;
using SecretPages = PageRunHolder<true>;

/* How a PoolArray grows: step items at a time, each time into a new block that the items are
 * copied into, the old block released (so a step of 1 is a block of n + 1 items for the
 * n + 1st); terminated keeps one zeroed item past the last, so that an array of pointers is
 * NULL-terminated at every moment; wipe wipes every block before it goes back (items that
 * are secrets). */
struct PoolArrayGrowth {
        size_t step = 1;
        bool terminated = false;
        bool wipe = false;
};

/* Fills a grown array's block of size bytes: the used bytes of the old block (NULL when
 * used is 0) copied, the rest zeroed, through the firmware's copy and fill. */
void pool_array_fill(void *block, size_t size, const void *old, size_t used);

/* A pool array of plain records grown by push(), released when the owner goes: each item
 * through ReleaseItem (when given), then the block. Whether the array can grow is checked
 * here, once: make_room() says so, and push() halts when it cannot, as it does on
 * exhaustion. */
template <typename T, void (*ReleaseItem)(T *) = nullptr, PoolArrayGrowth G = PoolArrayGrowth{}>
struct PoolArray {
        static_assert(__is_trivially_copyable(T), "items are moved by copying their bytes");
        static_assert(G.step >= (G.terminated ? 2 : 1), "each growth makes room for an item");
        T *items = nullptr;
        size_t n = 0;
        size_t slots = 0; /* items the block holds, the terminator included */
        PoolArray() = default;
        PoolArray(PoolArray &&o) : items(o.items), n(o.n), slots(o.slots) { o.forget(); }
        PoolArray &operator=(PoolArray &&o) {
                if (this != &o) {
                        reset();
                        items = o.items;
                        n = o.n;
                        slots = o.slots;
                        o.forget();
                }
                return *this;
        }
        PoolArray(const PoolArray &) = delete;
        PoolArray &operator=(const PoolArray &) = delete;
        ~PoolArray() { reset(); }

        /* Makes sure the next push() needs no growth; false when the array cannot grow (its
         * item count or its size in bytes would overflow). */
        [[nodiscard]] bool make_room() {
                if (n < room())
                        return true;
                size_t new_slots = n, bytes;
                if (!INC_SAFE(&new_slots, G.step))
                        return false;
                bytes = new_slots;
                if (!MUL_ASSIGN_SAFE(&bytes, sizeof(T)))
                        return false;
                T *grown = static_cast<T *>(xmalloc(bytes));
                pool_array_fill(grown, bytes, items, n * sizeof(T));
                release_block();
                items = grown;
                slots = new_slots;
                return true;
        }
        /* Appends a copy of item; the array owns what the item points at from now on. */
        T &push(const T &item) {
                bool grown = make_room();
                assert(grown);
                items[n] = item;
                return items[n++];
        }
        size_t size() const { return n; }
        bool empty() const { return n == 0; }
        T *get() const { return items; }
        T &operator[](size_t i) const { return items[i]; }
        T *begin() const { return items; }
        T *end() const { return items + n; }
        /* Hands the block (and the items' resources) on; the array is empty afterwards. */
        [[nodiscard]] T *take() {
                T *a = items;
                forget();
                return a;
        }
        /* Releases the items and the block. */
        void reset() {
                if constexpr (ReleaseItem != nullptr)
                        for (size_t i = 0; i < n; i++)
                                ReleaseItem(items + i);
                release_block();
                forget();
        }

private:
        size_t room() const { return G.terminated && slots > 0 ? slots - 1 : slots; }
        void release_block() {
                if (G.wipe)
                        secret_wipe(items, items ? slots * sizeof(T) : 0);
                pool_free(items);
        }
        void forget() {
                items = nullptr;
                n = 0;
                slots = 0;
        }
};

/* size bytes of pool memory of the given type for *ret; unlike xmalloc() a refusal is the
 * caller's to handle: the firmware's status comes back and *ret is left empty. An owner's old
 * block is released after the attempt, whether it succeeded or not. */
EFI_STATUS pool_alloc(EFI_MEMORY_TYPE type, size_t size, void **ret);
template <typename T> EFI_STATUS pool_alloc(EFI_MEMORY_TYPE type, size_t size, PoolPtr<T> *ret) {
        void *p = nullptr;
        EFI_STATUS err = pool_alloc(type, size, &p);
        ret->reset(static_cast<T *>(p));
        return err;
}
template <typename T> EFI_STATUS pool_alloc(EFI_MEMORY_TYPE type, size_t size, SecretPool<T> *ret) {
        void *p = nullptr;
        EFI_STATUS err = pool_alloc(type, size, &p);
        ret->reset(static_cast<T *>(p), p ? size : 0);
        return err;
}

/* A handle (a pointer the firmware handed out) that Release gives back when the owner goes;
 * a null handle needs nothing. Release's status is not looked at. */
template <typename T, auto Release> struct Owner {
        T value{};
        Owner() = default;
        explicit Owner(T v) : value(v) {}
        Owner(Owner &&o) : value(o.take()) {}
        Owner &operator=(Owner &&o) {
                if (this != &o) {
                        reset();
                        value = o.take();
                }
                return *this;
        }
        Owner(const Owner &) = delete;
        Owner &operator=(const Owner &) = delete;
        ~Owner() { reset(); }
        T get() const { return value; }
        [[nodiscard]] T take() {
                T v = value;
                value = T{};
                return v;
        }
        void reset() {
                if (value)
                        (void) Release(take());
        }
        /* The slot for a function's output; what was held before is released first. */
        T *out() {
                reset();
                return &value;
        }
        operator T() const { return value; }
        T operator->() const { return value; }
};

/* A loaded image (LoadImage's handle), unloaded when the owner goes. */
inline EFI_STATUS image_handle_unload(EFI_HANDLE image) {
        return BS->UnloadImage(image);
}
using ImageHandle = Owner<EFI_HANDLE, image_handle_unload>;

/* Lends *where out: keeps a copy of the record and writes it back, once, at restore() or when
 * the owner goes, whichever comes first. */
template <typename T> struct Lent {
        T *where;
        T saved;
        bool lent = true;
        explicit Lent(T *w) : where(w), saved(*w) {}
        Lent(const Lent &) = delete;
        Lent &operator=(const Lent &) = delete;
        ~Lent() { restore(); }
        void restore() {
                if (!lent)
                        return;
                *where = saved;
                lent = false;
        }
};

/* Runs a callable at scope exit: for a one-off undo that no owner above fits. */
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

/* ---- Files and volumes ----
 * Handles handed out here belong to the caller, who closes them; handles opened inside a
 * routine are closed before it returns. Outputs are written only on success, and every
 * firmware status reaches the caller unchanged unless said otherwise. */

/* An open file or directory handle, closed when the owner goes. */
inline EFI_STATUS file_handle_close(EFI_FILE_PROTOCOL *handle) {
        return handle->Close(handle);
}
using FileHandle = Owner<EFI_FILE_PROTOCOL *, file_handle_close>;

/* The first-try record sizes: the fixed part and room for 256 UTF-16 units. */
constexpr size_t FILE_INFO_FIRST_TRY_SIZE = offsetof(EFI_FILE_INFO, FileName) + 256 * sizeof(CHAR16);
constexpr size_t FILE_SYSTEM_INFO_FIRST_TRY_SIZE =
        offsetof(EFI_FILE_SYSTEM_INFO, VolumeLabel) + 256 * sizeof(CHAR16);
/* The most that one firmware Read call is asked for, and the most file_handle_read() reads. */
constexpr size_t FILE_READ_CHUNK_MAX = 0x100000;
constexpr uint64_t FILE_READ_SIZE_MAX = UINT64_C(1) << 34;

/* The root directory of the device's file system, open (EFI_UNSUPPORTED without one). */
EFI_STATUS open_volume(EFI_HANDLE device, EFI_FILE_PROTOCOL **ret_file);
/* The directory at path under root, open read-only; EFI_LOAD_ERROR when path is no directory
 * (its handle is closed again). */
EFI_STATUS open_directory(EFI_FILE_PROTOCOL *root, const CHAR16 *path, EFI_FILE_PROTOCOL **ret);
/* The next entry of a listing in *buffer. The cursor (*buffer, *buffer_size) starts as
 * (NULL, 0), grows when an entry does not fit, and is freed and reset to (NULL, 0) at the end
 * of the listing, which success with *buffer NULL signals. After an error the buffer stays the
 * caller's to free. An entry without its fixed part or without the NUL of its FileName gives
 * EFI_DEVICE_ERROR. */
EFI_STATUS readdir(EFI_FILE_PROTOCOL *handle, EFI_FILE_INFO **buffer, size_t *buffer_size);
/* A new EFI_FILE_INFO record of the handle and, when ret_size is given, its size as the
 * firmware reported it; a record without its fixed part or without the NUL of its FileName
 * gives EFI_DEVICE_ERROR. */
EFI_STATUS get_file_info(EFI_FILE_PROTOCOL *handle, EFI_FILE_INFO **ret, size_t *ret_size);
/* Whether the handle's volume is read-only; a record without its fixed part gives
 * EFI_DEVICE_ERROR. */
EFI_STATUS get_volume_ro(EFI_FILE_PROTOCOL *handle, bool *ret);
/* size bytes from offset (size 0: the whole file) in a new buffer followed by 2 zero bytes (3
 * when size is odd), and the number of bytes read; a short file ends the read early. More
 * than 16 GiB gives EFI_BAD_BUFFER_SIZE. A file may hold a secret: the buffer is wiped when it
 * goes, also when a read fails part way. */
EFI_STATUS file_handle_read(EFI_FILE_PROTOCOL *handle, uint64_t offset, size_t size,
                            SecretPool<char> *ret, size_t *ret_size);
/* As file_handle_read() on the file name under dir, opened and closed here. */
EFI_STATUS file_read(EFI_FILE_PROTOCOL *dir, const CHAR16 *name, uint64_t offset, size_t size,
                     SecretPool<char> *ret, size_t *ret_size);
/* Reads up to *size bytes into buf in firmware calls of at most 1 MiB, stopping at the end of
 * the file; *size becomes the number read. A Read that reports more than it was asked for
 * gives EFI_DEVICE_ERROR. On error *size is left alone. */
EFI_STATUS chunked_read(EFI_FILE_PROTOCOL *file, size_t *size, void *buf);
/* The whole file that device_path names (a volume's path followed by file-path nodes) in a new
 * buffer, and its size. A path that names only the volume gives EFI_NOT_FOUND. */
EFI_STATUS load_file_from_simple_filesystem(const EFI_DEVICE_PATH *device_path,
                                            char **file_buffer, size_t *file_size);

/* ---- Paths, command lines, string arrays, tables and the console ---- */

/* Orders two array elements: greater than 0 when a sorts after b. */
using PointerCompareFunc = int (*)(const void *a, const void *b);

/* Turns "/" into "\" and every run of backslashes into one, in place. */
void convert_efi_path(CHAR16 *path);
/* A new UTF-16 copy of the UTF-8 path, converted as convert_efi_path() does. */
CHAR16 *xstr8_to_path(const char *str8);
/* The image's sidecar directory: the text of a path made only of file-path nodes, with "/"
 * converted, without a boot counter ("+LEFT" or "+LEFT-DONE" before the extension or the
 * end), followed by ".extra.d". NULL for any other path or when it has no text. */
CHAR16 *extra_dir_from_image_path(const EFI_DEVICE_PATH *dp);
/* Cuts leading and trailing blanks (units up to 0x20, and 0x7F) and turns every other blank
 * into a space, in place; returns s (NULL for NULL). */
CHAR16 *normalize_command_line(CHAR16 *s);
/* Stable insertion sort of n_members pointers by compare. */
void sort_pointer_array(void *array[], size_t n_members, PointerCompareFunc compare);
/* Whether s is given and holds no unit above 0x7F. */
bool is_ascii16(const CHAR16 *s);
/* Frees every string of the NULL-terminated array, then the array; returns NULL. */
CHAR16 **free_string_array(CHAR16 **a);
/* Frees the string an item points at: the item release of a StringList. */
inline void string_item_free(CHAR16 **s) {
        pool_free(*s);
}
/* Strings in a pool array that frees them with itself, grown 16 at a time and NULL-terminated
 * at every moment, so that what take() hands on is an array for free_string_array(). */
using StringList = PoolArray<CHAR16 *, string_item_free, PoolArrayGrowth{ .step = 16, .terminated = true }>;
/* Makes *p a new copy of s (NULL for NULL) unless both already hold equal text or are both
 * NULL; returns whether *p changed. */
bool free_and_xstrdup16(CHAR16 **p, const CHAR16 *s);
/* A new URL with the last path component of url replaced by filename (query and fragment
 * dropped), or NULL when url has no scheme, no host or no path. */
CHAR16 *url_replace_last_component(const CHAR16 *url, const CHAR16 *filename);
/* The table of the first configuration-table entry with this GUID, or NULL. */
void *get_configuration_table(const EFI_GUID *guid);
/* Writes str at (column, row) in the given attribute. */
void print_at(size_t column, size_t row, size_t attribute, const CHAR16 *str);
/* Pauses for unread log messages, sets the attribute and clears the screen; returns the
 * clear's status. */
EFI_STATUS clear_screen_with_attribute(size_t attribute);

/* Called once by the entry point before the boot sequence; does nothing observable. */
void entry_hook(const char *identity, bool flag);

} /* namespace zl */
