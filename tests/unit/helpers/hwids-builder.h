/* .hwids sections for tests: records, the terminating record, then the strings they point
 * at, as the image builder writes them.
 *
 *     auto t = hwids::Table().device(HWID_DEVICE_TYPE_DEVICETREE, chid, "Board", "acme,board")
 *                      .build();
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "boot/chid.h"

namespace hwids {

using Bytes = std::vector<uint8_t>;

class Table {
public:
        /* A record of the type with its name and compatible (or firmware ID) strings. */
        Table &device(uint32_t type, const zl::EFI_GUID &chid, const std::string &name,
                      const std::string &compatible);
        /* A record written as given, offsets included (from the start of the section). */
        Table &raw_device(uint32_t descriptor, const zl::EFI_GUID &chid, uint32_t name_offset,
                          uint32_t compatible_offset);
        /* The records, 28 zero bytes, then the strings. */
        Bytes build() const;

private:
        struct Record {
                zl::HwidDevice d;
                int name = -1, compatible = -1; /* indices into strings_, -1: raw offsets */
        };
        std::vector<Record> records_;
        std::vector<std::string> strings_;
};

/* This machine's eighteen CHIDs as chid_match() computes them from SMBIOS (no panel). */
std::vector<zl::EFI_GUID> machine_chids();

} /* namespace hwids */
