/* Device paths for host tests: a builder that lays out nodes byte by byte as the firmware
 * would, and the text form that the fake EFI_DEVICE_PATH_TO_TEXT_PROTOCOL produces. */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "boot/efi.h"

namespace fake {

/* Appends nodes in order; end() gives the bytes with the end-of-entire-path node added. */
class DevicePath {
public:
        /* Any node: the header with Length = 4 + payload size, then the payload. */
        DevicePath &node(uint8_t type, uint8_t subtype, const std::vector<uint8_t> &payload = {});
        /* Bytes appended as they are, for malformed paths. */
        DevicePath &raw(const std::vector<uint8_t> &bytes);
        DevicePath &pci_root(uint32_t uid);
        DevicePath &pci(uint8_t device, uint8_t function);
        DevicePath &uri(const std::string &url);
        DevicePath &hard_drive_gpt(uint32_t number, uint64_t start, uint64_t size,
                                   const zl::EFI_GUID &partition_guid);
        DevicePath &vendor_media(const zl::EFI_GUID &guid, const std::vector<uint8_t> &data = {});
        DevicePath &firmware_volume(const zl::EFI_GUID &guid);
        /* A file-path node: the name's units and a NUL unit. */
        DevicePath &file(const std::u16string &name);
        DevicePath &end_instance();
        std::vector<uint8_t> end() const;

        std::vector<uint8_t> bytes;
};

/* One call of the fake EFI_DEVICE_PATH_TO_TEXT_PROTOCOL. */
struct DevicePathToTextCall {
        std::string text; /* what it answered, in UTF-8 */
        bool display_only;
        bool allow_shortcuts;
};

/* "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" in upper case. */
std::string guid_text(const zl::EFI_GUID &guid);

/* The text form of the path at p up to its end node, as the fake to-text protocol gives it:
 * nodes joined by "/", instances by ",", file-path nodes as their names, known nodes as
 * Pci(...), PciRoot(...), Uri(...), HD(...), VenMedia(...), Fv(...), FvFile(...), and any
 * other node as Path(type,subtype,HEX). The text stops at a node too short to step past;
 * otherwise the path must be terminated. */
std::u16string device_path_text(const void *p);
/* The text of the one node at n, as device_path_text() writes it. */
std::u16string device_node_text(const uint8_t *n);

} /* namespace fake */
