/* The fake shim protocols. */
#include "fake-shim.h"

namespace fake {

using namespace zl;

static EFI_STATUS verify(void *buffer, uint32_t size) {
        Firmware &f = Firmware::current();
        EFI_STATUS inj = f.injected("ShimLock.Verify");
        if (inj != EFI_SUCCESS)
                return inj;
        // Recorded after the injection check and before the verdict, so refused buffers count in
        // verify_sizes and injected failures don't.
        Shim &s = shim(f);
        s.verify_sizes.push_back(size);
        return s.verdict(buffer, size);
}

// Doesn't ask about Secure Boot and records nothing, so the answer depends on signed_images alone.
EFI_STATUS Shim::verdict(const void *buffer, size_t size) const {
        return listed_image(signed_images, buffer, size) ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
}

void Shim::install_lock() {
        Firmware &f = Firmware::current();
        lock.Verify = verify;
        f.install_protocol(f.new_handle(), SHIM_LOCK_GUID, &lock);
}

void Shim::install_image_loader() {
        Firmware &f = Firmware::current();
        // The byte's address merely gives the protocol an interface pointer.
        f.install_protocol(f.new_handle(), SHIM_IMAGE_LOADER_GUID, &image_loader);
}

} /* namespace fake */
