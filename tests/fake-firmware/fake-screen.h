/* The screen for host tests: text modes of the console output (QueryMode, SetMode and Reset
 * over a table of modes, some of which the firmware may refuse) and a graphics output with a
 * resolution.
 *
 * Injection names: "ConOut.QueryMode", "ConOut.SetMode", "ConOut.Reset". */
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "fake-firmware.h"

namespace fake {

struct TextMode {
        size_t columns = 80;
        size_t rows = 25;
        bool refused = false; /* SetMode and QueryMode answer EFI_UNSUPPORTED */
};

struct Screen : Unit {
        std::vector<TextMode> modes;
        std::vector<size_t> set_mode_calls; /* every SetMode argument, in order */
        std::vector<size_t> query_calls;    /* every QueryMode argument */
        std::vector<bool> resets;           /* every Reset's ExtendedVerification */

        zl::EFI_GRAPHICS_OUTPUT_PROTOCOL gop{};
        zl::EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE gop_mode{};
        zl::EFI_GRAPHICS_OUTPUT_MODE_INFORMATION gop_info{};

        /* The console output's modes (MaxMode is their number) with current as its mode. */
        void install_text_modes(std::vector<TextMode> modes, int32_t current);
        /* A graphics output of w x h pixels; without a mode record or without its
         * information record when told. */
        void install_graphics(uint32_t w, uint32_t h, bool with_mode = true, bool with_info = true);
};

inline Screen &screen(Firmware &fw) {
        return fw.unit<Screen>();
}

} /* namespace fake */
