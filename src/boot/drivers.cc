/*
 * Starts the add-on drivers found on the boot volume and then lets the firmware bind them to
 * devices. load_drivers() filters the directory listing and passes each name to load_one_driver(),
 * which takes one image from path to running driver. Only success is counted there, so one bad
 * driver does not end the scan. Connecting comes last and once, after the whole batch has started.
 */
#include "drivers.h"

#include "device-path-util.h"
#include "efi-log.h"
#include "efi-string.h"
#include "fundamental/string-util.h"
#include "util.h"

namespace zl {

EFI_STATUS reconnect_all_drivers(void) {
        size_t n_handles = 0;
        PoolPtr<EFI_HANDLE> handles;
        EFI_STATUS err = BS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &n_handles, handles.out());
        if (err == EFI_NOT_FOUND)
                return EFI_SUCCESS;
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Failed to get list of handles: %m");

        // The list is a snapshot, so handles created during the loop are not visited themselves;
        // the recursive flag covers children that bus drivers produce. Handles without a matching
        // driver return errors as a matter of course, hence no check.
        for (size_t i = 0; handles.get() && i < n_handles; i++)
                (void) BS->ConnectController(handles[i], nullptr, nullptr, true);
        return EFI_SUCCESS;
}

static EFI_STATUS load_one_driver(EFI_HANDLE parent_image, EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                                  const CHAR16 *fname) {
        // fname is a bare file name: "fooaa64.efi" becomes "\EFI\zelmora\drivers\fooaa64.efi".
        PoolPtr<CHAR16> spath(xformat(EFI_SUCCESS, "\\EFI\\zelmora\\drivers\\%ls", fname));
        PoolPtr<EFI_DEVICE_PATH> path;
        EFI_STATUS err = make_file_device_path(loaded_image->DeviceHandle, spath, path.out());
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Error making file device path: %m");

        /* A refused image may still come back loaded: the owner unloads whatever is handed. */
        ImageHandle image;
        // With no source buffer given, the firmware reads the file itself through the device path.
        err = BS->LoadImage(false, parent_image, path, nullptr, 0, image.out());
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Failed to load image %ls: %m", fname);

        EFI_LOADED_IMAGE_PROTOCOL *info;
        err = handle_protocol(image.get(), &info);
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Failed to find protocol in driver image %ls: %m", fname);

        /* Only boot-service and runtime drivers stay resident after they start. */
        if (!IN_SET(info->ImageCodeType, EfiBootServicesCode, EfiRuntimeServicesCode))
                return log_error_status(EFI_INVALID_PARAMETER, "Image %ls is not a driver, refusing.",
                                        fname);

        // Returns once the driver's entry point does; leaving on an error lets the image handle's
        // owner unload it.
        err = BS->StartImage(image.get(), nullptr, nullptr);
        if (err != EFI_SUCCESS) {
                /* A driver that aborts has decided by itself not to stay: not worth a message. */
                if (err != EFI_ABORTED)
                        log_error_status(err, "Failed to start image %ls: %m", fname);
                return err;
        }

        /* Started: the driver stays loaded. */
        (void) image.take();
        return EFI_SUCCESS;
}

EFI_STATUS load_drivers(EFI_HANDLE parent_image, EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                        EFI_FILE_PROTOCOL *root_dir) {
        FileHandle drivers_dir;
        EFI_STATUS err = open_directory(root_dir, u"\\EFI\\zelmora\\drivers", drivers_dir.out());
        if (err == EFI_NOT_FOUND)
                return EFI_SUCCESS;
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Failed to open \\EFI\\zelmora\\drivers: %m");

        PoolPtr<EFI_FILE_INFO> dirent;
        size_t dirent_size = 0;
        size_t n_started = 0;
        for (;;) {
                err = readdir(drivers_dir, &dirent.p, &dirent_size);
                if (err != EFI_SUCCESS)
                        return log_error_status(err, "Failed to read \\EFI\\zelmora\\drivers: %m");
                // Success without an entry marks the end of the listing.
                if (!dirent.get())
                        break;

                if (dirent->FileName[0] == u'.')
                        continue;
                if (dirent->Attribute & EFI_FILE_DIRECTORY)
                        continue;
                // The suffix selects the architecture: "fooaa64.efi" passes, "foox64.efi" is
                // skipped.
                if (!endswith_no_case_internal(dirent->FileName, u"aa64.efi"))
                        continue;

                // Checked only once a driver matches, so null arguments are tolerated when there
                // is nothing to load.
                assert(parent_image);
                assert(loaded_image);
                if (load_one_driver(parent_image, loaded_image, dirent->FileName) == EFI_SUCCESS)
                        n_started++;
        }

        // The result is dropped because the drivers are already running, and a failed handle
        // listing has been logged.
        if (n_started > 0)
                (void) reconnect_all_drivers();
        return EFI_SUCCESS;
}

} /* namespace zl */
