/* Shim, the outside component that verifies images under Secure Boot against its own key
 * lists: tests for its protocols, and image loading that lets shim verify the image. */
#pragma once

#include "efi.h"

namespace zl {

/* Whether shim's lock protocol is installed. */
bool shim_lock_present(void);

/* Whether shim's image-loader protocol is installed (shim then verifies inside LoadImage). */
bool shim_image_loader_present(void);

/* The security-override validator that asks shim: true when shim's lock protocol accepts the
 * buffer, or, without a buffer, the whole file that device_path names. Every problem (no path,
 * unreadable file, no lock protocol, a refusal) answers false. ctx is not used. */
bool shim_image_validator(const void *ctx, const EFI_DEVICE_PATH *device_path,
                          const void *file_buffer, size_t file_size);

/* LoadImage of the file at device_path, read into memory first (a failed read leaves the
 * firmware to load from the path alone). When shim offers its lock protocol but not its image
 * loader, shim's verdict is added to the firmware's for this one call. Returns LoadImage's
 * status; on success the caller owns the image in *ret_image and unloads it. */
EFI_STATUS shim_load_image(EFI_HANDLE parent_image, const EFI_DEVICE_PATH *device_path,
                           bool boot_policy, EFI_HANDLE *ret_image);

/* Asks shim, through its volatile ShimRetainProtocol variable, to keep its lock protocol
 * installed after the image it started exits, so that an image started later can still use
 * it. Nothing is asked when shim verifies inside LoadImage (its image loader is there) or when
 * shim is not there at all; the write's status is not looked at. */
void shim_request_protocol_retention(void);

} /* namespace zl */
