/* Device paths on handles, LocateDevicePath, and the optional to-text protocol. */
#include "fake-device-path.h"

#include <cstdio>
#include <cstring>

#include "fake-firmware.h"

namespace fake {

using namespace zl;

// Builds device paths as raw bytes, turns them into text and finds handles by them. The builder
// methods gather a payload with the put helpers and pass it to node(), which adds the header. The
// text functions and matched_prefix() walk the same layout from node to node by its length field.
// set_device_path() places such bytes on a handle, where locate_device_path() compares them with
// the caller's path.
static void put16(std::vector<uint8_t> &v, uint16_t x) {
        // Low byte first: 0x1234 becomes 34 12.
        v.push_back(uint8_t(x));
        v.push_back(uint8_t(x >> 8));
}
static void put32(std::vector<uint8_t> &v, uint32_t x) {
        for (int i = 0; i < 4; i++)
                v.push_back(uint8_t(x >> (8 * i)));
}
static void put64(std::vector<uint8_t> &v, uint64_t x) {
        for (int i = 0; i < 8; i++)
                v.push_back(uint8_t(x >> (8 * i)));
}
static void put_guid(std::vector<uint8_t> &v, const EFI_GUID &g) {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(&g);
        // Copies the GUID as it lies in memory, which read_guid() reverses.
        v.insert(v.end(), p, p + sizeof(g));
}

DevicePath &DevicePath::node(uint8_t type, uint8_t subtype, const std::vector<uint8_t> &payload) {
        bytes.push_back(type);
        bytes.push_back(subtype);
        // The length covers the 4 header bytes: a 16-byte GUID payload gives 20, stored as 14 00.
        // The field has 16 bits, so a payload may have at most 65531 bytes.
        put16(bytes, uint16_t(4 + payload.size()));
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        return *this;
}

DevicePath &DevicePath::raw(const std::vector<uint8_t> &b) {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
}

DevicePath &DevicePath::pci_root(uint32_t uid) {
        std::vector<uint8_t> p;
        put32(p, 0x0a0341d0); /* EISA id of PNP0A03 */
        put32(p, uid);
        return node(ACPI_DEVICE_PATH, ACPI_DP, p);
}

DevicePath &DevicePath::pci(uint8_t device, uint8_t function) {
        // The payload holds the function before the device, the reverse of the parameters:
        // pci(0x1F, 2) stores 02 1F.
        return node(HARDWARE_DEVICE_PATH, HW_PCI_DP, { function, device });
}

DevicePath &DevicePath::uri(const std::string &url) {
        // No NUL follows the URL; the node length alone says where it ends.
        return node(MESSAGING_DEVICE_PATH, MSG_URI_DP, std::vector<uint8_t>(url.begin(), url.end()));
}

DevicePath &DevicePath::hard_drive_gpt(uint32_t number, uint64_t start, uint64_t size,
                                       const EFI_GUID &partition_guid) {
        std::vector<uint8_t> p;
        put32(p, number);
        put64(p, start);
        put64(p, size);
        put_guid(p, partition_guid);
        // The payload so far is 4 + 8 + 8 + 16 = 36 bytes, so these two bytes land at offsets 36
        // and 37. device_node_text() expects exactly 38 bytes and reads the signature type at 37.
        p.push_back(MBR_TYPE_EFI_PARTITION_TABLE_HEADER);
        p.push_back(SIGNATURE_TYPE_GUID);
        return node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, p);
}

DevicePath &DevicePath::vendor_media(const EFI_GUID &guid, const std::vector<uint8_t> &data) {
        std::vector<uint8_t> p;
        put_guid(p, guid);
        p.insert(p.end(), data.begin(), data.end());
        return node(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, p);
}

DevicePath &DevicePath::firmware_volume(const EFI_GUID &guid) {
        std::vector<uint8_t> p;
        put_guid(p, guid);
        return node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, p);
}

DevicePath &DevicePath::file(const std::u16string &name) {
        std::vector<uint8_t> p;
        for (char16_t c : name)
                put16(p, c);
        // Written even for an empty name, whose node is then 6 bytes long.
        put16(p, 0);
        return node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, p);
}

DevicePath &DevicePath::end_instance() {
        return node(END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE);
}

std::vector<uint8_t> DevicePath::end() const {
        // Works on a copy, so the builder stays unterminated and can take more nodes after the
        // call.
        std::vector<uint8_t> v = bytes;
        v.insert(v.end(), { END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0 });
        return v;
}

std::string guid_text(const EFI_GUID &g) {
        // The text has 32 digits and 4 dashes, 37 bytes with the NUL.
        char buf[40];
        std::snprintf(buf, sizeof(buf), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                      g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                      g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
        return buf;
}

// Reads an n-byte little-endian number byte by byte, so p needs no alignment: 2A 01 gives 0x012A.
// n may be at most 8, the width of the result.
static uint64_t get_le(const uint8_t *p, size_t n) {
        uint64_t v = 0;
        for (size_t i = 0; i < n; i++)
                v |= uint64_t(p[i]) << (8 * i);
        return v;
}

static std::string hex_upper(const uint8_t *p, size_t n) {
        std::string s;
        char buf[3];
        for (size_t i = 0; i < n; i++) {
                std::snprintf(buf, sizeof(buf), "%02X", p[i]);
                s += buf;
        }
        return s;
}

static std::string hex_num(uint64_t v) {
        char buf[24];
        std::snprintf(buf, sizeof(buf), "0x%llX", (unsigned long long) v);
        return buf;
}

static EFI_GUID read_guid(const uint8_t *p) {
        EFI_GUID g;
        // Copied rather than cast, because a GUID inside a node may lie at an unaligned address.
        std::memcpy(&g, p, sizeof(g));
        return g;
}

/* The text of one node (not an end node). */
std::u16string device_node_text(const uint8_t *n) {
        uint8_t type = n[0], subtype = n[1];
        size_t len = size_t(get_le(n + 2, 2));
        // A length below 4 would make the payload size below wrap around to a huge number.
        if (len < 4)
                return u"";
        const uint8_t *pl = n + 4;
        size_t pn = len - 4;

        if (type == MEDIA_DEVICE_PATH && subtype == MEDIA_FILEPATH_DP) {
                std::u16string name;
                // The bound keeps both bytes of a unit inside the payload, so an odd last byte is
                // ignored and a name without a NUL ends with the node.
                for (size_t i = 0; i + 1 < pn; i += 2) {
                        char16_t c = char16_t(get_le(pl + i, 2));
                        if (c == 0)
                                break;
                        name += c;
                }
                return name;
        }

        std::string s;
        // The known forms with fixed fields are used only when the payload size fits them, which
        // keeps the reads inside the node. A PCI node with 3 payload bytes, say, falls through to
        // the Path(...) form.
        if (type == HARDWARE_DEVICE_PATH && subtype == HW_PCI_DP && pn == 2)
                s = "Pci(" + hex_num(pl[1]) + "," + hex_num(pl[0]) + ")";
        else if (type == ACPI_DEVICE_PATH && subtype == ACPI_DP && pn == 8 &&
                 get_le(pl, 4) == 0x0a0341d0)
                s = "PciRoot(" + hex_num(get_le(pl + 4, 4)) + ")";
        else if (type == MESSAGING_DEVICE_PATH && subtype == MSG_URI_DP)
                s = "Uri(" + std::string(reinterpret_cast<const char *>(pl), pn) + ")";
        else if (type == MEDIA_DEVICE_PATH && subtype == MEDIA_HARDDRIVE_DP && pn == 38) {
                // The signature field starts at offset 20, after number (0), start (4) and size
                // (12). A GUID signature uses all 16 bytes, and any other type is shown as MBR
                // with the first 4.
                std::string sig = pl[37] == SIGNATURE_TYPE_GUID
                                          ? "GPT," + guid_text(read_guid(pl + 20))
                                          : "MBR," + hex_num(get_le(pl + 20, 4));
                s = "HD(" + std::to_string(get_le(pl, 4)) + "," + sig + "," +
                    hex_num(get_le(pl + 4, 8)) + "," + hex_num(get_le(pl + 12, 8)) + ")";
        } else if (type == MEDIA_DEVICE_PATH && subtype == MEDIA_VENDOR_DP && pn >= 16) {
                s = "VenMedia(" + guid_text(read_guid(pl));
                // The GUID takes the first 16 bytes; vendor data follows as hex only if there is
                // any.
                if (pn > 16)
                        s += "," + hex_upper(pl + 16, pn - 16);
                s += ")";
        } else if (type == MEDIA_DEVICE_PATH && subtype == MEDIA_PIWG_FW_VOL_DP && pn == 16)
                s = "Fv(" + guid_text(read_guid(pl)) + ")";
        else if (type == MEDIA_DEVICE_PATH && subtype == MEDIA_PIWG_FW_FILE_DP && pn == 16)
                s = "FvFile(" + guid_text(read_guid(pl)) + ")";
        else {
                s = "Path(" + std::to_string(type) + "," + std::to_string(subtype);
                if (pn > 0)
                        s += "," + hex_upper(pl, pn);
                s += ")";
        }
        return to_utf16(s);
}

// Walks the path node by node and adds separators as it goes: a PCI root with UID 0 followed by
// device 0x1F, function 2 reads PciRoot(0x0)/Pci(0x1F,0x2).
std::u16string device_path_text(const void *p) {
        const uint8_t *n = static_cast<const uint8_t *>(p);
        std::u16string text;
        bool after_instance = true; /* no "/" before the first node of an instance */
        for (;;) {
                uint8_t type = n[0], subtype = n[1];
                size_t len = size_t(get_le(n + 2, 2));
                if (type == END_DEVICE_PATH_TYPE && subtype == END_ENTIRE_DEVICE_PATH_SUBTYPE)
                        return text;
                if (len < 4)
                        return text; /* malformed: stop rather than loop */
                if (type == END_DEVICE_PATH_TYPE) {
                        // The whole-path end has returned above, so this end node separates two
                        // instances, and the flag keeps a "/" from following the comma.
                        text += u",";
                        after_instance = true;
                } else {
                        if (!after_instance)
                                text += u"/";
                        text += device_node_text(n);
                        after_instance = false;
                }
                n += len;
        }
}

/* ---- the services ---- */

static EFI_STATUS locate_device_path(const EFI_GUID *protocol, EFI_DEVICE_PATH **dp,
                                     EFI_HANDLE *device);

/* Bytes of handle_path (its first instance, without the end node) when it is a node-wise
 * prefix of target; -1 otherwise. */
static long matched_prefix(const uint8_t *handle_path, const uint8_t *target) {
        size_t off = 0;
        for (;;) {
                const uint8_t *h = handle_path + off, *t = target + off;
                // The handle's path is used up with every node matched, so off is the length of
                // the prefix. A path that is just an end node gives 0, which still counts as a
                // match.
                if (h[0] == END_DEVICE_PATH_TYPE)
                        return long(off);
                size_t hl = size_t(get_le(h + 2, 2)), tl = size_t(get_le(t + 2, 2));
                // The target must not end first, and the lengths are compared before the bytes so
                // that memcmp stays within both nodes. A length below 4 is refused because off
                // might otherwise never advance.
                if (t[0] == END_DEVICE_PATH_TYPE || hl != tl || hl < 4 ||
                    std::memcmp(h, t, hl) != 0)
                        return -1;
                off += hl;
        }
}

// Finds the handle with the wanted protocol whose path is the longest prefix of *dp. With handles
// at PciRoot (12 bytes) and PciRoot/Pci (18 bytes), a target PciRoot/Pci/HD picks the second, and
// *dp moves on 18 bytes to the HD node.
static EFI_STATUS locate_device_path(const EFI_GUID *protocol, EFI_DEVICE_PATH **dp,
                                     EFI_HANDLE *device) {
        Firmware &f = Firmware::current();
        CallSite site{ "LocateDevicePath", {}, {}, {}, {}, {} };
        if (protocol)
                site.protocols.push_back(*protocol);
        EFI_STATUS inj = f.injected(site);
        if (inj != EFI_SUCCESS)
                return inj;
        if (!protocol || !dp || !*dp || !device)
                return EFI_INVALID_PARAMETER;

        EFI_HANDLE best = nullptr;
        // Starts below 0 so that even a match of length 0 beats it.
        long best_len = -1;
        /* Every handle's device-path protocol counts, also one that the code under test
         * installed itself (the initrd media device). */
        for (auto &[h, list] : f.handles) {
                const void *path = f.find_protocol(h, EFI_DEVICE_PATH_PROTOCOL_GUID);
                // A handle needs both a device path and the wanted protocol to be a candidate.
                if (!path || !f.find_protocol(h, *protocol))
                        continue;
                long m = matched_prefix(static_cast<const uint8_t *>(path),
                                        reinterpret_cast<const uint8_t *>(*dp));
                // Strictly greater, so of two equally long matches the one met first stays.
                if (m > best_len) {
                        best = h;
                        best_len = m;
                }
        }
        // *dp and *device are left untouched when nothing matches.
        if (best_len < 0)
                return EFI_NOT_FOUND;

        *dp = reinterpret_cast<EFI_DEVICE_PATH *>(reinterpret_cast<uint8_t *>(*dp) + best_len);
        *device = best;
        // *dp now points into the caller's own path, at the first node that was not matched, or at
        // its end node after a full match.
        return EFI_SUCCESS;
}

void Firmware::set_device_path(EFI_HANDLE handle, const std::vector<uint8_t> &path) {
        auto &slot = device_paths[handle];
        // Taken before the slot is replaced, since this address is how the loop below recognises
        // the entry that set_device_path() installed earlier.
        void *old = slot ? slot->data() : nullptr;
        slot = std::make_unique<std::vector<uint8_t>>(path);
        auto &list = handles[handle];
        for (auto &[g, p] : list)
                if (efi_guid_equal(g, EFI_DEVICE_PATH_PROTOCOL_GUID) && p == old) {
                        // Repointing the entry keeps a second call for the same handle from adding
                        // a second device path.
                        p = slot->data();
                        return;
                }
        install_protocol(handle, EFI_DEVICE_PATH_PROTOCOL_GUID, slot->data());
}

void Firmware::install_storage_services() {
        bs.LocateDevicePath = locate_device_path;
}

} /* namespace fake */
