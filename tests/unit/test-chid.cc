/* Hardware IDs: field cleaning, the eighteen CHIDs (checked against fwupd's, an independent
 * implementation of the published definitions) and the .hwids table match. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

#include "fake-edid.h"
#include "fake-firmware.h"
#include "fake-smbios.h"
#include "helpers/expect-assertion.h"
#include "helpers/firmware-test.h"
#include "helpers/hwids-builder.h"

#include "boot/chid.h"
#include "boot/efi-firmware.h"
#include "boot/smbios.h"
#include "boot/util.h"

using namespace zl;
using testhelp::halts_with_assertion;

namespace {

// Data1 to Data3 are printed as numbers and Data4 byte by byte, in lower case as fwupd prints
// GUIDs, so the texts compare directly. 36 characters and the NUL fit b.
std::string guid_text(const EFI_GUID &g) {
        char b[40];
        std::snprintf(b, sizeof(b), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1,
                      g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                      g.Data4[5], g.Data4[6], g.Data4[7]);
        return b;
}

// The SMBIOS info is cached in globals that outlive a test. They are cleared before, so that a
// test reads its own fake firmware, and after, so that no later test sees data of a firmware that
// is gone.
struct ChidTest : testhelp::FirmwareTest {
        void SetUp() override {
                FirmwareTest::SetUp();
                smbios_raw_info_cached = false;
                smbios_raw_info_cache = {};
        }
        void TearDown() override {
                smbios_raw_info_cached = false;
                smbios_raw_info_cache = {};
                FirmwareTest::TearDown();
        }
        // chid_field_from_smbios() returns a pool string that the caller owns, here freed by
        // PoolPtr. It has to be non-NULL even for a NULL input, since u16string reads it as a
        // terminated string.
        std::string cleaned(const char *s) {
                PoolPtr<CHAR16> c(chid_field_from_smbios(s));
                return fake::to_utf8(std::u16string(c.get()));
        }
};

// Spaces go from both ends first, then the leading zeros: "  0042 " becomes "0042" and then "42",
// and "0000" becomes empty. The non-ASCII name shows that the input is decoded as UTF-8 and not
// widened byte by byte.
TEST_F(ChidTest, FieldCleaning) {
        const std::vector<std::pair<const char *, std::string>> cases = {
                { nullptr, "" },
                { "", "" },
                { "  Name  ", "Name" },
                { "  0042 ", "42" },
                { "0123", "123" },
                { "0000", "" },
                { "    ", "" },
                { " 0 0", " 0" }, /* only the leading run of zeros after the spaces goes */
                { "A 0", "A 0" },
                { "\tTab\t", "\tTab\t" }, /* only spaces count */
                { "Kärvö", "Kärvö" },
        };
        for (const auto &[in, want] : cases)
                EXPECT_EQ(cleaned(in), want) << (in ? in : "(null)");
}

/* The identity of one machine, as SMBIOS strings. */
struct Identity {
        std::string manufacturer, family, product, sku, board_manufacturer, board_product;
};

// The second identity has letters outside ASCII, which are hashed as UTF-16, and the last two have
// empty fields. An empty field counts as present, so eleven types are expected for each identity.
const Identity identities[] = {
        { "Zelmora Labs", "Karvo", "Board X", "SKU-1", "Zelmora", "Mainboard 7" },
        { "ACME", "Kärvö Ω", "Model 9", "", "ACME Boards", "B-1" },
        { "QEMU", "", "KVM Virtual Machine", "", "", "" },
};

/* fwupd's name of each field it knows. */
const std::map<std::string, ChidField> fwupd_fields = {
        { "Manufacturer", CHID_SMBIOS_MANUFACTURER },
        { "Family", CHID_SMBIOS_FAMILY },
        { "ProductName", CHID_SMBIOS_PRODUCT_NAME },
        { "ProductSku", CHID_SMBIOS_PRODUCT_SKU },
        { "BaseboardManufacturer", CHID_SMBIOS_BASEBOARD_MANUFACTURER },
        { "BaseboardProduct", CHID_SMBIOS_BASEBOARD_PRODUCT },
        { "BiosVendor", CHID_SMBIOS_BIOS_VENDOR },
        { "BiosVersion", CHID_SMBIOS_BIOS_VERSION },
        { "BiosMajorRelease", CHID_SMBIOS_BIOS_MAJOR },
        { "BiosMinorRelease", CHID_SMBIOS_BIOS_MINOR },
        { "EnclosureKind", CHID_SMBIOS_ENCLOSURE_TYPE },
};

/* fwupdtool's hardware IDs for the identity: CHID type -> GUID text. */
std::map<size_t, std::string> fwupd_hwids(const Identity &id) {
        // Writes the identity as a key file, runs fwupdtool on it and reads the GUIDs back from
        // its output. A failure to make the file or to run the tool gives an empty or short map,
        // which the size check in the test turns into a failure.
        char path[] = "/tmp/zl-hwids-XXXXXX";
        int fd = mkstemp(path);
        if (fd < 0)
                return {};
        close(fd);
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before fwupdtool opens it.
        std::ofstream(path) << "[HwIds]\nManufacturer=" << id.manufacturer
                            << "\nFamily=" << id.family << "\nProductName=" << id.product
                            << "\nProductSku=" << id.sku
                            << "\nBaseboardManufacturer=" << id.board_manufacturer
                            << "\nBaseboardProduct=" << id.board_product << "\n";
        std::string cmd = std::string("fwupdtool hwids ") + path + " 2>/dev/null";
        FILE *p = popen(cmd.c_str(), "r");
        std::map<size_t, std::string> out;
        if (!p)
                return out;
        char line[512];
        // A line has the form {GUID} <- Manufacturer + Family: group 1 is the 36-character GUID,
        // group 2 the field names. Other lines of the output do not match and are skipped.
        std::regex re(R"(^\{([0-9a-f-]{36})\}\s+<-\s+(.*)$)");
        while (fgets(line, sizeof(line), p)) {
                std::string l(line);
                while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
                        l.pop_back();
                std::smatch m;
                if (!std::regex_match(l, m, re))
                        continue;
                uint32_t mask = 0;
                std::string fields = m[2];
                size_t pos = 0;
                while (pos <= fields.size()) {
                        // For "Manufacturer + Family" plus is 12, so the first name is the 12
                        // characters before it and pos moves to 15; no further separator is found,
                        // and the rest, "Family", is the last name.
                        size_t plus = fields.find(" + ", pos);
                        std::string name = fields.substr(pos, plus == std::string::npos ? std::string::npos : plus - pos);
                        // at() throws on a name missing from the map, so an unknown field stops
                        // the test instead of giving a mask that lacks a bit.
                        mask |= 1u << fwupd_fields.at(name);
                        if (plus == std::string::npos)
                                break;
                        pos = plus + 3;
                }
                // The set of fields identifies the type, so neither the order nor the numbering of
                // fwupd's output matters. A set that belongs to no type is dropped.
                for (size_t k = 0; k < CHID_TYPES_MAX; k++)
                        if (chid_field_masks[k] == mask)
                                out[k] = m[1];
        }
        pclose(p);
        std::remove(path);
        return out;
}

TEST_F(ChidTest, EveryTypeFwupdComputesIsTheSame) {
        for (const Identity &id : identities) {
                SCOPED_TRACE(id.manufacturer);
                std::map<size_t, std::string> want = fwupd_hwids(id);
                /* fwupd knows no panel ID and has no BIOS fields in the key file: it gives
                 * types 3 to 11, 13 and 14. */
                ASSERT_EQ(want.size(), 11u) << "is fwupdtool (package fwupd) installed?";

                // The index into strings is also the index into fields, so the order has to be
                // that of the first six ChidField values.
                const std::string *strings[] = { &id.manufacturer, &id.family, &id.product,
                                                 &id.sku, &id.board_manufacturer, &id.board_product };
                // Fields past the first six stay NULL, which means missing, unlike an empty
                // string. This is what makes the seven types that need one of them come out as
                // zero.
                CHAR16 *fields[_CHID_SMBIOS_FIELDS_MAX] = {};
                for (size_t i = 0; i < 6; i++)
                        fields[i] = chid_field_from_smbios(strings[i]->c_str());
                EFI_GUID chids[CHID_TYPES_MAX];
                compute_chids(fields, chids);
                for (CHAR16 *f : fields)
                        pool_free(f);

                for (const auto &[k, guid] : want)
                        EXPECT_EQ(guid_text(chids[k]), guid) << "type " << k;
                /* Types with a missing field are all zero. */
                for (size_t k : { 0, 1, 2, 12, 15, 16, 17 })
                        EXPECT_EQ(guid_text(chids[k]), "00000000-0000-0000-0000-000000000000") << k;
        }
}

TEST_F(ChidTest, PanelIdTypesHashTheField) {
        CHAR16 man[] = u"ACME", fam[] = u"F", prod[] = u"P", sku[] = u"S", panel[] = u"BCD00ab";
        const CHAR16 *fields[_CHID_SMBIOS_FIELDS_MAX] = { man, fam, prod, sku };
        EFI_GUID without[CHID_TYPES_MAX], with[CHID_TYPES_MAX];
        compute_chids(fields, without);
        fields[CHID_EDID_PANEL] = panel;
        compute_chids(fields, with);
        for (size_t k = 0; k < 15; k++)
                EXPECT_EQ(guid_text(with[k]), guid_text(without[k])) << k;
        for (size_t k = 15; k < 18; k++) {
                EXPECT_EQ(guid_text(without[k]), "00000000-0000-0000-0000-000000000000");
                EXPECT_NE(guid_text(with[k]), guid_text(without[k]));
                /* A version 5 UUID of the RFC 4122 variant. */
                EXPECT_EQ(with[k].Data3 >> 12, 5);
                EXPECT_EQ(with[k].Data4[0] & 0xC0, 0x80);
        }
        /* Type 16 is type 11's fields and the panel: not the same as 11. */
        EXPECT_NE(guid_text(with[16]), guid_text(with[11]));
}

/* Types 15 to 17 against values computed outside the code, with Python's uuid module:
 * uuid.UUID(bytes=hashlib.sha1(uuid.UUID("70ffd812-4c7f-4c7d-0000-000000000000").bytes +
 * "&".join(fields).encode("utf-16-le")).digest()[:16], version=5), which is uuid.uuid5 over
 * the UTF-16 bytes instead of UTF-8; fields: 15 manufacturer, family, product, panel; 16
 * manufacturer, family, panel; 17 manufacturer, SKU, panel. */
TEST_F(ChidTest, PanelIdTypesAgainstAnIndependentComputation) {
        struct Case {
                const char16_t *manufacturer, *family, *product, *sku, *panel;
                const char *want[3]; /* types 15, 16, 17 */
        } cases[] = {
                { u"ACME", u"F", u"P", u"S", u"BCD00ab",
                  { "e3a2a750-f161-5a97-8197-d452155f2902", "42309bda-04af-5150-911e-95e3b92587cf",
                    "95470140-5698-5a61-81af-9983ba07996b" } },
                { u"Zelmora Labs", u"Kärvö Ω", u"Board X", u"SKU-1", u"ZLM1a2f",
                  { "4e626f17-5e90-5216-851e-6938c23989d1", "5b00d156-57e3-5dd1-95ea-0293df4b68f2",
                    "4231af8d-4d9e-5b7c-8717-3a4f6c84dc9f" } },
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(fake::to_utf8(c.manufacturer));
                const CHAR16 *fields[_CHID_SMBIOS_FIELDS_MAX] = { c.manufacturer, c.family, c.product, c.sku };
                fields[CHID_EDID_PANEL] = c.panel;
                EFI_GUID chids[CHID_TYPES_MAX];
                compute_chids(fields, chids);
                for (size_t k = 15; k < 18; k++)
                        EXPECT_EQ(guid_text(chids[k]), c.want[k - 15]) << "type " << k;
        }
}

// Fixture with the SMBIOS data of one machine. SetUp first clears the cache, then installs the
// table and computes the machine's CHIDs from it, so chids[k] is the value of type k that a record
// must carry to match. These are values without a panel, as no EDID is installed yet.
struct ChidMatchTest : ChidTest {
        fake::Smbios smbios{ fw };
        std::vector<EFI_GUID> chids;
        void SetUp() override {
                ChidTest::SetUp();
                // The system strings are manufacturer, product, SKU and family, while the field
                // array has the family second; tests that build the array by hand have to keep the
                // two orders apart.
                smbios.install3(fake::SmbiosTable()
                                        .system(27, { "Zelmora Labs", "Board X", "SKU-1", "Karvo" }, 1, 2, 3, 4)
                                        .baseboard({ "Zelmora", "Mainboard 7" }, 1, 2)
                                        .end()
                                        .bytes);
                chids = hwids::machine_chids();
        }
        // On success d points into t, and compatible_offset counts from the start of the table,
        // with 0 meaning that there is no string. On an error *ret_compat keeps its old value, so
        // the status has to be checked first.
        EFI_STATUS match(const hwids::Bytes &t, uint32_t type, std::string *ret_compat) {
                const HwidDevice *d = nullptr;
                EFI_STATUS err = chid_match(t.data(), t.size(), type, &d);
                if (err == EFI_SUCCESS)
                        *ret_compat = d->compatible_offset
                                              ? (const char *) t.data() + d->compatible_offset
                                              : "";
                return err;
        }
};

TEST_F(ChidMatchTest, TypeOrderDecidesThenTableOrder) {
        EFI_GUID other = { 0x12345678, 1, 0x5002, { 0x80, 1, 2, 3, 4, 5, 6, 7 } };
        // The record that matches no CHID comes first and the wanted one third, so taking the
        // first record of the right device type, or the first that matches at all, would give a
        // wrong string.
        hwids::Bytes t = hwids::Table()
                                 .device(HWID_DEVICE_TYPE_DEVICETREE, other, "Other", "other,board")
                                 .device(HWID_DEVICE_TYPE_DEVICETREE, chids[14], "Generic", "acme,generic")
                                 .device(HWID_DEVICE_TYPE_DEVICETREE, chids[3], "Exact", "acme,exact")
                                 .device(HWID_DEVICE_TYPE_DEVICETREE, chids[3], "Exact again", "acme,second")
                                 .device(HWID_DEVICE_TYPE_UEFI_FW, chids[17], "Fw", "fw-id")
                                 .build();
        std::string c;
        /* 14 is never compared, 3 is; the first of two records for one CHID wins. */
        ASSERT_EQ(match(t, HWID_DEVICE_TYPE_DEVICETREE, &c), EFI_SUCCESS);
        EXPECT_EQ(c, "acme,exact");
        /* Type 17 is all zero without a panel, and so is this record's CHID: it matches. */
        ASSERT_EQ(match(t, HWID_DEVICE_TYPE_UEFI_FW, &c), EFI_SUCCESS);
        EXPECT_EQ(c, "fw-id");
}

TEST_F(ChidMatchTest, OtherTypeNeverMatchesAndFallbackOrder) {
        // The firmware record carries type 3's CHID, which would win if the device type were
        // ignored. The family record stands before the product record, so table order alone would
        // give the wrong answer as well.
        hwids::Bytes t = hwids::Table()
                                 .device(HWID_DEVICE_TYPE_UEFI_FW, chids[3], "Fw", "fw")
                                 .device(HWID_DEVICE_TYPE_DEVICETREE, chids[11], "Fam", "by-family")
                                 .device(HWID_DEVICE_TYPE_DEVICETREE, chids[5], "Prod", "by-product")
                                 .build();
        std::string c;
        ASSERT_EQ(match(t, HWID_DEVICE_TYPE_DEVICETREE, &c), EFI_SUCCESS);
        EXPECT_EQ(c, "by-product"); /* 5 comes before 11 in the order */
}

TEST_F(ChidMatchTest, PanelIdSteersTypes15To17) {
        // The maker's two bytes 0x0864 hold three five-bit letters, 2, 3 and 4, which is BCD; with
        // product code 0x00ab in hex this is the panel ID BCD00ab used below.
        fake::edid(fw).install(fake::edid_block(0x08, 0x64, 0x00ab));
        // chids dates from SetUp, before the panel was installed, so its entry 17 is still zero;
        // match() computes the CHIDs anew.
        std::vector<EFI_GUID> no_panel = chids;
        /* With a panel, 17 is no longer the zero GUID. */
        hwids::Bytes zero = hwids::Table()
                                    .device(HWID_DEVICE_TYPE_DEVICETREE, no_panel[17], "zero", "zero")
                                    .build();
        std::string c;
        EXPECT_EQ(match(zero, HWID_DEVICE_TYPE_DEVICETREE, &c), EFI_NOT_FOUND);

        CHAR16 man[] = u"Zelmora Labs", fam[] = u"Karvo", prod[] = u"Board X", sku[] = u"SKU-1",
               bm[] = u"Zelmora", bp[] = u"Mainboard 7", panel[] = u"BCD00ab";
        const CHAR16 *fields[_CHID_SMBIOS_FIELDS_MAX] = { man, fam, prod, sku, bm, bp };
        fields[CHID_EDID_PANEL] = panel;
        EFI_GUID with[CHID_TYPES_MAX];
        compute_chids(fields, with);
        hwids::Bytes t = hwids::Table()
                                 .device(HWID_DEVICE_TYPE_DEVICETREE, with[3], "three", "three")
                                 .device(HWID_DEVICE_TYPE_DEVICETREE, with[16], "panel", "panel")
                                 .build();
        ASSERT_EQ(match(t, HWID_DEVICE_TYPE_DEVICETREE, &c), EFI_SUCCESS);
        EXPECT_EQ(c, "panel");
}

TEST_F(ChidMatchTest, WithoutSmbiosFieldsAreEmptyNotMissing) {
        smbios.install3(fake::SmbiosTable().end().bytes);
        // SetUp has computed CHIDs from the first table, so the cached info must be dropped for
        // the empty one to be seen.
        smbios_raw_info_cached = false;
        CHAR16 empty[] = u"";
        // The six fields are empty strings and not NULL. They are hashed like others, separators
        // included, and so give a CHID that is not zero; type 9 needs none of the fields left
        // NULL.
        const CHAR16 *fields[_CHID_SMBIOS_FIELDS_MAX] = { empty, empty, empty, empty, empty, empty };
        EFI_GUID e[CHID_TYPES_MAX];
        compute_chids(fields, e);
        EXPECT_NE(guid_text(e[3]), "00000000-0000-0000-0000-000000000000");
        hwids::Bytes t = hwids::Table().device(HWID_DEVICE_TYPE_DEVICETREE, e[9], "empty", "empty").build();
        std::string c;
        ASSERT_EQ(match(t, HWID_DEVICE_TYPE_DEVICETREE, &c), EFI_SUCCESS);
        EXPECT_EQ(c, "empty");
}

TEST_F(ChidMatchTest, TableRules) {
        EFI_GUID g = chids[3];
        // Builds a table of one record without strings. The descriptor has the device type in its
        // top four bits and the record size below: type 1 with 28 bytes is 0x1000001c.
        auto one = [&](uint32_t descriptor) {
                return hwids::Table().raw_device(descriptor, g, 0, 0).build();
        };
        std::string c;
        const HwidDevice *d = nullptr;
        /* Short tables and an empty one. */
        hwids::Bytes t28(28, 0);
        EXPECT_EQ(chid_match(t28.data(), 28, HWID_DEVICE_TYPE_DEVICETREE, &d), EFI_NOT_FOUND);
        hwids::Bytes zero = hwids::Table().build();
        EXPECT_EQ(match(zero, HWID_DEVICE_TYPE_DEVICETREE, &c), EFI_NOT_FOUND);
        /* Unknown types anywhere before the terminator, even after a match. */
        for (uint32_t type : { 0u, 3u, 15u }) {
                // A matching record comes first, so the result shows that the table is checked up
                // to the terminator before a match is given back. With type 0 the descriptor is 28
                // and not zero, so it is not taken for the terminator.
                hwids::Bytes t = hwids::Table()
                                         .device(HWID_DEVICE_TYPE_DEVICETREE, g, "ok", "ok")
                                         .raw_device(type << 28 | 28, g, 0, 0)
                                         .build();
                EXPECT_EQ(match(t, HWID_DEVICE_TYPE_DEVICETREE, &c), EFI_UNSUPPORTED) << type;
        }
        /* Records behind the terminator are not looked at. */
        hwids::Bytes behind = hwids::Table().device(HWID_DEVICE_TYPE_DEVICETREE, g, "ok", "ok").build();
        hwids::Bytes junk = one(7u << 28 | 28);
        behind.insert(behind.end(), junk.begin(), junk.end());
        EXPECT_EQ(match(behind, HWID_DEVICE_TYPE_DEVICETREE, &c), EFI_SUCCESS);

        /* Offsets at the end, beyond it, or at bytes without a NUL. */
        hwids::Bytes t = one(HWID_DEVICE_TYPE_DEVICETREE << 28 | 28);
        EXPECT_EQ(match(t, HWID_DEVICE_TYPE_DEVICETREE, &c), EFI_SUCCESS);
        EXPECT_EQ(c, "");
        // With no strings the table is 56 bytes, one record and the terminator, so the offsets are
        // 56, 156 and the largest 32-bit value, which would wrap if something were added to it in
        // 32 bits. Each is tried as the compatible offset and then as the name offset.
        for (uint32_t off : { uint32_t(t.size()), uint32_t(t.size() + 100), 0xFFFFFFFFu }) {
                hwids::Bytes b = hwids::Table().raw_device(HWID_DEVICE_TYPE_DEVICETREE << 28 | 28, g, 0, off).build();
                EXPECT_EQ(match(b, HWID_DEVICE_TYPE_DEVICETREE, &c), EFI_INVALID_PARAMETER) << off;
                b = hwids::Table().raw_device(HWID_DEVICE_TYPE_DEVICETREE << 28 | 28, g, off, 0).build();
                EXPECT_EQ(match(b, HWID_DEVICE_TYPE_DEVICETREE, &c), EFI_INVALID_PARAMETER) << off;
        }
        // Offset 56 is where the bytes appended next begin. "xy" runs up to the end of the table
        // without a NUL and is refused; with the NUL added the same offset is valid.
        hwids::Bytes nonul = hwids::Table().raw_device(HWID_DEVICE_TYPE_DEVICETREE << 28 | 28, g, 0, 56).build();
        nonul.push_back('x');
        nonul.push_back('y');
        EXPECT_EQ(match(nonul, HWID_DEVICE_TYPE_DEVICETREE, &c), EFI_INVALID_PARAMETER);
        nonul.push_back(0);
        EXPECT_EQ(match(nonul, HWID_DEVICE_TYPE_DEVICETREE, &c), EFI_SUCCESS);
        EXPECT_EQ(c, "xy");

        /* Without a terminator, the last record that ends before the section end is read; one
         * that ends exactly at it is not. */
        hwids::Bytes two = hwids::Table()
                                   .raw_device(HWID_DEVICE_TYPE_UEFI_FW << 28 | 28, g, 0, 0)
                                   .raw_device(HWID_DEVICE_TYPE_DEVICETREE << 28 | 28, g, 0, 0)
                                   .build();
        // Cuts off the terminator, leaving records at 0 and 28. The second ends at 56, so it is
        // not read with a size of 56 and is read with 57, once a byte has been added below.
        two.resize(56);
        EXPECT_EQ(chid_match(two.data(), 56, HWID_DEVICE_TYPE_DEVICETREE, &d), EFI_NOT_FOUND);
        EXPECT_EQ(chid_match(two.data(), 57 - 1 + 1, HWID_DEVICE_TYPE_UEFI_FW, &d), EFI_SUCCESS);
        two.push_back(0);
        EXPECT_EQ(chid_match(two.data(), 57, HWID_DEVICE_TYPE_DEVICETREE, &d), EFI_SUCCESS);

        /* A failed match leaves the output alone. */
        const HwidDevice *untouched = reinterpret_cast<const HwidDevice *>(0x1234);
        EXPECT_EQ(chid_match(t28.data(), 28, HWID_DEVICE_TYPE_DEVICETREE, &untouched), EFI_NOT_FOUND);
        EXPECT_EQ(untouched, reinterpret_cast<const HwidDevice *>(0x1234));
}

TEST_F(ChidMatchTest, Assertions) {
        // A call stopped by an assertion does not return in the ordinary way, so memory it holds
        // at that point is not counted against the test.
        allow_leaks = true;
        hwids::Bytes t(64, 0);
        EXPECT_TRUE(halts_with_assertion([&] { chid_match(t.data(), t.size(), 1, nullptr); },
                                         "ret_device", "src/boot/chid.cc", "chid_match"));
        const HwidDevice *d;
        EXPECT_TRUE(halts_with_assertion([&] { chid_match(nullptr, t.size(), 1, &d); }, "hwids",
                                         "src/boot/chid.cc", "chid_match"));
}

/* tools/make-hwids writes the table that the match reads, and tools/make-efifw the blob. */
TEST_F(ChidMatchTest, ImageBuilderTables) {
        char dir[] = "/tmp/zl-make-hwids-XXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        std::string d(dir);
        std::string other = "12345678-1234-5234-8234-123456789abc";
        // The input has a comment, a blank line and a GUID in braces, which the tool must accept.
        // After the compatible string the rest of the line is the name: the two spaces before it
        // go, the two inside "Acme  Board X" stay.
        std::ofstream(d + "/desc") << "# a comment\n\n"
                                   << "firmware " << other << " other-fw\n"
                                   << "devicetree {" << other << "} other,board Other board\n"
                                   << "devicetree " << guid_text(chids[3]) << " acme,exact  Acme  Board X\n"
                                   << "firmware " << guid_text(chids[6]) << " acme-fw-1\n";
        std::string tools = std::string(ZL_SOURCE_DIR) + "/tools/";
        ASSERT_EQ(std::system((tools + "make-hwids " + d + "/desc -o " + d + "/hwids").c_str()), 0);
        std::ifstream in(d + "/hwids", std::ios::binary);
        hwids::Bytes t((std::istreambuf_iterator<char>(in)), {});
        std::string c;
        ASSERT_EQ(match(t, HWID_DEVICE_TYPE_DEVICETREE, &c), EFI_SUCCESS);
        EXPECT_EQ(c, "acme,exact");
        const HwidDevice *dev = nullptr;
        ASSERT_EQ(chid_match(t.data(), t.size(), HWID_DEVICE_TYPE_DEVICETREE, &dev), EFI_SUCCESS);
        EXPECT_EQ(std::string((const char *) t.data() + dev->name_offset), "Acme  Board X");
        EXPECT_EQ(dev->descriptor, (1u << 28) | 28);
        ASSERT_EQ(match(t, HWID_DEVICE_TYPE_UEFI_FW, &c), EFI_SUCCESS);
        EXPECT_EQ(c, "acme-fw-1");
        /* Four records, the terminator, then the strings. */
        EXPECT_TRUE(std::all_of(t.begin() + 4 * 28, t.begin() + 5 * 28, [](uint8_t b) { return b == 0; }));

        std::ofstream(d + "/payload") << "firmware bytes";
        ASSERT_EQ(std::system((tools + "make-efifw --fwid acme-fw-1 --payload " + d + "/payload -o " + d +
                               "/efifw").c_str()),
                  0);
        std::ifstream fin(d + "/efifw", std::ios::binary);
        std::string blob((std::istreambuf_iterator<char>(fin)), {});
        // The blob is copied to get eight-byte alignment, which a string's buffer does not
        // promise. One word more than blob.size() / 8 makes room for a remainder: here 40 bytes
        // get 6 words, 48 bytes.
        std::vector<uint64_t> aligned(blob.size() / 8 + 1);
        std::memcpy(aligned.data(), blob.data(), blob.size());
        EXPECT_EQ(efi_firmware_match_by_fwid(aligned.data(), blob.size(), "acme-fw-1"), EFI_SUCCESS);
        EXPECT_EQ(efi_firmware_match_by_fwid(aligned.data(), blob.size(), "acme-fw-2"), EFI_NOT_FOUND);
        // The payload follows 16 bytes of header and the firmware ID, nine characters and a NUL.
        EXPECT_EQ(blob.substr(16 + 10), "firmware bytes");
        std::system(("rm -rf " + d).c_str());
}

} /* namespace */
