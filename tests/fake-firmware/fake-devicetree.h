/* The firmware's side of device trees for host tests: a tree of its own published as the DTB
 * configuration table, and EFI_DT_FIXUP_PROTOCOL, which records every call and can ask for a
 * bigger buffer (the sizes in ask_for, one per call, answered with EFI_BUFFER_TOO_SMALL).
 * A fix-up that goes through writes fixup_stamp over the first bytes behind the tree's
 * header when it is set, so that a test sees which copy was fixed up.
 *
 * Injection name: "DtFixup.Fixup". */
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "boot/efi-platform.h"
#include "fake-firmware.h"

namespace fake {

struct DtFixupCall {
        void *fdt;
        size_t buffer_size;
        uint32_t flags;
};

struct Devicetree : Unit {
        /* The firmware's own tree (published by publish()). */
        std::vector<uint8_t> firmware_tree;

        zl::EFI_DT_FIXUP_PROTOCOL fixup{};
        zl::EFI_HANDLE fixup_handle = nullptr;
        std::deque<size_t> ask_for;
        std::vector<DtFixupCall> fixup_calls;
        std::vector<uint8_t> fixup_stamp;

        /* Publishes a copy of tree as the DTB configuration table (replacing one). */
        void publish(std::vector<uint8_t> tree);
        /* Installs the fix-up protocol on a new handle. */
        void install_fixup();
};

inline Devicetree &devicetree(Firmware &fw) {
        return fw.unit<Devicetree>();
}

/* The DTB configuration table's pointer, or NULL. */
void *current_devicetree(Firmware &fw);

} /* namespace fake */
