/* The fake firmware tree and fix-up protocol. */
#include "fake-devicetree.h"

#include <cstring>

#include "boot/efi-platform.h"

namespace fake {

using namespace zl;

// Plays the firmware's part in supplying and fixing up device trees. publish() keeps the tree in
// firmware_tree and points the DTB configuration table at it, which current_devicetree() reads
// back. install_fixup() offers the protocol whose calls land in fixup, where the queue in ask_for
// is used up before a fix-up can succeed.
static EFI_STATUS fixup(EFI_DT_FIXUP_PROTOCOL *, void *fdt, size_t *buffer_size, uint32_t flags) {
        Firmware &f = Firmware::current();
        EFI_STATUS inj = f.injected("DtFixup.Fixup");
        if (inj != EFI_SUCCESS)
                return inj;
        if (!buffer_size)
                return EFI_INVALID_PARAMETER;
        Devicetree &d = devicetree(f);
        d.fixup_calls.push_back({ fdt, *buffer_size, flags });
        // With ask_for holding 100 and 200, two calls fail with those sizes and the third goes
        // through. This comes before the check of fdt, so a size can be asked for with a null
        // tree.
        if (!d.ask_for.empty()) {
                *buffer_size = d.ask_for.front();
                d.ask_for.pop_front();
                return EFI_BUFFER_TOO_SMALL;
        }
        if (!fdt)
                return EFI_INVALID_PARAMETER;
        // A stamp that would run past the buffer is left out, and the call still succeeds.
        if (!d.fixup_stamp.empty() && sizeof(FdtHeader) + d.fixup_stamp.size() <= *buffer_size)
                std::memcpy(static_cast<uint8_t *>(fdt) + sizeof(FdtHeader), d.fixup_stamp.data(),
                            d.fixup_stamp.size());
        return EFI_SUCCESS;
}

void Devicetree::publish(std::vector<uint8_t> tree) {
        Firmware &f = Firmware::current();
        firmware_tree = std::move(tree);
        for (auto &t : f.config_tables)
                if (efi_guid_equal(t.VendorGuid, EFI_DTB_TABLE_GUID)) {
                        t.VendorTable = firmware_tree.data();
                        return;
                }
        f.config_tables.push_back({ EFI_DTB_TABLE_GUID, firmware_tree.data() });
        f.sync_config_tables();
}

void Devicetree::install_fixup() {
        Firmware &f = Firmware::current();
        fixup.Revision = 0x00010000;
        // The qualifier is needed because the member fixup hides the function of that name.
        fixup.Fixup = fake::fixup;
        fixup_handle = f.new_handle();
        f.install_protocol(fixup_handle, EFI_DT_FIXUP_PROTOCOL_GUID, &fixup);
}

void *current_devicetree(Firmware &fw) {
        for (auto &t : fw.config_tables)
                if (efi_guid_equal(t.VendorGuid, EFI_DTB_TABLE_GUID))
                        return t.VendorTable;
        return nullptr;
}

} /* namespace fake */
