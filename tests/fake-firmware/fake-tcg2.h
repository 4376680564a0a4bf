/* A TPM 2.0 behind EFI_TCG2_PROTOCOL: it hashes what it is handed (SHA-256 bank), extends its
 * 24 PCRs and keeps an event log that tests read back record by record. The capability it
 * reports can be varied (protocol version, the Size it answers, the present flag, the active
 * banks).
 *
 *     fake::Tcg2 &tpm = fake::tcg2(fw);
 *     tpm.install();
 *     ... run the stub ...
 *     EXPECT_EQ(tpm.events_of(11).size(), 2u);
 *
 * Injection names: "Tcg2.GetCapability", "Tcg2.GetEventLog", "Tcg2.HashLogExtendEvent",
 * "Tcg2.SubmitCommand", "Tcg2.GetActivePcrBanks", "Tcg2.SetActivePcrBanks",
 * "Tcg2.GetResultOfSetActivePcrBanks". */
#pragma once

#include <array>

#include "boot/efi-tcg.h"
#include "fake-event-log.h"
#include "fake-firmware.h"

namespace fake {

struct Tcg2 : Unit {
        Tcg2();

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
        /* Back to a fresh TPM: PCRs zero, the log and the recorded sizes empty. */
        void clear();

        zl::EFI_TCG2_PROTOCOL protocol{};
        EFI_HANDLE handle = nullptr;

        /* Puts the protocol on a new handle; remove() takes it off again (no TPM). */
        void install();
        void remove();
};

/* The firmware's TPM unit (not installed until install()). */
inline Tcg2 &tcg2(Firmware &fw) {
        return fw.unit<Tcg2>();
}

} /* namespace fake */
