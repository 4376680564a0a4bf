/*
 * Builds newc cpio archives record by record in a memory block that grows, either from the files
 * of a directory or around one given buffer. pack_cpio() and pack_cpio_literal() run the same
 * course: directory records, then file records, then cpio_finish() for the trailer and the TPM
 * measurement. The archive and the inode counter are locals of these two and passed down by
 * pointer, so nothing is kept between calls. The directory and file writers work out the padded
 * record size first, grow the archive by it, fill the new space and assert that they end exactly
 * at the new size.
 */
#include "cpio.h"

#include "efi-log.h"
#include "efi-string.h"
#include "fundamental/string-util.h"
#include "measure.h"

namespace zl {

/* The size of the fixed newc header: the magic and thirteen eight-digit fields. */
constexpr size_t CPIO_HEADER_SIZE = 110;
/* Longer drop-in names are passed over. */
constexpr size_t CPIO_FILE_NAME_MAX = 255;

// Digits are filled in from the right, lowest four bits first, so leading zeros come by
// themselves: 0x1a4 gives "000001a4". No NUL is written, since the next field follows directly.
char *write_cpio_word(char *p, uint32_t value) {
        static const char hex[] = "0123456789abcdef";
        assert(p);
        for (size_t i = 0; i < 8; i++)
                p[7 - i] = hex[(value >> (4 * i)) & 0xF];
        return p + 8;
}

// The distance counts from start, not from the memory address, so start must lie on a multiple of
// 4 within the archive. At offset 117 three zeros are written and 120 is reached; at 120 nothing
// is written.
char *pad4(char *p, const char *start) {
        assert(p);
        assert(start);
        assert(p >= start);
        while ((size_t) (p - start) % 4 != 0)
                *p++ = 0;
        return p;
}

/* The header of one record; every field the archives do not use is 0, the link count 1. */
static char *write_cpio_header(char *p, uint32_t inode, uint32_t mode, uint32_t file_size,
                               uint32_t name_size) {
        // The magic goes in without a NUL: its 6 bytes and thirteen words of 8 make the 110 of
        // CPIO_HEADER_SIZE. The calls below follow the field order of the format and must keep it.
        memcpy(p, "070701", 6);
        p += 6;
        p = write_cpio_word(p, inode);
        p = write_cpio_word(p, mode);
        p = write_cpio_word(p, 0); /* uid */
        p = write_cpio_word(p, 0); /* gid */
        p = write_cpio_word(p, 1); /* nlink */
        p = write_cpio_word(p, 0); /* mtime */
        p = write_cpio_word(p, file_size);
        p = write_cpio_word(p, 0); /* devmajor */
        p = write_cpio_word(p, 0); /* devminor */
        p = write_cpio_word(p, 0); /* rdevmajor */
        p = write_cpio_word(p, 0); /* rdevminor */
        p = write_cpio_word(p, name_size);
        return write_cpio_word(p, 0); /* check */
}

/* The name one byte per UTF-16 unit; the packers let only ASCII through. */
static char *mangle_filename(char *p, const CHAR16 *f) {
        // Stops at the NUL without writing one; pack_cpio_one() adds it.
        for (; *f != 0; f++) {
                // pack_cpio() filters its names with is_ascii16(), while pack_cpio_literal()
                // passes its name on as given, so there the caller has to keep to ASCII.
                assert(*f <= 0x7fu);
                *p++ = (char) *f;
        }
        return p;
}

/* Grows the archive by l bytes and returns where the new record starts; the old block is
 * wiped as it goes. */
static char *cpio_grow(SecretPool<char> *archive, size_t l) {
        // Callers must have made sure that the new size does not overflow. The bytes move to a new
        // block, so a pointer taken into the archive before this call is stale afterwards and must
        // be fetched again.
        size_t old_size = archive->size;
        SecretPool<char> grown = SecretPool<char>::xalloc(old_size + l);
        if (old_size > 0)
                memcpy(grown.get(), archive->get(), old_size);
        *archive = move(grown);
        return archive->get() + old_size;
}

// The checks all come before cpio_grow(), so a refused record changes neither the archive nor the
// counter.
EFI_STATUS pack_cpio_dir(const char *path, uint32_t access_mode, uint32_t *inode_counter,
                         SecretPool<char> *archive) {
        assert(path);
        assert(inode_counter);
        assert(archive);

        // The counter is incremented after use; refusing UINT32_MAX keeps it from wrapping to 0
        // and giving out numbers twice.
        if (*inode_counter == UINT32_MAX)
                return EFI_OUT_OF_RESOURCES;

        /* The name size field holds the length with its NUL in 32 bits. */
        size_t path_len = strnlen8(path, SIZE_MAX);
        // With the NUL added, a length of UINT32_MAX would become 0 in the 32-bit field.
        if (path_len >= UINT32_MAX)
                return EFI_OUT_OF_RESOURCES;

        // For ".extra" l is 110 + 6 + 1 = 117; adding 3 and clearing the low two bits gives 120.
        // end is there to prove that the size of the grown archive still fits in size_t.
        size_t l = CPIO_HEADER_SIZE + path_len + 1, end = archive->size;
        if (!INC_SAFE(&l, 3))
                return EFI_OUT_OF_RESOURCES;
        l &= ~(size_t) 3;
        if (!INC_SAFE(&end, l))
                return EFI_OUT_OF_RESOURCES;

        char *a = cpio_grow(archive, l);
        // 040000 is the directory type of a Unix mode, so 0555 is stored as 040555. A directory
        // record has no contents, hence the file size 0.
        a = write_cpio_header(a, (*inode_counter)++, access_mode | 040000, 0, (uint32_t) (path_len + 1));
        memcpy(a, path, path_len + 1);
        // Counting from the start of the archive gives the same padding as counting from this
        // record, because the records before it end on a multiple of 4.
        a = pad4(a + path_len + 1, archive->get());

        // Ties the size computed above to the bytes written: whoever changes one must change the
        // other.
        assert(a == archive->get() + archive->size);
        return EFI_SUCCESS;
}

// The header with the name and the contents are padded separately, because the contents must start
// on a multiple of 4 too. With the path ".extra/credentials" (18) and the file "a.cred" (6) the
// name takes 18 + 6 + 2 = 26 bytes and the first part 136, which needs no padding; 5 bytes of
// contents take 8, so the record has 144 bytes.
EFI_STATUS pack_cpio_one(const CHAR16 *fname, const void *contents, size_t contents_size,
                         const CpioTarget *target, uint32_t *inode_counter, SecretPool<char> *archive) {
        assert(fname);
        assert(contents || contents_size == 0);
        assert(target);
        assert(inode_counter);
        assert(archive);

        /* The file size field has 32 bits. */
        if (contents_size > UINT32_MAX)
                return EFI_LOAD_ERROR;
        if (*inode_counter == UINT32_MAX)
                return EFI_OUT_OF_RESOURCES;

        size_t path_len = strnlen8(target->path, SIZE_MAX), fname_len = strnlen16(fname, SIZE_MAX);
        /* The name with its "/" and NUL must fit the 32-bit name size field. */
        size_t name_size = path_len;
        if (!INC_SAFE(&name_size, fname_len) || !INC_SAFE(&name_size, 2) || name_size > UINT32_MAX)
                return EFI_OUT_OF_RESOURCES;

        size_t l = CPIO_HEADER_SIZE + name_size, data = contents_size, end = archive->size;
        // Rounding up can overflow as well: where size_t has 32 bits, contents just below 4 GiB
        // would wrap to a tiny size.
        if (!INC_SAFE(&l, 3) || !INC_SAFE(&data, 3))
                return EFI_OUT_OF_RESOURCES;
        l &= ~(size_t) 3;
        data &= ~(size_t) 3;
        if (!INC_SAFE(&l, data) || !INC_SAFE(&end, l))
                return EFI_OUT_OF_RESOURCES;

        char *a = cpio_grow(archive, l);
        const char *start = archive->get();
        // 0100000 is the regular file type, so 0444 is stored as 0100444. Both sizes go in without
        // padding, which a reader works out for itself.
        a = write_cpio_header(a, (*inode_counter)++, target->file_mode | 0100000,
                              (uint32_t) contents_size, (uint32_t) name_size);
        if (path_len > 0) {
                memcpy(a, target->path, path_len);
                a += path_len;
        }
        *a++ = '/';
        a = mangle_filename(a, fname);
        *a++ = 0;
        a = pad4(a, start);
        // contents may be NULL when the size is 0, and memcpy() must not be given NULL.
        if (contents_size > 0)
                memcpy(a, contents, contents_size);
        a = pad4(a + contents_size, start);

        assert(a == archive->get() + archive->size);
        return EFI_SUCCESS;
}

// The loop writes the parents and the last line the full path, since only the final directory gets
// dir_mode. For ".extra/confext" p stops at offset 6 and ".extra" is written with 0555; at the NUL
// the loop ends and ".extra/confext" follows.
EFI_STATUS pack_cpio_prefix(const CpioTarget *target, uint32_t *inode_counter,
                            SecretPool<char> *archive) {
        assert(target);
        assert(inode_counter);
        assert(archive);

        /* Each parent first, so that the kernel finds a directory before what lies in it. */
        const char *path = target->path;
        for (const char *p = path, *component = path;; p++) {
                if (*p != '/' && *p != 0)
                        continue;
                if (*p == 0)
                        break;
                // p equals component when a component is empty, as with a leading "/" or the
                // second one in "a//b"; no record is written for it.
                if (p > component) {
                        PoolPtr<char> parent(xstrndup8(path, (size_t) (p - path)));
                        if (pack_cpio_dir(parent, 0555, inode_counter, archive) != EFI_SUCCESS)
                                return EFI_OUT_OF_RESOURCES;
                }
                component = p + 1;
        }

        return pack_cpio_dir(path, target->dir_mode, inode_counter, archive);
}

// A constant record: 110 header bytes, then "TRAILER!!!" with its NUL, 11 bytes or 0xB, then
// padding from 121 to 124. The literal spells out three NULs, and its own terminating NUL is the
// 124th byte. Its inode number is 0, so no counter is needed.
void pack_cpio_trailer(SecretPool<char> *archive) {
        /* The name size is written with an upper-case B, as other writers of the format do. */
        static const char trailer[CPIO_TRAILER_SIZE] =
                "070701"
                "00000000"
                "00000000"
                "00000000"
                "00000000"
                "00000001"
                "00000000"
                "00000000"
                "00000000"
                "00000000"
                "00000000"
                "00000000"
                "0000000B"
                "00000000"
                "TRAILER!!!\0\0\0";

        assert(archive);
        // There is no status to return, so the size limit is a precondition.
        assert(archive->size <= SIZE_MAX - sizeof(trailer));

        char *a = cpio_grow(archive, sizeof(trailer));
        memcpy(a, trailer, sizeof(trailer));
}

/* The finished archive: the trailer, then the measurement; the archive goes to the caller
 * only when both went through. */
static EFI_STATUS cpio_finish(SecretPool<char> *archive, const CpioTarget *target,
                              const CHAR16 *description, iovec *ret_buffer, bool *ret_measured) {
        // The trailer has to be in place first, so that the measurement covers exactly the bytes
        // handed to the caller.
        pack_cpio_trailer(archive);

        EFI_STATUS err = tpm_log_ipl_event(target->tpm_pcr, archive->get(), archive->size,
                                           description, ret_measured);
        // *ret_buffer is not written on this path; the archive stays in the SecretPool of the
        // calling function.
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Unable to add cpio TPM measurement for PCR %u (%ls): %m",
                                        target->tpm_pcr, description);

        /* The caller's from here on, to be wiped when it goes. */
        size_t size = archive->size;
        *ret_buffer = iovec{ archive->take(), size };
        return EFI_SUCCESS;
}

// Having nothing to pack counts as success, and the empty buffer tells the caller so. ret_measured
// may be NULL.
static EFI_STATUS cpio_nothing(iovec *ret_buffer, bool *ret_measured) {
        *ret_buffer = iovec{};
        if (ret_measured)
                *ret_measured = false;
        return EFI_SUCCESS;
}

/* Whole UTF-16 strings in code-unit order, for sort_pointer_array(). */
static int strcmp16(const void *a, const void *b) {
        // The arguments are the array elements themselves, that is the string pointers, not the
        // addresses of elements as with qsort().
        return strncmp16((const CHAR16 *) a, (const CHAR16 *) b, SIZE_MAX);
}

/* Whether a drop-in directory entry goes into the archive. */
static bool cpio_entry_wanted(const EFI_FILE_INFO *entry, const CHAR16 *match_suffix,
                              const CHAR16 *exclude_suffix) {
        const CHAR16 *name = entry->FileName;
        // Drops "." and ".." along with hidden files.
        if (name[0] == u'.')
                return false;
        if (entry->Attribute & EFI_FILE_DIRECTORY)
                return false;
        if (match_suffix && !endswith_no_case_internal(name, match_suffix))
                return false;
        if (exclude_suffix && endswith_no_case_internal(name, exclude_suffix))
                return false;
        // mangle_filename() asserts on units above 0x7F, so such names must drop out here.
        if (!is_ascii16(name))
                return false;
        // The scan stops after 256 units: a name of 255 gives 255 and passes, a longer one gives
        // 256 and is refused.
        return strnlen16(name, CPIO_FILE_NAME_MAX + 1) <= CPIO_FILE_NAME_MAX;
}

/* The names of the wanted entries of dir, in reading order, in *ret_items. */
static EFI_STATUS cpio_list_names(EFI_FILE_PROTOCOL *dir, const CHAR16 *match_suffix,
                                  const CHAR16 *exclude_suffix, StringList *ret_items) {
        StringList items;
        PoolPtr<EFI_FILE_INFO> dirent;
        size_t dirent_size = 0;

        for (;;) {
                // The same buffer and size go into each call, so a name that is to be kept has to
                // be copied before the next one.
                EFI_STATUS err = readdir(dir, &dirent.p, &dirent_size);
                if (err != EFI_SUCCESS)
                        return log_error_status(err, "Failed to read extra directory of loaded image: %m");
                if (!dirent)
                        break;
                if (!cpio_entry_wanted(dirent, match_suffix, exclude_suffix))
                        continue;
                // Room is made before the name is copied, so that no copy is left without a place
                // in the list.
                if (!items.make_room())
                        return log_error_status(EFI_OUT_OF_RESOURCES, "Out of memory.");
                items.push(xstrndup16(dirent->FileName, SIZE_MAX));
        }

        *ret_items = move(items);
        return EFI_SUCCESS;
}

// Works in stages: open the volume, settle the directory, list and sort the names, then pack.
// Until the names are known no archive exists, so the early exits have nothing to undo.
EFI_STATUS pack_cpio(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const CHAR16 *dropin_dir,
                     const CHAR16 *match_suffix, const CHAR16 *exclude_suffix,
                     const CpioTarget *target, const CHAR16 *description, iovec *ret_buffer,
                     bool *ret_measured) {
        assert(loaded_image);
        assert(target);
        assert(ret_buffer);

        if (!loaded_image->DeviceHandle)
                return cpio_nothing(ret_buffer, ret_measured);

        FileHandle root;
        EFI_STATUS err = open_volume(loaded_image->DeviceHandle, root.out());
        if (err == EFI_UNSUPPORTED) /* no file system on the device */
                return cpio_nothing(ret_buffer, ret_measured);
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Unable to open root directory: %m");

        PoolPtr<CHAR16> own_dir;
        // own_dir holds the derived path until the function returns; dropin_dir merely borrows it.
        if (!dropin_dir) {
                own_dir.reset(extra_dir_from_image_path(loaded_image->FilePath));
                if (!own_dir)
                        return cpio_nothing(ret_buffer, ret_measured);
                dropin_dir = own_dir;
        }

        FileHandle dir;
        err = open_directory(root, dropin_dir, dir.out());
        if (err == EFI_NOT_FOUND)
                return cpio_nothing(ret_buffer, ret_measured);
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Failed to open extra directory of loaded image: %m");

        StringList items;
        err = cpio_list_names(dir, match_suffix, exclude_suffix, &items);
        if (err != EFI_SUCCESS)
                return err;
        // Without this check an archive of bare directories would be built and measured.
        if (items.empty())
                return cpio_nothing(ret_buffer, ret_measured);

        /* Code-unit order, so that the archive of the same files is the same on every boot
         * and its measurement can be predicted. */
        sort_pointer_array((void **) items.get(), items.size(), strcmp16);

        // Numbers start at 1 and run through directories and files alike: for ".extra/confext" the
        // directories get 1 and 2 and the first file packed gets 3.
        uint32_t inode = 1;
        SecretPool<char> archive;
        if (pack_cpio_prefix(target, &inode, &archive) != EFI_SUCCESS)
                return log_error_status(EFI_OUT_OF_RESOURCES, "Failed to pack cpio prefix: %m");

        for (const CHAR16 *name : items) {
                SecretPool<char> content;
                size_t content_size = 0;
                err = file_read(dir, name, 0, 0, &content, &content_size);
                // A skipped file uses up no inode number, so the archive equals one made without
                // that file. If no file can be read, the directories and the trailer are still
                // delivered.
                if (err != EFI_SUCCESS) {
                        log_warning_status(err, "Failed to read %ls, ignoring: %m", name);
                        continue;
                }

                // Unlike a failed read, a failure here ends the whole archive.
                err = pack_cpio_one(name, content, content_size, target, &inode, &archive);
                if (err != EFI_SUCCESS)
                        return log_error_status(err, "Failed to pack cpio file %ls: %m", name);
        }

        return cpio_finish(&archive, target, description, ret_buffer, ret_measured);
}

// For ".extra", a file named "a.txt" and 5 bytes of data, the directory record takes 120 bytes,
// the file record 124 + 8 and the trailer 124, 376 in all.
EFI_STATUS pack_cpio_literal(const void *data, size_t data_size, const CpioTarget *target,
                             const CHAR16 *target_filename, const CHAR16 *description,
                             iovec *ret_buffer, bool *ret_measured) {
        assert(data || data_size == 0);
        assert(target);
        assert(target_filename);
        assert(ret_buffer);

        uint32_t inode = 1;
        SecretPool<char> archive;
        if (pack_cpio_prefix(target, &inode, &archive) != EFI_SUCCESS)
                return log_error_status(EFI_OUT_OF_RESOURCES, "Failed to pack cpio prefix: %m");

        EFI_STATUS err = pack_cpio_one(target_filename, data, data_size, target, &inode, &archive);
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Failed to pack cpio file %ls: %m", target_filename);

        return cpio_finish(&archive, target, description, ret_buffer, ret_measured);
}

} /* namespace zl */
