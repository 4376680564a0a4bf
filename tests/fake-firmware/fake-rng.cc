/* The fake RNG protocol. */
#include "fake-rng.h"

namespace fake {

using namespace zl;

// Random numbers here are predictable: install() stores a byte pattern, and each request continues
// through it where the last one stopped. Without a pattern the request fails, which also keeps the
// modulo below from dividing by zero.
static EFI_STATUS get_rng(EFI_RNG_PROTOCOL *, const EFI_GUID *, size_t len, uint8_t *out) {
        Firmware &f = Firmware::current();
        EFI_STATUS inj = f.injected("Rng.GetRNG");
        if (inj != EFI_SUCCESS)
                return inj;
        Rng &r = rng(f);
        if (!out || r.bytes.empty())
                return EFI_DEVICE_ERROR;
        // With bytes 1, 2, 3 a request for 5 gives 1, 2, 3, 1, 2 and leaves position at 5, so the
        // next begins with 3.
        for (size_t i = 0; i < len; i++)
                out[i] = r.bytes[r.position++ % r.bytes.size()];
        return EFI_SUCCESS;
}

static EFI_STATUS get_info(EFI_RNG_PROTOCOL *, size_t *size, EFI_GUID *) {
        EFI_STATUS inj = Firmware::current().injected("Rng.GetInfo");
        if (inj != EFI_SUCCESS)
                return inj;
        if (size)
                *size = 0;
        return EFI_UNSUPPORTED;
}

void Rng::install(std::vector<uint8_t> b) {
        Firmware &f = Firmware::current();
        bytes = std::move(b);
        position = 0;
        protocol.GetInfo = get_info;
        protocol.GetRNG = get_rng;
        handle = f.new_handle();
        f.install_protocol(handle, EFI_RNG_PROTOCOL_GUID, &protocol);
}

} /* namespace fake */
