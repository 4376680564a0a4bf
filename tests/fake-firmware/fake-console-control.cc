/* The fake Console Control protocol. */
#include "fake-console-control.h"

namespace fake {

using namespace zl;

// Plays a firmware console that is in text or graphics mode. install() fills in the protocol
// record and puts it on a new handle, and get_mode and set_mode then reach the shared state
// through Firmware::current() rather than the protocol pointer. Both note a call before they ask
// for an injected failure, so failed calls are on record too.
static EFI_STATUS get_mode(EFI_CONSOLE_CONTROL_PROTOCOL *, EFI_CONSOLE_CONTROL_SCREEN_MODE *mode,
                           BOOLEAN *uga_exists, BOOLEAN *stdin_locked) {
        Firmware &f = Firmware::current();
        ConsoleControl &c = console_control(f);
        c.get_mode_calls++;
        EFI_STATUS inj = f.injected("ConsoleControl.GetMode");
        if (inj != EFI_SUCCESS)
                return inj;
        if (!mode)
                return EFI_INVALID_PARAMETER;
        *mode = c.mode;
        if (uga_exists)
                *uga_exists = true;
        if (stdin_locked)
                *stdin_locked = false;
        return EFI_SUCCESS;
}

static EFI_STATUS set_mode(EFI_CONSOLE_CONTROL_PROTOCOL *, EFI_CONSOLE_CONTROL_SCREEN_MODE mode) {
        Firmware &f = Firmware::current();
        ConsoleControl &c = console_control(f);
        c.set_mode_calls.push_back({ mode, f.stalls.size() });
        if (c.on_set_mode)
                c.on_set_mode(mode);
        // The hook has already run by now, so it also sees calls that fail here or ask for a mode
        // out of range.
        EFI_STATUS inj = f.injected("ConsoleControl.SetMode");
        if (inj != EFI_SUCCESS)
                return inj;
        if (mode >= EfiConsoleControlScreenMaxValue)
                return EFI_UNSUPPORTED;
        c.mode = mode;
        return EFI_SUCCESS;
}

void ConsoleControl::install(EFI_CONSOLE_CONTROL_SCREEN_MODE initial) {
        // Must come first: handle is overwritten below, and the old handle could then no longer be
        // erased.
        uninstall();
        Firmware &f = Firmware::current();
        mode = initial;
        get_mode_calls = 0;
        set_mode_calls.clear();
        // The hook is dropped too, so a test sets it after install().
        on_set_mode = nullptr;
        protocol.GetMode = get_mode;
        protocol.SetMode = set_mode;
        handle = f.new_handle();
        f.install_protocol(handle, EFI_CONSOLE_CONTROL_PROTOCOL_GUID, &protocol);
}

void ConsoleControl::uninstall() {
        if (!handle)
                return;
        Firmware::current().handles.erase(handle);
        handle = nullptr;
}

} /* namespace fake */
