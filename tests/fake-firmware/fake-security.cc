/* The fake PI security protocols. */
#include "fake-security.h"

namespace fake {

using namespace zl;

// Finds its state through the current firmware, not through the protocol pointer, so the answer
// belongs to whichever firmware is current at the call.
static EFI_STATUS file_authentication_state(const EFI_SECURITY_ARCH_PROTOCOL *, uint32_t,
                                            const EFI_DEVICE_PATH *file) {
        Firmware &f = Firmware::current();
        // An injected status returns before the call is recorded, so such a call leaves no entry
        // in calls.
        EFI_STATUS inj = f.injected("Security.FileAuthenticationState");
        if (inj != EFI_SUCCESS)
                return inj;
        Security &s = security(f);
        s.calls.push_back({ "FileAuthenticationState", file, nullptr, 0 });
        return f.secure_boot_enabled() ? s.state_status : EFI_SUCCESS;
}

static EFI_STATUS file_authentication(const EFI_SECURITY2_ARCH_PROTOCOL *,
                                      const EFI_DEVICE_PATH *dp, void *buffer, size_t size,
                                      BOOLEAN_BYTE) {
        Firmware &f = Firmware::current();
        EFI_STATUS inj = f.injected("Security2.FileAuthentication");
        if (inj != EFI_SUCCESS)
                return inj;
        Security &s = security(f);
        // Keeps the caller's pointers, not copies of the path or image: compare them in a test,
        // but don't read through them once the caller has freed the memory.
        s.calls.push_back({ "FileAuthentication", dp, buffer, size });
        if (!f.secure_boot_enabled() || listed_image(s.signed_images, buffer, size))
                return EFI_SUCCESS;
        return EFI_SECURITY_VIOLATION;
}

void Security::install(bool with_security, bool with_security2) {
        Firmware &f = Firmware::current();
        security_arch.FileAuthenticationState = file_authentication_state;
        security2_arch.FileAuthentication = file_authentication;
        EFI_HANDLE h = f.new_handle();
        // The members themselves are published by address, so this unit must stay in place while
        // they are installed.
        if (with_security)
                f.install_protocol(h, EFI_SECURITY_ARCH_PROTOCOL_GUID, &security_arch);
        if (with_security2)
                f.install_protocol(h, EFI_SECURITY2_ARCH_PROTOCOL_GUID, &security2_arch);
}

} /* namespace fake */
