/* Keyboards for host tests: each holds a queue of key presses that arrive at given moments of
 * the simulated clock (fake-events.h). The console keyboard sits on the system table's
 * ConsoleInHandle as ConIn and, unless told otherwise, with EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL
 * beside it; another keyboard carries only the extended input, on a handle of its own. Each
 * protocol has its own wait event, signalled while a key has arrived; reads take the first
 * arrived key (EFI_NOT_READY without one).
 *
 * Injection names: "ConIn.ReadKeyStroke", "InputEx.ReadKeyStrokeEx". */
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "fake-firmware.h"

namespace fake {

struct Key {
        uint16_t scan = 0;
        char16_t unicode = 0;
        uint32_t shift_state = 0; /* KeyShiftState as the extended input reports it */
        uint64_t at_usec = 0;     /* when it arrives */
};

struct KeyDevice {
        zl::EFI_SIMPLE_TEXT_INPUT_PROTOCOL simple{};
        zl::EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL ex{};
        zl::EFI_HANDLE handle = nullptr;
        std::deque<Key> queue;
        unsigned reads = 0; /* keys taken through either protocol */

        void press(Key k) { queue.push_back(k); }
        /* The first key that has arrived by now, or NULL. */
        const Key *arrived() const;
};

struct Keyboard : Unit {
        std::vector<std::unique_ptr<KeyDevice>> devices;

        /* The console keyboard: ConIn of the system table on ConsoleInHandle, with the
         * extended input on the same handle when with_ex. */
        KeyDevice &install_console(bool with_ex = true);
        /* Another keyboard with only the extended input. */
        KeyDevice &install_extra();
};

inline Keyboard &keyboard(Firmware &fw) {
        return fw.unit<Keyboard>();
}

} /* namespace fake */
