/* Splash records beside the graphics output protocol (efi.h): the older Console Control
 * protocol that some firmware uses to switch its console between text and graphics, and the
 * Windows bitmap (BMP) headers. Written from the published descriptions of both. */
#pragma once

#include "efi.h"

namespace zl {

/* ---- Console Control ----
 * Offered by some older firmware (Apple's among them), whose console shows either text or
 * graphics; the screen only shows a picture drawn through the graphics output protocol after
 * it was switched to graphics. */

constexpr EFI_GUID EFI_CONSOLE_CONTROL_PROTOCOL_GUID = {
        0xf42f7782, 0x012e, 0x4c12, { 0x99, 0x56, 0x49, 0xf9, 0x43, 0x04, 0xf7, 0x21 } };

enum EFI_CONSOLE_CONTROL_SCREEN_MODE : uint32_t {
        EfiConsoleControlScreenText,
        EfiConsoleControlScreenGraphics,
        EfiConsoleControlScreenMaxValue,
};

struct EFI_CONSOLE_CONTROL_PROTOCOL {
        static constexpr EFI_GUID guid = EFI_CONSOLE_CONTROL_PROTOCOL_GUID;
        EFI_STATUS (*GetMode)(EFI_CONSOLE_CONTROL_PROTOCOL *This,
                              EFI_CONSOLE_CONTROL_SCREEN_MODE *Mode, BOOLEAN *UgaExists,
                              BOOLEAN *StdInLocked);
        EFI_STATUS (*SetMode)(EFI_CONSOLE_CONTROL_PROTOCOL *This,
                              EFI_CONSOLE_CONTROL_SCREEN_MODE Mode);
        void *LockStdIn;
};
static_assert(offsetof(EFI_CONSOLE_CONTROL_PROTOCOL, SetMode) == 8);
static_assert(sizeof(EFI_CONSOLE_CONTROL_PROTOCOL) == 24);

/* ---- Windows bitmap ----
 * All fields little-endian and unaligned in the file. */

/* The file header at offset 0. */
struct BmpFileHeader {
        char Signature[2]; /* 'B' 'M' */
        uint32_t FileSize;
        uint32_t Reserved;
        uint32_t PixelDataOffset;
} __attribute__((packed));
static_assert(offsetof(BmpFileHeader, FileSize) == 2);
static_assert(offsetof(BmpFileHeader, PixelDataOffset) == 10);
static_assert(sizeof(BmpFileHeader) == 14);

/* The information header that follows, up to the alpha mask: the 40-byte core, the colour
 * masks of the 52-byte form and the alpha mask of the 56-byte form. Longer headers (108, 124
 * bytes) begin the same way. */
struct BmpInfoHeader {
        uint32_t HeaderSize;
        int32_t Width;
        int32_t Height; /* negative for top-down rows */
        uint16_t Planes;
        uint16_t BitsPerPixel;
        uint32_t Compression;
        uint32_t ImageSize;
        int32_t XPixelsPerMeter;
        int32_t YPixelsPerMeter;
        uint32_t ColorsUsed;
        uint32_t ColorsImportant;
        uint32_t RedMask;
        uint32_t GreenMask;
        uint32_t BlueMask;
        uint32_t AlphaMask;
} __attribute__((packed));
static_assert(offsetof(BmpInfoHeader, Width) == 4);
static_assert(offsetof(BmpInfoHeader, BitsPerPixel) == 14);
static_assert(offsetof(BmpInfoHeader, Compression) == 16);
static_assert(offsetof(BmpInfoHeader, ColorsUsed) == 32);
static_assert(offsetof(BmpInfoHeader, RedMask) == 40);
static_assert(offsetof(BmpInfoHeader, AlphaMask) == 52);
static_assert(sizeof(BmpInfoHeader) == 56);

constexpr uint32_t BMP_CORE_HEADER_SIZE = 40;     /* BITMAPINFOHEADER */
constexpr uint32_t BMP_MASKS_HEADER_SIZE = 52;    /* with red, green and blue masks */
constexpr uint32_t BMP_ALPHA_HEADER_SIZE = 56;    /* with the alpha mask too */
constexpr uint32_t BMP_COMPRESSION_RGB = 0;
constexpr uint32_t BMP_COMPRESSION_BITFIELDS = 3;

/* A palette entry. */
struct BmpColor {
        uint8_t Blue;
        uint8_t Green;
        uint8_t Red;
        uint8_t Reserved;
};
static_assert(sizeof(BmpColor) == 4);

} /* namespace zl */
