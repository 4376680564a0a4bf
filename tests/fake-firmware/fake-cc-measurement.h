/* A confidential-computing guest's measurement registers behind EFI_CC_MEASUREMENT_PROTOCOL,
 * mapped from PCRs as on a TDX guest (PCR 0 -> MR 0, 1 and 7 -> MR 1, 2 to 6 -> MR 2, 8 to 15
 * -> MR 3; others unmapped). It hashes with SHA-384, extends the four registers and keeps an
 * event log that tests read back. Each member can be made to fail with
 * fw.fail("CcMeasurement.<Member>", status). */
#pragma once

#include <array>

#include "boot/efi-tcg.h"
#include "fake-event-log.h"
#include "fake-firmware.h"

namespace fake {

struct CcMeasurement {
        explicit CcMeasurement(Firmware &fw = Firmware::current());
        ~CcMeasurement();
        CcMeasurement(const CcMeasurement &) = delete;
        CcMeasurement &operator=(const CcMeasurement &) = delete;

        /* What GetCapability reports. */
        uint32_t supported_event_logs = zl::EFI_CC_EVENT_LOG_FORMAT_TCG_2;

        std::array<Digest, 4> mrs;
        std::vector<EventRecord> log;
        /* Every PCR asked of MapPcrToMrIndex. */
        std::vector<uint32_t> mapped_pcrs;

        Firmware &fw;
        EFI_HANDLE handle = nullptr;

        struct Interface {
                zl::EFI_CC_MEASUREMENT_PROTOCOL protocol;
                CcMeasurement *owner;
        } iface{};
};

} /* namespace fake */
