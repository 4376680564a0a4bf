/* The fake HII database. */
#include "fake-hii-database.h"

#include <cstring>

namespace fake {

using namespace zl;

// Stores HII package lists as raw bytes and answers the keyboard-layout calls by parsing them anew
// each time. Lists come in through new_package_list() or add_package_list(); layouts() walks them
// and is the source for finding, reading and choosing a layout, so these agree on what is
// registered. The chosen layout is kept as a GUID and looked up again on each read. The builders
// layout() and package_list() write the byte format that layouts() reads, through the same kind of
// small put and get helpers.
static void put16(std::vector<uint8_t> &b, size_t at, uint16_t v) {
        memcpy(b.data() + at, &v, sizeof(v));
}
static void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
        memcpy(b.data() + at, &v, sizeof(v));
}
// Packages and layouts follow each other without padding, so a field can sit at an odd address;
// memcpy reads it without needing alignment.
static uint32_t get32(const uint8_t *p) {
        uint32_t v;
        memcpy(&v, p, sizeof(v));
        return v;
}
static uint16_t get16(const uint8_t *p) {
        uint16_t v;
        memcpy(&v, p, sizeof(v));
        return v;
}

std::vector<std::vector<uint8_t>> HiiDatabase::layouts() const {
        std::vector<std::vector<uint8_t>> out;
        for (const auto &list : package_lists) {
                if (list.size() < sizeof(EFI_HII_PACKAGE_LIST_HEADER))
                        continue;
                // The list's own length field follows its 16-byte GUID. Taking the smaller of it
                // and the stored size keeps a list that claims too much from being read past its
                // bytes.
                size_t end = std::min<size_t>(list.size(), get32(list.data() + 16));
                size_t p = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
                while (p + sizeof(EFI_HII_PACKAGE_HEADER) <= end) {
                        // One 32-bit word holds the length in its low 24 bits and the type in the
                        // top 8: 0xDF000004 is an end package of 4 bytes.
                        uint32_t lt = get32(list.data() + p);
                        size_t length = lt & 0xFFFFFF;
                        uint8_t type = lt >> 24;
                        // A length below the header size could keep the walk in place for ever,
                        // and one beyond the end would read foreign bytes. Either ends this list
                        // only; the next list is still walked.
                        if (type == EFI_HII_PACKAGE_END || length < sizeof(EFI_HII_PACKAGE_HEADER) ||
                            length > end - p)
                                break;
                        // The 4-byte package header and the 2-byte layout count make the 6 bytes
                        // that must be present.
                        if (type == EFI_HII_PACKAGE_KEYBOARD_LAYOUT && length >= 6) {
                                size_t q = p + 6, package_end = p + length;
                                uint16_t n = get16(list.data() + p + 4);
                                // Both the count and the package's bytes bound the loop, so a
                                // count that is too high yields just the layouts that are there.
                                for (uint16_t i = 0; i < n && q + 2 <= package_end; i++) {
                                        size_t l = get16(list.data() + q);
                                        // The minimum guarantees callers the whole fixed part,
                                        // including the GUID at offset 2. A bad length gives up
                                        // the rest of this package, and the walk goes on at the
                                        // next one.
                                        if (l < sizeof(EFI_HII_KEYBOARD_LAYOUT) || l > package_end - q)
                                                break;
                                        out.emplace_back(list.begin() + q, list.begin() + q + l);
                                        q += l;
                                }
                        }
                        p += length;
                }
        }
        return out;
}

static EFI_STATUS new_package_list(const EFI_HII_DATABASE_PROTOCOL *, const EFI_HII_PACKAGE_LIST_HEADER *list,
                                   EFI_HANDLE, EFI_HII_HANDLE *ret) {
        Firmware &f = Firmware::current();
        EFI_STATUS inj = f.injected("HiiDatabase.NewPackageList");
        if (inj != EFI_SUCCESS)
                return inj;
        if (!list || !ret || list->PackageLength < sizeof(*list))
                return EFI_INVALID_PARAMETER;
        HiiDatabase &db = hii_database(f);
        const uint8_t *p = (const uint8_t *) list;
        // The bytes are copied, so the database does not depend on the caller's list afterwards.
        // The handle is the number of lists after the addition: the first list gets 1, and no
        // handle is null.
        db.package_lists.emplace_back(p, p + list->PackageLength);
        *ret = (EFI_HII_HANDLE) (uintptr_t) db.package_lists.size();
        return EFI_SUCCESS;
}

static EFI_STATUS find_keyboard_layouts(const EFI_HII_DATABASE_PROTOCOL *, uint16_t *length, EFI_GUID *buffer) {
        Firmware &f = Firmware::current();
        EFI_STATUS inj = f.injected("HiiDatabase.FindKeyboardLayouts");
        if (inj != EFI_SUCCESS)
                return inj;
        if (!length)
                return EFI_INVALID_PARAMETER;
        auto all = hii_database(f).layouts();
        if (all.empty())
                return EFI_NOT_FOUND;
        // The size is in bytes, not in GUIDs: three layouts need 48. A call without a buffer gets
        // this number to allocate by.
        size_t need = all.size() * sizeof(EFI_GUID);
        if (!buffer || *length < need) {
                *length = (uint16_t) need;
                return EFI_BUFFER_TOO_SMALL;
        }
        for (size_t i = 0; i < all.size(); i++)
                memcpy(buffer + i, all[i].data() + 2, sizeof(EFI_GUID));
        *length = (uint16_t) need;
        return EFI_SUCCESS;
}

// Compares the GUID behind the 2-byte length. The layout must have at least 18 bytes, which those
// from layouts() have.
static bool guid_of(const std::vector<uint8_t> &layout, const EFI_GUID &guid) {
        return memcmp(layout.data() + 2, &guid, sizeof(guid)) == 0;
}

static EFI_STATUS get_keyboard_layout(const EFI_HII_DATABASE_PROTOCOL *, const EFI_GUID *key, uint16_t *length,
                                      EFI_HII_KEYBOARD_LAYOUT *buffer) {
        Firmware &f = Firmware::current();
        EFI_STATUS inj = f.injected("HiiDatabase.GetKeyboardLayout");
        if (inj != EFI_SUCCESS)
                return inj;
        if (!length)
                return EFI_INVALID_PARAMETER;
        HiiDatabase &db = hii_database(f);

        // A null key asks for the current layout: current_bytes if a test set them, else the one
        // whose GUID was chosen. A given key is looked up among the registered layouts even when
        // current_bytes is set. With duplicate GUIDs the first registered layout wins.
        std::optional<std::vector<uint8_t>> found;
        if (!key && db.current_bytes)
                found = db.current_bytes;
        else if (key || db.current) {
                EFI_GUID want = key ? *key : *db.current;
                for (auto &l : db.layouts())
                        if (guid_of(l, want)) {
                                found = l;
                                break;
                        }
        }
        if (!found)
                return EFI_NOT_FOUND;

        uint16_t size = (uint16_t) found->size();
        if (!buffer || *length < size) {
                // probe_status replaces the answer to a query without a buffer and leaves *length
                // untouched. A buffer that is merely too small still gets the needed size.
                if (!buffer && db.probe_status)
                        return *db.probe_status;
                *length = size;
                return EFI_BUFFER_TOO_SMALL;
        }
        // The full layout is copied whatever length is reported next; read_length changes the
        // report alone. The other value is capped at 65535 to fit the 16-bit length.
        memcpy(buffer, found->data(), size);
        *length = db.read_length ? *db.read_length
                                 : (uint16_t) std::min<size_t>(f.reported_size(size, *length), UINT16_MAX);
        return EFI_SUCCESS;
}

static EFI_STATUS set_keyboard_layout(const EFI_HII_DATABASE_PROTOCOL *, const EFI_GUID *key) {
        Firmware &f = Firmware::current();
        EFI_STATUS inj = f.injected("HiiDatabase.SetKeyboardLayout");
        if (inj != EFI_SUCCESS)
                return inj;
        if (!key)
                return EFI_INVALID_PARAMETER;
        HiiDatabase &db = hii_database(f);
        for (auto &l : db.layouts())
                if (guid_of(l, *key)) {
                        // The choice changes only for a registered GUID, so a refused call leaves
                        // the previous layout current.
                        db.current = *key;
                        return EFI_SUCCESS;
                }
        return EFI_NOT_FOUND;
}

void HiiDatabase::install() {
        Firmware &f = Firmware::current();
        protocol.NewPackageList = new_package_list;
        protocol.FindKeyboardLayouts = find_keyboard_layouts;
        protocol.GetKeyboardLayout = get_keyboard_layout;
        protocol.SetKeyboardLayout = set_keyboard_layout;
        handle = f.new_handle();
        f.install_protocol(handle, EFI_HII_DATABASE_PROTOCOL_GUID, &protocol);
}

void HiiDatabase::add_package_list(const std::vector<uint8_t> &list) {
        package_lists.push_back(list);
}

std::vector<uint8_t> HiiDatabase::layout(const EFI_GUID &guid, const std::vector<std::u16string> &descriptions) {
        // The fixed part is followed by the 2-byte description count. The offsets used below are 0
        // for the total length, 2 for the GUID, 18 for the offset of the descriptions, 22 for the
        // number of keys and 23 for the description count.
        std::vector<uint8_t> b(sizeof(EFI_HII_KEYBOARD_LAYOUT) + 2);
        memcpy(b.data() + 2, &guid, sizeof(guid));
        put32(b, 18, sizeof(EFI_HII_KEYBOARD_LAYOUT));
        b[22] = 0; /* no key descriptors */
        put16(b, 23, (uint16_t) descriptions.size());
        for (const auto &d : descriptions) {
                // Each UTF-16 unit is stored low byte first and the text ends with two zero bytes,
                // so "en" takes 6 bytes: 65 00 6E 00 00 00.
                for (char16_t c : d) {
                        b.push_back(uint8_t(c));
                        b.push_back(uint8_t(c >> 8));
                }
                b.push_back(0);
                b.push_back(0);
        }
        // The length covers the whole layout, so it can be filled in only after the last
        // description.
        put16(b, 0, (uint16_t) b.size());
        return b;
}

std::vector<uint8_t> HiiDatabase::package_list(const EFI_GUID &list_guid,
                                               const std::vector<std::vector<uint8_t>> &layouts) {
        std::vector<uint8_t> package(6);
        put16(package, 4, (uint16_t) layouts.size());
        for (const auto &l : layouts)
                package.insert(package.end(), l.begin(), l.end());
        // The package length includes its 6 leading bytes and must fit in 24 bits, as the type
        // takes the top 8.
        put32(package, 0, uint32_t(package.size()) | uint32_t(EFI_HII_PACKAGE_KEYBOARD_LAYOUT) << 24);

        std::vector<uint8_t> list(sizeof(EFI_HII_PACKAGE_LIST_HEADER));
        memcpy(list.data(), &list_guid, sizeof(list_guid));
        list.insert(list.end(), package.begin(), package.end());
        std::vector<uint8_t> end(4);
        put32(end, 0, 4u | uint32_t(EFI_HII_PACKAGE_END) << 24);
        list.insert(list.end(), end.begin(), end.end());
        // The total includes the list header and the end package, and stands at offset 16, where
        // layouts() looks for it.
        put32(list, 16, (uint32_t) list.size());
        return list;
}

} /* namespace fake */
