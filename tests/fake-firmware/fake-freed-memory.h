/* A watch over released pool memory for host tests: while it lives, every block handed to
 * FreePool is copied before the firmware poisons and releases it, so that a test can tell
 * whether a secret was still in memory that the code gave back. */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "boot/efi.h"

namespace fake {

class Firmware;

class FreedMemoryWatch {
public:
        /* Wraps fw's FreePool; the destructor puts the firmware's own back. */
        explicit FreedMemoryWatch(Firmware &fw);
        ~FreedMemoryWatch();
        FreedMemoryWatch(const FreedMemoryWatch &) = delete;
        FreedMemoryWatch &operator=(const FreedMemoryWatch &) = delete;

        /* The contents of every block freed so far, in order. */
        std::vector<std::vector<uint8_t>> freed;
        /* Whether any freed block holds pattern (non-empty) anywhere; for a report, which
         * blocks and where. */
        bool contains(const std::vector<uint8_t> &pattern) const;
        std::string where(const std::vector<uint8_t> &pattern) const;

private:
        Firmware &fw_;
        zl::EFI_STATUS (*original_)(void *buffer);
        static zl::EFI_STATUS free_pool(void *buffer);
};

} /* namespace fake */
