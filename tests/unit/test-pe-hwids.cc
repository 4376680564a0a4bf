/* The .dtbauto and .efifw choice of the section lookup: by the firmware tree's root
 * compatible, or by the .hwids entry that matches this machine. */
#include <gtest/gtest.h>

#include <cstring>

#include "fake-devicetree.h"
#include "fake-firmware.h"
#include "fake-smbios.h"
#include "helpers/fdt-builder.h"
#include "helpers/firmware-test.h"
#include "helpers/hwids-builder.h"
#include "helpers/pe-builder.h"

#include "boot/chid.h"
#include "boot/devicetree.h"
#include "boot/efi-firmware.h"
#include "boot/efi-log.h"
#include "boot/pe.h"
#include "boot/smbios.h"

using namespace zl;

namespace {

// Builds a PE image in memory with blobs in a chosen order, runs the section lookup over it and
// checks which .dtbauto and .efifw blob was located and what was printed. The fixture first
// installs SMBIOS tables and derives the CHIDs from them, so a .hwids table built with those CHIDs
// matches this machine. A test calls load() before locate(), which works on the base and size that
// load() sets, and reads the outcome from s through dtbauto() and firmware_blob(). The array s
// keeps its contents between lookups, so tests that run several zero it in between.
pe::Bytes efifw(const std::string &id) {
        pe::Bytes b(16, 0);
        // Magic, header length 16, ID length with its NUL, payload length 3. For "fw-a" the ID
        // length is 5 and the blob has 16 + 5 + 3 = 24 bytes.
        uint32_t h[4] = { FWHEADERMAGIC, 16, uint32_t(id.size() + 1), 3 };
        std::memcpy(b.data(), h, 16);
        b.insert(b.end(), id.begin(), id.end());
        b.push_back(0);
        b.insert(b.end(), { 'F', 'W', '!' });
        return b;
}

pe::Bytes tree(const std::string &compat) {
        return fdt::tree_with_compatible({ compat });
}

struct PeHwidsTest : testhelp::FirmwareTest {
        fake::Smbios smbios{ fw };
        std::vector<EFI_GUID> chids;
        // Holds the image as uint64_t elements to give base their alignment. base points into it,
        // so a new load() invalidates pointers taken from the earlier image.
        std::vector<uint64_t> storage;
        uint8_t *base = nullptr;
        size_t size = 0;
        // One slot per section name and one for the terminator of the name list. A memory_size of
        // 0 means that nothing was located.
        PeSectionLocation s[_UKI_SECTION_MAX + 1] = {};

        void SetUp() override {
                FirmwareTest::SetUp();
                // The flag is global and outlives a test, so it is cleared before the tables are
                // installed; otherwise values cached from other tables could stand in for these.
                smbios_raw_info_cached = false;
                smbios.install3(fake::SmbiosTable()
                                        .system(27, { "Zelmora Labs", "Board X", "SKU-1", "Karvo" }, 1, 2, 3, 4)
                                        .baseboard({ "Zelmora", "Mainboard 7" }, 1, 2)
                                        .end()
                                        .bytes);
                chids = hwids::machine_chids();
        }
        void TearDown() override {
                smbios_raw_info_cached = false;
                // Drops the contents along with the flag, so nothing read from this test's tables
                // stays behind for the next one.
                smbios_raw_info_cache = {};
                FirmwareTest::TearDown();
        }
        void load(const pe::Builder &b) {
                pe::Bytes img = b.image();
                // Rounds up to whole elements: 20 bytes take 20 / 8 + 1 = 3 of them, 24 bytes in
                // all. base is set afterwards because assign() may move the storage.
                storage.assign(img.size() / 8 + 1, 0);
                base = reinterpret_cast<uint8_t *>(storage.data());
                std::memcpy(base, img.data(), img.size());
                size = img.size();
        }
        // UINT32_MAX looks up the base sections alone. An ASSERT that fails here leaves just this
        // helper, so the calling test goes on with whatever s holds.
        void locate(uint32_t profile = UINT32_MAX) {
                const PeSectionHeader *table;
                size_t n, soi;
                ASSERT_EQ(pe_section_table_from_base(base, size, &table, &n, &soi), EFI_SUCCESS);
                ASSERT_EQ(pe_locate_profile_sections(table, n, uki_section_names, UINT32_MAX,
                                                     (size_t) base, soi, s),
                          EFI_SUCCESS);
                // The profile's results are laid over those of the base lookup, so a name the
                // profile does not settle keeps the base choice.
                if (profile != UINT32_MAX)
                        ASSERT_EQ(pe_locate_profile_sections(table, n, uki_section_names, profile,
                                                             (size_t) base, soi, s),
                                  EFI_SUCCESS);
        }
        /* The compatible of the located .dtbauto, or "" when none. */
        std::string dtbauto() {
                if (s[UKI_SECTION_DTBAUTO].memory_size == 0)
                        return "";
                const char *c = devicetree_get_compatible(base + s[UKI_SECTION_DTBAUTO].memory_offset);
                // A blob that was located but has no readable compatible gives a text of its own,
                // so it is not mistaken for an absent one.
                return c ? c : "<bad>";
        }
        std::string firmware_blob() {
                if (s[UKI_SECTION_EFIFW].memory_size == 0)
                        return "";
                // Skips the 16-byte header that efifw() writes; the NUL behind the ID ends the
                // string.
                return (const char *) base + s[UKI_SECTION_EFIFW].memory_offset + 16;
        }
        // An empty argument leaves out the entry of that kind. type is an index into chids, and
        // both entries use the same CHID.
        hwids::Bytes table_for(const std::string &dt, const std::string &fw_id, size_t type = 3) {
                hwids::Table t;
                if (!dt.empty())
                        t.device(HWID_DEVICE_TYPE_DEVICETREE, chids[type], "Board", dt);
                if (!fw_id.empty())
                        t.device(HWID_DEVICE_TYPE_UEFI_FW, chids[type], "Board fw", fw_id);
                return t.build();
        }
};


TEST_F(PeHwidsTest, FirmwareTreeDecidesAlone) {
        fake::devicetree(fw).publish(tree("acme,board"));
        // The "Not found" message expected below appears at debug level; at the default level the
        // same situation prints nothing.
        log_set_max_level(LOG_DEBUG);
        pe::Bytes bad = tree("acme,board");
        // Breaks the first byte of the devicetree magic while the compatible stays right, so the
        // blob can be passed over for its header alone.
        bad[0] = 0;
        // Sections lie 0x1000 apart from 0x1000 on: .hwids at 0x2000, the bad blob at 0x3000, the
        // one .hwids names at 0x4000, and the two fitting ones at 0x5000 and 0x6000. The blob at
        // 0x4000 would win if .hwids had a say.
        load(pe::Builder()
                     .section(".linux", "K")
                     .section(".hwids", table_for("other,board", ""))
                     .section(".dtbauto", bad)
                     .section(".dtbauto", tree("other,board"))
                     .section(".dtbauto", tree("acme,board"))
                     .section(".dtbauto", tree("acme,board")));
        locate();
        EXPECT_EQ(dtbauto(), "acme,board");
        EXPECT_EQ(s[UKI_SECTION_DTBAUTO].memory_offset, 0x5000u); /* the first that fits */
        /* The devicetree entry is not even looked for; the bad blob passes in silence. */
        EXPECT_EQ(messages(), std::vector<std::string>{ "No UEFI FW will be selected: Not found" });
}

TEST_F(PeHwidsTest, HardwareIdsPickWithoutFirmwareTree) {
        pe::Bytes bad = tree("acme,exact");
        bad[0] = 0;
        load(pe::Builder()
                     .section(".linux", "K")
                     .section(".hwids", table_for("acme,exact", ""))
                     .section(".dtbauto", bad)
                     .section(".dtbauto", tree("acme,exact"))
                     .section(".dtbauto", tree("acme,exact")));
        locate();
        EXPECT_EQ(dtbauto(), "acme,exact");
        // The bad blob lies at 0x3000 and an equal second match at 0x5000, so this is the first
        // readable one.
        EXPECT_EQ(s[UKI_SECTION_DTBAUTO].memory_offset, 0x4000u);
        /* One line for the bad blob at position 2 of the range; the later lookups refuse in
         * silence. */
        ASSERT_EQ(messages().size(), 1u);
        // Positions count from 0: .linux is 0, .hwids 1 and the bad blob 2.
        EXPECT_EQ(messages()[0], "Found bad DT blob in PE section 2");
        EXPECT_TRUE(testing::internal::RE::FullMatch(fw.console_lines()[0],
                                                     "src/boot/pe\\.cc:[0-9]+@pe_use_this_dtb: .*"));
}

TEST_F(PeHwidsTest, NeitherWithoutHwidsAndFirmwareTree) {
        log_set_max_level(LOG_DEBUG);
        load(pe::Builder()
                     .section(".linux", "K")
                     .section(".dtbauto", tree("acme,exact"))
                     .section(".efifw", efifw("fw-a"))
                     .section(".dtb", tree("plain")));
        locate();
        EXPECT_EQ(dtbauto(), "");
        EXPECT_EQ(firmware_blob(), "");
        // A plain .dtb needs no match with the machine and is located all the same.
        EXPECT_NE(s[UKI_SECTION_DTB].memory_size, 0u);
        EXPECT_TRUE(fw.console_lines().empty());
}

TEST_F(PeHwidsTest, DevicetreeEntryWithoutFirmwareEntry) {
        log_set_max_level(LOG_DEBUG);
        load(pe::Builder()
                     .section(".linux", "K")
                     .section(".hwids", table_for("acme,exact", ""))
                     .section(".efifw", efifw("fw-a"))
                     .section(".dtbauto", tree("acme,exact")));
        locate();
        EXPECT_EQ(dtbauto(), "acme,exact");
        // An .efifw is present, but without a firmware entry in .hwids nothing ties it to this
        // machine.
        EXPECT_EQ(firmware_blob(), "");
        EXPECT_EQ(messages(), std::vector<std::string>{ "No UEFI FW will be selected: Not found" });
}

TEST_F(PeHwidsTest, FirmwareEntryPicksEfifw) {
        pe::Bytes bad = efifw("fw-b");
        // The ID stays "fw-b", so it is the damaged header that rules this blob out.
        bad[0] = 0;
        load(pe::Builder()
                     .section(".linux", "K")
                     .section(".hwids", table_for("", "fw-b"))
                     .section(".efifw", efifw("fw-a"))
                     .section(".efifw", bad)
                     .section(".efifw", efifw("fw-b"))
                     .section(".dtbauto", tree("acme,exact")));
        locate();
        EXPECT_EQ(firmware_blob(), "fw-b");
        EXPECT_EQ(dtbauto(), "");
        /* The firmware lookup and the last one both see the bad blob. */
        EXPECT_EQ(messages(), (std::vector<std::string>{ "Found bad efifw blob in PE section 3",
                                                         "Found bad efifw blob in PE section 3" }));
}

TEST_F(PeHwidsTest, HardwareIdsSteerBothKinds) {
        // The kinds match through different CHIDs: the firmware by index 8, the devicetree by 10
        // or 4. One kind's match does not fix the CHID for the other.
        hwids::Bytes t = hwids::Table()
                                 .device(HWID_DEVICE_TYPE_UEFI_FW, chids[8], "fw", "fw-b")
                                 .device(HWID_DEVICE_TYPE_DEVICETREE, chids[10], "dt", "acme,second")
                                 .device(HWID_DEVICE_TYPE_DEVICETREE, chids[4], "dt", "acme,first")
                                 .build();
        load(pe::Builder()
                     .section(".linux", "K")
                     .section(".hwids", t)
                     .section(".dtbauto", tree("acme,second"))
                     .section(".dtbauto", tree("acme,first"))
                     .section(".efifw", efifw("fw-a"))
                     .section(".efifw", efifw("fw-b")));
        locate();
        EXPECT_EQ(dtbauto(), "acme,second"); /* type 10 is tried before type 4 */
        EXPECT_EQ(firmware_blob(), "fw-b");
        EXPECT_TRUE(fw.console_lines().empty());
}

TEST_F(PeHwidsTest, BadTableSelectsNothing) {
        for (uint32_t kind : { 0u, 1u }) {
                SCOPED_TRACE(kind);
                // Drops the messages of the previous round, which the exact comparison below would
                // otherwise count again.
                fw.clear_console();
                hwids::Table t;
                // These two entries match the machine and come before the broken one. They must
                // still select nothing, so one broken entry spoils the whole table.
                t.device(HWID_DEVICE_TYPE_DEVICETREE, chids[3], "dt", "acme,exact");
                t.device(HWID_DEVICE_TYPE_UEFI_FW, chids[3], "fw", "fw-a");
                if (kind == 0)
                        t.raw_device(5u << 28 | 28, chids[3], 0, 0);
                else
                        t.raw_device(1u << 28 | 28, chids[3], 0, 0xFFFF);
                load(pe::Builder()
                             .section(".linux", "K")
                             .section(".hwids", t.build())
                             .section(".dtbauto", tree("acme,exact"))
                             .section(".efifw", efifw("fw-a")));
                // load() and locate() do not clear s, so a blob chosen in the first round would
                // show up in the second.
                std::memset(s, 0, sizeof(s));
                locate();
                EXPECT_EQ(dtbauto(), "");
                EXPECT_EQ(firmware_blob(), "");
                std::string why = kind == 0 ? "Unsupported" : "Invalid parameter";
                EXPECT_EQ(messages(),
                          (std::vector<std::string>{ "HWID matching failed, no DT blob will be selected: " + why,
                                                     "No UEFI FW will be selected: " + why }));
        }
}

TEST_F(PeHwidsTest, ProfileUsesItsOwnHwids) {
        load(pe::Builder()
                     .section(".linux", "K")
                     .section(".hwids", table_for("acme,base", ""))
                     .section(".dtbauto", tree("acme,base"))
                     .profile("ID=one")
                     .section(".dtbauto", tree("acme,base"))
                     .section(".dtbauto", tree("acme,one"))
                     .profile("ID=two")
                     .section(".hwids", table_for("acme,two", ""))
                     .section(".dtbauto", tree("acme,base"))
                     .section(".dtbauto", tree("acme,two")));
        locate(0);
        /* Profile one has no .hwids: the base one does not steer it, the base choice stays. */
        EXPECT_EQ(dtbauto(), "acme,base");
        // The base blob is at 0x3000 and profile one holds an equal one at 0x5000; the offset
        // tells them apart where the compatible cannot.
        EXPECT_EQ(s[UKI_SECTION_DTBAUTO].memory_offset, 0x3000u);
        std::memset(s, 0, sizeof(s));
        locate(1);
        // Profile two brings its own .hwids, so its choice replaces the base one that the same
        // locate() call wrote first.
        EXPECT_EQ(dtbauto(), "acme,two");
}

} /* namespace */
