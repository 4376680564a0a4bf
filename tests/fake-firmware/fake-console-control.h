/* A fake Console Control protocol, as older firmware offers it: a console that is in text or
 * graphics mode. Every SetMode is recorded with the number of Stall calls made before it, so
 * that tests see whether a pause came first. Failure injection: "ConsoleControl.GetMode",
 * "ConsoleControl.SetMode" (an injected SetMode failure leaves the mode alone). */
#pragma once

#include <functional>
#include <vector>

#include "boot/efi-graphics.h"

namespace fake {

class Firmware;

struct SetModeCall {
        zl::EFI_CONSOLE_CONTROL_SCREEN_MODE mode;
        size_t stalls_before;
};

struct FakeConsoleControl {
        /* Installs itself on a new handle of fw. */
        FakeConsoleControl(Firmware &fw, zl::EFI_CONSOLE_CONTROL_SCREEN_MODE initial =
                                                 zl::EfiConsoleControlScreenText);
        /* Uninstalls itself. */
        ~FakeConsoleControl();
        FakeConsoleControl(const FakeConsoleControl &) = delete;
        FakeConsoleControl &operator=(const FakeConsoleControl &) = delete;

        zl::EFI_CONSOLE_CONTROL_SCREEN_MODE mode;
        unsigned get_mode_calls = 0;
        std::vector<SetModeCall> set_mode_calls;
        /* Called at each SetMode, before the mode changes. */
        std::function<void(zl::EFI_CONSOLE_CONTROL_SCREEN_MODE)> on_set_mode;

        struct Record {
                zl::EFI_CONSOLE_CONTROL_PROTOCOL protocol;
                FakeConsoleControl *self;
        } record{};
        zl::EFI_HANDLE handle = nullptr;
        Firmware &fw;
};

} /* namespace fake */
