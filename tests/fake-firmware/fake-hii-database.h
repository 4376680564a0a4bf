/* EFI_HII_DATABASE_PROTOCOL for host tests, as far as keyboard layouts go: package lists
 * registered with NewPackageList (or add_package_list), walked package by package for their
 * keyboard-layout packages; SetKeyboardLayout chooses the current layout among them and
 * GetKeyboardLayout hands out a layout by GUID, or the current one for a NULL GUID, with the
 * size query the published protocol describes. A test can instead make GetKeyboardLayout
 * hand out raw bytes as the current layout, as a broken firmware would.
 *
 * Injection names: "HiiDatabase.NewPackageList", "HiiDatabase.FindKeyboardLayouts",
 * "HiiDatabase.GetKeyboardLayout", "HiiDatabase.SetKeyboardLayout". */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "boot/efi-hii.h"
#include "fake-firmware.h"

namespace fake {

struct HiiDatabase : Unit {
        zl::EFI_HII_DATABASE_PROTOCOL protocol{};
        EFI_HANDLE handle = nullptr;

        /* Every registered package list, as its PackageLength bytes. */
        std::vector<std::vector<uint8_t>> package_lists;
        /* The layout SetKeyboardLayout chose; none at first. */
        std::optional<EFI_GUID> current;

        /* ---- a broken firmware ---- */
        /* When set, the current layout is these bytes, whatever they say. */
        std::optional<std::vector<uint8_t>> current_bytes;
        /* When set, a successful read reports this length instead of the layout's size. */
        std::optional<uint16_t> read_length;
        /* When set, the size query (no buffer) answers this instead of EFI_BUFFER_TOO_SMALL. */
        std::optional<EFI_STATUS> probe_status;

        /* Puts the protocol on a new handle. */
        void install();
        /* Registers a package list given as its bytes. */
        void add_package_list(const std::vector<uint8_t> &list);

        /* The keyboard layouts of every registered package list, in order, each as the bytes
         * its LayoutLength covers. The walk stops at the end package, at the end of a list
         * and at a package or layout that does not fit. */
        std::vector<std::vector<uint8_t>> layouts() const;

        /* ---- builders ---- */
        /* A layout without key descriptors whose description area holds the count and then
         * each of the descriptions ("en-US English (US)") with a NUL. */
        static std::vector<uint8_t> layout(const EFI_GUID &guid, const std::vector<std::u16string> &descriptions);
        /* A package list with one keyboard-layout package of these layouts and the end package. */
        static std::vector<uint8_t> package_list(const EFI_GUID &list_guid,
                                                 const std::vector<std::vector<uint8_t>> &layouts);
};

/* The firmware's HII database unit (not installed until install()). */
inline HiiDatabase &hii_database(Firmware &fw) {
        return fw.unit<HiiDatabase>();
}

} /* namespace fake */
