#include "fake-console-control.h"

#include "fake-firmware.h"

namespace fake {

using namespace zl;

static FakeConsoleControl *self_of(EFI_CONSOLE_CONTROL_PROTOCOL *This) {
        return reinterpret_cast<FakeConsoleControl::Record *>(This)->self;
}

static EFI_STATUS get_mode(EFI_CONSOLE_CONTROL_PROTOCOL *This,
                           EFI_CONSOLE_CONTROL_SCREEN_MODE *mode, BOOLEAN *uga_exists,
                           BOOLEAN *stdin_locked) {
        FakeConsoleControl *c = self_of(This);
        c->get_mode_calls++;
        EFI_STATUS inj = Firmware::current().injected("ConsoleControl.GetMode");
        if (inj != EFI_SUCCESS)
                return inj;
        if (!mode)
                return EFI_INVALID_PARAMETER;
        *mode = c->mode;
        if (uga_exists)
                *uga_exists = true;
        if (stdin_locked)
                *stdin_locked = false;
        return EFI_SUCCESS;
}

static EFI_STATUS set_mode(EFI_CONSOLE_CONTROL_PROTOCOL *This,
                           EFI_CONSOLE_CONTROL_SCREEN_MODE mode) {
        FakeConsoleControl *c = self_of(This);
        Firmware &fw = Firmware::current();
        c->set_mode_calls.push_back({ mode, fw.stalls.size() });
        if (c->on_set_mode)
                c->on_set_mode(mode);
        EFI_STATUS inj = fw.injected("ConsoleControl.SetMode");
        if (inj != EFI_SUCCESS)
                return inj;
        if (mode >= EfiConsoleControlScreenMaxValue)
                return EFI_UNSUPPORTED;
        c->mode = mode;
        return EFI_SUCCESS;
}

FakeConsoleControl::FakeConsoleControl(Firmware &fw, EFI_CONSOLE_CONTROL_SCREEN_MODE initial)
    : mode(initial), fw(fw) {
        record.protocol.GetMode = get_mode;
        record.protocol.SetMode = set_mode;
        record.self = this;
        handle = fw.new_handle();
        fw.install_protocol(handle, EFI_CONSOLE_CONTROL_PROTOCOL_GUID, &record.protocol);
}

FakeConsoleControl::~FakeConsoleControl() {
        fw.handles.erase(handle);
}

} /* namespace fake */
