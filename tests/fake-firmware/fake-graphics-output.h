/* A fake EFI_GRAPHICS_OUTPUT_PROTOCOL: one mode with a framebuffer that tests read pixel by
 * pixel, and a Blt that works on it as the published protocol describes and records every
 * call. Failure injection: "GraphicsOutput.Blt". */
#pragma once

#include <cstdint>
#include <vector>

#include "boot/efi-graphics.h"

namespace fake {

class Firmware;

struct BltCall {
        zl::EFI_GRAPHICS_OUTPUT_BLT_OPERATION operation;
        size_t source_x, source_y, destination_x, destination_y, width, height, delta;
        bool operator==(const BltCall &) const = default;
};

struct FakeGraphicsOutput {
        /* Installs itself on a new handle of fw. The screen starts filled with `initial`. */
        FakeGraphicsOutput(Firmware &fw, uint32_t width, uint32_t height,
                           zl::EFI_GRAPHICS_OUTPUT_BLT_PIXEL initial = { 0x11, 0x22, 0x33, 0x44 });
        /* Uninstalls itself. */
        ~FakeGraphicsOutput();
        FakeGraphicsOutput(const FakeGraphicsOutput &) = delete;
        FakeGraphicsOutput &operator=(const FakeGraphicsOutput &) = delete;

        zl::EFI_GRAPHICS_OUTPUT_BLT_PIXEL &at(size_t x, size_t y) { return framebuffer[y * width + x]; }

        uint32_t width, height;
        std::vector<zl::EFI_GRAPHICS_OUTPUT_BLT_PIXEL> framebuffer; /* row after row */
        std::vector<BltCall> blt_calls;
        /* A rectangle that reaches past the screen is refused with EFI_INVALID_PARAMETER, as
         * most firmware does; with clip set, the part on the screen is done instead. */
        bool clip = false;

        /* The record handed to the stub; `self` lets Blt find its way back. */
        struct Record {
                zl::EFI_GRAPHICS_OUTPUT_PROTOCOL protocol;
                FakeGraphicsOutput *self;
        } record{};
        zl::EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode{};
        zl::EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
        zl::EFI_HANDLE handle = nullptr;
        Firmware &fw;
};

} /* namespace fake */
