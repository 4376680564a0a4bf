/* A test application, not shipped: enrols the Secure Boot keys of the first directory under
 * "\loader\keys" on its own volume through secure_boot_enroll_at(), as a caller of the
 * library would, and reboots. Started in a virtual machine, it enrols without asking; on a
 * real machine it does nothing. It prints why it returns when it does. */
#include "boot/efi-log.h"
#include "boot/efi-string.h"
#include "boot/secure-boot.h"
#include "boot/util.h"

namespace zl {

/* The first directory under \loader\keys, as "\loader\keys\NAME" in a new string. */
static EFI_STATUS first_keys_directory(EFI_FILE_PROTOCOL *root, CHAR16 **ret) {
        FileHandle keys;
        EFI_STATUS err = open_directory(root, u"\\loader\\keys", keys.out());
        if (err != EFI_SUCCESS)
                return err;

        PoolPtr<EFI_FILE_INFO> dirent;
        size_t dirent_size = 0;
        for (;;) {
                err = readdir(keys, &dirent.p, &dirent_size);
                if (err != EFI_SUCCESS)
                        return err;
                if (!dirent.get())
                        return EFI_NOT_FOUND;
                if (dirent->FileName[0] == u'.' || !(dirent->Attribute & EFI_FILE_DIRECTORY))
                        continue;
                *ret = xformat(EFI_SUCCESS, "\\loader\\keys\\%ls", dirent->FileName);
                return EFI_SUCCESS;
        }
}

static EFI_STATUS enroll_keys(EFI_HANDLE image) {
        EFI_LOADED_IMAGE_PROTOCOL *loaded_image;
        EFI_STATUS err = handle_protocol(image, &loaded_image);
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Failed to get the loaded image: %m");

        FileHandle root;
        err = open_volume(loaded_image->DeviceHandle, root.out());
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Failed to open the image's volume: %m");

        PoolPtr<CHAR16> path;
        err = first_keys_directory(root, path.out());
        if (err != EFI_SUCCESS)
                return log_error_status(err, "No keys directory under \\loader\\keys: %m");

        err = secure_boot_enroll_at(root, path, false, ENROLL_ACTION_REBOOT, 5);
        return log_error_status(err, "Key enrolment returned: %m");
}

} /* namespace zl */

using namespace zl;

/* The stack guard is seeded here, so this frame must not check it. */
ZL_LIBC __attribute__((no_stack_protector)) EFI_STATUS enroll_keys_entry(EFI_HANDLE image,
                                                                         EFI_SYSTEM_TABLE *system_table) {
        ST = system_table;
        BS = system_table->BootServices;
        RT = system_table->RuntimeServices;
        stack_guard_init();

        EFI_STATUS status = enroll_keys(image);
        pause_after_log_messages();
        return status;
}
