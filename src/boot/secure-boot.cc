#include "secure-boot.h"

#include "efi-efivars.h"
#include "efi-log.h"
#include "util.h"

namespace zl {

constinit SecurityOverride security_override = {};

bool secure_boot_is_enabled(void) {
        bool enabled;
        return efivar_get_boolean_u8(&EFI_GLOBAL_VARIABLE, u"SecureBoot", &enabled) == EFI_SUCCESS &&
               enabled;
}

EFI_STATUS security_hook(const EFI_SECURITY_ARCH_PROTOCOL *This, uint32_t authentication_status,
                         const EFI_DEVICE_PATH *file) {
        assert(security_override.validator);
        assert(security_override.security);
        assert(security_override.original_hook);

        /* This hook sees no buffer: approval can only rest on the path. */
        if (security_override.validator(security_override.validator_ctx, file, nullptr, 0))
                return EFI_SUCCESS;

        return security_override.original_hook(security_override.security,
                                               authentication_status, file);
}

EFI_STATUS security2_hook(const EFI_SECURITY2_ARCH_PROTOCOL *This,
                          const EFI_DEVICE_PATH *device_path, void *file_buffer,
                          size_t file_size, BOOLEAN boot_policy) {
        assert(security_override.validator);
        assert(security_override.security2);
        assert(security_override.original_hook2);

        if (security_override.validator(security_override.validator_ctx, device_path,
                                        file_buffer, file_size))
                return EFI_SUCCESS;

        return security_override.original_hook2(security_override.security2, device_path,
                                                file_buffer, file_size, boot_policy);
}

void install_security_override(security_validator_t validator, const void *validator_ctx) {
        assert(validator);

        if (!secure_boot_is_enabled())
                return;

        security_override = SecurityOverride{
                .validator = validator,
                .validator_ctx = validator_ctx,
        };

        EFI_SECURITY_ARCH_PROTOCOL *security = nullptr;
        if (locate_protocol(&security) == EFI_SUCCESS) {
                security_override.security = security;
                security_override.original_hook = security->FileAuthenticationState;
                security->FileAuthenticationState = security_hook;
        }

        EFI_SECURITY2_ARCH_PROTOCOL *security2 = nullptr;
        if (locate_protocol(&security2) == EFI_SUCCESS) {
                security_override.security2 = security2;
                security_override.original_hook2 = security2->FileAuthentication;
                security2->FileAuthentication = security2_hook;
        }
}

void remove_security_override(void) {
        /* The record stays as it is; the next install starts by resetting it. */
        if (security_override.original_hook)
                security_override.security->FileAuthenticationState = security_override.original_hook;
        if (security_override.original_hook2)
                security_override.security2->FileAuthentication = security_override.original_hook2;
}

bool security_protocols_present(void) {
        return protocol_present<EFI_SECURITY_ARCH_PROTOCOL>() &&
               protocol_present<EFI_SECURITY2_ARCH_PROTOCOL>();
}

/* ---- The full Secure Boot mode ---- */

/* In the order of SecureBootMode. */
const CHAR16 *const secure_boot_mode_names[_SECURE_BOOT_MAX] = {
        u"unsupported",
        u"disabled",
        u"unknown",
        u"audit",
        u"deployed",
        u"setup",
        u"user",
        u"tainted",
};

SecureBootMode secure_boot_mode_from_flags(bool secure, bool audit, bool deployed, bool setup,
                                           bool moksb) {
        /* Shim's own validation switched off under Secure Boot taints whatever else holds. */
        if (secure && moksb)
                return SECURE_BOOT_TAINTED;
        if (secure && deployed)
                return !audit && !setup ? SECURE_BOOT_DEPLOYED : SECURE_BOOT_UNKNOWN;
        if (secure)
                return !audit && !setup ? SECURE_BOOT_USER : SECURE_BOOT_UNKNOWN;
        if (deployed)
                return SECURE_BOOT_UNKNOWN;
        if (audit && setup)
                return SECURE_BOOT_AUDIT;
        if (setup)
                return SECURE_BOOT_SETUP;
        if (audit)
                return SECURE_BOOT_UNKNOWN;
        return SECURE_BOOT_DISABLED;
}

/* A flag variable: set when it reads and its first byte is not 0. */
static bool flag_variable(const EFI_GUID *vendor, const CHAR16 *name) {
        bool b;
        return efivar_get_boolean_u8(vendor, name, &b) == EFI_SUCCESS && b;
}

SecureBootMode read_secure_boot_mode(void) {
        bool secure;
        if (efivar_get_boolean_u8(&EFI_GLOBAL_VARIABLE, u"SecureBoot", &secure) != EFI_SUCCESS)
                return SECURE_BOOT_UNSUPPORTED;

        bool audit = flag_variable(&EFI_GLOBAL_VARIABLE, u"AuditMode");
        bool deployed = flag_variable(&EFI_GLOBAL_VARIABLE, u"DeployedMode");
        bool setup = flag_variable(&EFI_GLOBAL_VARIABLE, u"SetupMode");
        bool moksb = flag_variable(&SHIM_LOCK_GUID, u"MokSBStateRT");
        return secure_boot_mode_from_flags(secure, audit, deployed, setup, moksb);
}

const CHAR16 *secure_boot_mode_name(SecureBootMode m) {
        if (m < 0 || m >= _SECURE_BOOT_MAX)
                return nullptr;
        return secure_boot_mode_names[m];
}

} /* namespace zl */
