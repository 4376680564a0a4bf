/* Authenticated writes of the Secure Boot key variables for host tests: once installed, a
 * SetVariable of PK, KEK (global vendor), db or dbx (image security database vendor) must
 * carry EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS and begin with an
 * EFI_VARIABLE_AUTHENTICATION_2 header whose certificate fits the data; the variable then
 * holds what follows the header. Signatures are not checked, only whether there is one: PK
 * needs one unless CustomMode is 1, the others need one unless CustomMode or SetupMode is 1.
 * Writing PK ends setup mode (SetupMode becomes 0). Any refusal answers
 * EFI_SECURITY_VIOLATION. Other variables are stored as before.
 *
 * Injection targets stay those of SetVariable: fake::call("SetVariable").variable(u"KEK"). */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fake-firmware.h"

namespace fake {

struct AuthVariables : Unit {
        zl::EFI_STATUS (*plain_set_variable)(const zl::CHAR16 *, const zl::EFI_GUID *, uint32_t, size_t,
                                             const void *) = nullptr;
        std::vector<std::u16string> accepted; /* key variables written, in order */
        std::vector<std::u16string> refused;

        /* Replaces SetVariable; SetupMode is set to 1 or 0, SecureBoot to 0. */
        void install(bool setup_mode);
};

inline AuthVariables &auth_variables(Firmware &fw) {
        return fw.unit<AuthVariables>();
}

/* The bytes of an authenticated write of payload: a time stamp, a WIN_CERTIFICATE_UEFI_GUID
 * of the PKCS#7 type with signature as its data (empty: an unsigned write), then payload. */
std::vector<uint8_t> auth_write(const std::vector<uint8_t> &signature,
                                const std::vector<uint8_t> &payload);

} /* namespace fake */
