/* Starting the kernel carried in the image: through the firmware's image loader when Secure
 * Boot is on and shim is installed, otherwise through an own PE loader. The initrd is
 * published through the initrd media device for the time the kernel runs. */
#pragma once

#include "efi.h"
#include "util.h"

namespace zl {

/* Starts the kernel image in kernel (a PE/EFI application file, normally the .linux
 * section) with cmdline as its load options (NULL: the load options are left as they are) and
 * initrd (NULL or empty: none) on the initrd media device; parent_image is the stub's own
 * image handle. Returns only when the kernel could not be started or came back, with the
 * failing step's status or the kernel's own, after undoing every change it made. The one
 * change that may not come undone is the initrd device: when it cannot be withdrawn,
 * *ret_initrd_kept (when given; false otherwise) becomes true, and the initrd's memory must
 * stay, since the device may still hand it out. */
EFI_STATUS linux_exec(EFI_HANDLE parent_image, const CHAR16 *cmdline, const iovec *kernel,
                      const iovec *initrd, bool *ret_initrd_kept = nullptr);

/* The kernel as the security override's validator sees it. */
struct PayloadContext {
        const void *addr;
        size_t len;
        const EFI_DEVICE_PATH *device_path;
};

/* The validator of the firmware road (ctx is a PayloadContext): true exactly for the very
 * device path pointer of the context with no buffer or with the context's own buffer and
 * length. */
bool validate_payload(const void *ctx, const EFI_DEVICE_PATH *device_path,
                      const void *file_buffer, size_t file_size);

} /* namespace zl */
