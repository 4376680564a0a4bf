/* The Loader variables that tell the operating system where the image came from, the
 * firmware, the active TPM2 banks and the keyboard layout. Whatever started the stub may have
 * set them already; only the missing ones are written, volatile. */
#pragma once

#include "efi.h"

namespace zl {

/* Writes each of LoaderDevicePartUUID, LoaderDeviceURL, LoaderImageIdentifier,
 * LoaderFirmwareInfo, LoaderFirmwareType, LoaderTpm2ActivePcrBanks and LoaderKeyboardLayout
 * that cannot be read yet and whose value can be had. Every write's status is ignored. */
void export_common_variables(EFI_LOADED_IMAGE_PROTOCOL *loaded_image);

/* Writes value (which may be NULL: nothing to write) as a volatile string variable under
 * LOADER_VENDOR_GUID, ignoring the status, and frees it. */
void efivar_set_loader_str16_and_free(const CHAR16 *name, CHAR16 *value);

} /* namespace zl */
