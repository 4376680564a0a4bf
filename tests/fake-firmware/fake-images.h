/* Images for host tests: what LoadImage made of a PE image in memory, and fake kernels: an entry
 * point that runs test code. A built image becomes a fake kernel by carrying, at its entry
 * point, the marker that Firmware::register_kernel() returns; the host twin of
 * zl::arch_call_image_entry() (used by StartImage and by the stub's own loader alike) finds
 * the marker at the address it is asked to call and runs the registered function. */
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "boot/efi.h"

namespace fake {

/* The body of a fake kernel. */
using KernelEntry =
        std::function<zl::EFI_STATUS(zl::EFI_HANDLE image, zl::EFI_SYSTEM_TABLE *system_table)>;

/* "ZLFAKEKERNEL", then the kernel's number as 4 little-endian bytes. */
constexpr size_t KERNEL_MARKER_SIZE = 16;

/* One image loaded by the fake LoadImage. */
struct LoadedImage {
        zl::EFI_LOADED_IMAGE_PROTOCOL record;
        std::vector<uint8_t> memory;    /* SizeOfImage bytes: headers and sections */
        std::vector<uint8_t> file_path; /* a copy of the device path LoadImage was given */
        uint16_t machine;
        uint32_t entry_point;
        /* False when authentication answered EFI_SECURITY_VIOLATION: the image is loaded,
         * as UEFI says, but StartImage refuses it. */
        bool trusted;
};

/* One entry point called through zl::arch_call_image_entry(). */
struct EntryCall {
        uintptr_t address;
        zl::EFI_HANDLE image;
};

/* Whether list holds an image of exactly these bytes: the signature databases of the fake
 * security hooks and of shim. */
bool listed_image(const std::vector<std::vector<uint8_t>> &list, const void *buffer, size_t size);

} /* namespace fake */
