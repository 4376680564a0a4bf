/* The fake graphics output protocol. */
#include "fake-graphics-output.h"

namespace fake {

using namespace zl;

// Emulates a screen as a vector of pixels behind the graphics output protocol. install() sizes and
// fills the framebuffer, describes it in the single mode 0 and publishes the unit's protocol on a
// new handle; callers then reach blt(), query_mode() and set_mode() through its function pointers.
// These find their state through the current firmware's GraphicsOutput unit, not through the
// protocol argument. Tests read the result from the framebuffer and the list of recorded calls.
static EFI_STATUS blt(EFI_GRAPHICS_OUTPUT_PROTOCOL *, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *buffer,
                      EFI_GRAPHICS_OUTPUT_BLT_OPERATION op, size_t sx, size_t sy, size_t dx,
                      size_t dy, size_t w, size_t h, size_t delta) {
        Firmware &f = Firmware::current();
        GraphicsOutput &g = graphics_output(f);
        // The call is recorded before injection and checks, so refused calls are in the list too,
        // with delta as the caller passed it: a 0 stays 0.
        g.blt_calls.push_back({ op, sx, sy, dx, dy, w, h, delta });
        EFI_STATUS inj = f.injected("GraphicsOutput.Blt");
        if (inj != EFI_SUCCESS)
                return inj;
        if (!buffer || op >= EfiGraphicsOutputBltOperationMax || w == 0 || h == 0)
                return EFI_INVALID_PARAMETER;
        // A delta of 0 means that the buffer's rows follow each other without a gap: a width of 10
        // at 4 bytes a pixel gives 40.
        if (delta == 0)
                delta = w * sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL);

        /* The screen rectangles this operation reads and writes. */
        bool reads_screen = op == EfiBltVideoToBltBuffer || op == EfiBltVideoToVideo;
        bool writes_screen = op != EfiBltVideoToBltBuffer;
        auto on_screen = [&](size_t x, size_t y) { return x < g.width && y < g.height; };
        if (!g.clip) {
                if (reads_screen && (sx + w > g.width || sy + h > g.height))
                        return EFI_INVALID_PARAMETER;
                if (writes_screen && (dx + w > g.width || dy + h > g.height))
                        return EFI_INVALID_PARAMETER;
        }

        // delta counts bytes and x counts pixels, so the row step is taken on a byte pointer
        // before x is added.
        auto buffer_at = [&](size_t x, size_t y) {
                return reinterpret_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL *>(
                        reinterpret_cast<uint8_t *>(buffer) + y * delta) + x;
        };
        // A move within the screen reads from this snapshot, because source and destination may
        // overlap: copying A B to the right by one in A B C must give A A B, while reading the
        // live pixels would give A A A.
        std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> before = g.framebuffer;
        for (size_t row = 0; row < h; row++)
                for (size_t col = 0; col < w; col++) {
                        switch (op) {
                        case EfiBltVideoFill:
                                // Without clip the rectangle was checked above, so this test skips
                                // pixels only when clip is set. A fill takes its colour from the
                                // first buffer pixel alone and ignores the source position.
                                if (on_screen(dx + col, dy + row))
                                        g.at(dx + col, dy + row) = *buffer;
                                break;
                        case EfiBltVideoToBltBuffer:
                                if (on_screen(sx + col, sy + row))
                                        *buffer_at(dx + col, dy + row) = g.at(sx + col, sy + row);
                                break;
                        case EfiBltBufferToVideo:
                                if (on_screen(dx + col, dy + row))
                                        g.at(dx + col, dy + row) = *buffer_at(sx + col, sy + row);
                                break;
                        default:
                                if (on_screen(sx + col, sy + row) && on_screen(dx + col, dy + row))
                                        g.at(dx + col, dy + row) =
                                                before[(sy + row) * g.width + sx + col];
                                break;
                        }
                }
        return EFI_SUCCESS;
}

static EFI_STATUS query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *, uint32_t mode, size_t *size,
                             EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info) {
        GraphicsOutput &g = graphics_output(Firmware::current());
        if (mode != 0 || !size || !info)
                return EFI_INVALID_PARAMETER;
        *size = sizeof(g.info);
        *info = &g.info;
        return EFI_SUCCESS;
}

static EFI_STATUS set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *, uint32_t mode) {
        return mode == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

void GraphicsOutput::install(uint32_t w, uint32_t h, EFI_GRAPHICS_OUTPUT_BLT_PIXEL initial) {
        // The old handle has to go before a new one overwrites it below, or the earlier protocol
        // would stay published.
        uninstall();
        Firmware &f = Firmware::current();
        width = w;
        height = h;
        // Widening first keeps the product out of 32 bits, where 65536 × 65536 would become 0.
        framebuffer.assign(size_t(w) * h, initial);
        blt_calls.clear();
        // A test that wants clipping has to set it after install().
        clip = false;
        info = {};
        info.HorizontalResolution = w;
        info.VerticalResolution = h;
        info.PixelFormat = PixelBltOnly;
        info.PixelsPerScanLine = w;
        mode = {};
        mode.MaxMode = 1;
        mode.Info = &info;
        mode.SizeOfInfo = sizeof(info);
        protocol.QueryMode = query_mode;
        protocol.SetMode = set_mode;
        protocol.Blt = blt;
        protocol.Mode = &mode;
        handle = f.new_handle();
        f.install_protocol(handle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &protocol);
}

void GraphicsOutput::uninstall() {
        // A repeated call does nothing. The framebuffer and the recorded calls outlive the
        // withdrawal and can still be read.
        if (!handle)
                return;
        Firmware::current().handles.erase(handle);
        handle = nullptr;
}

} /* namespace fake */
