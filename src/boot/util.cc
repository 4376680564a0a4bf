#include "util.h"

#include "device-path-util.h"
#include "efi-string.h"
#include "fundamental/memory-util.h"

namespace zl {

// These stay null until they are assigned. The allocators go through BS, and the console and
// configuration table helpers through ST, so both must be set before the first call of those.
EFI_SYSTEM_TABLE *ST = nullptr;
EFI_BOOT_SERVICES *BS = nullptr;
EFI_RUNTIME_SERVICES *RT = nullptr;

// Callers need no null check, since a failed allocation ends in the assert. The allocating call
// sits inside that assert, so the macro has to evaluate its argument in every build. The memory is
// not zeroed.
void *xmalloc(size_t size) {
        void *p = nullptr;
        assert(BS->AllocatePool(EfiLoaderData, size, &p) == EFI_SUCCESS);
        return p;
}

// Uses explicit_memzero because a plain memset just before a free may be dropped as a dead store.
// Null or a zero length does nothing.
void secret_wipe(void *p, size_t n) {
        if (p && n > 0)
                explicit_memzero(p, n);
}

void pool_array_fill(void *block, size_t size, const void *old, size_t used) {
        assert(block || size == 0);
        assert(used <= size);
        memcpy(block, old, used);
        memset(static_cast<uint8_t *>(block) + used, 0, size - used);
}

// For callers that can cope with running out of memory or need another memory type. *ret is
// written on both outcomes, so after a failure it is null and not an old value.
EFI_STATUS pool_alloc(EFI_MEMORY_TYPE type, size_t size, void **ret) {
        assert(ret);
        void *p = nullptr;
        EFI_STATUS err = BS->AllocatePool(type, size, &p);
        *ret = err == EFI_SUCCESS ? p : nullptr;
        return err;
}

// Null is accepted, so cleanup code can release a pointer that was never filled.
void pool_free(void *p) {
        if (!p)
                return;
        (void) BS->FreePool(p);
}

// The pool has no resize, so the block always moves and pointers into the old one become stale.
// The caller must pass the true old size, as it bounds the copy: going from 16 to 8 bytes copies
// 8, from 8 to 16 also 8, with the rest left unset.
void *xrealloc(void *p, size_t old_size, size_t new_size) {
        assert(p || old_size == 0);
        void *t = xmalloc(new_size);
        size_t n = old_size < new_size ? old_size : new_size;
        if (n > 0)
                memcpy(t, p, n);
        pool_free(p);
        return t;
}

// Any failure asserts, so the result is always a usable range of exactly n_pages, to be released
// with page_allocation_free. An alignment above 1 must be a power of two, because the rounding
// below works with a bit mask.
PageAllocation xmalloc_aligned_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type,
                                     size_t n_pages, size_t alignment,
                                     EFI_PHYSICAL_ADDRESS addr) {
        if (alignment > 1)
                assert(ISPOWEROF2(alignment));

        // UEFI pages are already aligned to EFI_PAGE_SIZE, so a request up to that needs no
        // surplus.
        if (alignment <= EFI_PAGE_SIZE) {
                EFI_PHYSICAL_ADDRESS aligned = addr;
                assert(BS->AllocatePages(type, memory_type, n_pages, &aligned) == EFI_SUCCESS);
                return PageAllocation{ aligned, n_pages };
        }

        /* Over-allocate by the alignment, then give back the unaligned head and the tail. */
        size_t extra_pages = EFI_SIZE_TO_PAGES(alignment);
        size_t total_pages = n_pages + extra_pages;
        assert(BS->AllocatePages(type, memory_type, total_pages, &addr) == EFI_SUCCESS);

        // Example with 3 pages aligned to 0x200000: 512 extra pages make 515. If the block starts
        // at 0x1001000, aligned becomes 0x1200000, the head is 511 pages and the tail 1 page,
        // which leaves the 3 wanted.
        EFI_PHYSICAL_ADDRESS aligned = (addr + alignment - 1) & ~(EFI_PHYSICAL_ADDRESS) (alignment - 1);
        size_t unaligned_pages = EFI_SIZE_TO_PAGES(aligned - addr);
        if (unaligned_pages > 0)
                assert(BS->FreePages(addr, unaligned_pages) == EFI_SUCCESS);

        // What the head did not use of the surplus lies behind the wanted pages. A block that
        // happened to be aligned has no head and gives back all extra pages here.
        unaligned_pages = extra_pages - unaligned_pages;
        if (unaligned_pages > 0) {
                addr = aligned + n_pages * EFI_PAGE_SIZE;
                assert(BS->FreePages(addr, unaligned_pages) == EFI_SUCCESS);
        }

        return PageAllocation{ aligned, n_pages };
}

// Emptying the record makes a second call harmless, as zero pages means nothing is held.
void page_allocation_free(PageAllocation *p) {
        if (!p || p->n_pages == 0)
                return;
        (void) BS->FreePages(p->addr, p->n_pages);
        *p = PageAllocation{};
}

} /* namespace zl */

namespace zl {

/* ---- Files and volumes ---- */

EFI_STATUS open_volume(EFI_HANDLE device, EFI_FILE_PROTOCOL **ret_file) {
        // *ret_file is written on success alone, and the caller then owns the root handle and must
        // close it.
        assert(ret_file);

        EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *volume;
        EFI_STATUS err = handle_protocol(device, &volume);
        if (err != EFI_SUCCESS)
                return err;

        EFI_FILE_PROTOCOL *root;
        err = volume->OpenVolume(volume, &root);
        if (err != EFI_SUCCESS)
                return err;

        *ret_file = root;
        return EFI_SUCCESS;
}

EFI_STATUS open_directory(EFI_FILE_PROTOCOL *root, const CHAR16 *path, EFI_FILE_PROTOCOL **ret) {
        assert(root);
        assert(ret);

        EFI_FILE_PROTOCOL *handle;
        EFI_STATUS err = root->Open(root, &handle, path, EFI_FILE_MODE_READ, 0);
        if (err != EFI_SUCCESS)
                return err;
        // From here the handle is closed on each early return, and take() passes it to the caller
        // at the end.
        FileHandle dir(handle);

        PoolPtr<EFI_FILE_INFO> info;
        err = get_file_info(dir, info.out(), nullptr);
        if (err != EFI_SUCCESS)
                return err;
        // Open succeeds on a regular file as well, so the attribute is what tells a directory
        // apart.
        if (!(info->Attribute & EFI_FILE_DIRECTORY))
                return EFI_LOAD_ERROR;

        *ret = dir.take();
        return EFI_SUCCESS;
}

/* Whether an information record that the firmware reported as size bytes, in a buffer of
 * capacity bytes, holds at least its fixed part. */
static bool info_record_fits(size_t size, size_t capacity, size_t fixed) {
        // The upper bound matters too: a reported size beyond the buffer would send later checks
        // past the allocation.
        return size >= fixed && size <= capacity;
}

/* Whether an EFI_FILE_INFO record of size bytes (at least its fixed part) holds a FileName with
 * its NUL. A broken driver's record must not send the readers of the name past the record. */
static bool file_info_name_is_terminated(const EFI_FILE_INFO *info, size_t size) {
        // The size must already have passed info_record_fits, or this subtraction would wrap. With
        // 10 bytes from FileName on, n is 5, so a name of up to four characters and its NUL
        // passes.
        size_t n = (size - offsetof(EFI_FILE_INFO, FileName)) / sizeof(CHAR16);
        return strnlen16(info->FileName, n) < n;
}

// Call it repeatedly with the same two variables, starting from a null *buffer; the buffer is
// reused and grows when needed. The end of the listing is success with *buffer null again. After
// an error the buffer stays with the caller, who must free it.
EFI_STATUS readdir(EFI_FILE_PROTOCOL *handle, EFI_FILE_INFO **buffer, size_t *buffer_size) {
        assert(handle);
        assert(buffer);
        assert(buffer_size);

        if (!*buffer) {
                *buffer = static_cast<EFI_FILE_INFO *>(xmalloc(FILE_INFO_FIRST_TRY_SIZE));
                *buffer_size = FILE_INFO_FIRST_TRY_SIZE;
        }

        size_t size = *buffer_size;
        EFI_STATUS err = handle->Read(handle, &size, *buffer);
        // The firmware has put the needed size into size and has not moved on in the directory, so
        // the second Read returns the same entry and none is skipped.
        if (err == EFI_BUFFER_TOO_SMALL) {
                pool_free(*buffer);
                *buffer = static_cast<EFI_FILE_INFO *>(xmalloc(size));
                *buffer_size = size;
                err = handle->Read(handle, &size, *buffer);
        }
        if (err != EFI_SUCCESS)
                return err;

        // This has to come before the record check, which would turn the normal end into
        // EFI_DEVICE_ERROR.
        if (size == 0) {
                /* The end of the listing. */
                pool_free(*buffer);
                *buffer = nullptr;
                *buffer_size = 0;
                return EFI_SUCCESS;
        }
        // The order counts: the name check is valid only for a record that holds its fixed part.
        if (!info_record_fits(size, *buffer_size, offsetof(EFI_FILE_INFO, FileName) + sizeof(CHAR16)) ||
            !file_info_name_is_terminated(*buffer, size))
                return EFI_DEVICE_ERROR;
        return EFI_SUCCESS;
}

/* GetInfo of one information type into a new buffer, with one retry at the size the firmware
 * asks for. A record without its fixed part gives EFI_DEVICE_ERROR. */
static EFI_STATUS get_info(EFI_FILE_PROTOCOL *handle, const EFI_GUID *type, size_t first_try,
                           size_t fixed, void **ret, size_t *ret_size) {
        // The firmware overwrites size, so capacity separately remembers what was really allocated
        // for the check at the end.
        size_t capacity = first_try, size = capacity;
        PoolPtr<void> buf(xmalloc(capacity));
        EFI_STATUS err = handle->GetInfo(handle, type, &size, buf);
        if (err == EFI_BUFFER_TOO_SMALL) {
                buf.reset(); /* the first buffer goes back before the larger one is taken */
                capacity = size;
                buf.reset(xmalloc(capacity));
                err = handle->GetInfo(handle, type, &size, buf);
        }
        if (err != EFI_SUCCESS)
                return err;
        if (!info_record_fits(size, capacity, fixed))
                return EFI_DEVICE_ERROR;
        *ret = buf.take();
        *ret_size = size;
        return EFI_SUCCESS;
}

// The caller gets a pool buffer whose FileName is sure to end inside the record. ret_size may be
// null, and neither output is touched on failure.
EFI_STATUS get_file_info(EFI_FILE_PROTOCOL *handle, EFI_FILE_INFO **ret, size_t *ret_size) {
        assert(handle);
        assert(ret);

        PoolPtr<void> info;
        size_t size;
        EFI_STATUS err = get_info(handle, &EFI_FILE_INFO_ID, FILE_INFO_FIRST_TRY_SIZE,
                                  offsetof(EFI_FILE_INFO, FileName) + sizeof(CHAR16), info.out(),
                                  &size);
        if (err != EFI_SUCCESS)
                return err;
        if (!file_info_name_is_terminated(static_cast<EFI_FILE_INFO *>(info.get()), size))
                return EFI_DEVICE_ERROR;

        *ret = static_cast<EFI_FILE_INFO *>(info.take());
        if (ret_size)
                *ret_size = size;
        return EFI_SUCCESS;
}

// Only the fixed part is used, so the volume label is not checked for a NUL; a caller that wants
// the label would need that check.
EFI_STATUS get_volume_ro(EFI_FILE_PROTOCOL *handle, bool *ret) {
        assert(handle);
        assert(ret);

        PoolPtr<void> info;
        size_t size;
        EFI_STATUS err = get_info(handle, &EFI_FILE_SYSTEM_INFO_ID, FILE_SYSTEM_INFO_FIRST_TRY_SIZE,
                                  offsetof(EFI_FILE_SYSTEM_INFO, VolumeLabel), info.out(), &size);
        if (err != EFI_SUCCESS)
                return err;

        *ret = static_cast<EFI_FILE_SYSTEM_INFO *>(info.get())->ReadOnly != 0;
        return EFI_SUCCESS;
}

EFI_STATUS file_handle_read(EFI_FILE_PROTOCOL *handle, uint64_t offset, size_t size,
                            SecretPool<char> *ret, size_t *ret_size) {
        assert(handle);
        assert(ret);

        EFI_STATUS err;
        if (size == 0) {
                /* The whole file, whatever the offset: the read simply stops at its end. */
                PoolPtr<EFI_FILE_INFO> info;
                err = get_file_info(handle, info.out(), nullptr);
                if (err != EFI_SUCCESS)
                        return err;
                size = info->FileSize;
        }

        if (size > FILE_READ_SIZE_MAX)
                return EFI_BAD_BUFFER_SIZE;

        if (offset != 0) {
                err = handle->SetPosition(handle, offset);
                if (err != EFI_SUCCESS)
                        return err;
        }

        /* An 8-bit NUL and, at the next even offset, a UTF-16 one, so that the data can be
         * parsed as either kind of text. */
        size_t extra = 2 + size % 2;
        SecretPool<char> buf = SecretPool<char>::xalloc(size + extra);

        size_t n = size;
        err = chunked_read(handle, &n, buf);
        if (err != EFI_SUCCESS)
                /* The chunks that did arrive (and whatever the failed call wrote) may be a
                 * secret: the owner wipes them before they go back to the firmware. */
                return err;

        memset(buf + n, 0, extra);
        *ret = move(buf);
        if (ret_size)
                *ret_size = n;
        return EFI_SUCCESS;
}

EFI_STATUS file_read(EFI_FILE_PROTOCOL *dir, const CHAR16 *name, uint64_t offset, size_t size,
                     SecretPool<char> *ret, size_t *ret_size) {
        assert(dir);
        assert(name);
        assert(ret);

        EFI_FILE_PROTOCOL *opened;
        EFI_STATUS err = dir->Open(dir, &opened, name, EFI_FILE_MODE_READ, 0);
        if (err != EFI_SUCCESS)
                return err;
        FileHandle handle(opened);

        return file_handle_read(handle, offset, size, ret, ret_size);
}

// *size is the wanted length on entry and the length read on success; an error leaves it unchanged
// even though part of buf may be filled. Reading goes on after a short chunk, until the request is
// met or a read returns nothing.
EFI_STATUS chunked_read(EFI_FILE_PROTOCOL *file, size_t *size, void *buf) {
        assert(file);
        assert(size);
        assert(buf);

        size_t remaining = *size, done = 0;
        while (remaining > 0) {
                size_t asked = remaining < FILE_READ_CHUNK_MAX ? remaining : FILE_READ_CHUNK_MAX;
                size_t chunk = asked;
                EFI_STATUS err = file->Read(file, &chunk, static_cast<uint8_t *>(buf) + done);
                if (err != EFI_SUCCESS)
                        return err;
                // Must precede the arithmetic below, where a chunk larger than remaining would
                // wrap it and keep the loop writing.
                if (chunk > asked)
                        return EFI_DEVICE_ERROR; /* more than the buffer it was given */
                // Hitting the end early is success with a smaller *size. Without this break the
                // loop would never finish on a short file.
                if (chunk == 0)
                        break; /* the end of the file */
                done += chunk;
                remaining -= chunk;
        }

        *size = done;
        return EFI_SUCCESS;
}

EFI_STATUS load_file_from_simple_filesystem(const EFI_DEVICE_PATH *device_path,
                                            char **file_buffer, size_t *file_size) {
        assert(device_path);
        assert(file_buffer);
        assert(file_size);

        /* The firmware moves rest past the nodes that name the volume. */
        EFI_DEVICE_PATH *rest = const_cast<EFI_DEVICE_PATH *>(device_path);
        EFI_HANDLE device;
        EFI_STATUS err = BS->LocateDevicePath(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &rest, &device);
        if (err != EFI_SUCCESS)
                return err;

        /* Nothing names a file on the volume. */
        if (device_path_is_end(rest))
                return EFI_NOT_FOUND;

        FileHandle root;
        err = open_volume(device, root.out());
        if (err != EFI_SUCCESS)
                return err;

        PoolPtr<CHAR16> name;
        err = device_path_to_str(rest, name.out());
        if (err != EFI_SUCCESS)
                return err;
        if (!name || name[0] == 0)
                return EFI_NOT_FOUND; /* no file named after all */

        /* An image is no secret: its buffer is handed on as a plain pool block. */
        SecretPool<char> buf;
        err = file_read(root, name, 0, 0, &buf, file_size);
        if (err != EFI_SUCCESS)
                return err;
        *file_buffer = buf.take();
        return EFI_SUCCESS;
}

/* ---- Paths, command lines, string arrays, tables and the console ---- */

void convert_efi_path(CHAR16 *path) {
        assert(path);

        CHAR16 *w = path;
        // The text can only shrink, so w never passes r and the rewrite is done in place.
        // Comparing with the last written character also merges mixed separators: "/EFI//Linux/"
        // becomes "\EFI\Linux\", with the trailing one kept.
        for (const CHAR16 *r = path; *r != 0; r++) {
                CHAR16 c = *r == '/' ? '\\' : *r;
                if (c == '\\' && w > path && w[-1] == '\\')
                        continue;
                *w++ = c;
        }
        *w = 0;
}

// SIZE_MAX sets no limit of its own, so the string is taken up to its NUL. The caller owns the new
// path.
CHAR16 *xstr8_to_path(const char *str8) {
        assert(str8);

        CHAR16 *path = xstrn8_to_16(str8, SIZE_MAX);
        convert_efi_path(path);
        return path;
}

/* Drops a boot counter ("+LEFT" or "+LEFT-DONE" right before "." or the end) at the first "+"
 * of path, in place. */
static void remove_boot_count(CHAR16 *path) {
        // "foo+3-1.efi" becomes "foo.efi" and "foo+3" becomes "foo". "foo+bar.efi" stays as it is,
        // and so does "a+b+3.efi", because later plus signs are not tried.
        CHAR16 *plus = strchr16(path, '+');
        if (!plus)
                return;

        uint64_t ignored;
        const CHAR16 *tail;
        if (!parse_number16(plus + 1, &ignored, &tail))
                return;
        if (*tail == '-' && !parse_number16(tail + 1, &ignored, &tail))
                return;
        // A number followed by anything else, as in "foo+3x.efi", is part of the name and not a
        // counter.
        if (*tail != 0 && *tail != '.')
                return;

        /* Moving left: a forward copy never overwrites what it still has to read. */
        while ((*plus++ = *tail++) != 0)
                ;
}

// "\EFI\Linux\foo+3-1.efi" gives "\EFI\Linux\foo.efi.extra.d", so the directory name does not
// change as the counter does. Null comes back for a null path, for any node that is not a media
// file path, and for a path without text. Otherwise the caller owns the string.
CHAR16 *extra_dir_from_image_path(const EFI_DEVICE_PATH *dp) {
        if (!dp)
                return nullptr;

        for (const EFI_DEVICE_PATH *node = dp; !device_path_is_end(node);
             node = device_path_next_node(node))
                if (!device_path_node_is_sound(node) || node->Type != MEDIA_DEVICE_PATH ||
                    node->SubType != MEDIA_FILEPATH_DP)
                        return nullptr;

        /* A path that is only the end node has no text: the own conversion gives none, the
         * firmware's gives an empty one. Neither names a directory. */
        PoolPtr<CHAR16> path;
        if (device_path_to_str(dp, path.out()) != EFI_SUCCESS || !path || path[0] == 0)
                return nullptr;

        convert_efi_path(path);
        remove_boot_count(path);
        return xformat(EFI_SUCCESS, "%ls.extra.d", path.get());
}

// Covers all control characters, and also NUL, which is why the loops below test for the end of
// the string first.
static bool is_blank(CHAR16 c) {
        return c <= 0x20 || c == 0x7F;
}

// Trims both ends and turns every inner blank into one space without merging runs: "  a\t\tb \n"
// becomes "a  b". It works in place and returns s itself, not a new string.
CHAR16 *normalize_command_line(CHAR16 *s) {
        if (!s)
                return nullptr;

        const CHAR16 *r = s;
        while (*r != 0 && is_blank(*r))
                r++;

        CHAR16 *w = s, *end = s;
        for (; *r != 0; r++) {
                if (is_blank(*r))
                        *w++ = ' ';
                else {
                        *w++ = *r;
                        // Remembers the place after the last non-blank character, where the final
                        // NUL goes. It starts at s, so a string of blanks becomes empty.
                        end = w;
                }
        }
        *end = 0;
        return s;
}

// An insertion sort: it needs no memory and takes quadratic time at worst. Moving members only
// when the comparison is above zero keeps equal ones in their order.
void sort_pointer_array(void *array[], size_t n_members, PointerCompareFunc compare) {
        assert(array || n_members == 0);
        assert(compare);

        for (size_t i = 1; i < n_members; i++) {
                void *entry = array[i];
                size_t k = i;
                for (; k > 0 && compare(array[k - 1], entry) > 0; k--)
                        array[k] = array[k - 1];
                array[k] = entry;
        }
}

// An empty string counts as ASCII, null does not.
bool is_ascii16(const CHAR16 *s) {
        if (!s)
                return false;
        for (; *s != 0; s++)
                if (*s > 0x7F)
                        return false;
        return true;
}

// The array must end with a null pointer. Returning null lets the caller clear its variable in the
// same statement.
CHAR16 **free_string_array(CHAR16 **a) {
        if (!a)
                return nullptr;
        for (CHAR16 **s = a; *s; s++)
                pool_free(*s);
        pool_free(a);
        return nullptr;
}

bool free_and_xstrdup16(CHAR16 **p, const CHAR16 *s) {
        assert(p);

        // Equal text, or null on both sides, reports no change and leaves the old pointer valid.
        // After a true result, earlier copies of *p are stale.
        if (*p && s && strncmp16(*p, s, SIZE_MAX) == 0)
                return false;
        if (!*p && !s)
                return false;

        /* Copy first: s may point into the old string. */
        CHAR16 *t = xstrdup16(s);
        pool_free(*p);
        *p = t;
        return true;
}

// NUL is in the set, so the host scan also stops at the end of the string.
static bool ends_host(CHAR16 c) {
        return IN_SET(c, 0, '/', '?', '#');
}

CHAR16 *url_replace_last_component(const CHAR16 *url, const CHAR16 *filename) {
        assert(url);
        assert(filename);

        const CHAR16 *colon = strchr16(url, ':');
        if (!colon || colon == url)
                return nullptr;

        const CHAR16 *p = colon + 1;
        while (*p == '/')
                p++;
        const CHAR16 *host = p;
        while (!ends_host(*p))
                p++;
        if (p == host)
                return nullptr;

        /* The path, without query, fragment and trailing slashes; it starts with the "/" that
         * ended the host, or is empty. */
        const CHAR16 *path = p, *path_end = p;
        while (!IN_SET(*path_end, 0, '?', '#'))
                path_end++;
        // Trailing slashes do not count as an empty component: in "/a/b/" it is b that gets
        // replaced.
        while (path_end > path && path_end[-1] == '/')
                path_end--;
        if (path_end == path)
                return nullptr;

        // Needs no lower bound, because a path that is not empty starts with "/".
        const CHAR16 *last_slash = path_end - 1;
        while (*last_slash != '/')
                last_slash--;

        return xformat(EFI_SUCCESS, "%.*ls%ls", (int) (last_slash + 1 - url), url, filename);
}

// Returns the first match or null. The table belongs to the firmware and must not be freed.
void *get_configuration_table(const EFI_GUID *guid) {
        for (size_t i = 0; i < ST->NumberOfTableEntries; i++)
                if (memcmp(&ST->ConfigurationTable[i].VendorGuid, guid, sizeof(EFI_GUID)) == 0)
                        return ST->ConfigurationTable[i].VendorTable;
        return nullptr;
}

void print_at(size_t column, size_t row, size_t attribute, const CHAR16 *str) {
        assert(str);

        (void) ST->ConOut->SetCursorPosition(ST->ConOut, column, row);
        // The attribute applies to text written after it, so it is set before the output. Console
        // errors are ignored.
        set_text_attribute_forced(attribute);
        (void) ST->ConOut->OutputString(ST->ConOut, str);
}

EFI_STATUS clear_screen_with_attribute(size_t attribute) {
        // Comes first because the clear would wipe log messages before they could be read. The
        // attribute follows, since ClearScreen fills the screen with the current background
        // colour.
        pause_after_log_messages();
        set_text_attribute_forced(attribute);
        return ST->ConOut->ClearScreen(ST->ConOut);
}

} /* namespace zl */

namespace zl {

void entry_hook(const char *identity, bool flag) {
}

} /* namespace zl */
