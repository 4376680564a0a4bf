#include "initrd.h"

#include "efi-log.h"
#include "efi-string.h"

namespace zl {

/* The one LINUX_INITRD_MEDIA path: the same object is installed, searched for and
 * uninstalled. */
static constexpr struct {
        VENDOR_DEVICE_PATH vendor;
        EFI_DEVICE_PATH end;
} __attribute__((packed)) efi_initrd_device_path = {
        .vendor = {
                .Header = { MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, sizeof(VENDOR_DEVICE_PATH) },
                .Guid = LINUX_INITRD_MEDIA_GUID,
        },
        .end = { END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, sizeof(EFI_DEVICE_PATH) },
};
static_assert(sizeof(efi_initrd_device_path) == 24);

/* The protocol instance of one published initrd; LoadFile first makes it a LoadFile2
 * protocol. */
struct InitrdLoader {
        /* Looked up on our own handle under the LoadFile2 GUID. */
        static constexpr EFI_GUID guid = EFI_LOAD_FILE2_PROTOCOL::guid;
        EFI_LOAD_FILE2_PROTOCOL load_file;
        iovec initrd;
};
static_assert(sizeof(InitrdLoader) == 24);

/* Passes are bounded so that a firmware that keeps answering cannot hold the boot forever. */
constexpr unsigned INITRD_UNREGISTER_PASSES_MAX = 16;

static EFI_DEVICE_PATH *initrd_device_path(void) {
        return const_cast<EFI_DEVICE_PATH *>(&efi_initrd_device_path.vendor.Header);
}

/* The handle that answers to LINUX_INITRD_MEDIA with LoadFile2; *ret_rest is left at the part
 * of the path behind the handle's own. */
static EFI_STATUS locate_initrd_device(EFI_HANDLE *ret_handle, EFI_DEVICE_PATH **ret_rest) {
        EFI_DEVICE_PATH *dp = initrd_device_path();
        EFI_HANDLE handle = nullptr;
        EFI_STATUS err = BS->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &dp, &handle);
        if (err != EFI_SUCCESS)
                return err;
        *ret_handle = handle;
        if (ret_rest)
                *ret_rest = dp;
        return EFI_SUCCESS;
}

EFI_STATUS initrd_load_file(EFI_LOAD_FILE2_PROTOCOL *This, EFI_DEVICE_PATH *FilePath,
                            BOOLEAN_BYTE BootPolicy, size_t *BufferSize, void *Buffer) {
        if (!BufferSize || !FilePath || !This)
                return EFI_INVALID_PARAMETER;
        if (BootPolicy)
                return EFI_UNSUPPORTED;

        const InitrdLoader *loader = reinterpret_cast<const InitrdLoader *>(This);
        if (loader->initrd.iov_len == 0 || !loader->initrd.iov_base)
                return EFI_NOT_FOUND;

        if (!Buffer || *BufferSize < loader->initrd.iov_len) {
                *BufferSize = loader->initrd.iov_len;
                return EFI_BUFFER_TOO_SMALL;
        }

        memcpy(Buffer, loader->initrd.iov_base, loader->initrd.iov_len);
        *BufferSize = loader->initrd.iov_len;
        return EFI_SUCCESS;
}

/* Takes the device path off every handle that already answers to LINUX_INITRD_MEDIA, so that
 * the kernel finds only ours; their LoadFile2 protocols stay. */
static EFI_STATUS initrd_unregister_previous(void) {
        for (unsigned pass = 0; pass < INITRD_UNREGISTER_PASSES_MAX; pass++) {
                EFI_HANDLE handle;
                EFI_STATUS err = locate_initrd_device(&handle, nullptr);
                if (err == EFI_NOT_FOUND)
                        return EFI_SUCCESS;
                if (err != EFI_SUCCESS)
                        return log_debug_status(err, "Failed to locate LINUX_INITRD_MEDIA device: %m");

                EFI_DEVICE_PATH *dp;
                err = handle_protocol(handle, &dp);
                if (err != EFI_SUCCESS)
                        return log_debug_status(
                                        err, "Failed to acquire DevicePath protocol on LINUX_INITRD_MEDIA device: %m");

                err = BS->UninstallMultipleProtocolInterfaces(handle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                              dp, nullptr);
                if (err != EFI_SUCCESS)
                        return log_debug_status(err, "Unable to release DevicePath protocol from old handle: %m");

                log_debug("Successfully unregistered previous LINUX_INITRD_MEDIA device.");
        }

        return log_debug_status(EFI_DEVICE_ERROR,
                                "Unable to free LINUX_INITRD_MEDIA device path after %u attempts, giving up.",
                                INITRD_UNREGISTER_PASSES_MAX);
}

EFI_STATUS initrd_register(const iovec *initrd, EFI_HANDLE *ret_initrd_handle) {
        assert(ret_initrd_handle);

        if (!initrd || initrd->iov_len == 0 || !initrd->iov_base)
                return EFI_SUCCESS;

        EFI_STATUS err = initrd_unregister_previous();
        if (err != EFI_SUCCESS)
                return err;

        PoolPtr<InitrdLoader> loader(xnew_array<InitrdLoader>(1));
        *loader.get() = InitrdLoader{
                .load_file = { .LoadFile = initrd_load_file },
                .initrd = *initrd,
        };

        err = BS->InstallMultipleProtocolInterfaces(ret_initrd_handle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                    initrd_device_path(),
                                                    &EFI_LOAD_FILE2_PROTOCOL_GUID, loader.get(), nullptr);
        if (err != EFI_SUCCESS)
                return log_debug_status(err, "Failed to install new initrd device: %m");

        /* The record now belongs to the handle; initrd_unregister() frees it. */
        (void) loader.take();
        log_debug("Installed new initrd of size %zu.", initrd->iov_len);
        return EFI_SUCCESS;
}

EFI_STATUS initrd_unregister(EFI_HANDLE initrd_handle) {
        if (!initrd_handle)
                return EFI_SUCCESS;

        /* The path first, before anything else can fail: once it is gone nobody finds the
         * device, even if the LoadFile2 record below cannot be looked up or taken off. */
        (void) BS->UninstallMultipleProtocolInterfaces(initrd_handle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                       initrd_device_path(), nullptr);

        InitrdLoader *loader;
        EFI_STATUS err = handle_protocol(initrd_handle, &loader);
        if (err != EFI_SUCCESS)
                return log_debug_status(err, "Failed to acquire LoadFile2 protocol on our own initrd handle: %m");

        err = BS->UninstallMultipleProtocolInterfaces(initrd_handle, &EFI_LOAD_FILE2_PROTOCOL_GUID,
                                                      loader, nullptr);
        if (err != EFI_SUCCESS)
                /* The firmware may still hand the record out: keep it. */
                return log_debug_status(err, "Failed to uninstall LoadFile2 protocol from our own initrd handle: %m");

        pool_free(loader);
        return EFI_SUCCESS;
}

EFI_STATUS initrd_read_previous(iovec *ret_initrd) {
        assert(ret_initrd);

        EFI_HANDLE handle;
        EFI_DEVICE_PATH *rest;
        EFI_STATUS err = locate_initrd_device(&handle, &rest);
        if (err != EFI_SUCCESS)
                return err;

        EFI_LOAD_FILE2_PROTOCOL *load_file;
        err = handle_protocol(handle, &load_file);
        if (err != EFI_SUCCESS)
                return err;

        size_t size = 0;
        err = load_file->LoadFile(load_file, rest, /* BootPolicy= */ false, &size, nullptr);
        if (err == EFI_SUCCESS)
                return EFI_NOT_FOUND;
        if (err != EFI_BUFFER_TOO_SMALL)
                return err;
        if (size == 0)
                return EFI_NOT_FOUND;

        size_t allocated = size;
        PoolPtr<void> buffer(xmalloc(allocated));
        err = load_file->LoadFile(load_file, rest, /* BootPolicy= */ false, &size, buffer.get());
        if (err != EFI_SUCCESS)
                return err;
        /* A publisher whose read reports more than the buffer holds would hand back a span that
         * reaches past it. */
        if (size > allocated)
                return EFI_BAD_BUFFER_SIZE;

        *ret_initrd = iovec{ .iov_base = buffer.take(), .iov_len = size };
        return EFI_SUCCESS;
}

EFI_STATUS combine_initrds(const iovec initrds[], size_t n_initrds,
                           PageAllocation *ret_initrd_pages, size_t *ret_initrd_size) {
        assert(initrds || n_initrds == 0);
        assert(ret_initrd_pages);
        assert(ret_initrd_size);

        /* Each initrd is padded to a multiple of 4 bytes, as the kernel expects of cpio
         * archives that follow each other. */
        size_t n = 0;
        for (size_t i = 0; i < n_initrds; i++) {
                size_t len = initrds[i].iov_len;
                if (len > SIZE_MAX - 3 || !INC_SAFE(&n, ALIGN_UP(len, 4)))
                        return EFI_OUT_OF_RESOURCES;
        }

        PageAllocation pages = xmalloc_pages(AllocateAnyPages, EfiLoaderData, EFI_SIZE_TO_PAGES(n), 0);

        uint8_t *p = PHYSICAL_ADDRESS_TO_POINTER<uint8_t>(pages.addr);
        for (size_t i = 0; i < n_initrds; i++) {
                size_t len = initrds[i].iov_len;
                if (initrds[i].iov_base && len > 0)
                        memcpy(p, initrds[i].iov_base, len);
                p += len;

                size_t pad = ALIGN_UP(len, 4) - len;
                if (pad > 0)
                        memset(p, 0, pad);
                p += pad;
        }

        assert(PHYSICAL_ADDRESS_TO_POINTER(pages.addr + n) == p);

        *ret_initrd_pages = pages;
        *ret_initrd_size = n;
        return EFI_SUCCESS;
}

} /* namespace zl */
