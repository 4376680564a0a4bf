/* Device paths in memory: building file and URL paths, printing paths as text, comparing,
 * cutting and checking them, and reading a handle's boot URL. Nodes are unaligned, so their
 * fields are only read through the packed records of efi.h or byte by byte. Every path
 * returned here is a new pool block for the caller to free; paths from the firmware are only
 * read. Nothing here logs.
 *
 * Walkers stop at the end-of-entire-path node. A path that comes from the firmware carries no
 * size, so it is trusted to be terminated; a node whose Length does not even cover its header
 * makes a walker fail instead of halting. Paths from variables or files must pass
 * device_path_is_valid() first. */
#pragma once

#include "efi-log.h"
#include "efi.h"

namespace zl {

/* Whether dp is the end of the entire path (an end-of-instance node is not). */
inline bool device_path_is_end(const EFI_DEVICE_PATH *dp) {
        assert(dp);
        return dp->Type == END_DEVICE_PATH_TYPE && dp->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

/* The node Length bytes after dp; a Length below the header size halts, so a walk never
 * stands still or goes backwards. */
inline const EFI_DEVICE_PATH *device_path_next_node(const EFI_DEVICE_PATH *dp) {
        assert(dp->Length >= sizeof(EFI_DEVICE_PATH));
        return reinterpret_cast<const EFI_DEVICE_PATH *>(reinterpret_cast<const uint8_t *>(dp) +
                                                         dp->Length);
}
inline EFI_DEVICE_PATH *device_path_next_node(EFI_DEVICE_PATH *dp) {
        return const_cast<EFI_DEVICE_PATH *>(
                        device_path_next_node(static_cast<const EFI_DEVICE_PATH *>(dp)));
}

/* Whether a walk may step past dp: its Length covers at least the node header. */
inline bool device_path_node_is_sound(const EFI_DEVICE_PATH *dp) {
        return dp->Length >= sizeof(EFI_DEVICE_PATH);
}

/* A new path: the device's path (all its instances), a file-path node holding file unchanged
 * and an end node. HandleProtocol's error is returned as it came; a name whose node would not
 * fit 16 bits, or a malformed device path, gives EFI_INVALID_PARAMETER. */
EFI_STATUS make_file_device_path(EFI_HANDLE device, const CHAR16 *file, EFI_DEVICE_PATH **ret_dp);

/* A new path of one URI node holding the URL as ASCII and an end node; a non-ASCII or over-long
 * URL gives EFI_INVALID_PARAMETER. */
EFI_STATUS make_url_device_path(const CHAR16 *url, EFI_DEVICE_PATH **ret);

/* The path as a new text: the firmware's EFI_DEVICE_PATH_TO_TEXT_PROTOCOL form when it offers
 * one (EFI_OUT_OF_RESOURCES when it answers NULL), otherwise an own form: file-path names
 * joined by backslashes, other nodes as Path(type,subtype,hex), an end of instance as a
 * backslash and a comma. A path of only the end node succeeds with *ret NULL (no text). A
 * malformed node gives EFI_INVALID_PARAMETER. */
EFI_STATUS device_path_to_str(const EFI_DEVICE_PATH *dp, CHAR16 **ret);

/* Whether dp starts with the nodes of prefix, byte for byte (a NULL prefix: true, a NULL dp:
 * false). */
bool device_path_has_prefix(const EFI_DEVICE_PATH *dp, const EFI_DEVICE_PATH *prefix);

/* A new path: the bytes of path before node (NULL: its end node), then new_node (when given),
 * then an end node; whatever followed node is dropped. */
EFI_DEVICE_PATH *device_path_replace_node(const EFI_DEVICE_PATH *path,
                                          const EFI_DEVICE_PATH *node,
                                          const EFI_DEVICE_PATH *new_node);

/* Whether the size bytes at dp hold a walkable path: every node fits in what is left and is at
 * least a header long, up to an end node. */
bool device_path_is_valid(const EFI_DEVICE_PATH *dp, size_t size);

/* The bytes up to and including the end node. */
size_t device_path_size(const EFI_DEVICE_PATH *dp);
/* A new copy of the path. */
EFI_DEVICE_PATH *device_path_dup(const EFI_DEVICE_PATH *dp);

/* The URL of the first URI node of the device's path as a new string, or NULL when there is
 * none, the node is empty or the device has no path. */
CHAR16 *device_url_from_handle(EFI_HANDLE device);

/* Whether the device's path starts with a firmware-volume node or the vendor media node of
 * media built into the firmware. */
bool device_is_firmware_provided_media(EFI_HANDLE device);

} /* namespace zl */
