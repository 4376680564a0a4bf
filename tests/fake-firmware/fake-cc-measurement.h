/* A confidential-computing guest's measurement registers behind EFI_CC_MEASUREMENT_PROTOCOL,
 * mapped from PCRs as on a TDX guest (PCR 0 -> MR 0, 1 and 7 -> MR 1, 2 to 6 -> MR 2, 8 to 15
 * -> MR 3; others unmapped). It hashes with SHA-384, extends the four registers and keeps an
 * event log that tests read back.
 *
 * Injection names: "CcMeasurement.GetCapability", "CcMeasurement.GetEventLog",
 * "CcMeasurement.HashLogExtendEvent", "CcMeasurement.MapPcrToMrIndex". */
#pragma once

#include <array>

#include "boot/efi-tcg.h"
#include "fake-event-log.h"
#include "fake-firmware.h"

namespace fake {

struct CcMeasurement : Unit {
        CcMeasurement();

        /* What GetCapability reports. */
        uint32_t supported_event_logs = zl::EFI_CC_EVENT_LOG_FORMAT_TCG_2;

        std::array<Digest, 4> mrs;
        std::vector<EventRecord> log;
        /* Every PCR asked of MapPcrToMrIndex. */
        std::vector<uint32_t> mapped_pcrs;
        /* Registers zero, the log and the mapped PCRs empty. */
        void clear();

        zl::EFI_CC_MEASUREMENT_PROTOCOL protocol{};
        EFI_HANDLE handle = nullptr;

        /* Puts the protocol on a new handle; remove() takes it off again. */
        void install();
        void remove();
};

inline CcMeasurement &cc_measurement(Firmware &fw) {
        return fw.unit<CcMeasurement>();
}

} /* namespace fake */
