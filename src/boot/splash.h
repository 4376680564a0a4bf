/* The splash: the image's .splash bitmap, centred on the screen before the kernel starts, and
 * the switch of the console between text and graphics. */
#pragma once

#include "efi-graphics.h"
#include "efi.h"

namespace zl {

/* Where the parts of a bitmap lie, as bmp_validate() found them. */
struct BmpLayout {
        uint32_t width;
        uint32_t height;
        uint32_t bits_per_pixel;
        uint32_t header_size;
        size_t pixel_offset;  /* from the start of the file */
        size_t row_size;      /* bytes per stored row, padding included */
        size_t palette_count; /* entries between the header and the pixel data */
};

/* Checks the file header, the information header, the size bounds, the pixel data's length
 * and the palette area of the bitmap of size bytes. EFI_INVALID_PARAMETER for a malformed
 * bitmap, EFI_UNSUPPORTED for a header or pixel format outside the supported set. On success
 * every byte that bmp_to_blt() reads lies inside the size bytes. */
EFI_STATUS bmp_validate(const uint8_t *content, size_t size, BmpLayout *ret_layout);

/* Decodes a bitmap that bmp_validate() accepted into buf, width × height pixels, top row
 * first. Palette and 24-bit pixels are copied; 16- and 32-bit pixels are blended over what buf
 * holds already, by their alpha channel when they have one. Only blue, green and red are
 * written. EFI_INVALID_PARAMETER, with buf untouched, when the colour masks are unusable. */
EFI_STATUS bmp_to_blt(const uint8_t *content, const BmpLayout *layout,
                      EFI_GRAPHICS_OUTPUT_BLT_PIXEL *buf);

/* Paints the screen in the background colour (light grey on Apple's firmware, else black)
 * and draws the bitmap centred over it, after switching the console to graphics. Size 0
 * draws nothing and succeeds. Writes no message; returns the first failure: the graphics
 * protocol's lookup, the bitmap's validation (nothing drawn), the pixel buffer's allocation
 * (nothing drawn), a Blt, the colour masks (the background stays) or the mode switch. */
EFI_STATUS graphics_splash(const uint8_t *content, size_t size);

/* Switches the console to graphics or text on firmware with the Console Control protocol,
 * pausing first for unread log messages when the mode changes; without the protocol there is
 * nothing to switch and it succeeds. Writes no message. */
EFI_STATUS set_graphics_mode(bool graphics);

} /* namespace zl */
