/* The Secure Boot test, and the security override: while the stub has the firmware load an
 * image that it vouches for itself, its own validator answers the firmware's image
 * authentication hooks (the PI security architectural protocols) first. */
#pragma once

#include "efi.h"

namespace zl {

/* Whether UEFI Secure Boot is on: the global SecureBoot variable's first byte is not 0. A
 * variable that cannot be read (absent, empty, unreadable) counts as off. */
bool secure_boot_is_enabled(void);

/* Approves an image: true lets LoadImage authenticate it without asking the firmware. The
 * file buffer is NULL (and the size 0) when the firmware hands over only the path. */
using security_validator_t = bool (*)(const void *ctx, const EFI_DEVICE_PATH *device_path,
                                      const void *file_buffer, size_t file_size);

/* The override in place: the firmware instances whose hooks were replaced, the replaced hooks
 * (NULL when that protocol was missing) and the validator with its context. Visible so that
 * host tests can inspect it. */
struct SecurityOverride {
        EFI_SECURITY_ARCH_PROTOCOL *security;
        EFI_SECURITY2_ARCH_PROTOCOL *security2;
        EFI_SECURITY_FILE_AUTHENTICATION_STATE original_hook;
        EFI_SECURITY2_FILE_AUTHENTICATION original_hook2;
        security_validator_t validator;
        const void *validator_ctx;
};
extern SecurityOverride security_override;

/* Under Secure Boot, replaces the authentication hook of each security protocol the firmware
 * has with one that asks validator (with validator_ctx) first; without Secure Boot it touches
 * nothing. validator_ctx must stay valid until remove_security_override(). */
void install_security_override(security_validator_t validator, const void *validator_ctx);

/* Puts back the hooks that install_security_override() replaced. */
void remove_security_override(void);

/* The override for one scope: install() puts it in place, and the owner takes it out again
 * when it goes, so that the hooks never outlive the validator's context (which usually lives
 * on the caller's stack). An owner that installed nothing removes nothing. */
struct SecurityOverrideScope {
        bool installed = false;
        SecurityOverrideScope() = default;
        SecurityOverrideScope(const SecurityOverrideScope &) = delete;
        SecurityOverrideScope &operator=(const SecurityOverrideScope &) = delete;
        ~SecurityOverrideScope() {
                if (installed)
                        remove_security_override();
        }
        void install(security_validator_t validator, const void *validator_ctx) {
                install_security_override(validator, validator_ctx);
                installed = true;
        }
};

/* Whether the firmware offers both security protocols. */
bool security_protocols_present(void);

/* The replacement hooks: EFI_SUCCESS for an image the validator approves, otherwise the
 * verdict of the replaced firmware hook. */
EFI_STATUS security_hook(const EFI_SECURITY_ARCH_PROTOCOL *This, uint32_t authentication_status,
                         const EFI_DEVICE_PATH *file);
EFI_STATUS security2_hook(const EFI_SECURITY2_ARCH_PROTOCOL *This,
                          const EFI_DEVICE_PATH *device_path, void *file_buffer,
                          size_t file_size, BOOLEAN boot_policy);

} /* namespace zl */
