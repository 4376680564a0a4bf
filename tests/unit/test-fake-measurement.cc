/* The fake measurement protocols and the SMBIOS builder themselves: real digests, the record
 * checks a firmware makes, the register mapping and what the builder publishes. */
#include <gtest/gtest.h>

#include <cstring>

#include "fake-cc-measurement.h"
#include "fake-firmware.h"
#include "fake-smbios.h"
#include "fake-tcg2.h"
#include "helpers/firmware-test.h"

#include "boot/efi-smbios.h"
#include "boot/util.h"

using namespace zl;

namespace {

// Checks the fake TPM2 and confidential-computing protocols and the SMBIOS builder against known
// digests and byte layouts, so that other tests can build on them. A protocol test installs its
// fake on the fixture's firmware, finds it through locate_protocol as boot code would, calls it
// through the protocol's function pointers, then compares the fake's own registers and log.
// Installation has to come before the lookup. Both protocols are fed the same record bytes from
// ipl_record. The SMBIOS test instead goes through the configuration tables, which last only as
// long as the builder object.
struct FakeMeasurementTest : testhelp::FirmwareTest {};

TEST_F(FakeMeasurementTest, DigestsAreTheRealOnes) {
        EXPECT_EQ(fake::hex(fake::sha256("abc", 3)),
                  "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
        EXPECT_EQ(fake::hex(fake::sha384("abc", 3)),
                  "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
                  "8086072ba1e7cc2358baeca134c825a7");
        // Extending hashes the old register followed by the new digest, here 32 zero bytes and
        // then the 32 of d. The order matters, since swapping the halves gives another digest.
        fake::Digest zero(32, 0), d = fake::sha256("abc", 3);
        std::vector<uint8_t> both(zero);
        both.insert(both.end(), d.begin(), d.end());
        EXPECT_EQ(fake::extend(zero, d), fake::sha256(both));
}

/* A well-formed EV_IPL record with a one-character description, as bytes. */
std::vector<uint8_t> ipl_record(uint32_t pcr) {
        // Little-endian fields: Size 20, HeaderSize 14, HeaderVersion 1, the register index, event
        // type 13, then the description with its terminator. Size counts itself: 4 + 14 + 2 = 20.
        // Only the low byte of pcr is stored, so it must stay below 256.
        return { 20, 0, 0, 0, 14, 0, 0, 0, 1, 0, uint8_t(pcr), 0, 0, 0, 13, 0, 0, 0, 'x', 0 };
}

TEST_F(FakeMeasurementTest, Tcg2RefusesMalformedRecordsAndLogsNothing) {
        fake::Tcg2 &tpm = fake::tcg2(fw);
        tpm.install();
        EFI_TCG2_PROTOCOL *p;
        ASSERT_EQ(locate_protocol(&p), EFI_SUCCESS);
        struct Case {
                const char *name;
                // Offsets follow the layout in ipl_record: 0 Size, 4 HeaderSize, 8 HeaderVersion,
                // 10 the PCR. Changing the low byte alone is enough because the other bytes of
                // each field are zero. Size 17 is one short of the 4 + 14 bytes before the
                // description.
                size_t offset; /* byte to change, or SIZE_MAX */
                uint8_t value;
                bool null_data;
                EFI_STATUS expected;
        } cases[] = {
                { "well formed", SIZE_MAX, 0, false, EFI_SUCCESS },
                { "Size below the header", 0, 17, false, EFI_INVALID_PARAMETER },
                { "HeaderSize 13", 4, 13, false, EFI_INVALID_PARAMETER },
                { "HeaderVersion 2", 8, 2, false, EFI_INVALID_PARAMETER },
                { "PCR 24", 10, 24, false, EFI_INVALID_PARAMETER },
                { "no data with a size", SIZE_MAX, 0, true, EFI_INVALID_PARAMETER },
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                // An extend builds on the register's old value, so what the successful first round
                // left in the log and in PCR 23 must go before the next round is compared with
                // zeros.
                tpm.clear();
                std::vector<uint8_t> r = ipl_record(23);
                if (c.offset != SIZE_MAX)
                        r[c.offset] = c.value;
                EFI_STATUS s = p->HashLogExtendEvent(p, 0, c.null_data ? 0 : (uintptr_t) "d", 1,
                                                     (EFI_TCG2_EVENT *) r.data());
                EXPECT_EQ(s, c.expected);
                EXPECT_EQ(tpm.log.size(), c.expected == EFI_SUCCESS ? 1u : 0u);
                // A refused record must leave the register untouched as well as the log.
                EXPECT_EQ(tpm.pcrs[23], c.expected == EFI_SUCCESS ?
                                                fake::extend(fake::Digest(32, 0), fake::sha256("d", 1)) :
                                                fake::Digest(32, 0));
        }
}

TEST_F(FakeMeasurementTest, Tcg2CapabilityAsksForTheWholeRecordAndCanBeRemoved) {
        fake::Tcg2 &tpm = fake::tcg2(fw);
        tpm.install();
        EFI_TCG2_PROTOCOL *p;
        ASSERT_EQ(locate_protocol(&p), EFI_SUCCESS);
        EFI_TCG2_BOOT_SERVICE_CAPABILITY cap{};
        // 20 is less than the 36 bytes of the whole structure, so the call fails but writes the
        // needed size back. The second call succeeds with that same value.
        cap.Size = 20;
        EXPECT_EQ(p->GetCapability(p, &cap), EFI_BUFFER_TOO_SMALL);
        EXPECT_EQ(cap.Size, 36);
        tpm.protocol_version = { 2, 0 };
        EXPECT_EQ(p->GetCapability(p, &cap), EFI_SUCCESS);
        EXPECT_EQ(cap.ProtocolVersion.Major, 2);
        EXPECT_EQ(cap.ActivePcrBanks, EFI_TCG2_BOOT_HASH_ALG_SHA256);

        tpm.remove();
        EXPECT_EQ(locate_protocol(&p), EFI_NOT_FOUND);
        tpm.install();
        EXPECT_EQ(locate_protocol(&p), EFI_SUCCESS);
}

TEST_F(FakeMeasurementTest, CcMapsPcrsAsATdxGuest) {
        fake::CcMeasurement &cc = fake::cc_measurement(fw);
        cc.install();
        EFI_CC_MEASUREMENT_PROTOCOL *p;
        ASSERT_EQ(locate_protocol(&p), EFI_SUCCESS);
        // Indexed by PCR: 0 gives register 0, 1 and 7 give 1, 2 to 6 give 2, 8 to 15 give 3, and
        // 16 to 23 have none (-1).
        const int expected[] = { 0, 1, 2, 2, 2, 2, 2, 1, 3, 3, 3, 3, 3, 3, 3, 3, -1, -1, -1, -1, -1, -1, -1, -1 };
        for (uint32_t pcr = 0; pcr < 24; pcr++) {
                // No mapping yields 99, so a call that reports success without writing the index
                // is caught below.
                uint32_t mr = 99;
                EFI_STATUS s = p->MapPcrToMrIndex(p, pcr, &mr);
                if (expected[pcr] < 0)
                        EXPECT_EQ(s, EFI_INVALID_PARAMETER) << pcr;
                else {
                        EXPECT_EQ(s, EFI_SUCCESS) << pcr;
                        EXPECT_EQ(mr, uint32_t(expected[pcr])) << pcr;
                }
        }
        // The record has the same layout for this protocol, but the field at offset 10 now holds a
        // measurement register index, not a PCR. 3 is accepted and 4 refused, and the registers
        // are 48 bytes wide for SHA-384.
        std::vector<uint8_t> r = ipl_record(3);
        EXPECT_EQ(p->HashLogExtendEvent(p, 0, (uintptr_t) "d", 1, (EFI_CC_EVENT *) r.data()), EFI_SUCCESS);
        EXPECT_EQ(cc.mrs[3], fake::extend(fake::Digest(48, 0), fake::sha384("d", 1)));
        r = ipl_record(4);
        EXPECT_EQ(p->HashLogExtendEvent(p, 0, (uintptr_t) "d", 1, (EFI_CC_EVENT *) r.data()),
                  EFI_INVALID_PARAMETER);
        EXPECT_EQ(cc.log.size(), 1u);
}

TEST_F(FakeMeasurementTest, SmbiosBuilderLaysOutStructuresAndPublishesEntryPoints) {
        // The length byte covers the 4-byte header and the data but not the strings, hence 5 here
        // and 4 below. The handle is stored low byte first. Without strings two zeros still close
        // the structure; with strings, one more zero follows the last terminator.
        EXPECT_EQ(fake::smbios_structure(0x80, { 7 }, {}, 0x1234),
                  (std::vector<uint8_t>{ 0x80, 5, 0x34, 0x12, 7, 0, 0 }));
        EXPECT_EQ(fake::smbios_structure(0x81, {}, { "a", "bc" }),
                  (std::vector<uint8_t>{ 0x81, 4, 0, 0, 'a', 0, 'b', 'c', 0, 0 }));
        std::vector<uint8_t> t = fake::SmbiosTable().oem({ "k=v" }).end().bytes;
        {
                fake::Smbios smbios(fw);
                const uint8_t *t3 = smbios.install3(t);
                const uint8_t *t2 = smbios.install2(t);
                // The older entry point holds a 32-bit table address, so the table must end below
                // 4 GiB or the address would be cut.
                EXPECT_LT(uintptr_t(t2) + t.size(), UINT64_C(0x100000000));
                const Smbios3EntryPoint *ep3 = (const Smbios3EntryPoint *) get_configuration_table(&SMBIOS3_TABLE_GUID);
                const SmbiosEntryPoint *ep2 = (const SmbiosEntryPoint *) get_configuration_table(&SMBIOS_TABLE_GUID);
                ASSERT_NE(ep3, nullptr);
                ASSERT_NE(ep2, nullptr);
                EXPECT_EQ(std::memcmp(ep3->anchor_string, "_SM3_", 5), 0);
                EXPECT_EQ(ep3->entry_point_length, 24);
                EXPECT_EQ(ep3->table_address, uint64_t(uintptr_t(t3)));
                EXPECT_EQ(ep3->table_maximum_size, t.size());
                EXPECT_EQ(std::memcmp(ep2->anchor_string, "_SM_", 4), 0);
                EXPECT_EQ(ep2->table_address, uint32_t(uintptr_t(t2)));
                EXPECT_EQ(ep2->table_length, t.size());
                EXPECT_EQ(std::vector<uint8_t>(t2, t2 + t.size()), t);
        }
        /* Gone with the builder. */
        EXPECT_EQ(get_configuration_table(&SMBIOS3_TABLE_GUID), nullptr);
        EXPECT_EQ(get_configuration_table(&SMBIOS_TABLE_GUID), nullptr);
}

} /* namespace */
