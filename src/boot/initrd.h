/* The initrd media device: one memory buffer published under the LINUX_INITRD_MEDIA vendor
 * device path with EFI_LOAD_FILE2_PROTOCOL, where the kernel's EFI entry looks for its
 * initrd; reading an initrd that an earlier loader published there; and joining several
 * initrds into one buffer. Every message here is at debug level. */
#pragma once

#include "efi.h"
#include "util.h"

namespace zl {

/* The LoadFile member of the published protocol: copies the whole initrd to Buffer. A NULL
 * Buffer or one smaller than the initrd gets its size in *BufferSize and
 * EFI_BUFFER_TOO_SMALL; boot policy TRUE is EFI_UNSUPPORTED; an empty record EFI_NOT_FOUND. */
EFI_STATUS initrd_load_file(EFI_LOAD_FILE2_PROTOCOL *This, EFI_DEVICE_PATH *FilePath,
                            BOOLEAN_BYTE BootPolicy, size_t *BufferSize, void *Buffer);

/* Publishes initrd (its bytes stay the caller's and must stay valid) on a new handle, stored
 * in *ret_initrd_handle, which the caller sets to NULL first. The device path is first taken
 * from every handle that already answers to LINUX_INITRD_MEDIA (at most fifteen; sixteen or
 * more give EFI_DEVICE_ERROR). A NULL, empty or base-less initrd publishes nothing and
 * succeeds. */
EFI_STATUS initrd_register(const iovec *initrd, EFI_HANDLE *ret_initrd_handle);

/* Withdraws what initrd_register() installed on initrd_handle; NULL succeeds at once. */
EFI_STATUS initrd_unregister(EFI_HANDLE initrd_handle);

/* The initrd device for as long as the kernel may read it: initrd_register() fills handle, and
 * the device is withdrawn when the owner goes. A withdrawal that fails may leave the device
 * handing out the initrd to whoever asks next, so *ret_kept (when given) then becomes true and
 * the initrd's memory must stay where it is. */
struct InitrdRegistration {
        EFI_HANDLE handle = nullptr;
        bool *ret_kept = nullptr;
        explicit InitrdRegistration(bool *kept) : ret_kept(kept) {}
        InitrdRegistration(const InitrdRegistration &) = delete;
        InitrdRegistration &operator=(const InitrdRegistration &) = delete;
        ~InitrdRegistration() {
                if (initrd_unregister(handle) != EFI_SUCCESS && ret_kept)
                        *ret_kept = true;
        }
};

/* Reads the initrd that someone else published under LINUX_INITRD_MEDIA into a new pool
 * buffer (the caller frees it). EFI_NOT_FOUND when there is none or it is empty;
 * EFI_BAD_BUFFER_SIZE when the read reports more bytes than the size it announced. */
EFI_STATUS initrd_read_previous(iovec *ret_initrd);

/* Joins the initrds in order into new EfiLoaderData pages, each padded with zeros to a
 * multiple of 4 bytes; hands out the pages (the caller frees them) and the joined size,
 * padding included. EFI_OUT_OF_RESOURCES when the size does not fit in 64 bits. */
EFI_STATUS combine_initrds(const iovec initrds[], size_t n_initrds,
                           PageAllocation *ret_initrd_pages, size_t *ret_initrd_size);

} /* namespace zl */
