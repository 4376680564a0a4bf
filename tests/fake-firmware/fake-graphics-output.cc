#include "fake-graphics-output.h"

#include "fake-firmware.h"

namespace fake {

using namespace zl;

static EFI_STATUS blt(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *buffer,
                      EFI_GRAPHICS_OUTPUT_BLT_OPERATION op, size_t sx, size_t sy, size_t dx,
                      size_t dy, size_t w, size_t h, size_t delta) {
        auto *g = reinterpret_cast<FakeGraphicsOutput::Record *>(This)->self;
        g->blt_calls.push_back({ op, sx, sy, dx, dy, w, h, delta });
        EFI_STATUS inj = Firmware::current().injected("GraphicsOutput.Blt");
        if (inj != EFI_SUCCESS)
                return inj;
        if (!buffer || op >= EfiGraphicsOutputBltOperationMax || w == 0 || h == 0)
                return EFI_INVALID_PARAMETER;
        if (delta == 0)
                delta = w * sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL);

        /* The screen rectangles this operation reads and writes. */
        bool reads_screen = op == EfiBltVideoToBltBuffer || op == EfiBltVideoToVideo;
        bool writes_screen = op != EfiBltVideoToBltBuffer;
        auto on_screen = [&](size_t x, size_t y) { return x < g->width && y < g->height; };
        if (!g->clip) {
                if (reads_screen && (sx + w > g->width || sy + h > g->height))
                        return EFI_INVALID_PARAMETER;
                if (writes_screen && (dx + w > g->width || dy + h > g->height))
                        return EFI_INVALID_PARAMETER;
        }

        auto buffer_at = [&](size_t x, size_t y) {
                return reinterpret_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL *>(
                        reinterpret_cast<uint8_t *>(buffer) + y * delta) + x;
        };
        std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> before = g->framebuffer;
        for (size_t row = 0; row < h; row++)
                for (size_t col = 0; col < w; col++) {
                        switch (op) {
                        case EfiBltVideoFill:
                                if (on_screen(dx + col, dy + row))
                                        g->at(dx + col, dy + row) = *buffer;
                                break;
                        case EfiBltVideoToBltBuffer:
                                if (on_screen(sx + col, sy + row))
                                        *buffer_at(dx + col, dy + row) =
                                                g->at(sx + col, sy + row);
                                break;
                        case EfiBltBufferToVideo:
                                if (on_screen(dx + col, dy + row))
                                        g->at(dx + col, dy + row) = *buffer_at(sx + col, sy + row);
                                break;
                        default:
                                if (on_screen(sx + col, sy + row) && on_screen(dx + col, dy + row))
                                        g->at(dx + col, dy + row) =
                                                before[(sy + row) * g->width + sx + col];
                                break;
                        }
                }
        return EFI_SUCCESS;
}

static EFI_STATUS query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, uint32_t mode, size_t *size,
                             EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info) {
        auto *g = reinterpret_cast<FakeGraphicsOutput::Record *>(This)->self;
        if (mode != 0 || !size || !info)
                return EFI_INVALID_PARAMETER;
        *size = sizeof(g->info);
        *info = &g->info;
        return EFI_SUCCESS;
}

static EFI_STATUS set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *, uint32_t mode) {
        return mode == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

FakeGraphicsOutput::FakeGraphicsOutput(Firmware &fw, uint32_t w, uint32_t h,
                                       EFI_GRAPHICS_OUTPUT_BLT_PIXEL initial)
    : width(w), height(h), framebuffer(size_t(w) * h, initial), fw(fw) {
        info.HorizontalResolution = w;
        info.VerticalResolution = h;
        info.PixelFormat = PixelBltOnly;
        info.PixelsPerScanLine = w;
        mode.MaxMode = 1;
        mode.Info = &info;
        mode.SizeOfInfo = sizeof(info);
        record.protocol.QueryMode = query_mode;
        record.protocol.SetMode = set_mode;
        record.protocol.Blt = blt;
        record.protocol.Mode = &mode;
        record.self = this;
        handle = fw.new_handle();
        fw.install_protocol(handle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &record.protocol);
}

FakeGraphicsOutput::~FakeGraphicsOutput() {
        fw.handles.erase(handle);
}

} /* namespace fake */
