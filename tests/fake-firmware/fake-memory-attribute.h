/* EFI_MEMORY_ATTRIBUTE_PROTOCOL for host tests: records every call; Get answers XP.
 *
 * Injection names: "MemoryAttribute.GetMemoryAttributes", "MemoryAttribute.SetMemoryAttributes",
 * "MemoryAttribute.ClearMemoryAttributes". */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fake-firmware.h"

namespace fake {

/* One call: "Get", "Set" or "Clear". */
struct MemoryAttributeCall {
        std::string op;
        uint64_t base;
        uint64_t length;
        uint64_t attributes;
        zl::EFI_STATUS status;
};

struct MemoryAttribute : Unit {
        zl::EFI_MEMORY_ATTRIBUTE_PROTOCOL protocol{};
        std::vector<MemoryAttributeCall> calls;

        /* Installs the protocol on a new handle. */
        void install();
};

inline MemoryAttribute &memory_attribute(Firmware &fw) {
        return fw.unit<MemoryAttribute>();
}

} /* namespace fake */
