/*
 * Fills in boot information for the operating system, one variable at a time. Each value is
 * guarded by its own presence test, which also keeps its query or formatting from running when the
 * variable can already be read. Nearly all values arrive as freshly allocated strings and go
 * through one helper that writes and releases them. The image path has its own branch because its
 * conversion returns a status and an output string. The steps are independent, so a failure in one
 * leaves the others unaffected.
 */
#include "export-vars.h"

#include "device-path-util.h"
#include "efi-efivars.h"
#include "efi-string.h"
#include "hii.h"
#include "measure.h"
#include "part-discovery.h"
#include "util.h"

namespace zl {

// Ownership of value passes in here: it is released on return even when the write fails, so
// callers must not use it afterwards.
void efivar_set_loader_str16_and_free(const CHAR16 *name, CHAR16 *value) {
        PoolPtr<CHAR16> owned(value);
        if (owned)
                (void) efivar_set_str16(&LOADER_VENDOR_GUID, name, owned, 0);
}

/* Any failure to read counts as absent, so that a variable that cannot be read is written. */
static bool loader_variable_present(const CHAR16 *name) {
        return efivar_get_raw_full(&LOADER_VENDOR_GUID, name, nullptr, nullptr, nullptr) == EFI_SUCCESS;
}

void export_common_variables(EFI_LOADED_IMAGE_PROTOCOL *loaded_image) {
        assert(loaded_image);

        // Both values are derived from the device handle, so without one neither variable is
        // attempted.
        if (loaded_image->DeviceHandle) {
                if (!loader_variable_present(u"LoaderDevicePartUUID"))
                        efivar_set_loader_str16_and_free(u"LoaderDevicePartUUID",
                                                         disk_get_part_uuid(loaded_image->DeviceHandle));
                if (!loader_variable_present(u"LoaderDeviceURL"))
                        efivar_set_loader_str16_and_free(u"LoaderDeviceURL",
                                                         device_url_from_handle(loaded_image->DeviceHandle));
        }

        if (loaded_image->FilePath && !loader_variable_present(u"LoaderImageIdentifier")) {
                PoolPtr<CHAR16> s;
                /* A conversion with no text passes NULL, which deletes: the variable stays
                 * absent. */
                if (device_path_to_str(loaded_image->FilePath, s.out()) == EFI_SUCCESS)
                        (void) efivar_set_str16(&LOADER_VENDOR_GUID, u"LoaderImageIdentifier", s, 0);
        }

        if (!loader_variable_present(u"LoaderFirmwareInfo"))
                efivar_set_loader_str16_and_free(
                                u"LoaderFirmwareInfo",
                                xformat(EFI_SUCCESS, "%ls %u.%02u", ST->FirmwareVendor,
                                        ST->FirmwareRevision >> 16, ST->FirmwareRevision & 0xFFFF));
        // The revision holds the major number in its upper 16 bits and the minor in its lower 16:
        // 0x00020046 gives "UEFI 2.70", and a minor of 7 is padded to "07".
        if (!loader_variable_present(u"LoaderFirmwareType"))
                efivar_set_loader_str16_and_free(u"LoaderFirmwareType",
                                                 xformat(EFI_SUCCESS, "UEFI %u.%02u", ST->Hdr.Revision >> 16,
                                                         ST->Hdr.Revision & 0xFFFF));
        if (!loader_variable_present(u"LoaderTpm2ActivePcrBanks"))
                efivar_set_loader_str16_and_free(u"LoaderTpm2ActivePcrBanks",
                                                 xformat(EFI_SUCCESS, "0x%08x", tpm_get_active_pcr_banks()));

        if (!loader_variable_present(u"LoaderKeyboardLayout"))
                efivar_set_loader_str16_and_free(u"LoaderKeyboardLayout", hii_query_keyboard_layout_language());
}

} /* namespace zl */
