/* Measurement through the TPM2 and confidential-computing protocols: the records, the order,
 * the capability rules and every failure path, against fake protocols that really hash. */
#include <gtest/gtest.h>

#include "fake-cc-measurement.h"
#include "fake-firmware.h"
#include "fake-tcg2.h"
#include "helpers/expect-assertion.h"
#include "helpers/firmware-test.h"

#include "boot/efi-log.h"
#include "boot/efi-tcg.h"
#include "boot/measure.h"

using namespace zl;
using fake::Digest;

namespace {

using Bytes = std::vector<uint8_t>;

// Both pointers stay null until add_tpm() or add_cc() is called, so a test starts with neither
// protocol present and adds what it needs. It then calls the measuring functions with real bytes
// and reads back the fakes' logs and registers through these pointers.
struct MeasureTest : testhelp::FirmwareTest {
        fake::Tcg2 *tpm = nullptr;
        fake::CcMeasurement *cc = nullptr;

        /* Installs the protocol (once) and starts it afresh. */
        fake::Tcg2 &add_tpm() {
                // The fake belongs to the fixture's firmware, and its handle shows whether it is
                // already installed. Tests that loop over cases call this in each round, so the
                // install must not be repeated.
                tpm = &fake::tcg2(fw);
                if (!tpm->handle)
                        tpm->install();
                // The log has to be empty for every case: the tests count records from zero, so
                // one left over from an earlier round would make an expected size of 1 come out as
                // 2.
                tpm->clear();
                return *tpm;
        }
        fake::CcMeasurement &add_cc() {
                cc = &fake::cc_measurement(fw);
                if (!cc->handle)
                        cc->install();
                cc->clear();
                return *cc;
        }
        // Setting the pointer to null makes a second call harmless, and lets a test use cc itself
        // to ask whether the confidential-computing protocol is present.
        void drop_cc() {
                if (cc)
                        cc->remove();
                cc = nullptr;
        }
        // Adds up the recorded calls whose name begins with either protocol's prefix; rfind() with
        // position 0 can match only at the start. LocateProtocol has neither prefix, so a test
        // that wants no lookup at all must check that count separately.
        unsigned protocol_calls() {
                unsigned n = 0;
                for (auto &[name, count] : fw.calls)
                        if (name.rfind("Tcg2.", 0) == 0 || name.rfind("CcMeasurement.", 0) == 0)
                                n += count;
                return n;
        }
};

// Seven bytes without a terminating NUL, so data.size() is exactly what is hashed.
const Bytes data = { 'p', 'a', 'y', 'l', 'o', 'a', 'd' };

// The value of a register before its first extend: 32 bytes for the SHA-256 PCRs, 48 for the
// SHA-384 measurement registers.
Digest zero(size_t n) {
        return Digest(n, 0);
}

/* ---- record layouts ---- */

TEST_F(MeasureTest, Tpm2IplRecordByteForByte) {
        add_tpm();
        bool measured = false;
        // The description u"ab" is three CHAR16 with its NUL, so L is 6 bytes. The fixed part is 4
        // + 4 + 2 + 4 + 4 = 18 bytes, which gives a Size of 24.
        ASSERT_EQ(tpm_log_ipl_event(11, data.data(), data.size(), u"ab", &measured), EFI_SUCCESS);
        EXPECT_TRUE(measured);
        ASSERT_EQ(tpm->log.size(), 1u);
        // Integers are little-endian and packed without padding: PCRIndex starts at offset 10,
        // right after the two-byte version. HeaderSize covers itself, the version, the index and
        // the type, 4 + 2 + 4 + 4 = 14, but not the Size field before it.
        const Bytes expected = {
                24, 0, 0, 0,           /* Size: 18 + L, L = 6 */
                14, 0, 0, 0,           /* HeaderSize */
                1, 0,                  /* HeaderVersion */
                11, 0, 0, 0,           /* PCRIndex */
                13, 0, 0, 0,           /* EV_IPL */
                'a', 0, 'b', 0, 0, 0,  /* the description with its NUL */
        };
        EXPECT_EQ(tpm->log[0].raw, expected);
}

TEST_F(MeasureTest, Tpm2TaggedRecordByteForByte) {
        add_tpm();
        bool measured = false;
        // The four bytes of the event ID all differ, so a wrong byte order in the record cannot go
        // unnoticed.
        ASSERT_EQ(tpm_log_tagged_event(12, data.data(), data.size(), 0x13aed6db, u"ab", &measured),
                  EFI_SUCCESS);
        EXPECT_TRUE(measured);
        ASSERT_EQ(tpm->log.size(), 1u);
        // The tagged form puts an ID and a length, 8 bytes together, in front of the description:
        // 18 + 8 + 6 = 32. The header before them is the same as for an EV_IPL record.
        const Bytes expected = {
                32, 0, 0, 0,             /* Size: 26 + L */
                14, 0, 0, 0,             /* HeaderSize */
                1, 0,                    /* HeaderVersion */
                12, 0, 0, 0,             /* PCRIndex */
                6, 0, 0, 0,              /* EV_EVENT_TAG */
                0xdb, 0xd6, 0xae, 0x13,  /* taggedEventID */
                6, 0, 0, 0,              /* taggedEventDataSize = L */
                'a', 0, 'b', 0, 0, 0,
        };
        EXPECT_EQ(tpm->log[0].raw, expected);
}

TEST_F(MeasureTest, CcRecordByteForByteAlsoForTaggedCalls) {
        add_cc();
        // One expected record serves both calls, because the tagged call leaves no trace of its
        // event ID 77 in the confidential-computing log.
        const Bytes expected = {
                24, 0, 0, 0,           /* Size */
                14, 0, 0, 0,           /* HeaderSize */
                1, 0,                  /* HeaderVersion */
                3, 0, 0, 0,            /* MrIndex: PCR 11 maps to MR 3 */
                13, 0, 0, 0,           /* EV_IPL, for the tagged call too */
                'a', 0, 'b', 0, 0, 0,
        };
        bool measured = false;
        ASSERT_EQ(tpm_log_ipl_event(11, data.data(), data.size(), u"ab", &measured), EFI_SUCCESS);
        EXPECT_TRUE(measured);
        // Reset so that the tagged call has to set the flag itself and cannot pass on the result
        // of the call before it.
        measured = false;
        ASSERT_EQ(tpm_log_tagged_event(11, data.data(), data.size(), 77, u"ab", &measured),
                  EFI_SUCCESS);
        EXPECT_TRUE(measured);
        ASSERT_EQ(cc->log.size(), 2u);
        EXPECT_EQ(cc->log[0].raw, expected);
        EXPECT_EQ(cc->log[1].raw, expected);
        // The register is looked up anew for each measurement, so two calls leave two entries.
        EXPECT_EQ(cc->mapped_pcrs, (std::vector<uint32_t>{ 11, 11 }));
}

/* ---- hashing, extending, no copy ---- */

TEST_F(MeasureTest, DataIsHashedInPlaceAndExtended) {
        add_tpm();
        add_cc();
        // The measured output is optional; null is passed here, and the event is still recorded in
        // both logs.
        ASSERT_EQ(tpm_log_ipl_event(11, data.data(), data.size(), u"x", nullptr), EFI_SUCCESS);
        ASSERT_EQ(tpm->log.size(), 1u);
        ASSERT_EQ(cc->log.size(), 1u);
        for (const fake::EventRecord *r : { &tpm->log[0], &cc->log[0] }) {
                // Comparing the address, not just the digest, proves that the protocol was given
                // the caller's buffer. A copy would have the same digest but another address.
                EXPECT_EQ(r->data_address, (uint64_t) (uintptr_t) data.data());
                EXPECT_EQ(r->data_size, data.size());
                EXPECT_EQ(r->flags, 0u);
        }
        EXPECT_EQ(tpm->log[0].digest, fake::sha256(data));
        // Extending hashes the old register value together with the event's digest, so the
        // expected value starts from a zeroed PCR and is not simply the digest of the data.
        EXPECT_EQ(tpm->pcrs[11], fake::extend(zero(32), fake::sha256(data)));
        // The same data goes into register 3 with SHA-384, so neither the index nor the digest
        // length is that of the TPM2 side.
        EXPECT_EQ(cc->mrs[3], fake::extend(zero(48), fake::sha384(data.data(), data.size())));
        // The other 23 of the 24 PCRs must still be zero, which catches an event that also lands
        // in a wrong register.
        for (uint32_t i = 0; i < 24; i++)
                if (i != 11)
                        EXPECT_EQ(tpm->pcrs[i], zero(32)) << i;
}

TEST_F(MeasureTest, BothProtocolsConfidentialComputingFirst) {
        add_tpm();
        add_cc();
        bool measured = false;
        ASSERT_EQ(tpm_log_tagged_event(12, data.data(), data.size(), 5, u"t", &measured),
                  EFI_SUCCESS);
        EXPECT_TRUE(measured);
        ASSERT_EQ(cc->log.size(), 1u);
        ASSERT_EQ(tpm->log.size(), 1u);
        // Sequence numbers are comparable between the two logs, and the lower one was recorded
        // first. The order matters on failure: an error from the first protocol keeps the second
        // from being asked.
        EXPECT_LT(cc->log[0].sequence, tpm->log[0].sequence);
        EXPECT_EQ(cc->log[0].event_type, EV_IPL);
        EXPECT_EQ(tpm->log[0].event_type, EV_EVENT_TAG);
        // The two protocols count registers differently: PCR 12 goes to the TPM2 unchanged, but to
        // measurement register 3 on the other side, the same one that PCR 11 maps to.
        EXPECT_EQ(cc->log[0].index, 3u);
        EXPECT_EQ(tpm->log[0].index, 12u);
}

/* ---- nothing to measure ---- */

TEST_F(MeasureTest, PcrMaxMeasuresNothingAndAsksNoProtocol) {
        add_tpm();
        add_cc();
        // Starts as true, so the false expected below must have been written by the call. It is
        // set again before each of the three variants.
        bool measured = true;
        EXPECT_EQ(tpm_log_ipl_event(UINT32_MAX, data.data(), data.size(), nullptr, &measured),
                  EFI_SUCCESS);
        EXPECT_FALSE(measured);
        measured = true;
        // With this PCR value even null data and a null description are accepted. The event ID
        // must still not be zero, which is why 9 is passed.
        EXPECT_EQ(tpm_log_tagged_event(UINT32_MAX, nullptr, 0, 9, nullptr, &measured), EFI_SUCCESS);
        EXPECT_FALSE(measured);
        measured = true;
        EXPECT_EQ(tpm_log_ipl_event_str8(UINT32_MAX, data.data(), data.size(), nullptr, &measured),
                  EFI_SUCCESS);
        EXPECT_FALSE(measured);
        // Not even the lookup of a protocol may happen, so the PCR value has to be tested before
        // anything else is asked of the firmware.
        EXPECT_EQ(fw.calls["LocateProtocol"], 0u);
        EXPECT_EQ(protocol_calls(), 0u);
}

// A machine without either protocol is not an error: the calls return EFI_SUCCESS, and only the
// flag tells the caller that nothing was recorded. Nothing is logged either.
TEST_F(MeasureTest, NoProtocolSucceedsUnmeasured) {
        bool measured = true;
        EXPECT_EQ(tpm_log_ipl_event(11, data.data(), data.size(), u"x", &measured), EFI_SUCCESS);
        EXPECT_FALSE(measured);
        measured = true;
        EXPECT_EQ(tpm_log_tagged_event(11, data.data(), data.size(), 1, u"x", &measured), EFI_SUCCESS);
        EXPECT_FALSE(measured);
        EXPECT_FALSE(measurement_available());
        EXPECT_FALSE(tcg2_available());
        EXPECT_EQ(tpm_get_active_pcr_banks(), 0u);
        EXPECT_EQ(fw.console_lines(), std::vector<std::string>{});
}

/* ---- capabilities ---- */

TEST_F(MeasureTest, Tpm2CapabilityDecidesUsability) {
        // The reported size has its limit between 16 and 17 bytes. For the presence byte, 1 and 3
        // are accepted but 0 and 2 are not, so the lowest bit decides and a plain test for nonzero
        // would wrongly accept 2. An error from GetCapability counts as no TPM.
        struct Case {
                uint8_t size;
                uint8_t present;
                EFI_STATUS fail; /* injected into GetCapability, or EFI_SUCCESS */
                bool usable;
        } cases[] = {
                { 36, 1, EFI_SUCCESS, true },      { 17, 1, EFI_SUCCESS, true },
                { 16, 1, EFI_SUCCESS, false },     { 0, 1, EFI_SUCCESS, false },
                { 36, 0, EFI_SUCCESS, false },     { 36, 2, EFI_SUCCESS, false },
                { 36, 3, EFI_SUCCESS, true },      { 36, 1, EFI_DEVICE_ERROR, false },
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(testing::Message() << "size " << int(c.size) << " present "
                                                << int(c.present) << " fail " << c.fail);
                add_tpm();
                // The fields are set after add_tpm(), because that call starts the fake afresh.
                tpm->reported_size = c.size;
                tpm->present_flag = c.present;
                /* Asked three times below: two availability tests and one measurement. */
                if (c.fail != EFI_SUCCESS)
                        fw.fail(fake::call("Tcg2.GetCapability").times(3), c.fail);
                EXPECT_EQ(tcg2_available(), c.usable);
                EXPECT_EQ(measurement_available(), c.usable);
                // Starts as the opposite of the expected result, so both outcomes have to be
                // written by the call.
                bool measured = !c.usable;
                EXPECT_EQ(tpm_log_ipl_event(11, data.data(), data.size(), u"x", &measured),
                          EFI_SUCCESS);
                // An unusable TPM is treated like a missing one: the call succeeds, the flag is
                // false and the log stays empty.
                EXPECT_EQ(measured, c.usable);
                EXPECT_EQ(tpm->log.size(), c.usable ? 1u : 0u);
                /* The record handed to GetCapability is sized for this revision. */
                for (uint8_t asked : tpm->capability_sizes_asked)
                        EXPECT_EQ(asked, 36);
        }
}

TEST_F(MeasureTest, CcCapabilityNeedsTheTcg2LogFormat) {
        // The log formats are a bit mask: 0x3 is accepted because it contains the TCG 2 bit, while
        // 0x1 names only another format and is refused. A failing GetCapability makes the protocol
        // unusable, whatever the mask says.
        struct Case {
                uint32_t logs;
                EFI_STATUS fail;
                bool usable;
        } cases[] = {
                { EFI_CC_EVENT_LOG_FORMAT_TCG_2, EFI_SUCCESS, true },
                { 0x3, EFI_SUCCESS, true },
                { 0x1, EFI_SUCCESS, false },
                { 0, EFI_SUCCESS, false },
                { EFI_CC_EVENT_LOG_FORMAT_TCG_2, EFI_UNSUPPORTED, false },
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(testing::Message() << "logs " << c.logs << " fail " << c.fail);
                add_cc();
                cc->supported_event_logs = c.logs;
                /* Asked twice below: measurement_available() and the measurement. */
                if (c.fail != EFI_SUCCESS)
                        fw.fail(fake::call("CcMeasurement.GetCapability").times(2), c.fail);
                EXPECT_EQ(measurement_available(), c.usable);
                // The confidential-computing protocol makes measurement available but never counts
                // as a TPM2, so the two availability functions must be able to differ.
                EXPECT_FALSE(tcg2_available());
                bool measured = !c.usable;
                EXPECT_EQ(tpm_log_ipl_event(1, data.data(), data.size(), u"x", &measured),
                          EFI_SUCCESS);
                EXPECT_EQ(measured, c.usable);
                EXPECT_EQ(cc->log.size(), c.usable ? 1u : 0u);
        }
}

TEST_F(MeasureTest, ActivePcrBanksByProtocolVersion) {
        // Raised before the calls, so that lines logged at levels down to debug reach the console
        // that the test reads.
        log_max_level = LOG_DEBUG;
        // The query is made from version 1.1 on. Version 0.9 shows that the major number is
        // compared first: looking at the minor number alone, 9 would pass as new enough. Older
        // versions get all bits set in place of an answer.
        struct Case {
                uint8_t major, minor;
                uint32_t expected;
                bool asks;
        } cases[] = {
                { 1, 0, 0xFFFFFFFF, false }, { 0, 9, 0xFFFFFFFF, false },
                { 1, 1, 0x6, true },         { 2, 0, 0x6, true },
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(testing::Message() << int(c.major) << "." << int(c.minor));
                fw.clear_console();
                // The call counts are compared with exactly 0 or 1, so those from the case before
                // have to go.
                fw.calls.clear();
                add_tpm();
                tpm->protocol_version = { c.major, c.minor };
                tpm->active_banks = 0x6;
                EXPECT_EQ(tpm_get_active_pcr_banks(), c.expected);
                EXPECT_EQ(fw.calls["Tcg2.GetActivePcrBanks"], c.asks ? 1u : 0u);
                if (c.asks)
                        EXPECT_EQ(fw.console_lines(), std::vector<std::string>{});
                else {
                        ASSERT_EQ(fw.console_lines().size(), 1u);
                        // The message contains its own source line number, which is matched as any
                        // digits, so that an edit higher up in measure.cc does not break the test.
                        EXPECT_TRUE(testing::internal::RE::FullMatch(
                                fw.console_lines()[0],
                                "src/boot/measure\\.cc:[0-9]+@tpm_get_active_pcr_banks: TCG "
                                "protocol too old for GetActivePcrBanks\\(\\), returning "
                                "wildcard bank information\\."))
                                << fw.console_lines()[0];
                }
        }
}

TEST_F(MeasureTest, ActivePcrBanksFailureAssumesNone) {
        add_tpm();
        fw.fail(fake::call("Tcg2.GetActivePcrBanks"), EFI_DEVICE_ERROR);
        // A return value of 0 is also what a missing TPM gives, so the logged line is the only
        // sign of this failure.
        EXPECT_EQ(tpm_get_active_pcr_banks(), 0u);
        ASSERT_EQ(fw.console_lines().size(), 1u);
        EXPECT_TRUE(testing::internal::RE::FullMatch(
                fw.console_lines()[0],
                "src/boot/measure\\.cc:[0-9]+@tpm_get_active_pcr_banks: Failed to get TPM2 "
                "active PCR banks, assuming none: Device error"))
                << fw.console_lines()[0];
        EXPECT_EQ(fw.writes.front().attribute, EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLACK));
}

TEST_F(MeasureTest, ActivePcrBanksWithoutUsableTpmIsZeroSilently) {
        // Clearing the presence byte makes the capability check fail, so the bank query must not
        // be sent at all. Unlike a failed query, this case logs nothing.
        add_tpm().present_flag = 0;
        EXPECT_EQ(tpm_get_active_pcr_banks(), 0u);
        EXPECT_EQ(fw.calls["Tcg2.GetActivePcrBanks"], 0u);
        EXPECT_EQ(fw.console_lines(), std::vector<std::string>{});
}

/* ---- failures ---- */

TEST_F(MeasureTest, MapPcrToMrIndexFailureIsNotFoundAndSkipsTpm2) {
        // The mapping fails in two ways, by an injected device error and by a PCR that the fake
        // refuses. Both come back as EFI_NOT_FOUND, so the caller does not see the protocol's own
        // status.
        struct Case {
                uint32_t pcr;
                bool inject;
        } cases[] = { { 11, true }, { 23, false } /* a PCR this guest does not map */ };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.pcr);
                add_tpm();
                add_cc();
                if (c.inject)
                        fw.fail(fake::call("CcMeasurement.MapPcrToMrIndex"), EFI_DEVICE_ERROR);
                bool measured = true;
                EXPECT_EQ(tpm_log_tagged_event(c.pcr, data.data(), data.size(), 3, u"x", &measured),
                          EFI_NOT_FOUND);
                EXPECT_TRUE(measured); /* kept */
                EXPECT_TRUE(cc->log.empty());
                EXPECT_TRUE(tpm->log.empty());
                // The counts are not cleared between the cases, so zero here covers all rounds so
                // far.
                EXPECT_EQ(fw.calls["Tcg2.HashLogExtendEvent"], 0u);
        }
}

TEST_F(MeasureTest, HashLogExtendEventFailuresAreReturnedAndKeepRetMeasured) {
        struct Case {
                const char *member;
                bool with_cc;
                size_t cc_records; /* left in the confidential-computing log */
        } cases[] = {
                { "Tcg2.HashLogExtendEvent", false, 0 },
                { "CcMeasurement.HashLogExtendEvent", true, 0 },
                /* TPM2 failing after the confidential-computing log took the event: not undone. */
                { "Tcg2.HashLogExtendEvent", true, 1 },
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.member);
                add_tpm();
                if (c.with_cc)
                        add_cc();
                else
                        drop_cc();
                // The flag is tried with both start values: with only one of them, a call that
                // wrote that same value on failure would look as if it had left it alone.
                for (bool before : { false, true }) {
                        // In the third case each round leaves one confidential-computing record
                        // behind, so without this the second round would count 2.
                        if (cc)
                                cc->log.clear();
                        fw.fail(fake::call(c.member), EFI_DEVICE_ERROR);
                        bool measured = before;
                        EXPECT_EQ(tpm_log_ipl_event(12, data.data(), data.size(), u"x", &measured),
                                  EFI_DEVICE_ERROR);
                        EXPECT_EQ(measured, before);
                        EXPECT_TRUE(tpm->log.empty());
                        if (cc)
                                EXPECT_EQ(cc->log.size(), c.cc_records);
                }
                /* The CC failure stops before TPM2 is asked at all. */
                if (c.with_cc && std::string(c.member).rfind("Cc", 0) == 0)
                        EXPECT_EQ(tpm->capability_sizes_asked.size(), 0u);
        }
        // These failures are only returned. Reporting them is left to the caller, as
        // tpm_log_load_options() does further below.
        EXPECT_EQ(fw.console_lines(), std::vector<std::string>{});
}

/* ---- the 8-bit and load-options forms ---- */

TEST_F(MeasureTest, Str8DescriptionBecomesUtf16) {
        add_tpm();
        bool measured = false;
        // The data length 7 is ".linux" with its NUL.
        ASSERT_EQ(tpm_log_ipl_event_str8(11, ".linux", 7, ".linux", &measured), EFI_SUCCESS);
        EXPECT_TRUE(measured);
        ASSERT_EQ(tpm->log.size(), 1u);
        EXPECT_EQ(fake::event_text(tpm->log[0].event), u".linux");
        // Seven CHAR16 including the NUL make 14 bytes.
        EXPECT_EQ(tpm->log[0].event.size(), 14u);
        // Only the description is widened. The digest is still that of the seven 8-bit bytes the
        // caller passed.
        EXPECT_EQ(tpm->log[0].digest, fake::sha256(".linux", 7));
}

TEST_F(MeasureTest, LoadOptionsAreMeasuredWithTheirNulIntoPcr12) {
        add_tpm();
        bool measured = false;
        ASSERT_EQ(tpm_log_load_options(u"quiet splash", &measured), EFI_SUCCESS);
        EXPECT_TRUE(measured);
        ASSERT_EQ(tpm->log.size(), 1u);
        EXPECT_EQ(tpm->log[0].index, 12u);
        EXPECT_EQ(tpm->log[0].event_type, EV_IPL);
        EXPECT_EQ(fake::event_text(tpm->log[0].event), u"quiet splash");
        // The one string is both the description and the measured data: 12 characters and the NUL
        // are 13 CHAR16, or 26 bytes. Leaving out the NUL would change the digest and so the PCR
        // value.
        EXPECT_EQ(tpm->log[0].digest, fake::sha256(u"quiet splash", 26));
}

TEST_F(MeasureTest, LoadOptionsFailureIsLogged) {
        add_tpm();
        fw.fail(fake::call("Tcg2.HashLogExtendEvent"), EFI_DEVICE_ERROR);
        bool measured = true;
        EXPECT_EQ(tpm_log_load_options(u"quiet", &measured), EFI_DEVICE_ERROR);
        // The flag keeps its start value on failure, as with the other forms, so a caller has to
        // look at the status first.
        EXPECT_TRUE(measured);
        ASSERT_EQ(fw.console_lines().size(), 1u);
        EXPECT_TRUE(testing::internal::RE::FullMatch(
                fw.console_lines()[0],
                "src/boot/measure\\.cc:[0-9]+@tpm_log_load_options: Unable to add load options "
                "\\(i\\.e\\. kernel command\\) line measurement to PCR 12: Device error"))
                << fw.console_lines()[0];
}

/* ---- preconditions ---- */

TEST_F(MeasureTest, PreconditionsHalt) {
        // A call that is stopped by an assertion does not get as far as its own cleanup.
        allow_leaks = true;
        add_tpm();
        EXPECT_TRUE(testhelp::halts_with_assertion(
                [] { tpm_log_ipl_event(11, "x", 1, nullptr, nullptr); },
                "description || pcrindex == UINT32_MAX", "src/boot/measure.cc", "tpm_log_ipl_event"));
        EXPECT_TRUE(testhelp::halts_with_assertion(
                [] { tpm_log_tagged_event(11, "x", 1, 0, u"x", nullptr); }, "event_id > 0",
                "src/boot/measure.cc", "tpm_log_tagged_event"));
        // The event ID is checked even when the PCR value asks for no measurement, so this
        // assertion has to come before the early return.
        EXPECT_TRUE(testhelp::halts_with_assertion(
                [] { tpm_log_tagged_event(UINT32_MAX, nullptr, 0, 0, nullptr, nullptr); },
                "event_id > 0", "src/boot/measure.cc", "tpm_log_tagged_event"));
        EXPECT_TRUE(testhelp::halts_with_assertion(
                [] { tpm_log_load_options(nullptr, nullptr); }, "load_options",
                "src/boot/measure.cc", "tpm_log_load_options"));
        // No halted call got as far as recording an event.
        EXPECT_TRUE(tpm->log.empty());
}

} /* namespace */
