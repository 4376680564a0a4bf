/* A TPM 2.0 behind EFI_TCG2_PROTOCOL: it hashes what it is handed (SHA-256 bank), extends its
 * 24 PCRs and keeps an event log that tests read back record by record. The capability it
 * reports can be varied (protocol version, the Size it answers, the present flag, the active
 * banks), and each member can be made to fail with fw.fail("Tcg2.<Member>", status).
 *
 *     fake::Tcg2 tpm;   // installs itself on a new handle of the current firmware
 *     ... run the stub ...
 *     EXPECT_EQ(tpm.log.size(), 2u);
 *     EXPECT_EQ(tpm.pcrs[11], fake::extend(fake::extend(zero, d1), d2));
 */
#pragma once

#include <array>

#include "boot/efi-tcg.h"
#include "fake-event-log.h"
#include "fake-firmware.h"

namespace fake {

struct Tcg2 {
        explicit Tcg2(Firmware &fw = Firmware::current());
        ~Tcg2();
        Tcg2(const Tcg2 &) = delete;
        Tcg2 &operator=(const Tcg2 &) = delete;

        /* ---- what GetCapability reports; it always fills the whole record ---- */
        uint8_t reported_size = sizeof(zl::EFI_TCG2_BOOT_SERVICE_CAPABILITY);
        zl::EFI_TCG2_VERSION protocol_version{ 1, 1 };
        uint8_t present_flag = 1;
        uint32_t supported_event_logs = zl::EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
        uint32_t active_banks = zl::EFI_TCG2_BOOT_HASH_ALG_SHA256;
        /* The Size field the caller handed in, per GetCapability call. */
        std::vector<uint8_t> capability_sizes_asked;

        /* ---- the TPM ---- */
        std::array<Digest, 24> pcrs;
        std::vector<EventRecord> log;
        /* The log's records of one PCR, in order. */
        std::vector<EventRecord> events_of(uint32_t pcr) const;

        Firmware &fw;
        EFI_HANDLE handle = nullptr;

        struct Interface {
                zl::EFI_TCG2_PROTOCOL protocol;
                Tcg2 *owner;
        } iface{};
};

} /* namespace fake */
