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
                          size_t file_size, BOOLEAN_BYTE boot_policy);

/* ---- The full Secure Boot mode ---- */

enum SecureBootMode : int {
        SECURE_BOOT_UNSUPPORTED,
        SECURE_BOOT_DISABLED,
        SECURE_BOOT_UNKNOWN,
        SECURE_BOOT_AUDIT,
        SECURE_BOOT_DEPLOYED,
        SECURE_BOOT_SETUP,
        SECURE_BOOT_USER,
        SECURE_BOOT_TAINTED,
        _SECURE_BOOT_MAX,
};

/* The printable names of the modes, indexed by the value. */
extern const CHAR16 *const secure_boot_mode_names[_SECURE_BOOT_MAX];

/* The mode from the global variables SecureBoot, AuditMode, DeployedMode and SetupMode and
 * shim's MokSBStateRT; "unsupported" when SecureBoot cannot be read. */
SecureBootMode read_secure_boot_mode(void);

/* The mode that the five flags make; never "unsupported". MokSBStateRT (shim's validation
 * turned off) counts only under Secure Boot. */
SecureBootMode secure_boot_mode_from_flags(bool secure, bool audit, bool deployed, bool setup,
                                           bool moksb);

/* The mode's name, or NULL for a value that is no mode. */
const CHAR16 *secure_boot_mode_name(SecureBootMode m);

/* ---- Secure Boot key enrolment ---- */

/* The enrolment setting of a caller, and what follows a successful enrolment. */
enum secure_boot_enroll : int {
        ENROLL_OFF,
        ENROLL_MANUAL,
        ENROLL_IF_SAFE,
        ENROLL_FORCE,
        _SECURE_BOOT_ENROLL_MAX,
};

enum secure_boot_enroll_action : int {
        ENROLL_ACTION_REBOOT,
        ENROLL_ACTION_POWER_OFF,
        _SECURE_BOOT_ENROLL_ACTION_MAX,
};

extern const char *const secure_boot_enroll_table[_SECURE_BOOT_ENROLL_MAX];
extern const char *const secure_boot_enroll_action_table[_SECURE_BOOT_ENROLL_ACTION_MAX];
const char *secure_boot_enroll_to_string(secure_boot_enroll i);
const char *secure_boot_enroll_action_to_string(secure_boot_enroll_action i);

/* Seconds that a user may take to press a key before a forced enrolment goes ahead, and the
 * wait before the reset that follows an enrolment. */
constexpr uint64_t ENROLL_COUNTDOWN_STEP_USEC = 1'000'000;
constexpr uint64_t ENROLL_RESET_WAIT_USEC = 2'000'000;

/* Writes the Secure Boot key variables db, dbx (when its file is there), KEK and PK, in this
 * order, from the signed files db.auth, dbx.auth, KEK.auth and PK.auth in the directory path
 * below root_dir, as the firmware's authenticated writes take them; with a PK.auth that
 * carries no signature, custom mode is switched on first. Then the machine is reset (or
 * powered off) and the call does not return.
 *
 * On a real machine nothing happens unless force is set, and then only after a warning and a
 * countdown of countdown_sec seconds (0: none) that any key aborts; in a virtual machine the
 * keys are enrolled at once. EFI_SUCCESS when nothing was done or a key aborted; otherwise the
 * status of the failure, logged; variables written before a failure stay written. */
EFI_STATUS secure_boot_enroll_at(EFI_FILE_PROTOCOL *root_dir, const CHAR16 *path, bool force,
                                 secure_boot_enroll_action action, uint64_t countdown_sec);

} /* namespace zl */
