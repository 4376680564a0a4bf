/* Other publishers of EFI_LOAD_FILE2_PROTOCOL for host tests, such as an earlier loader's
 * initrd device: each serves its bytes as configured and records what it was given. In the
 * misbehaving mode a read reports more than it wrote and than the buffer it was given.
 *
 * Injection name: "LoadFile2.LoadFile". */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "fake-firmware.h"

namespace fake {

struct LoadFile2Publisher {
        zl::EFI_LOAD_FILE2_PROTOCOL proto{}; /* first: the interface is this record */
        zl::EFI_HANDLE handle = nullptr;
        std::vector<uint8_t> data;
        zl::EFI_STATUS probe_status = zl::EFI_BUFFER_TOO_SMALL; /* a call without a buffer */
        zl::EFI_STATUS read_status = zl::EFI_SUCCESS;
        std::optional<size_t> probe_size; /* reported by the probe; default the data size */
        std::optional<size_t> read_size;  /* reported by the read; default the data size */
        struct Call {
                const zl::EFI_DEVICE_PATH *path;
                zl::BOOLEAN boot_policy;
                size_t size;
                void *buffer;
        };
        std::vector<Call> calls;
};

struct LoadFile2Publishers : Unit {
        std::vector<std::unique_ptr<LoadFile2Publisher>> list;

        /* A new handle with device path `path` (bytes ending in an end node) and a LoadFile2
         * that serves data. */
        LoadFile2Publisher &publish(const std::vector<uint8_t> &path, std::vector<uint8_t> data);
};

inline LoadFile2Publishers &load_file2(Firmware &fw) {
        return fw.unit<LoadFile2Publishers>();
}

} /* namespace fake */
