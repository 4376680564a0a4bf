/* Arbitrary bytes as the .splash bitmap, on a screen of arbitrary size: the validation, the
 * decoding into a buffer of exactly width × height pixels (any write past its end is a
 * sanitizer report), and the whole splash against the fake firmware's graphics output. The
 * first five input bytes choose the screen (width, height, and whether its Blt clips, the
 * vendor is Apple and Console Control is present); the rest is the bitmap, in a heap buffer of
 * exactly its size. */
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fake-console-control.h"
#include "fake-firmware.h"
#include "fake-graphics-output.h"

#include "boot/splash.h"
#include "boot/util.h"
#include "fuzz-check.h"

using namespace zl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size < 5)
                return 0;
        uint32_t screen_w = 1 + data[0] + (data[4] & 0x03) * 256u;
        uint32_t screen_h = 1 + data[1] + (data[4] & 0x0C) * 64u;
        bool clip = data[2] & 1, apple = data[2] & 2, console_control = data[2] & 4;
        /* data[3] only pads the header: the bitmap starts at byte 5. */
        size -= 5;
        data += 5;
        std::unique_ptr<uint8_t[]> bmp(new uint8_t[size ? size : 1]);
        std::memcpy(bmp.get(), data, size);

        fake::Firmware fw;
        fw.install_globals();

        BmpLayout layout;
        EFI_STATUS valid = size == 0 ? EFI_INVALID_PARAMETER : bmp_validate(bmp.get(), size, &layout);
        check(IN_SET(valid, EFI_SUCCESS, EFI_INVALID_PARAMETER, EFI_UNSUPPORTED));
        if (valid == EFI_SUCCESS) {
                /* What the decoder may rely on. */
                uint32_t bpp = layout.bits_per_pixel;
                check(layout.width > 0 && layout.height > 0);
                check(uint64_t(layout.width) * layout.height * bpp <= (UINT64_C(1) << 26));
                check(layout.row_size == (uint64_t(layout.width) * bpp + 31) / 32 * 4);
                check(14 + uint64_t(layout.header_size) + 4 * layout.palette_count == layout.pixel_offset);
                check(layout.pixel_offset + uint64_t(layout.height) * layout.row_size <= size);
                check(bpp > 8 || layout.palette_count >= (size_t(1) << bpp));

                /* The buffer ends exactly after width × height pixels, so the sanitizer reports
                 * any write past it; a second decode into a buffer one pixel longer checks that
                 * the extra pixel stays untouched, for a build without the sanitizer. */
                size_t n = size_t(layout.width) * layout.height;
                std::unique_ptr<EFI_GRAPHICS_OUTPUT_BLT_PIXEL[]> buf(new EFI_GRAPHICS_OUTPUT_BLT_PIXEL[n]);
                for (size_t i = 0; i < n; i++)
                        buf[i] = { 0x10, 0x20, 0x30, 0x5A };
                EFI_STATUS err = bmp_to_blt(bmp.get(), &layout, buf.get());
                check(IN_SET(err, EFI_SUCCESS, EFI_INVALID_PARAMETER));
                for (size_t i = 0; i < n; i++)
                        check(buf[i].Reserved == 0x5A);

                std::unique_ptr<EFI_GRAPHICS_OUTPUT_BLT_PIXEL[]> guarded(new EFI_GRAPHICS_OUTPUT_BLT_PIXEL[n + 1]);
                guarded[n] = { 0xA1, 0xB2, 0xC3, 0xD4 };
                (void) bmp_to_blt(bmp.get(), &layout, guarded.get());
                check(std::memcmp(&guarded[n], "\xA1\xB2\xC3\xD4", 4) == 0);
        }

        std::u16string vendor = apple ? u"aPPLE" : u"Fuzz";
        fw.system_table()->FirmwareVendor = vendor.data();
        fake::GraphicsOutput &gop = fake::graphics_output(fw);
        gop.install(screen_w, screen_h);
        gop.clip = clip;
        fake::ConsoleControl &console = fake::console_control(fw);
        if (console_control)
                console.install();

        EFI_STATUS err = graphics_splash(size ? bmp.get() : nullptr, size);
        if (size == 0)
                check(err == EFI_SUCCESS);
        else if (valid != EFI_SUCCESS)
                check(err == valid);
        /* Refused bitmaps draw nothing; accepted ones fill the screen first. */
        check(valid == EFI_SUCCESS || gop.blt_calls.empty());
        if (valid == EFI_SUCCESS && size > 0) {
                check(!gop.blt_calls.empty());
                check(gop.blt_calls[0] == (fake::BltCall{ EfiBltVideoFill, 0, 0, 0, 0, screen_w, screen_h, 0 }));
                check(err != EFI_SUCCESS || gop.blt_calls.size() == 3);
                check(!console_control || err != EFI_SUCCESS ||
                      console.mode == EfiConsoleControlScreenGraphics);
        }
        check(fw.live_pool_blocks() == 0 && fw.memory_errors.empty());
        return 0;
}
