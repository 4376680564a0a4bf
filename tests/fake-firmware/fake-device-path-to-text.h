/* EFI_DEVICE_PATH_TO_TEXT_PROTOCOL for host tests: answers the text device_path_text() gives
 * (fake-device-path.h) in a pool block, and records every answer.
 *
 * Injection names: "DevicePathToText.ConvertDevicePathToText",
 * "DevicePathToText.ConvertDeviceNodeToText" (an injected failure answers NULL). */
#pragma once

#include <vector>

#include "fake-firmware.h"

namespace fake {

struct DevicePathToText : Unit {
        zl::EFI_DEVICE_PATH_TO_TEXT_PROTOCOL protocol{};
        std::vector<DevicePathToTextCall> calls;

        /* Installs the protocol on a new handle. */
        void install();
};

inline DevicePathToText &device_path_to_text(Firmware &fw) {
        return fw.unit<DevicePathToText>();
}

} /* namespace fake */
