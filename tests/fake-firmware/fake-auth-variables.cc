/* The fake authenticated variable writes. */
#include "fake-auth-variables.h"

#include <cstring>

namespace fake {

using namespace zl;

// Puts a checking routine in front of the firmware's SetVariable for the four Secure Boot key
// variables. A key write passes fault injection, then the header checks, then the signature rule,
// and ends in f.variables and the accepted list, or in the refused list. SetupMode and CustomMode
// are read from f.variables at each write, so a change made between two writes counts.
// auth_write() builds input in the layout that set_variable() takes apart.
static constexpr uint16_t WIN_CERT_TYPE_EFI_GUID = 0x0EF1;
static constexpr EFI_GUID CERT_TYPE_PKCS7 = {
        0x4aafd29d, 0x68df, 0x49ee, { 0x8a, 0xa9, 0x34, 0x7d, 0x37, 0x56, 0x65, 0xa7 } };

static bool is_key_variable(const std::u16string &name, const EFI_GUID &vendor) {
        if (efi_guid_equal(vendor, EFI_GLOBAL_VARIABLE))
                return name == u"PK" || name == u"KEK";
        if (efi_guid_equal(vendor, EFI_IMAGE_SECURITY_DATABASE_GUID))
                return name == u"db" || name == u"dbx";
        return false;
}

// A missing or empty variable counts as off, and so does a first byte other than 1.
static bool flag(Firmware &f, const EFI_GUID &vendor, const std::u16string &name) {
        auto it = f.variables.find({ vendor, name });
        return it != f.variables.end() && !it->second.data.empty() && it->second.data[0] == 1;
}

static EFI_STATUS set_variable(const CHAR16 *name, const EFI_GUID *guid, uint32_t attrs, size_t size,
                               const void *data) {
        Firmware &f = Firmware::current();
        AuthVariables &av = auth_variables(f);
        // NULL names and vendors leave here too, before name is made into a string below.
        if (!name || !guid || !is_key_variable(name, *guid))
                return av.plain_set_variable(name, guid, attrs, size, data);

        CallSite site{ "SetVariable", {}, {}, std::u16string(name), *guid, {} };
        // An injected failure is returned without an entry in either list.
        EFI_STATUS inj = f.injected(site);
        if (inj != EFI_SUCCESS)
                return inj;

        auto refuse = [&] {
                av.refused.push_back(name);
                return EFI_SECURITY_VIOLATION;
        };
        const uint8_t *p = static_cast<const uint8_t *>(data);
        if (!(attrs & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) || !p ||
            size < sizeof(EFI_VARIABLE_AUTHENTICATION_2))
                return refuse();
        EFI_VARIABLE_AUTHENTICATION_2 header;
        std::memcpy(&header, p, sizeof(header));
        // dwLength counts from AuthInfo and includes the certificate's own header: 8 bytes of
        // WIN_CERTIFICATE and a 16-byte GUID make 24 before any signature.
        uint32_t cert_length = header.AuthInfo.Hdr.dwLength;
        size_t at = offsetof(EFI_VARIABLE_AUTHENTICATION_2, AuthInfo);
        // size - at cannot wrap, since size covers the whole header by now. The upper bound keeps
        // the payload's start within the data.
        if (cert_length < offsetof(WIN_CERTIFICATE_UEFI_GUID, CertData) || cert_length > size - at ||
            header.AuthInfo.Hdr.wCertificateType != WIN_CERT_TYPE_EFI_GUID ||
            !efi_guid_equal(header.AuthInfo.CertType, CERT_TYPE_PKCS7))
                return refuse();

        bool is_signed = cert_length > offsetof(WIN_CERTIFICATE_UEFI_GUID, CertData);
        bool custom = flag(f, EFI_CUSTOM_MODE_ENABLE_GUID, u"CustomMode");
        bool setup = flag(f, EFI_GLOBAL_VARIABLE, u"SetupMode");
        bool is_pk = std::u16string(name) == u"PK";
        // With SetupMode 1 and CustomMode 0, an unsigned db passes but an unsigned PK is refused.
        if (!is_signed && !custom && (is_pk || !setup))
                return refuse();

        // With no signature the payload starts at byte 16 + 24 = 40, so a write of 140 bytes
        // stores 100.
        f.variables[{ *guid, name }] = { attrs, std::vector<uint8_t>(p + at + cert_length, p + size) };
        av.accepted.push_back(name);
        if (is_pk)
                f.variables[{ EFI_GLOBAL_VARIABLE, u"SetupMode" }] = { EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, { 0 } };
        return EFI_SUCCESS;
}

void AuthVariables::install(bool setup_mode) {
        Firmware &f = Firmware::current();
        // Saved only once: a second install() would otherwise save set_variable itself, which
        // would then call itself without end for other variables.
        if (!plain_set_variable)
                plain_set_variable = f.rt.SetVariable;
        f.rt.SetVariable = set_variable;
        f.variables[{ EFI_GLOBAL_VARIABLE, u"SetupMode" }] = { EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, { uint8_t(setup_mode) } };
        f.variables[{ EFI_GLOBAL_VARIABLE, u"SecureBoot" }] = { EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, { 0 } };
}

std::vector<uint8_t> auth_write(const std::vector<uint8_t> &signature,
                                const std::vector<uint8_t> &payload) {
        std::vector<uint8_t> b(offsetof(EFI_VARIABLE_AUTHENTICATION_2, AuthInfo), 0);
        b[0] = 0xea; /* a year, so that the time stamp is not all zeros */
        b[1] = 0x07;
        // A 3-byte signature gives 24 + 3 = 27, pushed low byte first as 1b 00 00 00.
        uint32_t length = uint32_t(offsetof(WIN_CERTIFICATE_UEFI_GUID, CertData) + signature.size());
        for (int i = 0; i < 4; i++)
                b.push_back(uint8_t(length >> (8 * i)));
        b.push_back(0x00); /* wRevision 0x0200 */
        b.push_back(0x02);
        b.push_back(uint8_t(WIN_CERT_TYPE_EFI_GUID));
        b.push_back(uint8_t(WIN_CERT_TYPE_EFI_GUID >> 8));
        const uint8_t *g = reinterpret_cast<const uint8_t *>(&CERT_TYPE_PKCS7);
        b.insert(b.end(), g, g + sizeof(EFI_GUID));
        b.insert(b.end(), signature.begin(), signature.end());
        b.insert(b.end(), payload.begin(), payload.end());
        return b;
}

} /* namespace fake */
