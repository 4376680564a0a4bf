/* The fake memory-attribute protocol. */
#include "fake-memory-attribute.h"

namespace fake {

using namespace zl;

// The three protocol functions pass their arguments through here, which picks the status, appends
// the call to the unit's list and returns that status. No attributes are stored, so a Set or Clear
// does not change what a later Get answers.
static EFI_STATUS record(const char *op, const char *member, EFI_PHYSICAL_ADDRESS base,
                         uint64_t length, uint64_t attributes) {
        Firmware &f = Firmware::current();
        EFI_STATUS s = f.injected(member);
        // An injected error takes precedence over the argument check. Otherwise an empty range, or
        // a bit outside RP, XP and RO, is refused, and the refused call is still recorded with its
        // status.
        if (s == EFI_SUCCESS && (length == 0 || (attributes & ~(EFI_MEMORY_RP | EFI_MEMORY_XP |
                                                                EFI_MEMORY_RO)) != 0))
                s = EFI_INVALID_PARAMETER;
        memory_attribute(f).calls.push_back({ op, base, length, attributes, s });
        return s;
}

static EFI_STATUS get_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL *, EFI_PHYSICAL_ADDRESS base,
                                 uint64_t length, uint64_t *attributes) {
        // A call without an output pointer returns before record(), so it leaves no entry.
        if (!attributes)
                return EFI_INVALID_PARAMETER;
        *attributes = EFI_MEMORY_XP;
        return record("Get", "MemoryAttribute.GetMemoryAttributes", base, length, 0);
}

static EFI_STATUS set_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL *, EFI_PHYSICAL_ADDRESS base,
                                 uint64_t length, uint64_t attributes) {
        return record("Set", "MemoryAttribute.SetMemoryAttributes", base, length, attributes);
}

static EFI_STATUS clear_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL *, EFI_PHYSICAL_ADDRESS base,
                                   uint64_t length, uint64_t attributes) {
        return record("Clear", "MemoryAttribute.ClearMemoryAttributes", base, length, attributes);
}

void MemoryAttribute::install() {
        // The initialiser is positional: get, set, clear must match the member order of the
        // protocol.
        protocol = { get_attributes, set_attributes, clear_attributes };
        Firmware &f = Firmware::current();
        f.install_protocol(f.new_handle(), EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &protocol);
}

} /* namespace fake */
