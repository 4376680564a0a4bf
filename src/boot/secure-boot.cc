#include "secure-boot.h"

#include "console.h"
#include "efi-efivars.h"
#include "efi-string.h"
#include "efi-log.h"
#include "util.h"
#include "vmm.h"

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
                          size_t file_size, BOOLEAN_BYTE boot_policy) {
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

/* ---- Secure Boot key enrolment ---- */

const char *const secure_boot_enroll_table[_SECURE_BOOT_ENROLL_MAX] = {
        "off",
        "manual",
        "if-safe",
        "force",
};

const char *const secure_boot_enroll_action_table[_SECURE_BOOT_ENROLL_ACTION_MAX] = {
        "reboot",
        "shutdown",
};

const char *secure_boot_enroll_to_string(secure_boot_enroll i) {
        assert(i >= 0 && i < (secure_boot_enroll) ELEMENTSOF(secure_boot_enroll_table));
        return secure_boot_enroll_table[i];
}

const char *secure_boot_enroll_action_to_string(secure_boot_enroll_action i) {
        assert(i >= 0 && i < (secure_boot_enroll_action) ELEMENTSOF(secure_boot_enroll_action_table));
        return secure_boot_enroll_action_table[i];
}

/* One key variable and the file it is written from. */
struct EnrollVar {
        const CHAR16 *name;
        const CHAR16 *file_name;
        const EFI_GUID *vendor;
        bool required;
        PoolPtr<char> buffer;
        size_t size;
};

/* The countdown before a forced enrolment on a real machine: n, n - 1, ..., 0 seconds on one
 * line. EFI_TIMEOUT when it ran out, EFI_SUCCESS when a key aborted it, or the failure of the
 * key read, logged. */
static EFI_STATUS enroll_countdown(uint64_t countdown_sec) {
        console_printf(EFI_SUCCESS,
                       "Warning: Enrolling custom Secure Boot keys might soft-brick your machine!\n");

        uint64_t n = countdown_sec;
        for (;;) {
                console_printf(EFI_SUCCESS, "\rEnrolling in %lus, press any key to abort.", n);
                EFI_STATUS err = console_key_read(nullptr, ENROLL_COUNTDOWN_STEP_USEC);
                /* A key event that brought no key: the same second again. */
                if (err == EFI_NOT_READY)
                        continue;
                if (err == EFI_TIMEOUT) {
                        if (n == 0)
                                break;
                        n--;
                        continue;
                }
                console_printf(EFI_SUCCESS, "\n");
                if (err == EFI_SUCCESS)
                        return EFI_SUCCESS;
                return log_error_status(err, "Error waiting for user input to enroll Secure Boot keys: %m");
        }
        console_printf(EFI_SUCCESS, "\n");
        return EFI_TIMEOUT;
}

/* Whether a PK.auth holds a certificate header without certificate data: the dwLength of the
 * WIN_CERTIFICATE inside its EFI_VARIABLE_AUTHENTICATION_2 header. A file too short for that
 * field is not judged here. */
static bool enroll_pk_unsigned(const EnrollVar *sb_var) {
        if (sb_var->size <= offsetof(EFI_VARIABLE_AUTHENTICATION_2, AuthInfo) + sizeof(uint32_t))
                return false;
        assert(sb_var->buffer);
        const uint8_t *p = reinterpret_cast<const uint8_t *>(sb_var->buffer.get()) +
                           offsetof(EFI_VARIABLE_AUTHENTICATION_2, AuthInfo);
        uint32_t length = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                          uint32_t(p[3]) << 24;
        return length <= offsetof(WIN_CERTIFICATE_UEFI_GUID, CertData);
}

EFI_STATUS secure_boot_enroll_at(EFI_FILE_PROTOCOL *root_dir, const CHAR16 *path, bool force,
                                 secure_boot_enroll_action action, uint64_t countdown_sec) {
        assert(root_dir);
        assert(path);

        clear_screen_with_attribute(EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK));

        /* On real hardware, keys that do not match its firmware's own components can leave it
         * unable to boot anything: only on request, and after a warning. */
        bool is_vm = running_in_virtual_machine();
        if (!is_vm && !force)
                return EFI_SUCCESS;

        console_printf(EFI_SUCCESS, "Enrolling secure boot keys from directory: %ls\n", path);

        if (countdown_sec != 0 && !is_vm) {
                EFI_STATUS err = enroll_countdown(countdown_sec);
                if (err != EFI_TIMEOUT)
                        return err;
        }

        FileHandle dir;
        EFI_STATUS err = open_directory(root_dir, path, dir.out());
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Failed to open keys directory %ls: %m", path);

        /* The order in which the files are read and the variables written: PK last, since
         * writing it ends setup mode. */
        EnrollVar enroll_vars[] = {
                { u"db", u"db.auth", &EFI_IMAGE_SECURITY_DATABASE_GUID, true, {}, 0 },
                { u"dbx", u"dbx.auth", &EFI_IMAGE_SECURITY_DATABASE_GUID, false, {}, 0 },
                { u"KEK", u"KEK.auth", &EFI_GLOBAL_VARIABLE, true, {}, 0 },
                { u"PK", u"PK.auth", &EFI_GLOBAL_VARIABLE, true, {}, 0 },
        };

        bool need_custom_mode = false;
        for (EnrollVar &v : enroll_vars) {
                EnrollVar *sb_var = &v;
                err = file_read(dir, sb_var->file_name, 0, 0, sb_var->buffer.out(), &sb_var->size);
                if (err != EFI_SUCCESS) {
                        if (!sb_var->required)
                                continue;
                        return log_error_status(err, "Failed to read file %ls\\%ls: %m", path,
                                                sb_var->file_name);
                }
                if (strncmp16(sb_var->name, u"PK", SIZE_MAX) == 0 && enroll_pk_unsigned(sb_var)) {
                        console_printf(EFI_SUCCESS, "PK is not signed (need custom mode).\n");
                        need_custom_mode = true;
                }
        }

        if (need_custom_mode) {
                bool custom_mode = false;
                if (efivar_get_boolean_u8(&EFI_CUSTOM_MODE_ENABLE_GUID, u"CustomMode", &custom_mode) !=
                    EFI_SUCCESS)
                        custom_mode = false;
                if (!custom_mode) {
                        /* Written directly: the setters always add runtime access, and custom
                         * mode must not be reachable from the operating system. */
                        static const uint8_t enable = 1;
                        err = RT->SetVariable(u"CustomMode", &EFI_CUSTOM_MODE_ENABLE_GUID,
                                              EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
                                              sizeof(enable), &enable);
                        if (err != EFI_SUCCESS)
                                return log_error_status(err, "Failed to enable custom mode: %m");
                        console_printf(EFI_SUCCESS, "Custom mode enabled.\n");
                }
        }

        for (EnrollVar &v : enroll_vars) {
                if (!v.buffer)
                        continue;
                /* The file is the authenticated write as it is; the firmware checks it. */
                err = efivar_set_raw(v.vendor, v.name, v.buffer, v.size,
                                     EFI_VARIABLE_NON_VOLATILE |
                                             EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS);
                if (err != EFI_SUCCESS)
                        return log_error_status(err, "Failed to write %ls secure boot variable: %m", v.name);
        }

        if (action == ENROLL_ACTION_POWER_OFF) {
                console_printf(EFI_SUCCESS,
                               "Custom Secure Boot keys successfully enrolled, powering off the system now!\n");
                /* Time to read it; a key shortens the wait. */
                (void) console_key_read(nullptr, ENROLL_RESET_WAIT_USEC);
                RT->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
        } else {
                assert(action == ENROLL_ACTION_REBOOT);
                console_printf(EFI_SUCCESS,
                               "Custom Secure Boot keys successfully enrolled, rebooting the system now!\n");
                (void) console_key_read(nullptr, ENROLL_RESET_WAIT_USEC);
                RT->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
        }

        assert_not_reached();
}

} /* namespace zl */
