#include "shim.h"

#include "efi-efivars.h"
#include "efi-log.h"
#include "secure-boot.h"
#include "util.h"

namespace zl {

bool shim_lock_present(void) {
        return protocol_present<SHIM_LOCK_PROTOCOL>();
}

bool shim_image_loader_present(void) {
        return protocol_present<SHIM_IMAGE_LOADER_PROTOCOL>();
}

bool shim_image_validator(const void *ctx, const EFI_DEVICE_PATH *device_path,
                          const void *file_buffer, size_t file_size) {
        /* Without a buffer the file is read here: a second read of what LoadImage loads. */
        PoolPtr<char> read_buffer;
        if (!file_buffer) {
                if (!device_path)
                        return false;
                if (load_file_from_simple_filesystem(device_path, read_buffer.out(), &file_size) !=
                    EFI_SUCCESS)
                        return false;
                file_buffer = read_buffer.get();
        }

        SHIM_LOCK_PROTOCOL *shim_lock;
        if (locate_protocol(&shim_lock) != EFI_SUCCESS)
                return false;

        /* Shim takes a 32-bit size. */
        return shim_lock->Verify(const_cast<void *>(file_buffer), (uint32_t) file_size) ==
               EFI_SUCCESS;
}

EFI_STATUS shim_load_image(EFI_HANDLE parent_image, const EFI_DEVICE_PATH *device_path,
                           bool boot_policy, EFI_HANDLE *ret_image) {
        assert(device_path);
        assert(ret_image);

        /* Declared before the override, so that the buffer is freed after the hooks are back. */
        PoolPtr<char> file_buffer;

        /* Shim's image loader verifies inside LoadImage by itself; with only its lock protocol,
         * the firmware asks shim through the override, for this one LoadImage call. */
        SecurityOverrideScope override;
        if (shim_lock_present() && !shim_image_loader_present())
                override.install(shim_image_validator, nullptr);

        /* A failed read writes nothing: the buffer stays NULL and the size 0, and the firmware
         * loads from the path alone. */
        size_t file_size = 0;
        (void) load_file_from_simple_filesystem(device_path, file_buffer.out(), &file_size);

        return BS->LoadImage(boot_policy, parent_image, const_cast<EFI_DEVICE_PATH *>(device_path),
                             file_buffer.get(), file_size, ret_image);
}

void shim_request_protocol_retention(void) {
        if (shim_image_loader_present() || !shim_lock_present())
                return;

        static const uint8_t retain = 1;
        (void) efivar_set_raw(&SHIM_LOCK_GUID, u"ShimRetainProtocol", &retain, sizeof(retain), 0);
}

} /* namespace zl */
