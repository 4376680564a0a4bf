/* Small newc cpio archives ("070701") written in memory, which the kernel unpacks over its
 * initial RAM disk: one from the matching files of a drop-in directory on the boot volume,
 * or one around a single in-memory file. Every archive places its files below the directory
 * of a CpioTarget, creates that directory and its parents, ends with the trailer record and is
 * measured into the target's PCR. */
#pragma once

#include "efi.h"
#include "util.h"

namespace zl {

/* Where an archive puts its files: the directory inside the archive ('/'-separated, no
 * leading '/'), the permission bits of that directory and of every file below it, and the PCR
 * that measures the archive (UINT32_MAX: not measured). Parent directories that the path
 * implies always get 0555. */
struct CpioTarget {
        const char *path;
        uint32_t dir_mode;
        uint32_t file_mode;
        uint32_t tpm_pcr;
};

enum CpioTargetIndex {
        CPIO_TARGET_BOOT_SECRET,
        CPIO_TARGET_SIDECAR_FILES, /* PCR signature, PCR public key, OS release, profile */
        CPIO_TARGET_GLOBAL_CONFEXT,
        CPIO_TARGET_CONFEXT,
        CPIO_TARGET_GLOBAL_SYSEXT,
        CPIO_TARGET_SYSEXT,
        CPIO_TARGET_GLOBAL_CREDENTIALS,
        CPIO_TARGET_CREDENTIALS,
        _CPIO_TARGET_MAX,
};

inline constexpr CpioTarget cpio_targets[_CPIO_TARGET_MAX] = {
        { ".extra", 0555, 0400, UINT32_MAX },
        { ".extra", 0555, 0444, UINT32_MAX },
        { ".extra/global_confext", 0555, 0444, 12 },
        { ".extra/confext", 0555, 0444, 12 },
        { ".extra/global_sysext", 0555, 0444, 13 },
        { ".extra/sysext", 0555, 0444, 13 },
        { ".extra/global_credentials", 0500, 0400, 12 },
        { ".extra/credentials", 0500, 0400, 12 },
};

/* The size of the trailer record, which ends every archive. */
constexpr size_t CPIO_TRAILER_SIZE = 124;

/* Writes value as eight lower-case hexadecimal digits at p; returns p + 8. */
char *write_cpio_word(char *p, uint32_t value);
/* Writes zero bytes at p until p - start is a multiple of 4; returns the new position. */
char *pad4(char *p, const char *start);

/* The record writers append to the archive, a pool block exactly as large as the archive
 * that grows by each record; every record ends on a multiple of 4 bytes. An archive may carry
 * credentials or the boot secret: every block it leaves behind is wiped. Each record takes
 * the inode number *inode_counter and increments it; at UINT32_MAX no record can be added.
 * On failure the archive is left as it was. */

/* One directory record named path with mode access_mode | 040000 and one link.
 * EFI_OUT_OF_RESOURCES when the counter or the sizes are exhausted. */
EFI_STATUS pack_cpio_dir(const char *path, uint32_t access_mode, uint32_t *inode_counter,
                         SecretPool<char> *archive);
/* One file record "path/fname" with the target's file mode and the contents. fname holds
 * only units up to 0x7F. Contents over UINT32_MAX bytes give EFI_LOAD_ERROR, an exhausted
 * counter or size EFI_OUT_OF_RESOURCES. */
EFI_STATUS pack_cpio_one(const CHAR16 *fname, const void *contents, size_t contents_size,
                         const CpioTarget *target, uint32_t *inode_counter, SecretPool<char> *archive);
/* The directory records of the target's path: each non-empty parent with 0555, then the path
 * itself with the target's dir_mode. */
EFI_STATUS pack_cpio_prefix(const CpioTarget *target, uint32_t *inode_counter,
                            SecretPool<char> *archive);
/* The trailer record; never fails. */
void pack_cpio_trailer(SecretPool<char> *archive);

/* An archive of the files in dropin_dir on the image's volume (NULL: the image's own sidecar
 * directory) whose names end with match_suffix (when given) and not with exclude_suffix (when
 * given), ASCII case ignored, in code-unit order; names starting with '.', directories,
 * non-ASCII names and names over 255 units are passed over. A file that cannot be read is
 * left out with a warning. No volume, no directory or no matching file give success with
 * *ret_buffer {NULL, 0} and *ret_measured false. The archive is the caller's to free. */
EFI_STATUS pack_cpio(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const CHAR16 *dropin_dir,
                     const CHAR16 *match_suffix, const CHAR16 *exclude_suffix,
                     const CpioTarget *target, const CHAR16 *description, iovec *ret_buffer,
                     bool *ret_measured);

/* An archive of one file, data_size bytes at data named target_filename below the target's
 * directory. The archive is the caller's to free. */
EFI_STATUS pack_cpio_literal(const void *data, size_t data_size, const CpioTarget *target,
                             const CHAR16 *target_filename, const CHAR16 *description,
                             iovec *ret_buffer, bool *ret_measured);

} /* namespace zl */
