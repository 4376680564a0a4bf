/* SMBIOS measurement into PCR 1: which structures, their data (Wake-up Type zeroed), the
 * LoaderPcrSMBIOS variable and the failure paths. */
#include <gtest/gtest.h>

#include "fake-cc-measurement.h"
#include "fake-firmware.h"
#include "fake-smbios.h"
#include "fake-tcg2.h"
#include "helpers/expect-assertion.h"
#include "helpers/firmware-test.h"

#include "boot/efi-tcg.h"
#include "boot/measure-smbios.h"
#include "boot/util.h"

using namespace zl;
using fake::SmbiosTable;

namespace {

using Bytes = std::vector<uint8_t>;

// Key under which the fake firmware files the variable: vendor GUID plus name. Tests use it both
// to read what was written and to plant a value beforehand.
const std::pair<EFI_GUID, std::u16string> pcr_smbios_var = { LOADER_VENDOR_GUID, u"LoaderPcrSMBIOS" };

// Fixture in which a TPM is present by default, so tests for its absence must call tpm->remove()
// themselves. The pointer stays null until SetUp() runs and does not own the fake it points to.
struct MeasureSmbiosTest : testhelp::FirmwareTest {
        fake::Smbios smbios{ fw };
        fake::Tcg2 *tpm = nullptr;

        void SetUp() override {
                testhelp::FirmwareTest::SetUp();
                tpm = &fake::tcg2(fw);
                tpm->install();
        }
        // Looks at presence only; contents and attributes are checked separately where they
        // matter.
        bool variable_set() const { return fw.variables.count(pcr_smbios_var) > 0; }
};

/* One type 1 of length 27, two type 2, one type 11, and a type 0 that is not measured. */
struct Table {
        // The bios entry comes first on purpose: the first measured structure then does not start
        // at offset 0, and log positions differ from table positions. The last argument of
        // system() is the Wake-up Type, 6, so that zeroing it visibly changes the digest.
        SmbiosTable t = SmbiosTable()
                                .bios(20, 0)
                                .system(27, { "Zelmora", "Bench" }, 1, 2, 0, 0, 6)
                                .baseboard({ "Board A" }, 1, 0)
                                .baseboard({ "Board B" }, 1, 0)
                                .oem({ "k=v" })
                                .end();
        /* Offsets and sizes of the measured structures in the table. */
        std::vector<std::pair<size_t, size_t>> parts() const {
                // Walks the raw bytes independently of the code under test, so the expected ranges
                // don't come from the parser being checked.
                std::vector<std::pair<size_t, size_t>> out;
                size_t off = 0;
                // Type 127 marks the end of the table, so it stops the walk and is never returned.
                while (off < t.bytes.size() && t.bytes[off] != 127) {
                        size_t len = t.bytes[off + 1], end = off + len;
                        // Byte 1 covers the formatted area only; the strings follow and end with a
                        // double zero. The type 1 entry has length 27 and the strings "Zelmora"
                        // and "Bench", so the search stops at relative offset 40 and the size is
                        // 42. Without strings the two zeros follow directly and the loop body
                        // never runs. Each structure must have this terminator, as the search has
                        // no other bound.
                        while (!(t.bytes[end] == 0 && t.bytes[end + 1] == 0))
                                end++;
                        // Other types are left out of the result but still have to be walked,
                        // since the next offset depends on their size.
                        if (IN_SET(t.bytes[off], 1, 2, 11))
                                out.push_back({ off, end + 2 - off });
                        off = end + 2;
                }
                return out;
        }
};

TEST_F(MeasureSmbiosTest, MeasuresTypes1And2And11InTableOrder) {
        Table tab;
        const uint8_t *table = smbios.install3(tab.t.bytes);
        // Taken before the call, so that the comparison at the end can reveal a write into the
        // firmware's table.
        Bytes before(table, table + tab.t.bytes.size());

        measure_smbios_structures();

        auto parts = tab.parts();
        ASSERT_EQ(parts.size(), 4u);
        ASSERT_EQ(tpm->log.size(), 4u);
        // Both boards share one id and description; only their address and digest tell them apart.
        const struct {
                uint32_t id;
                std::u16string description;
        } expected[] = { { TAG_SMBIOS_TYPE1, u"smbios:type1" },
                         { TAG_SMBIOS_TYPE2, u"smbios:type2" },
                         { TAG_SMBIOS_TYPE2, u"smbios:type2" },
                         { TAG_SMBIOS_TYPE11, u"smbios:type11" } };
        // Replays the log from an all-zero register. Each extend hashes in the previous value, so
        // the final comparison also fails if the order is wrong.
        fake::Digest pcr(32, 0);
        for (size_t i = 0; i < 4; i++) {
                SCOPED_TRACE(i);
                const fake::EventRecord &r = tpm->log[i];
                EXPECT_EQ(r.index, 1u);
                EXPECT_EQ(r.event_type, EV_EVENT_TAG);
                ASSERT_GE(r.event.size(), 8u);
                // The id is stored little-endian in the first four bytes. The top byte is cast
                // before the shift because a value of 0x80 or more would not fit a signed int. The
                // description starts at byte 8, after a second four-byte field.
                uint32_t id = r.event[0] | r.event[1] << 8 | r.event[2] << 16 | uint32_t(r.event[3]) << 24;
                EXPECT_EQ(id, expected[i].id);
                EXPECT_EQ(fake::event_text(Bytes(r.event.begin() + 8, r.event.end())),
                          expected[i].description);
                Bytes data(table + parts[i].first, table + parts[i].first + parts[i].second);
                if (i == 0) {
                        /* A copy with Wake-up Type 0 was measured; the table is untouched. */
                        EXPECT_NE(r.data_address, (uint64_t) (uintptr_t) (table + parts[i].first));
                        // The table must still hold the 6 given to system(), while the digest must
                        // match a copy in which byte 24 is 0.
                        EXPECT_EQ(data[24], 6);
                        data[24] = 0;
                } else
                        EXPECT_EQ(r.data_address, (uint64_t) (uintptr_t) (table + parts[i].first));
                // The size includes the strings and their terminator, not just the length in the
                // header.
                EXPECT_EQ(r.data_size, parts[i].second);
                EXPECT_EQ(r.digest, fake::sha256(data));
                pcr = fake::extend(pcr, r.digest);
        }
        EXPECT_EQ(tpm->pcrs[1], pcr);
        EXPECT_EQ(Bytes(table, table + tab.t.bytes.size()), before);

        ASSERT_TRUE(variable_set());
        const fake::Variable &v = fw.variables.at(pcr_smbios_var);
        // Without the non-volatile attribute the variable is gone after a reset, so the next boot
        // measures again.
        EXPECT_EQ(v.attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
        // The string "1" in UTF-16 little-endian, including its two-byte terminator.
        EXPECT_EQ(v.data, (Bytes{ '1', 0, 0, 0 }));
}

// With length 24 the formatted area is bytes 0 to 23, so byte 24 is already the "O" of "Old".
// Zeroing it would damage the string, hence no copy is made and the logged address is the table's
// own.
TEST_F(MeasureSmbiosTest, ShortSystemInformationIsMeasuredAsItLies) {
        const uint8_t *table = smbios.install3(
                SmbiosTable().system(24, { "Old" }, 1, 0, 0, 0).end().bytes);
        measure_smbios_structures();
        ASSERT_EQ(tpm->log.size(), 1u);
        EXPECT_EQ(tpm->log[0].data_address, (uint64_t) (uintptr_t) table);
        EXPECT_EQ(tpm->log[0].digest, fake::sha256(table, 24 + 4 + 1)); /* "Old", NUL, the set's zero */
}

TEST_F(MeasureSmbiosTest, WakeUpTypeIsZeroedFromLength25) {
        /* Length 25 is the shortest that holds Wake-up Type (byte 24). */
        const uint8_t *table = smbios.install3(
                SmbiosTable().system(25, { "Old" }, 1, 0, 0, 0, 6).end().bytes);
        measure_smbios_structures();
        ASSERT_EQ(tpm->log.size(), 1u);
        EXPECT_NE(tpm->log[0].data_address, (uint64_t) (uintptr_t) table);
        // 25 formatted bytes, then "Old" with its NUL and the closing zero: 30 bytes in all.
        Bytes data(table, table + 25 + 4 + 1);
        EXPECT_EQ(data[24], 6);
        data[24] = 0;
        EXPECT_EQ(tpm->log[0].digest, fake::sha256(data));
}

TEST_F(MeasureSmbiosTest, AlreadyMeasuredInThisBoot) {
        smbios.install3(Table().t.bytes);
        /* Any content and attributes count. */
        fw.variables[pcr_smbios_var] = { EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, { 'x' } };
        measure_smbios_structures();
        EXPECT_TRUE(tpm->log.empty());
        EXPECT_EQ(fw.variables.at(pcr_smbios_var).data, Bytes{ 'x' });
}

// The first call sets the variable, and the second finds it and stops before logging anything.
TEST_F(MeasureSmbiosTest, SecondCallMeasuresNothing) {
        smbios.install3(Table().t.bytes);
        measure_smbios_structures();
        EXPECT_EQ(tpm->log.size(), 4u);
        measure_smbios_structures();
        EXPECT_EQ(tpm->log.size(), 4u);
}

TEST_F(MeasureSmbiosTest, NothingWithoutAMeasurementProtocol) {
        tpm->remove();
        smbios.install3(Table().t.bytes);
        measure_smbios_structures();
        EXPECT_FALSE(variable_set());
        /* Not even the variable is asked for. */
        EXPECT_EQ(fw.calls["GetVariable"], 0u);
}

TEST_F(MeasureSmbiosTest, ConfidentialComputingAloneCounts) {
        tpm->remove();
        fake::CcMeasurement &cc = fake::cc_measurement(fw);
        cc.install();
        smbios.install3(Table().t.bytes);
        measure_smbios_structures();
        EXPECT_EQ(cc.log.size(), 4u);
        for (const fake::EventRecord &r : cc.log) {
                EXPECT_EQ(r.index, 1u); /* PCR 1 maps to MR 1 */
                // This path logs a different event type from the TPM path, where the same
                // structures appear as EV_EVENT_TAG.
                EXPECT_EQ(r.event_type, EV_IPL);
        }
        EXPECT_TRUE(variable_set());
}

// Without a measured structure the variable must stay unset. The first pass matters for the second
// too: a variable left behind would by itself keep the log empty.
TEST_F(MeasureSmbiosTest, NoMeasuredStructuresOrNoTable) {
        for (bool with_table : { true, false }) {
                SCOPED_TRACE(with_table);
                fake::Smbios other(fw);
                if (with_table)
                        other.install3(SmbiosTable().bios(20, 0).add(0x80, {}).end().bytes);
                else {
                        // Drops the table installed by the first pass, which would otherwise still
                        // be found.
                        fw.config_tables.clear();
                        fw.sync_config_tables();
                }
                measure_smbios_structures();
                EXPECT_TRUE(tpm->log.empty());
                EXPECT_FALSE(variable_set());
        }
}

TEST_F(MeasureSmbiosTest, OneFailureIsLoggedTheOthersMeasuredNoVariable) {
        smbios.install3(Table().t.bytes);
        // Call 1 is the type 1 structure and call 2 is "Board A", so the three remaining records
        // are type 1, "Board B" and type 11.
        fw.fail(fake::call("Tcg2.HashLogExtendEvent").nth(2), EFI_DEVICE_ERROR); /* the first type 2 */
        measure_smbios_structures();
        ASSERT_EQ(tpm->log.size(), 3u);
        EXPECT_EQ(fake::event_text(Bytes(tpm->log[1].event.begin() + 8, tpm->log[1].event.end())),
                  u"smbios:type2");
        EXPECT_EQ(fake::event_text(Bytes(tpm->log[2].event.begin() + 8, tpm->log[2].event.end())),
                  u"smbios:type11");
        ASSERT_EQ(fw.console_lines().size(), 1u);
        EXPECT_TRUE(testing::internal::RE::FullMatch(
                fw.console_lines()[0],
                "src/boot/measure-smbios\\.cc:[0-9]+@measure_smbios_raw: Unable to measure SMBIOS "
                "structure \\(smbios:type2\\): Device error"))
                << fw.console_lines()[0];
        EXPECT_EQ(fw.writes.front().attribute, EFI_TEXT_ATTR(EFI_LIGHTRED, EFI_BLACK));
        // A set variable would make later calls skip everything, including the structure that
        // failed.
        EXPECT_FALSE(variable_set());
}

// The measurements stand even though the variable can't be stored, and nothing is printed, unlike
// a failed measurement.
TEST_F(MeasureSmbiosTest, VariableWriteFailureIsIgnored) {
        smbios.install3(Table().t.bytes);
        fw.fail(fake::call("SetVariable").variable(u"LoaderPcrSMBIOS"), EFI_WRITE_PROTECTED);
        measure_smbios_structures();
        EXPECT_EQ(tpm->log.size(), 4u);
        EXPECT_FALSE(variable_set());
        EXPECT_EQ(fw.console_lines(), std::vector<std::string>{});
}

TEST_F(MeasureSmbiosTest, CallbackAlwaysGoesOnAndChecksItsArguments) {
        allow_leaks = true;
        Bytes s = fake::smbios_structure(0x80, {});
        SmbiosMeasurementContext ctx{};
        // Type 0x80 is not measured, yet the callback returns true and leaves both flags false:
        // skipping counts neither as success nor as failure.
        EXPECT_TRUE(measure_smbios_object((const SmbiosHeader *) s.data(), s.size(), &ctx));
        EXPECT_FALSE(ctx.measured);
        EXPECT_FALSE(ctx.failed);
        EXPECT_TRUE(testhelp::halts_with_assertion(
                [&] { measure_smbios_object((const SmbiosHeader *) s.data(), s.size(), nullptr); },
                "ctx", "src/boot/measure-smbios.cc", "measure_smbios_object"));
        // Null data is refused even with size 0. The context is valid here, so only the check on
        // data can fire.
        EXPECT_TRUE(testhelp::halts_with_assertion(
                [&] { measure_smbios_raw(nullptr, 0, 1, u"x", &ctx); }, "data",
                "src/boot/measure-smbios.cc", "measure_smbios_raw"));
        EXPECT_TRUE(testhelp::halts_with_assertion(
                [&] { measure_smbios_raw(s.data(), s.size(), 1, u"x", nullptr); }, "ctx",
                "src/boot/measure-smbios.cc", "measure_smbios_raw"));
}

TEST_F(MeasureSmbiosTest, MeasuredStaysTrueAfterALaterUnmeasuredEvent) {
        Bytes s = fake::smbios_structure(2, { 0, 0, 0, 0 });
        SmbiosMeasurementContext ctx{};
        measure_smbios_raw(s.data(), s.size(), TAG_SMBIOS_TYPE2, u"smbios:type2", &ctx);
        EXPECT_TRUE(ctx.measured);
        // With no protocol left the second call measures nothing. That is not an error, so failed
        // stays false, and it must not clear the flag set by the first call.
        tpm->remove();
        measure_smbios_raw(s.data(), s.size(), TAG_SMBIOS_TYPE2, u"smbios:type2", &ctx);
        EXPECT_TRUE(ctx.measured);
        EXPECT_FALSE(ctx.failed);
}

} /* namespace */
