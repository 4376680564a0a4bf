/* The fake LoadFile2 publishers. */
#include "fake-load-file2.h"

#include <algorithm>
#include <cstring>

namespace fake {

using namespace zl;

// Serves a publisher's bytes in the two steps of LoadFile2: a call without a buffer reports a
// size, a call with one copies data. publish() sets up the record and its handle, and tests then
// adjust the statuses and sizes that this function reads.
static EFI_STATUS load_file(EFI_LOAD_FILE2_PROTOCOL *This, EFI_DEVICE_PATH *path,
                            BOOLEAN_BYTE boot_policy, size_t *size, void *buffer) {
        Firmware &f = Firmware::current();
        EFI_STATUS inj = f.injected("LoadFile2.LoadFile");
        if (inj != EFI_SUCCESS)
                return inj;
        LoadFile2Publisher *p = reinterpret_cast<LoadFile2Publisher *>(This);
        // Recorded before size is overwritten, so the entry keeps the caller's value. Calls that
        // end in an injected error leave no entry.
        p->calls.push_back({ path, boot_policy != 0, *size, buffer });
        if (!buffer) {
                *size = p->probe_size.value_or(p->data.size());
                return p->probe_status;
        }
        if (p->read_status != EFI_SUCCESS)
                return p->read_status;
        // The copy is bounded by both sizes: 10 bytes of data and a size of 4 copy 4 bytes.
        std::memcpy(buffer, p->data.data(), std::min(*size, p->data.size()));
        *size = f.reported_size(p->read_size.value_or(p->data.size()), *size);
        return EFI_SUCCESS;
}

LoadFile2Publisher &LoadFile2Publishers::publish(const std::vector<uint8_t> &path,
                                                 std::vector<uint8_t> data) {
        Firmware &f = Firmware::current();
        list.push_back(std::make_unique<LoadFile2Publisher>());
        LoadFile2Publisher &p = *list.back();
        p.proto.LoadFile = load_file;
        p.data = std::move(data);
        p.handle = f.new_handle();
        f.set_device_path(p.handle, path);
        f.install_protocol(p.handle, EFI_LOAD_FILE2_PROTOCOL_GUID, &p.proto);
        return p;
}

} /* namespace fake */
