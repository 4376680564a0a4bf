/* EFI_GRAPHICS_OUTPUT_PROTOCOL for host tests: one mode with a framebuffer that tests read
 * pixel by pixel, and a Blt that works on it as the published protocol describes and records
 * every call.
 *
 * Injection names: "GraphicsOutput.Blt". */
#pragma once

#include <cstdint>
#include <vector>

#include "boot/efi-graphics.h"
#include "fake-firmware.h"

namespace fake {

struct BltCall {
        zl::EFI_GRAPHICS_OUTPUT_BLT_OPERATION operation;
        size_t source_x, source_y, destination_x, destination_y, width, height, delta;
        bool operator==(const BltCall &) const = default;
};

struct GraphicsOutput : Unit {
        /* The screen a test sees when it does not say: a colour no bitmap test uses. */
        static constexpr zl::EFI_GRAPHICS_OUTPUT_BLT_PIXEL FIRMWARE_PIXEL = { 0x11, 0x22, 0x33, 0x44 };

        /* Installs the protocol on a new handle, with a width × height screen filled with
         * `initial`. An earlier installation is withdrawn first and its record forgotten. */
        void install(uint32_t width, uint32_t height,
                     zl::EFI_GRAPHICS_OUTPUT_BLT_PIXEL initial = FIRMWARE_PIXEL);
        /* Withdraws the protocol from its handle. */
        void uninstall();

        zl::EFI_GRAPHICS_OUTPUT_BLT_PIXEL &at(size_t x, size_t y) { return framebuffer[y * width + x]; }

        uint32_t width = 0, height = 0;
        std::vector<zl::EFI_GRAPHICS_OUTPUT_BLT_PIXEL> framebuffer; /* row after row */
        std::vector<BltCall> blt_calls;
        /* A rectangle that reaches past the screen is refused with EFI_INVALID_PARAMETER, as
         * most firmware does; with clip set, the part on the screen is done instead. */
        bool clip = false;

        zl::EFI_GRAPHICS_OUTPUT_PROTOCOL protocol{};
        zl::EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode{};
        zl::EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
        zl::EFI_HANDLE handle = nullptr;
};

/* The firmware's graphics output unit (not installed until install()). */
inline GraphicsOutput &graphics_output(Firmware &fw) {
        return fw.unit<GraphicsOutput>();
}

} /* namespace fake */
