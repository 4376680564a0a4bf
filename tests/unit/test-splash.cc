/* The splash and the console mode switch on the fake firmware's graphics output and Console
 * Control protocols. */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <string>

#include "fake-console-control.h"
#include "fake-firmware.h"
#include "fake-graphics-output.h"
#include "helpers/expect-assertion.h"
#include "helpers/firmware-test.h"

#include "boot/efi-log.h"
#include "boot/splash.h"

using namespace zl;
using fake::BltCall;

namespace {

using Bytes = std::vector<uint8_t>;

// Writes the low n bytes of v at offset at, lowest byte first, and first grows the vector with
// zero bytes if the field would end past it. For example 1078 (0x436) in 4 bytes becomes 36 04 00
// 00. The shift needs n to be at most 8. Because a write can lengthen the buffer, callers that
// care about the exact length must make sure the field already fits.
void put_le(Bytes &b, size_t at, uint64_t v, unsigned n) {
        if (b.size() < at + n)
                b.resize(at + n);
        for (unsigned i = 0; i < n; i++)
                b[at + i] = uint8_t(v >> (8 * i));
}

/* A bitmap file put together field by field, so that each test can break one rule. */
struct Bmp {
        int32_t width = 2;
        int32_t height = 2;
        uint16_t bpp = 24;
        uint32_t header_size = 40;
        uint32_t compression = 0;
        uint32_t colors_used = 0;
        uint32_t masks[4] = {}; /* red, green, blue, alpha: written when the header has room */
        Bytes palette;          /* everything between the header and the pixel data */
        Bytes pixels;
        int64_t file_size_delta = 0;          /* file size field minus the real size */
        std::optional<uint32_t> offset_field; /* the pixel-data offset, when not the real one */
        char signature[2] = { 'B', 'M' };

        // Lays the file out as a 14-byte file header, the info header, the palette and then the
        // pixels. Nothing here checks the fields, so contradictory values go into the file as they
        // are.
        Bytes bytes() const {
                Bytes b;
                // A declared header size below 40 still gets 40 bytes of room, so all the fixed
                // fields have a place and only the size field is wrong. With header_size 12 the
                // file holds 12 at offset 14, yet its palette still starts at 14 + 40 = 54.
                size_t info_size = std::max<size_t>(header_size, 40);
                size_t offset = 14 + info_size + palette.size();
                b.resize(offset);
                b[0] = signature[0];
                b[1] = signature[1];
                // The stored offset can be overridden while the pixels stay where they are. With a
                // 40-byte header and 256 palette entries the real one is 14 + 40 + 1024 = 1078.
                put_le(b, 10, offset_field.value_or(offset), 4);
                put_le(b, 14, header_size, 4);
                // The cast keeps the bit pattern of a negative size: -2 is stored as 0xFFFFFFFE,
                // which a reader can take as either signed or unsigned.
                put_le(b, 18, uint32_t(width), 4);
                put_le(b, 22, uint32_t(height), 4);
                put_le(b, 26, 1, 2);
                put_le(b, 28, bpp, 2);
                put_le(b, 30, compression, 4);
                put_le(b, 46, colors_used, 4);
                // A mask is written only if the declared header reaches past its end: none at 40
                // bytes, red, green and blue at 52, and alpha as well from 56. Without the test, a
                // 40-byte header would get masks over its palette or past the end of the header.
                for (size_t i = 0; i < 4; i++)
                        if (header_size >= 40 + 4 * (i + 1))
                                put_le(b, 54 + 4 * i, masks[i], 4);
                std::copy(palette.begin(), palette.end(), b.begin() + 14 + info_size);
                b.insert(b.end(), pixels.begin(), pixels.end());
                // The size field comes last because it needs the length with the pixels appended.
                // The sum is made in signed 64 bits so that a delta of -1 gives one less than the
                // real size.
                put_le(b, 2, uint64_t(int64_t(b.size()) + file_size_delta), 4);
                return b;
        }
};

/* Palette entries blue, green, red and a fourth byte that decoding must not read. */
Bytes palette(const std::vector<uint32_t> &rgb) {
        Bytes p;
        for (uint32_t c : rgb)
                p.insert(p.end(), { uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16), 0xA5 });
        return p;
}

/* Rows of w × h pixels, file order (bottom row first), each padded to 4 bytes with 0xEE.
 * value(x, y) with y counted from the top: a palette index for up to 8 bits, 0xRRGGBB for
 * 24 bits, the stored u16/u32 for 16 and 32 bits. */
Bytes rows(uint32_t w, uint32_t h, unsigned bpp, const std::function<uint32_t(uint32_t, uint32_t)> &value) {
        // Rounds the row's bits up to whole 32-bit words. 3 pixels at 24 bits are 72 bits, (72 +
        // 31) / 32 = 3 words or 12 bytes, of which 9 are used. 33 pixels at 1 bit take 8 bytes, of
        // which 5 are used.
        size_t row_size = (size_t(w) * bpp + 31) / 32 * 4;
        Bytes out;
        for (uint32_t r = 0; r < h; r++) {
                uint32_t y = h - 1 - r;
                Bytes row(row_size, 0);
                size_t used = (size_t(w) * bpp + 7) / 8;
                // Only whole unused bytes get the filler. Spare bits inside the last used byte
                // stay 0, as the cases below 8 bits build their bytes with OR and need them to
                // start at 0.
                for (size_t i = used; i < row_size; i++)
                        row[i] = 0xEE;
                for (uint32_t x = 0; x < w; x++) {
                        uint32_t v = value(x, y);
                        switch (bpp) {
                        case 1:
                                // The leftmost pixel is the highest bit: x = 0 sets 0x80, x = 7
                                // sets 0x01 and x = 8 starts the next byte with 0x80.
                                row[x / 8] |= uint8_t((v & 1) << (7 - x % 8));
                                break;
                        case 4:
                                // Even x goes to the high half of the byte and odd x to the low
                                // half, so pixels 1, 2 are stored as 0x12. An odd width leaves the
                                // last low half at 0.
                                row[x / 2] |= uint8_t((v & 0xF) << (x % 2 ? 0 : 4));
                                break;
                        case 8:
                                row[x] = uint8_t(v);
                                break;
                        case 24:
                                row[3 * x] = uint8_t(v);
                                row[3 * x + 1] = uint8_t(v >> 8);
                                row[3 * x + 2] = uint8_t(v >> 16);
                                break;
                        default:
                                // 16 and 32 bits: the value is stored unchanged as 2 or 4 bytes.
                                // The row already has its full size here, so put_le does not grow
                                // it.
                                put_le(row, x * (bpp / 8), v, bpp / 8);
                        }
                }
                out.insert(out.end(), row.begin(), row.end());
        }
        return out;
}

// Packs a screen pixel as 0xRRGGBB for comparison and drops the reserved byte, which tests must
// look at separately.
uint32_t rgb(const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &p) {
        return uint32_t(p.Red) << 16 | uint32_t(p.Green) << 8 | p.Blue;
}

/* What an opaque 16- or 32-bit channel value c becomes: blended by 255/256. */
constexpr uint32_t opaque(uint32_t c) { return c * 255 >> 8; }
// Applies opaque to each channel separately. c must have nothing above its low 24 bits, because
// the red part is not masked.
constexpr uint32_t opaque_rgb(uint32_t c) {
        return opaque(c >> 16) << 16 | opaque((c >> 8) & 0xFF) << 8 | opaque(c & 0xFF);
}

/* The fake screen's own colour, as it is before the splash. */
constexpr uint32_t FIRMWARE_RGB = 0x332211;
// Ties the constant to the fake's pixel, so that a change in the fake stops the build and does not
// make the "nothing was drawn" checks compare with a stale colour.
static_assert(fake::GraphicsOutput::FIRMWARE_PIXEL.Red == 0x33 &&
              fake::GraphicsOutput::FIRMWARE_PIXEL.Green == 0x22 &&
              fake::GraphicsOutput::FIRMWARE_PIXEL.Blue == 0x11);
// The background expected when the firmware vendor is Apple; for the other vendors tested it is
// black.
constexpr uint32_t GREY = 0xC0C0C0;

// Each test drives graphics_splash or set_graphics_mode against the two fakes and then reads the
// recorded calls and pixels. Tests that loop over cases call screen() or console.install() at the
// start of each one, and their per-case call counts rely on that restarting the records.
struct SplashTest : testhelp::FirmwareTest {
        fake::GraphicsOutput &gop = fake::graphics_output(fw);
        fake::ConsoleControl &console = fake::console_control(fw);
        // Storage for the string that the system table points to. It is a member so that it
        // outlives the set_vendor call.
        std::u16string vendor;

        /* A new screen of w × h in the firmware's colour, replacing the one before. */
        void screen(uint32_t w, uint32_t h) { gop.install(w, h); }
        // The copy has to be made before the pointer is taken: assigning to vendor may move its
        // buffer, and the old FirmwareVendor pointer would then dangle until it is set again.
        void set_vendor(const std::u16string &v) {
                vendor = v;
                fw.system_table()->FirmwareVendor = vendor.data();
        }
        EFI_STATUS splash(const Bytes &b) { return graphics_splash(b.data(), b.size()); }

        /* Every pixel outside the rectangle (x, y, w, h) is `outside`. */
        ::testing::AssertionResult surroundings_are(uint32_t outside, size_t x, size_t y,
                                                    size_t w, size_t h) {
                for (size_t j = 0; j < gop.height; j++)
                        for (size_t i = 0; i < gop.width; i++) {
                                // Pixels inside the rectangle are skipped, not compared. With w
                                // and h both 0 this test is never true, so the whole screen is
                                // compared; whole_screen_is depends on that.
                                if (i >= x && i < x + w && j >= y && j < y + h)
                                        continue;
                                if (rgb(gop.at(i, j)) != outside)
                                        return ::testing::AssertionFailure()
                                               << "pixel (" << i << ", " << j << ") is "
                                               << std::hex << rgb(gop.at(i, j));
                        }
                return ::testing::AssertionSuccess();
        }
        ::testing::AssertionResult whole_screen_is(uint32_t colour) {
                return surroundings_are(colour, 0, 0, 0, 0);
        }
};

/* ---- the picture on the screen ---- */

TEST_F(SplashTest, OneBitPictureWithLongHeaderIsCentred) {
        screen(1024, 768);
        Bmp b;
        b.width = 800;
        b.height = 600;
        b.bpp = 1;
        // The longer header moves the palette from offset 54 to 14 + 124 = 138, so a decoder that
        // assumes 40 header bytes would take its colours from the wrong place.
        b.header_size = 124;
        b.colors_used = 2;
        b.palette = palette({ 0x102030, 0xF0E0D0 });
        /* A frame of colour 1 around colour 0, so that edges and orientation show. */
        b.pixels = rows(800, 600, 1, [](uint32_t x, uint32_t y) {
                return x == 0 || y == 0 || x == 799 || y == 599 || (x == 5 && y == 3);
        });
        ASSERT_EQ(splash(b.bytes()), EFI_SUCCESS);

        // The order is fill the screen, read the background under the picture into the buffer,
        // then draw the buffer. The position is half of what is left over: (1024 - 800) / 2 = 112
        // and (768 - 600) / 2 = 84. The background must be read before decoding, since alpha
        // blends with it.
        EXPECT_EQ(gop.blt_calls,
                  (std::vector<BltCall>{ { EfiBltVideoFill, 0, 0, 0, 0, 1024, 768, 0 },
                                         { EfiBltVideoToBltBuffer, 112, 84, 0, 0, 800, 600, 0 },
                                         { EfiBltBufferToVideo, 0, 0, 112, 84, 800, 600, 0 } }));
        EXPECT_TRUE(surroundings_are(0x000000, 112, 84, 800, 600));
        EXPECT_EQ(rgb(gop.at(112, 84)), 0xF0E0D0u);
        // The last pixel of the frame: 112 + 799 = 911 and 84 + 599 = 683.
        EXPECT_EQ(rgb(gop.at(911, 683)), 0xF0E0D0u);
        EXPECT_EQ(rgb(gop.at(113, 85)), 0x102030u);
        EXPECT_EQ(rgb(gop.at(117, 87)), 0xF0E0D0u); /* (5, 3) from the top left */
        // Row 680 - 84 = 596 is where the single mark at (5, 3) would land if the picture were
        // drawn upside down, as 599 - 3 = 596.
        EXPECT_EQ(rgb(gop.at(117, 680)), 0x102030u);
}

/* One small picture per pixel format, compared pixel by pixel. */
struct FormatCase {
        const char *name;
        Bmp bmp;
        std::vector<uint32_t> expected; /* 0xRRGGBB, top row first */
};

// Makes a consistent bitmap: size and depth in the header come from the same arguments as the
// pixel rows. Masks reach the file only with a header_size of 52 or more; with the default 40 they
// are kept in the struct but not written.
Bmp format_bmp(uint16_t bpp, uint32_t w, uint32_t h, Bytes pal,
               const std::function<uint32_t(uint32_t, uint32_t)> &v, uint32_t header_size = 40,
               std::array<uint32_t, 4> masks = {}, uint32_t compression = 0) {
        Bmp b;
        b.width = int32_t(w);
        b.height = int32_t(h);
        b.bpp = bpp;
        b.header_size = header_size;
        b.compression = compression;
        b.palette = std::move(pal);
        std::copy(masks.begin(), masks.end(), b.masks);
        b.pixels = rows(w, h, bpp, v);
        return b;
}

// The expected values are written out or taken from the palette, not computed by a second decoder.
// Both generated palettes have a different red value in every entry, so reading a wrong index
// always changes the colour.
std::vector<FormatCase> format_cases() {
        std::vector<uint32_t> sixteen;
        for (uint32_t i = 0; i < 16; i++)
                sixteen.push_back(i * 0x0F0F0F ^ 0x00A000);
        std::vector<uint32_t> all256;
        for (uint32_t i = 0; i < 256; i++)
                all256.push_back(i << 16 | (255 - i) << 8 | (i * 7 & 0xFF));
        /* 9 pixels in a row: a byte and one bit; 3 rows. */
        auto bits = [](uint32_t x, uint32_t y) { return (x + y) % 3 == 0; };
        // In the 1-bit case the ninth pixel, alone in its second byte, is set only in the middle
        // row, since (8 + 1) % 3 = 0. In 5-5-5, 0x0421 holds 1 in each channel: 1 × 8 = 8, then 8
        // × 255 >> 8 = 7. In 5-6-5, full green is 63 × 4 = 252 and comes out as 251. 0x00FF0080
        // after a 40-byte header still shows as 0xFE007F, so its zero top byte is not taken as
        // alpha.
        return {
                { "1 bit, 9 wide", format_bmp(1, 9, 3, palette({ 0x0000FF, 0xFFFF00 }), bits),
                  { 0xFFFF00, 0x0000FF, 0x0000FF, 0xFFFF00, 0x0000FF, 0x0000FF, 0xFFFF00, 0x0000FF, 0x0000FF,
                    0x0000FF, 0x0000FF, 0xFFFF00, 0x0000FF, 0x0000FF, 0xFFFF00, 0x0000FF, 0x0000FF, 0xFFFF00,
                    0x0000FF, 0xFFFF00, 0x0000FF, 0x0000FF, 0xFFFF00, 0x0000FF, 0x0000FF, 0xFFFF00, 0x0000FF } },
                { "4 bits, odd width", format_bmp(4, 3, 2, palette(sixteen),
                                                  [](uint32_t x, uint32_t y) { return x + 13 * y; }),
                  { sixteen[0], sixteen[1], sixteen[2], sixteen[13], sixteen[14], sixteen[15] } },
                { "8 bits", format_bmp(8, 3, 2, palette(all256),
                                       [](uint32_t x, uint32_t y) { return 250 * y + x * 2; }),
                  { all256[0], all256[2], all256[4], all256[250], all256[252], all256[254] } },
                { "24 bits, padded rows", format_bmp(24, 3, 2, {},
                                                     [](uint32_t x, uint32_t y) { return 0x010203 * (x + 1) + 0xE00000 * y; }),
                  { 0x010203, 0x020406, 0x030609, 0xE10203, 0xE20406, 0xE30609 } },
                /* Five bits per channel scaled by 8: the brightest value is 248 before the blend. */
                { "16 bits, 5-5-5", format_bmp(16, 3, 1, {},
                                               [](uint32_t x, uint32_t) { return std::array<uint32_t, 3>{ 0x7FFF, 0x7C00, 0x0421 }[x]; }),
                  { opaque_rgb(0xF8F8F8), opaque_rgb(0xF80000), opaque_rgb(0x080808) } },
                /* 5-6-5 from the header's masks: six green bits scale by 4. */
                { "16 bits, 5-6-5 masks", format_bmp(16, 2, 1, {},
                                                     [](uint32_t x, uint32_t) { return x ? 0x07E0 : 0xF81F; }, 52,
                                                     { 0xF800, 0x07E0, 0x001F, 0 }, 3),
                  { opaque_rgb(0xF800F8), opaque_rgb(0x00FC00) } },
                /* Each channel comes out one lower than stored; 0 stays 0. */
                { "32 bits, 40-byte header", format_bmp(32, 3, 1, {},
                                                        [](uint32_t x, uint32_t) { return std::array<uint32_t, 3>{ 0xFFFFFFFF, 0x00FF0080, 0x12000001 }[x]; }),
                  { 0xFEFEFE, 0xFE007F, 0x000000 } },
                /* Masks in an unusual order, compression 0: the header's masks still count. */
                { "32 bits, masks with compression 0", format_bmp(32, 1, 1, {},
                                                                  [](uint32_t, uint32_t) { return 0x11223344; }, 56,
                                                                  { 0xFF, 0xFF00, 0xFF0000, 0 }),
                  { opaque_rgb(0x443322) } },
                /* Masks of nine bits or more scale by 0. */
                { "32 bits, wide mask", format_bmp(32, 1, 1, {}, [](uint32_t, uint32_t) { return 0xFFFFFFFF; }, 52,
                                                   { 0xFFF00000, 0xFF00, 0xFF, 0 }),
                  { 0x00FEFE } },
        };
}

TEST_F(SplashTest, EveryPixelFormatDecodes) {
        for (const FormatCase &c : format_cases()) {
                SCOPED_TRACE(c.name);
                // The odd leftovers also check that centring rounds down: a 3 × 2 picture goes to
                // x = (11 - 3) / 2 = 4 and y = (5 - 2) / 2 = 1.
                screen(11, 5);
                Bytes file = c.bmp.bytes();
                ASSERT_EQ(splash(file), EFI_SUCCESS);
                uint32_t w = uint32_t(c.bmp.width), h = uint32_t(c.bmp.height);
                size_t x0 = (11 - w) / 2, y0 = (5 - h) / 2;
                for (uint32_t y = 0; y < h; y++)
                        for (uint32_t x = 0; x < w; x++)
                                EXPECT_EQ(rgb(gop.at(x0 + x, y0 + y)), c.expected[y * w + x])
                                        << "at (" << x << ", " << y << ")";
                EXPECT_TRUE(surroundings_are(0, x0, y0, w, h));
        }
}

// Calls the validation and the decoder directly on a prepared buffer, with no screen involved, so
// what is seen in the reserved byte is the decoder's own doing.
TEST_F(SplashTest, DecodingNeverWritesTheReservedByte) {
        for (const FormatCase &c : format_cases()) {
                SCOPED_TRACE(c.name);
                Bytes file = c.bmp.bytes();
                BmpLayout layout;
                // bmp_to_blt works from the layout that the validation fills in, so this call has
                // to succeed first.
                ASSERT_EQ(bmp_validate(file.data(), file.size(), &layout), EFI_SUCCESS);
                // The colours start at 0 because the decoder blends 16- and 32-bit pixels with
                // what the buffer holds. 0x77 is a marker that differs from the 0xA5 of palette
                // entries and the 0xEE of row padding.
                std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buf(size_t(layout.width) * layout.height,
                                                               { 0, 0, 0, 0x77 });
                ASSERT_EQ(bmp_to_blt(file.data(), &layout, buf.data()), EFI_SUCCESS);
                for (auto &p : buf)
                        EXPECT_EQ(p.Reserved, 0x77);
        }
}

/* The alpha channel blends with what the screen holds: the background. */
TEST_F(SplashTest, AlphaBlendsOverTheBackground) {
        struct Case {
                const char *vendor;
                uint32_t pixel; /* ARGB */
                uint32_t expected;
        } cases[] = {
                { "Other", 0x00FFFFFF, 0x000000 },
                { "Other", 0xFF804020, opaque_rgb(0x804020) },
                { "Apple", 0x00FFFFFF, opaque_rgb(GREY) },       /* alpha 0: old × 255 >> 8 */
                { "Apple", 0xFF000000, 0x000000 },               /* alpha 255: the pixel */
                { "Apple", 0xFFFFFFFF, 0xFEFEFE },
                /* alpha 0x80: (c × 128 + 0xC0 × 127) >> 8 */
                { "Apple", 0x80FF0000, ((0xFF * 128 + 0xC0 * 127) >> 8) << 16 | ((0xC0 * 127) >> 8) * 0x0101 },
        };
        // Each channel becomes (new × alpha + old × (255 - alpha)) >> 8. For 0x80FF0000 over grey,
        // red is (255 × 128 + 192 × 127) >> 8 = 222, and green and blue are 192 × 127 >> 8 = 95,
        // which gives 0xDE5F5F. The weights add up to 255, not 256, so even a fully transparent
        // pixel darkens the grey from 0xC0 to 0xBF.
        for (const Case &c : cases) {
                SCOPED_TRACE(c.vendor + std::string(" ") + std::to_string(c.pixel));
                set_vendor(fake::to_utf16(c.vendor));
                screen(3, 3);
                // Alpha counts here because the header is long enough for a fourth mask and that
                // mask is not 0. The single pixel lands in the middle of the 3 × 3 screen, at (1,
                // 1).
                Bmp b = format_bmp(32, 1, 1, {}, [&](uint32_t, uint32_t) { return c.pixel; }, 124,
                                   { 0xFF0000, 0xFF00, 0xFF, 0xFF000000 }, 3);
                ASSERT_EQ(splash(b.bytes()), EFI_SUCCESS);
                EXPECT_EQ(rgb(gop.at(1, 1)), c.expected);
        }
}

TEST_F(SplashTest, BackgroundDependsOnTheFirmwareVendor) {
        struct Case {
                std::u16string vendor;
                uint32_t background;
        } cases[] = {
                { u"Apple", GREY },          { u"APPLE", GREY },  { u"aPpLe", GREY },
                { u"Apple Inc.", 0x000000 }, { u"Appl", 0x000000 }, { u"", 0x000000 },
                { u"EDK II", 0x000000 },
        };
        // The whole name must match, ignoring case: "Apple Inc." is longer and "Appl" shorter, and
        // both get black. The 2 × 2 picture is centred at (2, 2) and, at 24 bits, appears exactly
        // as stored, without the loss that blending brings.
        for (const Case &c : cases) {
                SCOPED_TRACE(fake::to_utf8(c.vendor));
                set_vendor(c.vendor);
                screen(6, 6);
                Bmp b = format_bmp(24, 2, 2, {}, [](uint32_t, uint32_t) { return 0x123456; });
                ASSERT_EQ(splash(b.bytes()), EFI_SUCCESS);
                EXPECT_TRUE(surroundings_are(c.background, 2, 2, 2, 2));
                EXPECT_EQ(rgb(gop.at(2, 2)), 0x123456u);
                /* The fill's reserved byte is 0 too. */
                EXPECT_EQ(gop.at(0, 0).Reserved, 0);
        }
}

TEST_F(SplashTest, RowPaddingIsSkipped) {
        /* 1 bit, 33 wide: five bytes of a row used, three bytes of padding; colours used 0 with
         * exactly the two entries. */
        screen(40, 4);
        Bmp b = format_bmp(1, 33, 2, palette({ 0x000001, 0x0000FE }),
                           [](uint32_t x, uint32_t y) { return x == 32 ? 1 : (y == 0 && x == 0); });
        ASSERT_EQ(splash(b.bytes()), EFI_SUCCESS);
        // The picture is at x = (40 - 33) / 2 = 3 and y = (4 - 2) / 2 = 1. Its top row is the
        // second one in the file, so it starts only after the padding of the bottom row.
        EXPECT_EQ(rgb(gop.at(3, 1)), 0x0000FEu);
        // This pixel shows a decoder that forgets the padding: the top row would then begin with
        // 0xEE, whose first two bits are both 1, while colour 0 is expected here.
        EXPECT_EQ(rgb(gop.at(4, 1)), 0x000001u);
        // x = 32 is the top bit of the fifth byte, the last pixel before the padding.
        EXPECT_EQ(rgb(gop.at(35, 1)), 0x0000FEu);
        EXPECT_EQ(rgb(gop.at(35, 2)), 0x0000FEu);
        EXPECT_EQ(rgb(gop.at(3, 2)), 0x000001u);
}

/* ---- what the validation refuses; nothing is drawn then ---- */

struct Refusal {
        const char *name;
        std::function<void(Bmp &)> change;
        EFI_STATUS status;
};

// The starting point for the refusal and acceptance tests: 3 × 2 pixels, 4 bytes a row with
// padding, and a full palette. The file is 14 + 40 + 1024 + 8 = 1086 bytes long.
Bmp valid_8bit() {
        std::vector<uint32_t> p(256, 0x445566);
        return format_bmp(8, 3, 2, palette(p), [](uint32_t x, uint32_t) { return x; });
}

TEST_F(SplashTest, MalformedOrUnsupportedBitmapsDrawNothing) {
        // EFI_UNSUPPORTED is for header sizes, depths and compressions that are not handled;
        // contradictions between fields give EFI_INVALID_PARAMETER. The size bound is 0x4000000
        // bits, so 8388608 pixels at 8 bits, or 8192 rows of 1024. The pixel count of 2^16 × (2^16
        // + 1) would wrap to 65536 in 32 bits. The pixel offset 14 + 39 = 53 is one byte before
        // the end of the smallest header.
        Refusal cases[] = {
                { "signature", [](Bmp &b) { b.signature[1] = 'A'; }, EFI_INVALID_PARAMETER },
                { "file size one below the section", [](Bmp &b) { b.file_size_delta = -1; }, EFI_INVALID_PARAMETER },
                { "file size one above", [](Bmp &b) { b.file_size_delta = 1; }, EFI_INVALID_PARAMETER },
                { "pixel offset past the end", [](Bmp &b) { b.offset_field = 1000000; }, EFI_INVALID_PARAMETER },
                { "header of 12 bytes", [](Bmp &b) { b.header_size = 12; }, EFI_UNSUPPORTED },
                { "header of 39 bytes", [](Bmp &b) { b.header_size = 39; }, EFI_UNSUPPORTED },
                { "2 bits", [](Bmp &b) { b.bpp = 2; }, EFI_UNSUPPORTED },
                { "0 bits", [](Bmp &b) { b.bpp = 0; }, EFI_UNSUPPORTED },
                { "run-length 8 bits", [](Bmp &b) { b.compression = 1; }, EFI_UNSUPPORTED },
                { "bit fields at 8 bits", [](Bmp &b) { b.compression = 3; }, EFI_UNSUPPORTED },
                { "bit fields at 24 bits", [](Bmp &b) { b.bpp = 24; b.palette.clear(); b.compression = 3; }, EFI_UNSUPPORTED },
                { "compression 6 at 32 bits", [](Bmp &b) { b.bpp = 32; b.palette.clear(); b.compression = 6; }, EFI_UNSUPPORTED },
                { "width 0", [](Bmp &b) { b.width = 0; }, EFI_INVALID_PARAMETER },
                { "height 0", [](Bmp &b) { b.height = 0; }, EFI_INVALID_PARAMETER },
                { "top-down", [](Bmp &b) { b.height = -2; }, EFI_INVALID_PARAMETER },
                { "width above the bound", [](Bmp &b) { b.width = 0x4000000 / 8 + 1; b.height = 1; }, EFI_INVALID_PARAMETER },
                { "height above the bound", [](Bmp &b) { b.width = 1024; b.height = 0x4000000 / 8 / 1024 + 1; }, EFI_INVALID_PARAMETER },
                /* Sizes whose products wrap in 32 bits: 2^16 × (2^16 + 1) pixels, and a width
                 * of 2^32 - 1 (-1 read unsigned). */
                { "pixel count that wraps", [](Bmp &b) { b.width = 0x10000; b.height = 0x10001; }, EFI_INVALID_PARAMETER },
                { "width -1", [](Bmp &b) { b.width = -1; b.height = 1; }, EFI_INVALID_PARAMETER },
                { "pixel data one byte short", [](Bmp &b) { b.pixels.pop_back(); }, EFI_INVALID_PARAMETER },
                { "pixel data starting inside the header", [](Bmp &b) { b.offset_field = 14 + 39; },
                  EFI_INVALID_PARAMETER },
                { "colours used 16 with 64 bytes of palette",
                  [](Bmp &b) { b.colors_used = 16; b.palette.resize(64); }, EFI_INVALID_PARAMETER },
                { "colours used 256 with a 1020-byte palette",
                  [](Bmp &b) { b.colors_used = 256; b.palette.resize(1020); }, EFI_INVALID_PARAMETER },
                { "colours used 0 with a 1028-byte palette", [](Bmp &b) { b.palette.resize(1028); }, EFI_INVALID_PARAMETER },
                { "no palette at 8 bits", [](Bmp &b) { b.palette.clear(); }, EFI_INVALID_PARAMETER },
                { "no palette at 8 bits, colours used 2",
                  [](Bmp &b) { b.palette.clear(); b.colors_used = 2; }, EFI_INVALID_PARAMETER },
                { "24 bits, colours used 0 and a gap",
                  [](Bmp &b) { b.bpp = 24; b.palette.resize(4); b.pixels.resize(24); }, EFI_INVALID_PARAMETER },
                { "24 bits, colours used 2 and one entry",
                  [](Bmp &b) { b.bpp = 24; b.colors_used = 2; b.palette.resize(4); b.pixels.resize(24); }, EFI_INVALID_PARAMETER },
                { "16 bits, bit fields after a 40-byte header, colours used 0",
                  [](Bmp &b) { b.bpp = 16; b.compression = 3; b.palette = Bytes(12, 0xFF); b.pixels.resize(16); },
                  EFI_INVALID_PARAMETER },
        };
        for (const Refusal &c : cases) {
                SCOPED_TRACE(c.name);
                screen(8, 8);
                Bmp b = valid_8bit();
                c.change(b);
                EXPECT_EQ(splash(b.bytes()), c.status);
                // Not even the background fill may have run, so the validation has to come before
                // the first Blt.
                EXPECT_EQ(gop.blt_calls, std::vector<BltCall>{});
                EXPECT_TRUE(whole_screen_is(FIRMWARE_RGB));
        }
}

TEST_F(SplashTest, ShortFilesAreRefused) {
        screen(4, 4);
        Bytes file = valid_8bit().bytes();
        // 14 bytes are the file header alone, and 53 are one short of the file header plus a
        // 40-byte info header.
        for (size_t n : { size_t(1), size_t(14), size_t(53) }) {
                Bytes cut(file.begin(), file.begin() + n);
                // The size field is corrected to the cut length so that a mismatch there is not
                // the reason for the refusal. A shorter file has no room for the field, and put_le
                // would lengthen it.
                if (n >= 6)
                        put_le(cut, 2, n, 4);
                EXPECT_EQ(splash(cut), EFI_INVALID_PARAMETER) << n;
        }
        EXPECT_EQ(gop.blt_calls, std::vector<BltCall>{});
}

TEST_F(SplashTest, AcceptedPaletteAndGapLayouts) {
        struct Case {
                const char *name;
                std::function<void(Bmp &)> change;
        } cases[] = {
                { "colours used 0 with a full palette", [](Bmp &) {} },
                { "colours used 256 with a full palette", [](Bmp &b) { b.colors_used = 256; } },
                { "colours used 300 and 1200 bytes", [](Bmp &b) { b.colors_used = 300; b.palette.resize(1200); } },
                { "24 bits, no gap, colours used 5", [](Bmp &b) { b.bpp = 24; b.palette.clear(); b.colors_used = 5; b.pixels.resize(24); } },
                { "24 bits, colours used 1 and one entry",
                  [](Bmp &b) { b.bpp = 24; b.colors_used = 1; b.palette.resize(4); b.pixels.resize(24); } },
                /* The three mask words count as three palette entries; the 5-5-5 defaults
                 * are used and the words not read. */
                { "16 bits, bit fields after a 40-byte header, colours used 3",
                  [](Bmp &b) { b.bpp = 16; b.compression = 3; b.colors_used = 3; b.palette = Bytes(12, 0);
                               // The pixels are rebuilt, not just resized, because their colour is
                               // checked after the loop.
                               b.pixels = rows(3, 2, 16, [](uint32_t, uint32_t) { return 0x7C00; }); } },
                { "1 bit, two entries", [](Bmp &b) { b.bpp = 1; b.palette.resize(8); b.pixels.resize(8); } },
                { "4 bits, colours used 16", [](Bmp &b) { b.bpp = 4; b.colors_used = 16; b.palette.resize(64); b.pixels.resize(8); } },
        };
        // The gap before the pixels may be 4 bytes for each colour used, even beyond what the
        // depth can index: 300 entries are 1200 bytes. With colours used 0 at 8 bits it is 256
        // entries. At 24 bits the palette may also be absent although colours used is not 0. The
        // resized pixel data always fits 3 × 2: two rows of 12 bytes at 24 bits, and of 4 bytes at
        // 4 bits or 1 bit.
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                screen(8, 8);
                Bmp b = valid_8bit();
                c.change(b);
                EXPECT_EQ(splash(b.bytes()), EFI_SUCCESS);
                // Fill, read back and draw: the complete sequence of a successful splash.
                EXPECT_EQ(gop.blt_calls.size(), 3u);
        }
        /* The 16-bit bit-field case drew red with the default masks. */
        screen(3, 2);
        Bmp b = valid_8bit();
        // Picked by position, so inserting or moving entries above it in the table means changing
        // this index.
        cases[5].change(b);
        ASSERT_EQ(splash(b.bytes()), EFI_SUCCESS);
        // Also tells 5-5-5 from 5-6-5: read as 5-6-5, 0x7C00 would be red 15 and green 32, not
        // pure red.
        EXPECT_EQ(rgb(gop.at(0, 0)), opaque_rgb(0xF80000));
}

TEST_F(SplashTest, SizeBoundsAreExact) {
        /* 32 bits: at most 2^21 pixels in total. The largest accepted and the first refused. */
        struct Case {
                uint32_t width, height;
                EFI_STATUS status;
        } cases[] = {
                { 1u << 21, 1, EFI_SUCCESS },
                { (1u << 21) + 1, 1, EFI_INVALID_PARAMETER },
                { 1024, 2048, EFI_SUCCESS },
                { 1024, 2049, EFI_INVALID_PARAMETER },
                { 3, 699050, EFI_SUCCESS },   /* 2^21 / 3 rounded down */
                { 3, 699051, EFI_INVALID_PARAMETER },
        };
        // The bound is on the product, not on either side: 1024 × 2048 is exactly 2^21, while 3 ×
        // 699050 = 2097150 fits and 3 × 699051 = 2097153 is one too many.
        for (const Case &c : cases) {
                SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
                Bmp b;
                b.bpp = 32;
                b.width = int32_t(c.width);
                b.height = int32_t(c.height);
                // The refused sizes get their full pixel data as well, so they cannot fail for
                // being short of data and only the bound is left to refuse them.
                b.pixels.resize(size_t(c.width) * c.height * 4);
                Bytes file = b.bytes();
                BmpLayout layout;
                EXPECT_EQ(bmp_validate(file.data(), file.size(), &layout), c.status);
        }
}

/* ---- failures after validation ---- */

TEST_F(SplashTest, UnusableColourMasksLeaveTheBackground) {
        struct Case {
                const char *name;
                uint16_t bpp;
                uint32_t header_size;
                std::array<uint32_t, 4> masks;
        } cases[] = {
                { "all masks 0", 32, 124, { 0, 0, 0, 0 } },
                { "red mask 0", 32, 56, { 0, 0xFF00, 0xFF, 0 } },
                { "green mask 0 at 16 bits", 16, 52, { 0x7C00, 0, 0x1F, 0 } },
                { "blue mask 0", 32, 52, { 0xFF0000, 0xFF00, 0, 0 } },
                { "red mask all ones", 32, 52, { 0xFFFFFFFF, 0xFF00, 0xFF, 0 } },
                { "alpha mask all ones", 32, 56, { 0xFF0000, 0xFF00, 0xFF, 0xFFFFFFFF } },
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                screen(4, 4);
                console.install();
                Bmp b = format_bmp(c.bpp, 2, 2, {}, [](uint32_t, uint32_t) { return 0x1234; },
                                   c.header_size, c.masks, 3);
                EXPECT_EQ(splash(b.bytes()), EFI_INVALID_PARAMETER);
                ASSERT_EQ(gop.blt_calls.size(), 2u);
                EXPECT_EQ(gop.blt_calls[1].operation, EfiBltVideoToBltBuffer);
                EXPECT_TRUE(whole_screen_is(0x000000));
                // Decoding comes before the console switch, so a picture that cannot be decoded
                // leaves the console mode alone.
                EXPECT_EQ(console.set_mode_calls.size(), 0u);
        }
}

TEST_F(SplashTest, FailingBltEndsTheSplash) {
        struct Case {
                unsigned ordinal; /* which Blt fails */
                uint32_t screen;  /* what stays on the screen */
                size_t set_modes;
        } cases[] = {
                { 0, FIRMWARE_RGB, 0 },
                { 1, 0x000000, 0 },
                { 2, 0x000000, 1 },
        };
        // Blt 0 is the fill, so its failure leaves the firmware's colour. Blt 1 reads the
        // background back, after the fill but before the console switch. Blt 2 draws, after the
        // switch, which is why only that case counts one SetMode call.
        for (const Case &c : cases) {
                SCOPED_TRACE(c.ordinal);
                screen(6, 6);
                console.install();
                // nth counts from 1 while ordinal counts from 0.
                fw.fail(fake::call("GraphicsOutput.Blt").nth(c.ordinal + 1), EFI_DEVICE_ERROR);
                Bmp b = format_bmp(24, 2, 2, {}, [](uint32_t, uint32_t) { return 0xABCDEF; });
                EXPECT_EQ(splash(b.bytes()), EFI_DEVICE_ERROR);
                // The failing call is recorded too, and none may follow it.
                EXPECT_EQ(gop.blt_calls.size(), c.ordinal + 1);
                EXPECT_TRUE(whole_screen_is(c.screen));
                EXPECT_EQ(console.set_mode_calls.size(), c.set_modes);
        }
}

// In a direction where the picture is larger than the screen the position is 0. Half the
// difference would be negative there: (16 - 20) / 2 = -2. The other direction is still centred, (9
// - 3) / 2 = 3.
TEST_F(SplashTest, PictureLargerThanTheScreen) {
        /* 20 × 3 on a 16 × 9 screen: placed at x 0, y 3. A firmware that refuses the
         * rectangle ends the splash with the background on the screen. */
        screen(16, 9);
        Bmp b = format_bmp(24, 20, 3, {}, [](uint32_t x, uint32_t) { return 0x010000 * x; });
        EXPECT_EQ(splash(b.bytes()), EFI_INVALID_PARAMETER);
        // The refusal already comes at the read back, so the picture is never decoded or drawn.
        ASSERT_EQ(gop.blt_calls.size(), 2u);
        EXPECT_EQ(gop.blt_calls[1], (BltCall{ EfiBltVideoToBltBuffer, 0, 3, 0, 0, 20, 3, 0 }));
        EXPECT_TRUE(whole_screen_is(0x000000));

        /* One that clips shows the part that fits, from 0. */
        screen(16, 9);
        gop.clip = true;
        EXPECT_EQ(splash(b.bytes()), EFI_SUCCESS);
        EXPECT_EQ(gop.blt_calls.back(), (BltCall{ EfiBltBufferToVideo, 0, 0, 0, 3, 20, 3, 0 }));
        for (uint32_t x = 0; x < 16; x++)
                EXPECT_EQ(rgb(gop.at(x, 4)), 0x010000 * x);
        EXPECT_TRUE(surroundings_are(0, 0, 3, 16, 3));

        /* Taller than the screen: y 0, x centred. */
        screen(9, 2);
        gop.clip = true;
        Bmp tall = format_bmp(24, 3, 5, {}, [](uint32_t, uint32_t y) { return 0x10 * (y + 1); });
        EXPECT_EQ(splash(tall.bytes()), EFI_SUCCESS);
        EXPECT_EQ(gop.blt_calls.back(), (BltCall{ EfiBltBufferToVideo, 0, 0, 3, 0, 3, 5, 0 }));
        // The picture's rows are 0x10, 0x20 and so on from the top. The two that fit are the top
        // ones, although the file stores the bottom row first.
        EXPECT_EQ(rgb(gop.at(3, 0)), 0x10u);
        EXPECT_EQ(rgb(gop.at(5, 1)), 0x20u);
}

TEST_F(SplashTest, NoGraphicsOutput) {
        Bytes file = valid_8bit().bytes();
        // No screen has been installed yet, so the protocol does not exist. Further down it exists
        // but the lookup itself fails, and that status is passed on unchanged.
        EXPECT_EQ(splash(file), EFI_NOT_FOUND);
        screen(4, 4);
        fw.fail(fake::call("LocateProtocol").protocol(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID), EFI_DEVICE_ERROR);
        EXPECT_EQ(splash(file), EFI_DEVICE_ERROR);
        EXPECT_EQ(gop.blt_calls, std::vector<BltCall>{});
}

TEST_F(SplashTest, GraphicsOutputIsLookedUpBeforeTheBitmapIsChecked) {
        // Ten zero bytes would give EFI_INVALID_PARAMETER if they were checked first;
        // EFI_NOT_FOUND shows that the lookup came before.
        Bytes junk(10, 0);
        EXPECT_EQ(splash(junk), EFI_NOT_FOUND);
}

TEST_F(SplashTest, NothingToShow) {
        screen(4, 4);
        // An empty picture is a success and ends the call before any protocol lookup. The null
        // pointer is accepted only together with length 0; with length 1 the assertion on content
        // halts.
        EXPECT_EQ(graphics_splash(nullptr, 0), EFI_SUCCESS);
        EXPECT_EQ(fw.calls["LocateProtocol"], 0u);
        EXPECT_EQ(gop.blt_calls, std::vector<BltCall>{});
        allow_leaks = true;
        EXPECT_TRUE(testhelp::halts_with_assertion([] { graphics_splash(nullptr, 1); }, "content",
                                                   "src/boot/splash.cc", "graphics_splash"));
}

// The buffer is allocated before the first Blt, so running out of memory leaves the firmware's
// screen as it was.
TEST_F(SplashTest, BufferAllocationFailureDrawsNothing) {
        screen(4, 4);
        fw.fail(fake::call("AllocatePool"), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(splash(valid_8bit().bytes()), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(gop.blt_calls, std::vector<BltCall>{});
        EXPECT_TRUE(whole_screen_is(FIRMWARE_RGB));
}

/* ---- the console switch ---- */

TEST_F(SplashTest, SplashSwitchesToGraphicsBetweenDecodingAndDrawing) {
        screen(4, 4);
        console.install(EfiConsoleControlScreenText);
        log_message_count = 3;
        std::vector<uint32_t> at_switch;
        size_t blts_at_switch = 0;
        // Runs during SetMode and takes a snapshot of the screen and the Blt count at that moment.
        // (1, 1) is the picture's top left pixel on this screen, so it shows whether drawing had
        // already happened.
        console.on_set_mode = [&](EFI_CONSOLE_CONTROL_SCREEN_MODE) {
                at_switch.push_back(rgb(gop.at(1, 1)));
                blts_at_switch = gop.blt_calls.size();
        };
        Bmp b = format_bmp(24, 2, 2, {}, [](uint32_t, uint32_t) { return 0x00FF00; });
        EXPECT_EQ(splash(b.bytes()), EFI_SUCCESS);
        /* Paused for the three messages before the switch, while the screen showed only the
         * background; the picture came after. */
        ASSERT_EQ(console.set_mode_calls.size(), 1u);
        EXPECT_EQ(console.set_mode_calls[0].mode, EfiConsoleControlScreenGraphics);
        EXPECT_EQ(console.set_mode_calls[0].stalls_before, 1u);
        // In microseconds: 2.5 seconds for each of the three log messages, so that they can be
        // read before the graphics mode hides them.
        EXPECT_EQ(fw.stalls, std::vector<uint64_t>{ 7500000 });
        EXPECT_EQ(at_switch, std::vector<uint32_t>{ 0x000000 });
        // The fill and the read back had been done; only the drawing was left.
        EXPECT_EQ(blts_at_switch, 2u);
        EXPECT_EQ(rgb(gop.at(1, 1)), 0x00FF00u);
        EXPECT_EQ(console.mode, EfiConsoleControlScreenGraphics);
        EXPECT_FALSE(fw.console_mode.CursorVisible);
}

TEST_F(SplashTest, FailedSwitchEndsTheSplashBeforeDrawing) {
        screen(4, 4);
        console.install();
        fw.fail(fake::call("ConsoleControl.SetMode"), EFI_DEVICE_ERROR);
        Bmp b = format_bmp(24, 2, 2, {}, [](uint32_t, uint32_t) { return 0x00FF00; });
        EXPECT_EQ(splash(b.bytes()), EFI_DEVICE_ERROR);
        // The drawing Blt is missing: the status of the failed switch is returned at once and the
        // background remains.
        EXPECT_EQ(gop.blt_calls.size(), 2u);
        EXPECT_TRUE(whole_screen_is(0x000000));
}

// graphics is the mode asked for, before the one the console is in, and switches whether SetMode
// is expected.
struct ModeCase {
        bool graphics;
        EFI_CONSOLE_CONTROL_SCREEN_MODE before;
        bool switches;
};

TEST_F(SplashTest, ModeSwitchPausesOnlyWhenTheModeChanges) {
        ModeCase cases[] = {
                { true, EfiConsoleControlScreenText, true },
                { false, EfiConsoleControlScreenGraphics, true },
                { true, EfiConsoleControlScreenGraphics, false },
                { false, EfiConsoleControlScreenText, false },
        };
        for (const ModeCase &c : cases) {
                SCOPED_TRACE(std::to_string(c.graphics) + " from " + std::to_string(c.before));
                console.install(c.before);
                // The firmware object is shared by all cases of this loop, so its stalls and
                // cursor are reset by hand; a case that switches leaves the cursor hidden and the
                // message count at 0.
                fw.stalls.clear();
                fw.console_mode.CursorVisible = true;
                log_message_count = 2;
                EXPECT_EQ(set_graphics_mode(c.graphics), EFI_SUCCESS);
                EXPECT_EQ(console.get_mode_calls, 1u);
                auto wanted = c.graphics ? EfiConsoleControlScreenGraphics : EfiConsoleControlScreenText;
                EXPECT_EQ(console.mode, wanted);
                if (c.switches) {
                        ASSERT_EQ(console.set_mode_calls.size(), 1u);
                        EXPECT_EQ(console.set_mode_calls[0].mode, wanted);
                        EXPECT_EQ(console.set_mode_calls[0].stalls_before, 1u);
                        // Two messages at 2.5 seconds each. The count goes back to 0 so that a
                        // later switch does not wait for the same messages again.
                        EXPECT_EQ(fw.stalls, std::vector<uint64_t>{ 5000000 });
                        EXPECT_EQ(log_message_count, 0u);
                        EXPECT_FALSE(fw.console_mode.CursorVisible);
                } else {
                        EXPECT_EQ(console.set_mode_calls.size(), 0u);
                        EXPECT_EQ(fw.stalls, std::vector<uint64_t>{});
                        // Without a switch the messages have not been waited for, so they stay
                        // counted for a later one.
                        EXPECT_EQ(log_message_count, 2u);
                        EXPECT_TRUE(fw.console_mode.CursorVisible);
                }
        }
}

// Firmware without the Console Control protocol is not an error: both directions succeed, with no
// pause and without touching the cursor.
TEST_F(SplashTest, ModeSwitchWithoutConsoleControl) {
        log_message_count = 2;
        EXPECT_EQ(set_graphics_mode(true), EFI_SUCCESS);
        EXPECT_EQ(set_graphics_mode(false), EFI_SUCCESS);
        EXPECT_EQ(fw.stalls, std::vector<uint64_t>{});
        EXPECT_EQ(fw.calls["ConOut.EnableCursor"], 0u);
        EXPECT_TRUE(fw.console_mode.CursorVisible);
}

TEST_F(SplashTest, ModeSwitchFailures) {
        console.install();

        // The three failures come in the order in which set_graphics_mode makes its calls: lookup,
        // GetMode, SetMode. Each one ends the work at a later step, and the call counts add up
        // over the whole test.
        fw.fail(fake::call("LocateProtocol").protocol(EFI_CONSOLE_CONTROL_PROTOCOL_GUID), EFI_DEVICE_ERROR);
        EXPECT_EQ(set_graphics_mode(true), EFI_DEVICE_ERROR);
        EXPECT_EQ(console.get_mode_calls, 0u);

        fw.fail(fake::call("ConsoleControl.GetMode"), EFI_UNSUPPORTED);
        EXPECT_EQ(set_graphics_mode(true), EFI_UNSUPPORTED);
        EXPECT_EQ(console.set_mode_calls.size(), 0u);

        /* A failed SetMode still hides the cursor, and its status comes back. */
        fw.fail(fake::call("ConsoleControl.SetMode"), EFI_DEVICE_ERROR);
        EXPECT_EQ(set_graphics_mode(true), EFI_DEVICE_ERROR);
        EXPECT_EQ(console.set_mode_calls.size(), 1u);
        EXPECT_EQ(console.mode, EfiConsoleControlScreenText);
        // One call in total, so the two earlier failures, which came before SetMode, did not touch
        // the cursor.
        EXPECT_EQ(fw.calls["ConOut.EnableCursor"], 1u);
        EXPECT_FALSE(fw.console_mode.CursorVisible);
}

} /* namespace */
