/* The Console Control protocol for host tests, as older firmware offers it: a console that is
 * in text or graphics mode. Every SetMode is recorded with the number of Stall calls made
 * before it, so that tests see whether a pause came first; an injected SetMode failure leaves
 * the mode alone.
 *
 * Injection names: "ConsoleControl.GetMode", "ConsoleControl.SetMode". */
#pragma once

#include <functional>
#include <vector>

#include "boot/efi-graphics.h"
#include "fake-firmware.h"

namespace fake {

struct SetModeCall {
        zl::EFI_CONSOLE_CONTROL_SCREEN_MODE mode;
        size_t stalls_before;
};

struct ConsoleControl : Unit {
        /* Installs the protocol on a new handle, the console in `initial` mode. An earlier
         * installation is withdrawn first and its record forgotten. */
        void install(zl::EFI_CONSOLE_CONTROL_SCREEN_MODE initial = zl::EfiConsoleControlScreenText);
        /* Withdraws the protocol from its handle. */
        void uninstall();

        zl::EFI_CONSOLE_CONTROL_SCREEN_MODE mode = zl::EfiConsoleControlScreenText;
        unsigned get_mode_calls = 0;
        std::vector<SetModeCall> set_mode_calls;
        /* Called at each SetMode, before the mode changes. */
        std::function<void(zl::EFI_CONSOLE_CONTROL_SCREEN_MODE)> on_set_mode;

        zl::EFI_CONSOLE_CONTROL_PROTOCOL protocol{};
        zl::EFI_HANDLE handle = nullptr;
};

/* The firmware's Console Control unit (not installed until install()). */
inline ConsoleControl &console_control(Firmware &fw) {
        return fw.unit<ConsoleControl>();
}

} /* namespace fake */
