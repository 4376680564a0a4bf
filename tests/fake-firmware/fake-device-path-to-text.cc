/* The fake device-path-to-text protocol. */
#include "fake-device-path-to-text.h"

#include <cstring>

namespace fake {

using namespace zl;

// Answers device-path conversions with text in pool memory. Both conversion functions ask for an
// injected failure and refuse a null path, then pass their text to answer(), which records it with
// the two flags before to_pool_text() copies it into a block.
static CHAR16 *to_pool_text(const std::u16string &s) {
        void *mem;
        // The NUL unit is counted in: two characters take (2 + 1) * 2 = 6 bytes.
        if (Firmware::current().bs.AllocatePool(EfiBootServicesData, (s.size() + 1) * 2, &mem) !=
            EFI_SUCCESS)
                return nullptr;
        std::memcpy(mem, s.c_str(), (s.size() + 1) * 2);
        return static_cast<CHAR16 *>(mem);
}

static CHAR16 *answer(const std::u16string &text, BOOLEAN display_only, BOOLEAN allow_shortcuts) {
        // Recorded before the allocation, so the call is listed even if the caller gets NULL for
        // lack of memory.
        device_path_to_text(Firmware::current())
                .calls.push_back({ to_utf8(text), display_only, allow_shortcuts });
        return to_pool_text(text);
}

static CHAR16 *convert_path_to_text(const EFI_DEVICE_PATH *dp, BOOLEAN display_only,
                                    BOOLEAN allow_shortcuts) {
        if (Firmware::current().injected("DevicePathToText.ConvertDevicePathToText") != EFI_SUCCESS ||
            !dp)
                return nullptr;
        return answer(device_path_text(dp), display_only, allow_shortcuts);
}

static CHAR16 *convert_node_to_text(const EFI_DEVICE_PATH *dp, BOOLEAN display_only,
                                    BOOLEAN allow_shortcuts) {
        if (Firmware::current().injected("DevicePathToText.ConvertDeviceNodeToText") != EFI_SUCCESS ||
            !dp)
                return nullptr;
        const uint8_t *n = reinterpret_cast<const uint8_t *>(dp);
        // device_node_text() does not deal with end nodes, so such a node is answered with empty
        // text.
        return answer(n[0] == END_DEVICE_PATH_TYPE ? u"" : device_node_text(n), display_only,
                      allow_shortcuts);
}

void DevicePathToText::install() {
        Firmware &f = Firmware::current();
        // Both functions have the same signature, so swapping them here would still compile.
        protocol = { convert_node_to_text, convert_path_to_text };
        f.install_protocol(f.new_handle(), EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID, &protocol);
}

} /* namespace fake */
