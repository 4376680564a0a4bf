/* The Loader variables and the keyboard layout: what is written and how it is encoded,
 * variables that are there already, values that cannot be had, and every reason the HII
 * database's current layout gives no language tag. */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fake-device-path-to-text.h"
#include "fake-firmware.h"
#include "fake-hii-database.h"
#include "fake-tcg2.h"
#include "helpers/expect-assertion.h"
#include "helpers/firmware-test.h"
#include "helpers/log-lines.h"

#include "boot/efi-log.h"
#include "boot/export-vars.h"
#include "boot/hii.h"
#include "boot/util.h"

using namespace zl;
using testhelp::halts_with_assertion;
using Bytes = std::vector<uint8_t>;

namespace {

// Runs the keyboard layout query and the export of the Loader variables against a fake firmware
// and compares the results with exact expected values. The query tests give the fake HII database
// a layout, through a package list or as raw bytes in current_bytes, then look at the returned
// tag, the log lines and the pool. The export tests start from a loaded image on a GPT partition,
// change what the scenario needs, call export_common_variables and read the fake's variable map
// directly. A scene has to be complete before the call under test, as nothing is recomputed
// afterwards.
constexpr EFI_GUID US = { 0x11111111, 0x2222, 0x3333, { 1, 2, 3, 4, 5, 6, 7, 8 } };
// Differs from US in the first field alone, which is enough to tell the two layouts apart when one
// is made current.
constexpr EFI_GUID DE = { 0x44444444, 0x2222, 0x3333, { 1, 2, 3, 4, 5, 6, 7, 8 } };
constexpr EFI_GUID LIST = { 0x99999999, 0x2222, 0x3333, { 1, 2, 3, 4, 5, 6, 7, 8 } };
// The first three fields are integers and the last eight are single bytes, so the expected text
// 8A3F11C2-5D7E-4B0A-9C1D-0E2F3A4B5C6D shows that each part is printed in its own order.
constexpr EFI_GUID PART = { 0x8a3f11c2, 0x5d7e, 0x4b0a, { 0x9c, 0x1d, 0x0e, 0x2f, 0x3a, 0x4b, 0x5c, 0x6d } };

/* The stored bytes of a string variable: its units and the NUL. */
Bytes str16(const std::u16string &s) {
        // One unit more than size() for the NUL that c_str() guarantees, at two bytes a unit:
        // "de-DE" gives (5 + 1) * 2 = 12 bytes.
        Bytes b((s.size() + 1) * 2);
        memcpy(b.data(), s.c_str(), b.size());
        return b;
}

// Each test starts with the database not installed; a scene calls hii.install() when it wants the
// protocol to be found.
struct HiiTest : testhelp::FirmwareTest {
        fake::HiiDatabase &hii = fake::hii_database(fw);
        void SetUp() override {
                FirmwareTest::SetUp();
                // The reasons for giving no tag are logged at debug level, so the level is raised
                // for messages() to have them.
                log_max_level = LOG_DEBUG;
        }
        // Takes over the pool string that the query returns, copies it and frees it, so a later
        // count of live pool blocks sees just what the query itself left behind. A null result
        // becomes nullopt, which keeps "no tag" apart from an empty string.
        std::optional<std::u16string> query() {
                CHAR16 *s = hii_query_keyboard_layout_language();
                if (!s)
                        return std::nullopt;
                // Built from a bare pointer, so the copy ends at the first NUL even if the pool
                // block holds more units after it.
                std::u16string r = (const char16_t *) s;
                pool_free(s);
                return r;
        }
        std::vector<std::string> messages() { return testhelp::log_texts(fw, "src/boot/hii.cc"); }
};

TEST_F(HiiTest, CurrentLayoutGivesTheFirstDescriptionsLanguageTag) {
        hii.install();
        // US carries a second description that starts with de-DE. Getting en-US for it therefore
        // shows that the first description is used, and not one that happens to match the other
        // layout.
        hii.add_package_list(fake::HiiDatabase::package_list(
                LIST, { fake::HiiDatabase::layout(US, { u"en-US English (US)", u"de-DE Englisch" }),
                        fake::HiiDatabase::layout(DE, { u"de-DE Deutsch" }) }));
        ASSERT_EQ(hii.protocol.SetKeyboardLayout(&hii.protocol, &DE), EFI_SUCCESS);
        EXPECT_EQ(query(), u"de-DE");
        // Switching back on the same database shows that the tag follows the current layout and is
        // not kept from the earlier query.
        ASSERT_EQ(hii.protocol.SetKeyboardLayout(&hii.protocol, &US), EFI_SUCCESS);
        EXPECT_EQ(query(), u"en-US");
        /* The size query and the read, both for the current layout. */
        EXPECT_EQ(fw.calls["HiiDatabase.GetKeyboardLayout"], 4u);
        EXPECT_TRUE(messages().empty());

        /* The description units are scanned past a NUL for the space; the copy holds the
         * units before it, the NUL among them, so it reads as the text up to the NUL. */
        hii.current_bytes = fake::HiiDatabase::layout(US, { std::u16string(u"en\0US x", 7) });
        // The explicit length 7 keeps the units after the NUL in the string. The space is at index
        // 5, so five units are taken, and query() reads them back as the two before the NUL.
        EXPECT_EQ(query(), u"en");
}

/* A layout whose description area is given as raw units after the count. */
Bytes raw_layout(uint16_t count, const std::u16string &units, uint32_t offset = 23) {
        // The fixed header takes 23 bytes: a 2-byte length, the 16-byte GUID at 2, the 4-byte
        // offset at 18 and one byte at 22 that stays zero. The default offset of 23 therefore
        // points right at the description count.
        Bytes b(23);
        memcpy(b.data() + 2, &US, sizeof(US));
        memcpy(b.data() + 18, &offset, 4);
        // Count and units are appended low byte first, as the count starts at the odd offset 23
        // and cannot be written through an aligned 16-bit pointer.
        b.push_back(uint8_t(count));
        b.push_back(uint8_t(count >> 8));
        for (char16_t c : units) {
                b.push_back(uint8_t(c));
                b.push_back(uint8_t(c >> 8));
        }
        // Filled in last because it covers the whole layout, itself included. For "en-US x" that
        // is 23 + 2 + 7 * 2 = 39, the length that several expected messages quote. Cases that need
        // a wrong length change byte 0 afterwards.
        uint16_t l = (uint16_t) b.size();
        memcpy(b.data(), &l, 2);
        return b;
}

// Walks one fixture through a table of scenes, each broken in one way, and expects exactly one
// line for each. The scenes follow the stages of the query: finding the protocol, asking for the
// size, reading, checking the length, then finding the description and its tag.
TEST_F(HiiTest, EveryReasonForNoTagIsADebugLine) {
        // The numbers sit right at the limits. A size of 22 is one below the 23-byte header, and a
        // 23-byte layout passes that check but has no byte at offset 23. Offset 38 in a 39-byte
        // layout leaves one byte for a two-byte count. Adding 4 to the length byte of a 39-byte
        // layout gives the 43 in the message.
        struct Case {
                const char *what;
                // Runs inside the loop and not while the table is built, so the changes it makes
                // to hii and fw belong to its own case. It captures by reference and relies on the
                // fixture outliving the table.
                std::function<void()> scene;
                // The complete text of the single line expected, status name and numbers included,
                // so rewording a message in the query means changing it here too.
                std::string message;
        } cases[] = {
                { "no HII database", [] {}, "HII database protocol not available, ignoring: Not found" },
                { "no current layout", [&] { hii.install(); },
                  "Initial GetKeyboardLayout did not report required buffer size, ignoring: Not found" },
                { "size query answers success",
                  [&] { hii.install(); hii.current_bytes = raw_layout(1, u"en-US x"); hii.probe_status = EFI_SUCCESS; },
                  "Initial GetKeyboardLayout did not report required buffer size, ignoring: Success" },
                { "size query fails",
                  [&] { hii.install(); hii.current_bytes = raw_layout(1, u"en-US x");
                        // Without an ordinal the injection takes the next matching call, which is
                        // the size query.
                        fw.fail(fake::call("HiiDatabase.GetKeyboardLayout"), EFI_DEVICE_ERROR); },
                  "Initial GetKeyboardLayout did not report required buffer size, ignoring: Device error" },
                { "22 bytes",
                  [&] { hii.install(); Bytes b = raw_layout(0, u""); b.resize(22); hii.current_bytes = b; },
                  "Reported keyboard layout size 22 is smaller than the header, ignoring." },
                { "read fails",
                  [&] { hii.install(); hii.current_bytes = raw_layout(1, u"en-US x");
                        // The size query is the first call and has to succeed; the second is the
                        // read into the allocated buffer, so this is a failure with a block
                        // already held.
                        fw.fail(fake::call("HiiDatabase.GetKeyboardLayout").nth(2), EFI_DEVICE_ERROR); },
                  "Failed to retrieve current keyboard layout, ignoring: Device error" },
                { "read shrinks below the header",
                  [&] { hii.install(); hii.current_bytes = raw_layout(1, u"en-US x"); hii.read_length = 22; },
                  "Reported keyboard layout size 22 shrank below the header, ignoring." },
                { "LayoutLength 4 larger",
                  [&] { hii.install(); Bytes b = raw_layout(1, u"en-US x"); b[0] += 4; hii.current_bytes = b; },
                  "Keyboard layout reports inconsistent LayoutLength 43 vs 39, ignoring." },
                /* The layout and the second answer agree on more than the buffer holds. */
                { "read grows past the buffer",
                  [&] { hii.install(); Bytes b = raw_layout(1, u"en-US"); b[0] = 200; hii.current_bytes = b;
                        // Five units make a 35-byte layout, so the size query asks for 35 bytes.
                        // The read then claims 200, and the length byte says 200 as well, so
                        // comparing those two finds nothing wrong; the size of the buffer is what
                        // gives it away.
                        hii.read_length = 200; },
                  "Reported keyboard layout size 200 exceeds the 35 bytes asked for, ignoring." },
                { "23 bytes, no room for the count",
                  [&] { hii.install(); Bytes b = raw_layout(0, u""); b.resize(23); b[0] = 23; hii.current_bytes = b; },
                  "Keyboard layout descriptor string offset 23 out of bounds (length 23), ignoring." },
                { "offset past the end",
                  [&] { hii.install(); hii.current_bytes = raw_layout(1, u"en-US x", 0x10000); },
                  "Keyboard layout descriptor string offset 65536 out of bounds (length 39), ignoring." },
                { "offset leaves one byte",
                  [&] { hii.install(); hii.current_bytes = raw_layout(1, u"en-US x", 38); },
                  "Keyboard layout descriptor string offset 38 out of bounds (length 39), ignoring." },
                { "no descriptions",
                  [&] { hii.install(); hii.current_bytes = raw_layout(0, u"en-US x"); },
                  "Keyboard layout has no description strings, ignoring." },
                { "only the count",
                  [&] { hii.install(); hii.current_bytes = raw_layout(1, u""); },
                  "Keyboard layout language tag is not terminated by a space, ignoring." },
                { "tag ends in a NUL, no space",
                  [&] { hii.install(); hii.current_bytes = raw_layout(1, std::u16string(u"en-US\0", 6)); },
                  "Keyboard layout language tag is not terminated by a space, ignoring." },
                { "empty tag",
                  [&] { hii.install(); hii.current_bytes = raw_layout(1, u" English"); },
                  "Keyboard layout language tag is empty, ignoring." },
        };
        for (const Case &c : cases) {
                fake::Firmware &f = fw;
                // Drops the lines of the case before, as the comparison below wants this case's
                // line and no other.
                f.clear_console();
                c.scene();
                EXPECT_EQ(query(), std::nullopt) << c.what;
                // Comparing the whole vector also fails on a second line, so a query that carries
                // on after its first complaint is noticed.
                EXPECT_EQ(messages(), std::vector<std::string>{ c.message }) << c.what;
                // Holds for the cases that fail after the buffer was allocated too: each early
                // return has to free it.
                EXPECT_EQ(fw.live_pool_blocks(), 0u) << c.what;
                /* Back to no database for the next case. */
                if (hii.handle) {
                        // The first case installs nothing and has a null handle, hence the check.
                        // Clearing the handle after the withdrawal keeps a later pass from
                        // withdrawing the same one again.
                        fake::withdraw_protocol(fw, hii.handle, EFI_HII_DATABASE_PROTOCOL_GUID, &hii.protocol);
                        hii.handle = nullptr;
                }
                // These overrides outlast a case. A read_length of 22 left from the shrinking read
                // would make the next case report a shrunken layout instead of its inconsistent
                // length.
                hii.current_bytes.reset();
                hii.read_length.reset();
                hii.probe_status.reset();
        }
}

/* A firmware that over-reports the layout's size: the second answer no longer matches the
 * layout's own length, so no tag is taken from bytes it did not write. */
using HiiModesTest = testhelp::InEveryMode<HiiTest>;
INSTANTIATE_FIRMWARE_MODES(HiiModesTest);

// The same valid layout is used in both modes, so the firmware's reported size is the one
// difference between getting a tag and getting none.
TEST_P(HiiModesTest, OverReportedLayoutSizeGivesNoTag) {
        hii.install();
        hii.current_bytes = raw_layout(1, u"en-US English");
        if (!misbehaving()) {
                EXPECT_EQ(query(), u"en-US");
                return;
        }
        EXPECT_EQ(query(), std::nullopt);
        // The size is asserted first because the next line indexes the first message.
        ASSERT_EQ(messages().size(), 1u);
        // 51 is the layout's own length, 23 + 2 + 13 * 2. The reported size that follows is left
        // open, as it depends on how much the mode adds.
        EXPECT_TRUE(messages()[0].starts_with("Keyboard layout reports inconsistent LayoutLength 51 vs "))
                << messages()[0];
}

/* ---- export_common_variables ---- */

struct ExportVarsTest : testhelp::FirmwareTest {
        // Kept as a member because loaded_image.FilePath points into its bytes; it has to live,
        // and not be resized, as long as the image may be used.
        Bytes image_path = fake::DevicePath().file(u"\\EFI\\Linux\\uki.efi").end();
        EFI_HANDLE device = nullptr;
        // Sets up the plain disk boot: a device whose path ends in a GPT partition node with PART,
        // and a file path on it. Tests for other boots overwrite the device path, the handle or
        // the file path before they export.
        void SetUp() override {
                FirmwareTest::SetUp();
                fw.set_loaded_image("MZ", 2);
                device = fw.new_handle();
                fw.set_device_path(device, fake::DevicePath().pci_root(0).pci(4, 0).hard_drive_gpt(2, 2048, 4096, PART).end());
                fw.loaded_image.DeviceHandle = device;
                fw.loaded_image.FilePath = (EFI_DEVICE_PATH *) image_path.data();
        }
        // Looks in the fake's map and not through GetVariable, so reading a result neither adds to
        // the call counts nor uses up an injected failure.
        std::optional<fake::Variable> var(const std::u16string &name) {
                auto it = fw.variables.find({ LOADER_VENDOR_GUID, name });
                if (it == fw.variables.end())
                        return std::nullopt;
                return it->second;
        }
        // Besides the data this expects the attributes of an exported variable, boot service and
        // runtime access without non-volatile. For variables planted with other attributes use
        // var(), or the check here fails.
        std::optional<Bytes> value(const std::u16string &name) {
                auto v = var(name);
                if (!v)
                        return std::nullopt;
                EXPECT_EQ(v->attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)
                        << fake::to_utf8(name);
                return v->data;
        }
};

TEST_F(ExportVarsTest, DiskBootWritesEveryVariableEncodedAsText) {
        fake::tcg2(fw).install();
        fake::hii_database(fw).install();
        fake::hii_database(fw).add_package_list(
                fake::HiiDatabase::package_list(LIST, { fake::HiiDatabase::layout(DE, { u"de-DE Deutsch" }) }));
        fake::hii_database(fw).current = DE;
        export_common_variables(&fw.loaded_image);
        EXPECT_EQ(value(u"LoaderDevicePartUUID"), str16(u"8A3F11C2-5D7E-4B0A-9C1D-0E2F3A4B5C6D"));
        // The path has no URI node, so there is no URL to write.
        EXPECT_EQ(value(u"LoaderDeviceURL"), std::nullopt);
        EXPECT_EQ(value(u"LoaderImageIdentifier"), str16(u"\\EFI\\Linux\\uki.efi"));
        EXPECT_EQ(value(u"LoaderFirmwareInfo"), str16(u"Zelmora Fake Firmware 1.00"));
        EXPECT_EQ(value(u"LoaderFirmwareType"), str16(u"UEFI 2.70"));
        EXPECT_EQ(value(u"LoaderTpm2ActivePcrBanks"), str16(u"0x00000002"));
        EXPECT_EQ(value(u"LoaderKeyboardLayout"), str16(u"de-DE"));
        // Seven variables are looked at here and the URL is absent, which leaves six; the count
        // also catches a variable written under an unexpected name.
        EXPECT_EQ(fw.variables.size(), 6u);
}

TEST_F(ExportVarsTest, RevisionsAndBanksAsTheFirmwareTellsThem) {
        // The major number is in the upper 16 bits and the minor in the lower. A minor of 5 has to
        // come out as two digits, 7.05, or it would read like 7.5.
        fw.system_table()->FirmwareRevision = (7u << 16) | 5;
        // A minor number of three digits is printed whole: 2 and 100 give 2.100.
        fw.system_table()->Hdr.Revision = (2u << 16) | 100;
        fake::Tcg2 &tpm = fake::tcg2(fw);
        tpm.install();
        tpm.protocol_version = { 1, 0 }; /* older than 1.1: every bank */
        export_common_variables(&fw.loaded_image);
        EXPECT_EQ(value(u"LoaderFirmwareInfo"), str16(u"Zelmora Fake Firmware 7.05"));
        EXPECT_EQ(value(u"LoaderFirmwareType"), str16(u"UEFI 2.100"));
        EXPECT_EQ(value(u"LoaderTpm2ActivePcrBanks"), str16(u"0xffffffff"));
        // No HII database was installed here, so the layout query gives null and the variable is
        // not written.
        EXPECT_EQ(value(u"LoaderKeyboardLayout"), std::nullopt);
}

TEST_F(ExportVarsTest, NetworkBootFromMemoryWithoutTpm) {
        // Replaces the partition path of the set-up, so the same device now offers a URL and no
        // partition GUID.
        fw.set_device_path(device, fake::DevicePath().pci_root(0).uri("http://boot.example/uki.efi").end());
        // An image started from memory may have no file path; the identifier is then left out and
        // the other variables are still written.
        fw.loaded_image.FilePath = nullptr;
        export_common_variables(&fw.loaded_image);
        EXPECT_EQ(value(u"LoaderDevicePartUUID"), std::nullopt);
        EXPECT_EQ(value(u"LoaderDeviceURL"), str16(u"http://boot.example/uki.efi"));
        EXPECT_EQ(value(u"LoaderImageIdentifier"), std::nullopt);
        // A missing TPM is reported as a mask of zero, not by leaving the variable out, so a
        // reader can tell "no banks" from "not exported".
        EXPECT_EQ(value(u"LoaderTpm2ActivePcrBanks"), str16(u"0x00000000"));

        /* No device at all: neither of the device's variables is even looked at. */
        fw.variables.clear();
        fw.loaded_image.DeviceHandle = nullptr;
        // The counter runs on from the first export, so the second is measured as a difference.
        unsigned before = fw.calls["GetVariable"];
        export_common_variables(&fw.loaded_image);
        EXPECT_EQ(fw.calls["GetVariable"] - before, 4u);
        // Firmware info, firmware type and the bank mask; there is no device, file path or
        // keyboard layout to supply the others.
        EXPECT_EQ(fw.variables.size(), 3u);
}

TEST_F(ExportVarsTest, VariablesThereAlreadyAreLeftAsTheyWere) {
        // Differs from what the export writes, so an overwritten variable would show in its
        // attributes even if the data happened to match.
        const uint32_t nv = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
        fw.variables[{ LOADER_VENDOR_GUID, u"LoaderFirmwareInfo" }] = { nv, str16(u"Boot manager's") };
        fw.variables[{ LOADER_VENDOR_GUID, u"LoaderDevicePartUUID" }] = { nv, {} }; /* empty reads present */
        fw.variables[{ LOADER_VENDOR_GUID, u"LoaderImageIdentifier" }] = { nv, str16(u"\\other.efi") };
        fw.variables[{ LOADER_VENDOR_GUID, u"LoaderKeyboardLayout" }] = { nv, str16(u"xx-XX") };
        fake::hii_database(fw).install();
        // A valid layout that would give en-US, so xx-XX surviving is not due to the lack of a
        // tag.
        fake::hii_database(fw).current_bytes = raw_layout(1, u"en-US x");
        export_common_variables(&fw.loaded_image);
        /* A value is only computed for a variable that is absent. */
        EXPECT_EQ(fw.calls["HiiDatabase.GetKeyboardLayout"], 0u);
        EXPECT_EQ(var(u"LoaderKeyboardLayout")->data, str16(u"xx-XX"));
        EXPECT_EQ(var(u"LoaderFirmwareInfo")->data, str16(u"Boot manager's"));
        EXPECT_EQ(var(u"LoaderFirmwareInfo")->attributes, nv);
        EXPECT_EQ(var(u"LoaderDevicePartUUID")->data, Bytes{});
        EXPECT_EQ(var(u"LoaderImageIdentifier")->data, str16(u"\\other.efi"));
        EXPECT_EQ(value(u"LoaderFirmwareType"), str16(u"UEFI 2.70"));
        // The planted variables went straight into the map and are not counted. The device has no
        // URL, which leaves these two writes.
        EXPECT_EQ(fw.calls["SetVariable"], 2u); /* type and banks */
}

TEST_F(ExportVarsTest, AnyReadFailureCountsAsAbsentAndWriteFailuresPassSilently) {
        fw.variables[{ LOADER_VENDOR_GUID, u"LoaderFirmwareType" }] = { 6, str16(u"old") };
        // The variable exists and holds "old", but its lookup fails with something other than not
        // found. The export treats it as absent and replaces it, which the UEFI 2.70 below shows.
        fw.fail(fake::call("GetVariable").variable(u"LoaderFirmwareType"), EFI_DEVICE_ERROR);
        fw.fail(fake::call("SetVariable").variable(u"LoaderFirmwareInfo"), EFI_OUT_OF_RESOURCES);
        export_common_variables(&fw.loaded_image);
        EXPECT_EQ(value(u"LoaderFirmwareType"), str16(u"UEFI 2.70"));
        EXPECT_EQ(value(u"LoaderFirmwareInfo"), std::nullopt);
        // Neither failure leaves a line on the console, and the export goes on after the refused
        // write.
        EXPECT_TRUE(fw.console_lines().empty());
}

TEST_F(ExportVarsTest, PathWithoutTextLeavesTheIdentifierAbsent) {
        Bytes only_end = fake::DevicePath().end();
        // The vector has to outlive the export, as FilePath merely points into it. A path of
        // nothing but the end node has no text to store.
        fw.loaded_image.FilePath = (EFI_DEVICE_PATH *) only_end.data();
        export_common_variables(&fw.loaded_image);
        EXPECT_EQ(value(u"LoaderImageIdentifier"), std::nullopt);

        /* A malformed path gives no text either. */
        Bytes broken = { 4, 4, 2, 0 };
        // The node claims a length of 2, low byte first, less than the 4 bytes of its own header.
        // The identifier is still absent from the first run, so this export tries it again.
        fw.loaded_image.FilePath = (EFI_DEVICE_PATH *) broken.data();
        export_common_variables(&fw.loaded_image);
        EXPECT_EQ(value(u"LoaderImageIdentifier"), std::nullopt);
}

TEST_F(ExportVarsTest, NullLoadedImageIsAnAssertion) {
        // The halt leaves the function midway, so nothing after that point gets to release what is
        // held.
        allow_leaks = true;
        EXPECT_TRUE(halts_with_assertion([] { export_common_variables(nullptr); }, "loaded_image",
                                         "src/boot/export-vars.cc", "export_common_variables"));
}

} /* namespace */
