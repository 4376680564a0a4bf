/* The fake text modes and graphics output. */
#include "fake-screen.h"

namespace fake {

using namespace zl;

// The text console is a list of modes, with the current one kept in the firmware's console_mode;
// the graphics output is a set of linked records. Querying and setting a mode share this test,
// which refuses numbers past the list as well as modes marked refused. Tests see what was asked
// for in the call lists.
static bool usable(const Screen &s, size_t n) {
        return n < s.modes.size() && !s.modes[n].refused;
}

static EFI_STATUS query_mode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, size_t n, size_t *columns,
                             size_t *rows) {
        Firmware &f = Firmware::current();
        EFI_STATUS inj = f.injected("ConOut.QueryMode");
        if (inj != EFI_SUCCESS)
                return inj;
        Screen &s = screen(f);
        // Logged ahead of the checks, so queries for unusable modes show up too, while those with
        // an injected error do not.
        s.query_calls.push_back(n);
        if (!columns || !rows)
                return EFI_INVALID_PARAMETER;
        if (!usable(s, n))
                return EFI_UNSUPPORTED;
        *columns = s.modes[n].columns;
        *rows = s.modes[n].rows;
        return EFI_SUCCESS;
}

static EFI_STATUS set_mode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, size_t n) {
        Firmware &f = Firmware::current();
        EFI_STATUS inj = f.injected("ConOut.SetMode");
        if (inj != EFI_SUCCESS)
                return inj;
        Screen &s = screen(f);
        s.set_mode_calls.push_back(n);
        if (!usable(s, n))
                return EFI_UNSUPPORTED;
        // Reached only for a usable mode; a refused one leaves the current mode and cursor as they
        // were.
        f.console_mode.Mode = int32_t(n);
        f.console_mode.CursorColumn = 0;
        f.console_mode.CursorRow = 0;
        return EFI_SUCCESS;
}

static EFI_STATUS reset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN extended) {
        Firmware &f = Firmware::current();
        EFI_STATUS inj = f.injected("ConOut.Reset");
        if (inj != EFI_SUCCESS)
                return inj;
        screen(f).resets.push_back(extended);
        return EFI_SUCCESS;
}

void Screen::install_text_modes(std::vector<TextMode> m, int32_t current) {
        Firmware &f = Firmware::current();
        modes = std::move(m);
        f.con_out.QueryMode = query_mode;
        f.con_out.SetMode = set_mode;
        f.con_out.Reset = reset;
        // Refused modes count as well: three entries give mode numbers 0 to 2 even if one of them
        // is refused.
        f.console_mode.MaxMode = int32_t(modes.size());
        f.console_mode.Mode = current;
}

void Screen::install_graphics(uint32_t w, uint32_t h, bool with_mode, bool with_info) {
        Firmware &f = Firmware::current();
        gop_info.HorizontalResolution = w;
        gop_info.VerticalResolution = h;
        gop_info.PixelsPerScanLine = w;
        gop_mode.MaxMode = 1;
        // Either link can be left null, so a test can present a graphics output without a mode, or
        // a mode without its information.
        gop_mode.Info = with_info ? &gop_info : nullptr;
        gop_mode.SizeOfInfo = sizeof(gop_info);
        gop.Mode = with_mode ? &gop_mode : nullptr;
        f.install_protocol(f.new_handle(), EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop);
}

} /* namespace fake */
