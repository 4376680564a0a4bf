#include "splash.h"

#include "efi-log.h"
#include "efi-string.h"
#include "util.h"

namespace zl {

/* The largest number of bits one bitmap may hold (width × height × bits per pixel). */
constexpr uint64_t BMP_BITS_MAX = UINT64_C(0x4000000);

/* A little-endian value of n bytes at p, which need not be aligned. */
static uint32_t read_le(const uint8_t *p, unsigned n) {
        uint32_t v = 0;
        for (unsigned i = 0; i < n; i++)
                v |= uint32_t(p[i]) << (8 * i);
        return v;
}

static bool bmp_format_supported(uint32_t bits_per_pixel, uint32_t compression) {
        switch (bits_per_pixel) {
        case 1:
        case 4:
        case 8:
        case 24:
                return compression == BMP_COMPRESSION_RGB;
        case 16:
        case 32:
                return IN_SET(compression, BMP_COMPRESSION_RGB, BMP_COMPRESSION_BITFIELDS);
        default:
                return false;
        }
}

EFI_STATUS bmp_validate(const uint8_t *content, size_t size, BmpLayout *ret_layout) {
        assert(content);
        assert(ret_layout);

        /* The file header. The file size must be the section's size exactly. */
        if (size < sizeof(BmpFileHeader) + BMP_CORE_HEADER_SIZE)
                return EFI_INVALID_PARAMETER;
        BmpFileHeader file;
        memcpy(&file, content, sizeof(file));
        if (file.Signature[0] != 'B' || file.Signature[1] != 'M' || file.FileSize != size ||
            file.PixelDataOffset > file.FileSize)
                return EFI_INVALID_PARAMETER;

        /* The information header's 40-byte core is inside the file now; the masks beyond it
         * are read only once the header is known to end before the pixel data. */
        BmpInfoHeader info{};
        memcpy(&info, content + sizeof(file), BMP_CORE_HEADER_SIZE);
        if (info.HeaderSize < BMP_CORE_HEADER_SIZE)
                return EFI_UNSUPPORTED;
        if (!bmp_format_supported(info.BitsPerPixel, info.Compression))
                return EFI_UNSUPPORTED;

        /* Read unsigned, so a top-down bitmap (negative height) fails the bounds. */
        uint32_t width = (uint32_t) info.Width, height = (uint32_t) info.Height;
        uint32_t bpp = info.BitsPerPixel;
        if (width == 0 || height == 0)
                return EFI_INVALID_PARAMETER;
        uint64_t m = BMP_BITS_MAX / bpp;
        if (width > m || height > m / width)
                return EFI_INVALID_PARAMETER;

        uint64_t row_size = (uint64_t(width) * bpp + 31) / 32 * 4;
        if (uint64_t(size - file.PixelDataOffset) < uint64_t(height) * row_size)
                return EFI_INVALID_PARAMETER;

        /* The palette area lies between the information header and the pixel data. */
        uint64_t header_end = sizeof(file) + uint64_t(info.HeaderSize);
        if (header_end > file.PixelDataOffset)
                return EFI_INVALID_PARAMETER;
        uint64_t gap = file.PixelDataOffset - header_end;
        uint64_t full_palette = bpp <= 8 ? UINT64_C(4) << bpp : 0;
        if (gap > 0) {
                if (info.ColorsUsed != 0) {
                        if (gap != UINT64_C(4) * info.ColorsUsed)
                                return EFI_INVALID_PARAMETER;
                } else if (bpp > 8 || gap != full_palette)
                        return EFI_INVALID_PARAMETER;
        }
        if (bpp <= 8 && gap < full_palette)
                return EFI_INVALID_PARAMETER;

        *ret_layout = BmpLayout{
                .width = width,
                .height = height,
                .bits_per_pixel = bpp,
                .header_size = info.HeaderSize,
                .pixel_offset = file.PixelDataOffset,
                .row_size = (size_t) row_size,
                .palette_count = (size_t) (gap / sizeof(BmpColor)),
        };
        return EFI_SUCCESS;
}

/* One colour channel of a 16- or 32-bit pixel: its mask, the mask's trailing zero bits and
 * the factor that stretches its values to 0..255 (0 for masks of 9 bits or more). */
struct BmpChannel {
        uint32_t mask;
        unsigned shift;
        uint32_t scale;
};

static BmpChannel bmp_channel(uint32_t mask) {
        if (mask == 0)
                return BmpChannel{};
        unsigned n = __builtin_popcount(mask);
        return BmpChannel{
                .mask = mask,
                .shift = (unsigned) __builtin_ctz(mask),
                .scale = n >= 9 ? 0 : 255 / ((UINT32_C(1) << n) - 1),
        };
}

static uint8_t bmp_channel_value(uint32_t v, const BmpChannel &c) {
        return (uint8_t) ((uint64_t((v & c.mask) >> c.shift) * c.scale) & 0xFF);
}

EFI_STATUS bmp_to_blt(const uint8_t *content, const BmpLayout *layout,
                      EFI_GRAPHICS_OUTPUT_BLT_PIXEL *buf) {
        assert(content);
        assert(layout);
        assert(buf);

        const uint32_t bpp = layout->bits_per_pixel;
        const uint8_t *info = content + sizeof(BmpFileHeader);

        BmpChannel red{}, green{}, blue{}, alpha{};
        if (IN_SET(bpp, 16u, 32u)) {
                /* The header's masks whenever it is long enough for them, whatever the
                 * compression field says; else the format's fixed layout. */
                if (layout->header_size >= BMP_MASKS_HEADER_SIZE) {
                        red = bmp_channel(read_le(info + offsetof(BmpInfoHeader, RedMask), 4));
                        green = bmp_channel(read_le(info + offsetof(BmpInfoHeader, GreenMask), 4));
                        blue = bmp_channel(read_le(info + offsetof(BmpInfoHeader, BlueMask), 4));
                        if (layout->header_size >= BMP_ALPHA_HEADER_SIZE)
                                alpha = bmp_channel(read_le(info + offsetof(BmpInfoHeader, AlphaMask), 4));
                } else if (bpp == 16) {
                        red = bmp_channel(0x7C00);
                        green = bmp_channel(0x03E0);
                        blue = bmp_channel(0x001F);
                } else {
                        red = bmp_channel(0xFF0000);
                        green = bmp_channel(0xFF00);
                        blue = bmp_channel(0xFF);
                }
                if (red.mask == 0 || green.mask == 0 || blue.mask == 0)
                        return EFI_INVALID_PARAMETER;
                const uint32_t masks[] = { red.mask, green.mask, blue.mask, alpha.mask };
                for (uint32_t mask : masks)
                        if (mask == UINT32_MAX)
                                return EFI_INVALID_PARAMETER;
        }

        const uint8_t *palette = info + layout->header_size;
        const uint8_t *pixels = content + layout->pixel_offset;
        const uint32_t w = layout->width, h = layout->height;

        for (uint32_t r = 0; r < h; r++) {
                /* Rows are stored bottom row first. */
                const uint8_t *in = pixels + size_t(r) * layout->row_size;
                EFI_GRAPHICS_OUTPUT_BLT_PIXEL *out = buf + size_t(h - 1 - r) * w;

                for (uint32_t x = 0; x < w; x++, out++) {
                        unsigned index;
                        switch (bpp) {
                        case 1:
                                index = (in[x / 8] >> (7 - x % 8)) & 1;
                                break;
                        case 4:
                                index = (in[x / 2] >> (x % 2 ? 0 : 4)) & 0xF;
                                break;
                        case 8:
                                index = in[x];
                                break;
                        case 24:
                                out->Blue = in[3 * size_t(x)];
                                out->Green = in[3 * size_t(x) + 1];
                                out->Red = in[3 * size_t(x) + 2];
                                continue;
                        default: {
                                unsigned n = bpp / 8;
                                uint32_t v = read_le(in + n * size_t(x), n);
                                unsigned a = alpha.mask ? bmp_channel_value(v, alpha) : 255;
                                /* Blends by a / 256, so an opaque channel comes out one below
                                 * its stored value (for every value but 0). */
                                out->Red = (uint8_t) ((bmp_channel_value(v, red) * a +
                                                       out->Red * (255 - a)) >> 8);
                                out->Green = (uint8_t) ((bmp_channel_value(v, green) * a +
                                                         out->Green * (255 - a)) >> 8);
                                out->Blue = (uint8_t) ((bmp_channel_value(v, blue) * a +
                                                        out->Blue * (255 - a)) >> 8);
                                continue;
                        }
                        }
                        const uint8_t *entry = palette + sizeof(BmpColor) * index;
                        out->Blue = entry[0];
                        out->Green = entry[1];
                        out->Red = entry[2];
                }
        }
        return EFI_SUCCESS;
}

/* Light grey on Apple's firmware, whose own screens are grey, else black. */
static EFI_GRAPHICS_OUTPUT_BLT_PIXEL splash_background(void) {
        if (strncasecmp16(ST->FirmwareVendor, u"Apple", SIZE_MAX) == 0)
                return EFI_GRAPHICS_OUTPUT_BLT_PIXEL{ 0xC0, 0xC0, 0xC0, 0 };
        return EFI_GRAPHICS_OUTPUT_BLT_PIXEL{};
}

EFI_STATUS graphics_splash(const uint8_t *content, size_t size) {
        if (size == 0)
                return EFI_SUCCESS;
        assert(content);

        EFI_GRAPHICS_OUTPUT_BLT_PIXEL background = splash_background();

        EFI_GRAPHICS_OUTPUT_PROTOCOL *gop;
        EFI_STATUS err = locate_protocol(&gop);
        if (err != EFI_SUCCESS)
                return err;

        BmpLayout layout;
        err = bmp_validate(content, size, &layout);
        if (err != EFI_SUCCESS)
                return err;

        const uint32_t hres = gop->Mode->Info->HorizontalResolution;
        const uint32_t vres = gop->Mode->Info->VerticalResolution;
        /* A picture larger than the screen starts at 0 in that direction; the firmware's Blt
         * decides what it does with the rectangle. */
        size_t x = hres > layout.width ? (hres - layout.width) / 2 : 0;
        size_t y = vres > layout.height ? (vres - layout.height) / 2 : 0;

        /* Up to 256 MiB for the largest bitmaps: a firmware that cannot supply it ends the
         * splash here, before anything is drawn, rather than halting the boot. */
        size_t n_pixels = size_t(layout.width) * layout.height;
        PoolPtr<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buf;
        err = pool_alloc(EfiLoaderData, n_pixels * sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL), &buf);
        if (err != EFI_SUCCESS)
                return err;

        err = gop->Blt(gop, &background, EfiBltVideoFill, 0, 0, 0, 0, hres, vres, 0);
        if (err != EFI_SUCCESS)
                return err;

        /* What is on the screen under the picture, for the pixels that blend with it. */
        err = gop->Blt(gop, buf, EfiBltVideoToBltBuffer, x, y, 0, 0, layout.width,
                       layout.height, 0);
        if (err != EFI_SUCCESS)
                return err;

        err = bmp_to_blt(content, &layout, buf);
        if (err != EFI_SUCCESS)
                return err;

        err = set_graphics_mode(true);
        if (err != EFI_SUCCESS)
                return err;

        return gop->Blt(gop, buf, EfiBltBufferToVideo, 0, 0, x, y, layout.width,
                        layout.height, 0);
}

EFI_STATUS set_graphics_mode(bool graphics) {
        EFI_CONSOLE_CONTROL_PROTOCOL *console_control;
        EFI_STATUS err = locate_protocol(&console_control);
        if (err == EFI_NOT_FOUND)
                return EFI_SUCCESS; /* nothing to switch */
        if (err != EFI_SUCCESS)
                return err;

        EFI_CONSOLE_CONTROL_SCREEN_MODE current, wanted = graphics ?
                                                                  EfiConsoleControlScreenGraphics :
                                                                  EfiConsoleControlScreenText;
        BOOLEAN uga_exists, stdin_locked;
        err = console_control->GetMode(console_control, &current, &uga_exists, &stdin_locked);
        if (err != EFI_SUCCESS)
                return err;
        if (current == wanted)
                return EFI_SUCCESS;

        /* Unread log lines stay readable for a moment before the screen changes. */
        pause_after_log_messages();

        err = console_control->SetMode(console_control, wanted);
        (void) ST->ConOut->EnableCursor(ST->ConOut, false);
        return err;
}

} /* namespace zl */
