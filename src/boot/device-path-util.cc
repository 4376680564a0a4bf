/*
 * Builds, copies, compares, measures and prints UEFI device paths, which are runs of nodes of
 * varying length, each starting with a type, a subtype and its own length, closed by an end node.
 * Walks step from node to node by that length, so a node is checked before it is stepped over;
 * find_end() does this for the functions that need a path's extent. The builders compute the full
 * size, allocate one block and hand it to the caller. device_path_is_valid() differs from the rest
 * in taking a byte limit, which makes it the check for a path whose extent is not yet known.
 */
#include "device-path-util.h"

#include "efi-string.h"
#include "util.h"

namespace zl {

/* The vendor of the media node with which firmware marks media it carries itself. */
constexpr EFI_GUID FIRMWARE_MEDIA_VENDOR_GUID = {
        0x1428f772, 0xb64a, 0x441e, { 0xb8, 0xc3, 0x9e, 0xbd, 0xd7, 0xf8, 0x93, 0xc7 } };

/* The largest payload a node can carry: its Length is 16 bits and counts the header. */
constexpr size_t DEVICE_PATH_PAYLOAD_MAX = UINT16_MAX - sizeof(EFI_DEVICE_PATH);

// Offsets between nodes are in bytes; arithmetic on EFI_DEVICE_PATH pointers would count in whole
// headers.
static uint8_t *bytes(EFI_DEVICE_PATH *dp) {
        return reinterpret_cast<uint8_t *>(dp);
}
static const uint8_t *bytes(const EFI_DEVICE_PATH *dp) {
        return reinterpret_cast<const uint8_t *>(dp);
}

// length includes the header and is cut to 16 bits, so a caller with a variable payload must first
// hold it against DEVICE_PATH_PAYLOAD_MAX, 65535 - 4 = 65531.
static void write_node_header(EFI_DEVICE_PATH *dp, uint8_t type, uint8_t subtype, size_t length) {
        dp->Type = type;
        dp->SubType = subtype;
        dp->Length = (uint16_t) length;
}

static void write_end_node(EFI_DEVICE_PATH *dp) {
        write_node_header(dp, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE,
                          sizeof(EFI_DEVICE_PATH));
}

/* The end node of dp, or the first node too short to step past, which ends a malformed path
 * just as well. */
static const EFI_DEVICE_PATH *find_end(const EFI_DEVICE_PATH *dp) {
        // A node with Length 0 would never move the walk forward, hence the soundness test before
        // each step.
        while (!device_path_is_end(dp) && device_path_node_is_sound(dp))
                dp = device_path_next_node(dp);
        return dp;
}

// The result is the device's path without its end node, a file-path node and a new end node. With
// a prefix of 30 bytes and the file "\EFI", the name takes (4 + 1) * 2 = 10 bytes and the block 30
// + 10 + 8 = 48.
EFI_STATUS make_file_device_path(EFI_HANDLE device, const CHAR16 *file, EFI_DEVICE_PATH **ret_dp) {
        assert(file);
        assert(ret_dp);

        EFI_DEVICE_PATH *dp;
        EFI_STATUS err = handle_protocol(device, &dp);
        if (err != EFI_SUCCESS)
                return err;

        const EFI_DEVICE_PATH *end = find_end(dp);
        // A malformed device path is refused here, whereas device_path_dup() cuts it short.
        if (!device_path_is_end(end))
                return EFI_INVALID_PARAMETER;
        size_t prefix = (size_t) (bytes(end) - bytes(dp));

        // The NUL is part of the node's payload, unlike in the URI node below.
        size_t name_size = (strnlen16(file, SIZE_MAX) + 1) * sizeof(CHAR16);
        if (name_size > DEVICE_PATH_PAYLOAD_MAX)
                return EFI_INVALID_PARAMETER;

        uint8_t *p = static_cast<uint8_t *>(xmalloc(prefix + name_size + 2 * sizeof(EFI_DEVICE_PATH)));
        memcpy(p, dp, prefix);
        EFI_DEVICE_PATH *node = reinterpret_cast<EFI_DEVICE_PATH *>(p + prefix);
        write_node_header(node, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP,
                          sizeof(EFI_DEVICE_PATH) + name_size);
        // Copied as bytes, because a prefix of odd length leaves the name unaligned.
        memcpy(bytes(node) + sizeof(EFI_DEVICE_PATH), file, name_size);
        // device_path_next_node() goes by the Length of node, so the header must already be
        // written.
        write_end_node(device_path_next_node(node));

        *ret_dp = reinterpret_cast<EFI_DEVICE_PATH *>(p);
        return EFI_SUCCESS;
}

EFI_STATUS make_url_device_path(const CHAR16 *url, EFI_DEVICE_PATH **ret) {
        assert(url);
        assert(ret);

        // A URL that cannot be turned into ASCII yields NULL and is refused.
        PoolPtr<char> ascii(xstrn16_to_ascii(url, SIZE_MAX));
        if (!ascii)
                return EFI_INVALID_PARAMETER;

        size_t len = strnlen8(ascii, SIZE_MAX);
        if (len > DEVICE_PATH_PAYLOAD_MAX)
                return EFI_INVALID_PARAMETER;

        size_t t = len + 2 * sizeof(EFI_DEVICE_PATH);
        EFI_DEVICE_PATH *dp = static_cast<EFI_DEVICE_PATH *>(xmalloc(t));
        write_node_header(dp, MESSAGING_DEVICE_PATH, MSG_URI_DP, sizeof(EFI_DEVICE_PATH) + len);
        // The NUL stays out: the node's Length alone tells where the URL ends.
        memcpy(bytes(dp) + sizeof(EFI_DEVICE_PATH), ascii, len);

        EFI_DEVICE_PATH *end = device_path_next_node(dp);
        write_end_node(end);
        assert(((uint8_t*) end + sizeof(EFI_DEVICE_PATH)) == ((uint8_t*) dp + t));

        *ret = dp;
        return EFI_SUCCESS;
}

/* The path name of a file-path node as a new aligned string, read up to its NUL and never
 * beyond the node. */
static CHAR16 *file_path_node_name(const EFI_DEVICE_PATH *node) {
        // The node must be sound, as a Length below 4 would wrap around here. The division drops
        // an odd last byte: Length 14 gives 5 units, and so does 15.
        size_t n = (node->Length - sizeof(EFI_DEVICE_PATH)) / sizeof(CHAR16);
        CHAR16 *name = xnew_array<CHAR16>(n + 1);
        // The payload may be unaligned, so it is copied bytewise before being read as CHAR16; the
        // extra unit ends the string even when the node has no NUL.
        memcpy(name, bytes(node) + sizeof(EFI_DEVICE_PATH), n * sizeof(CHAR16));
        name[n] = 0;
        return name;
}

// The firmware's own converter is preferred; the loop below is used when that protocol is not
// installed. There a node of type 3, subtype 5 without payload, followed by the file node "x.efi",
// becomes "Path(3,5)\x.efi".
EFI_STATUS device_path_to_str(const EFI_DEVICE_PATH *dp, CHAR16 **ret) {
        assert(dp);
        assert(ret);

        EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *dp_to_text;
        if (locate_protocol(&dp_to_text) == EFI_SUCCESS) {
                // Both flags are off, asking for the full text rather than the display-only or
                // shortcut forms.
                CHAR16 *text = dp_to_text->ConvertDevicePathToText(dp, false, false);
                if (!text)
                        return EFI_OUT_OF_RESOURCES;
                *ret = text;
                return EFI_SUCCESS;
        }

        /* No firmware help: an own text, node by node. */
        PoolPtr<CHAR16> str;
        for (const EFI_DEVICE_PATH *node = dp; !device_path_is_end(node);
             node = device_path_next_node(node)) {
                if (!device_path_node_is_sound(node))
                        return EFI_INVALID_PARAMETER;

                // old points into str, so the new text has to be finished before str.reset() frees
                // the previous one.
                const CHAR16 *old = str ? str.get() : u"";
                CHAR16 *s;
                if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_FILEPATH_DP) {
                        PoolPtr<CHAR16> name(file_path_node_name(node));
                        s = xformat(EFI_SUCCESS, "%ls%s%ls", old, str ? "\\" : "", name.get());
                } else if (node->Type == END_DEVICE_PATH_TYPE &&
                           node->SubType == END_INSTANCE_DEVICE_PATH_SUBTYPE) {
                        s = xformat(EFI_SUCCESS, "%ls%s,", old, str ? "\\" : "");
                } else {
                        size_t payload = node->Length - sizeof(EFI_DEVICE_PATH);
                        PoolPtr<CHAR16> hex(hexdump(bytes(node) + sizeof(EFI_DEVICE_PATH), payload));
                        s = xformat(EFI_SUCCESS, "%ls%sPath(%u,%u%s%ls)", old, str ? "/" : "",
                                    node->Type, node->SubType, payload > 0 ? "," : "",
                                    hex.get());
                }
                str.reset(s);
        }

        *ret = str.take();
        return EFI_SUCCESS;
}

// A NULL prefix matches anything, even a NULL dp, because it is tested first. Equal paths count as
// prefixed too.
bool device_path_has_prefix(const EFI_DEVICE_PATH *dp, const EFI_DEVICE_PATH *prefix) {
        if (!prefix)
                return true;
        if (!dp)
                return false;

        for (;;) {
                // The prefix is tested for its end first: once it runs out, whatever dp still
                // holds does not matter.
                if (device_path_is_end(prefix))
                        return true;
                if (device_path_is_end(dp))
                        return false;
                // Equal lengths let the one soundness test on dp cover both nodes, and keep
                // memcmp() within both. The comparison takes in header and payload.
                if (dp->Length != prefix->Length)
                        return false;
                if (!device_path_node_is_sound(dp))
                        return false;
                if (memcmp(dp, prefix, dp->Length) != 0)
                        return false;

                dp = device_path_next_node(dp);
                prefix = device_path_next_node(prefix);
        }
}

// Whatever follows node in path is dropped, not kept behind new_node. With nodes of 12 and 20
// bytes, replacing the second by one of 30 gives 12 + 30 + 4 = 46 bytes. A NULL node appends at
// the end, a NULL new_node just cuts. node must point into path itself, since the kept length is
// the distance between the two.
EFI_DEVICE_PATH *device_path_replace_node(const EFI_DEVICE_PATH *path,
                                          const EFI_DEVICE_PATH *node,
                                          const EFI_DEVICE_PATH *new_node) {
        assert(path);

        if (!node)
                node = find_end(path);

        size_t len = (size_t) (bytes(node) - bytes(path));
        size_t new_node_len = new_node ? new_node->Length : 0;

        uint8_t *p = static_cast<uint8_t *>(xmalloc(len + new_node_len + sizeof(EFI_DEVICE_PATH)));
        memcpy(p, path, len);
        if (new_node)
                memcpy(p + len, new_node, new_node_len);
        write_end_node(reinterpret_cast<EFI_DEVICE_PATH *>(p + len + new_node_len));
        return reinterpret_cast<EFI_DEVICE_PATH *>(p);
}

// size is what remains from dp on. A 16-byte node and the end node fit 20 exactly: 20 - 16 leaves
// 4. With 18, 2 are left and the path is refused. Bytes after the end node are ignored.
bool device_path_is_valid(const EFI_DEVICE_PATH *dp, size_t size) {
        if (!dp)
                return false;

        for (;;) {
                // The header must lie within the limit before its Length may be read.
                if (size < sizeof(EFI_DEVICE_PATH))
                        return false;
                // Too small a Length would stall the walk, and too large a one would lead past the
                // limit and make the subtraction below wrap.
                if (dp->Length < sizeof(EFI_DEVICE_PATH) || dp->Length > size)
                        return false;
                if (device_path_is_end(dp))
                        return true;
                size -= dp->Length;
                dp = device_path_next_node(dp);
        }
}

// Counts the end node as well. On a malformed path the first bad node counts as a bare header of 4
// bytes, which device_path_dup() relies on to put an end node in its place.
size_t device_path_size(const EFI_DEVICE_PATH *dp) {
        assert(dp);
        return (size_t) (bytes(find_end(dp)) - bytes(dp)) + sizeof(EFI_DEVICE_PATH);
}

EFI_DEVICE_PATH *device_path_dup(const EFI_DEVICE_PATH *dp) {
        assert(dp);

        size_t size = device_path_size(dp);
        EFI_DEVICE_PATH *copy = static_cast<EFI_DEVICE_PATH *>(xmalloc(size));
        memcpy(copy, dp, size);

        /* A malformed path is cut at its first bad node, which becomes a proper end. */
        EFI_DEVICE_PATH *last = reinterpret_cast<EFI_DEVICE_PATH *>(bytes(copy) + size -
                                                                    sizeof(EFI_DEVICE_PATH));
        if (!device_path_is_end(last))
                write_end_node(last);
        return copy;
}

// The first URI node decides: when it is empty the answer is NULL and the search does not go on.
// The string returned is the caller's to free.
CHAR16 *device_url_from_handle(EFI_HANDLE device) {
        if (!device)
                return nullptr;

        EFI_DEVICE_PATH *dp;
        if (handle_protocol(device, &dp) != EFI_SUCCESS || !dp)
                return nullptr;

        for (const EFI_DEVICE_PATH *node = dp; !device_path_is_end(node);
             node = device_path_next_node(node)) {
                if (!device_path_node_is_sound(node))
                        return nullptr;
                if (node->Type != MESSAGING_DEVICE_PATH || node->SubType != MSG_URI_DP)
                        continue;

                if (node->Length <= sizeof(EFI_DEVICE_PATH))
                        return nullptr;
                // The payload need not hold a NUL, so the length is passed along.
                return xstrn8_to_16(reinterpret_cast<const char *>(bytes(node) + sizeof(EFI_DEVICE_PATH)),
                                    node->Length - sizeof(EFI_DEVICE_PATH));
        }
        return nullptr;
}

// The first node alone is looked at: it is either a firmware volume or a vendor media node with
// the GUID above.
bool device_is_firmware_provided_media(EFI_HANDLE device) {
        EFI_DEVICE_PATH *dp;
        if (handle_protocol(device, &dp) != EFI_SUCCESS || !dp)
                return false;

        if (dp->Type != MEDIA_DEVICE_PATH)
                return false;
        if (dp->SubType == MEDIA_PIWG_FW_VOL_DP)
                return true;
        // The length test comes before the comparison, so that the GUID is not read beyond a
        // shorter node.
        return dp->SubType == MEDIA_VENDOR_DP && dp->Length >= sizeof(VENDOR_DEVICE_PATH) &&
                memcmp(bytes(dp) + offsetof(VENDOR_DEVICE_PATH, Guid), &FIRMWARE_MEDIA_VENDOR_GUID,
                       sizeof(EFI_GUID)) == 0;
}

} /* namespace zl */
