/* The kernel command line: the choice between the passed and the embedded one, the measured
 * appends of the addon text and the SMBIOS extra, and the PCR 12 events they leave. */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fake-firmware.h"
#include "fake-smbios.h"
#include "fake-tcg2.h"
#include "helpers/firmware-test.h"
#include "helpers/pe-builder.h"

#include "boot/efi-string.h"
#include "boot/efi-tcg.h"
#include "boot/measure.h"
#include "boot/pe.h"
#include "boot/stub.h"
#include "boot/util.h"

using namespace zl;
using namespace std::string_literals;

namespace {

// Runs the stub's command line functions on a fake firmware and compares the final text, the
// strings measured into PCR 12 and an int flag. The fixture installs a fake TPM, load puts an
// image in place and locates its sections, and pcr12 reads the event log back. The functions
// change the line and the flag in place: the flag keeps its value when there is nothing to
// measure, goes from -1 to 1 when measuring works and ends at 0 when it does not.
std::string text_of(const CHAR16 *s) {
        // Gives null a text of its own, so that a table can tell no command line from an empty
        // one.
        return s ? fake::to_utf8(std::u16string(s)) : "<null>";
}

struct CmdlineTest : testhelp::FirmwareTest {
        fake::Tcg2 *tpm = nullptr;
        // Kept in the fixture because the loaded image points at these bytes while the stub reads
        // its sections.
        pe::Bytes image;
        PeSectionLocation sections[_UKI_SECTION_MAX + 1] = {};

        void SetUp() override {
                FirmwareTest::SetUp();
                tpm = &fake::tcg2(fw);
                tpm->install();
        }
        /* An image with this .cmdline (none for nullopt), loaded, and its sections located. */
        void load(const std::optional<std::string> &embedded) {
                pe::Builder b;
                b.section(".linux", "kernel");
                // The string_view carries the length, so all 7 bytes of "one\0two" reach the
                // section, inner NUL included.
                if (embedded)
                        b.section(".cmdline", std::string_view(*embedded));
                image = b.image();
                fw.set_loaded_image(image.data(), image.size());
                // A table test calls load again for each case; an entry left from the case before
                // would describe an image that is gone.
                for (auto &s : sections)
                        s = {};
                // A failed ASSERT only leaves load; the calling test goes on with the failure
                // recorded.
                ASSERT_EQ(pe_memory_locate_sections(image.data(), image.size(), uki_section_names,
                                                    sections),
                          EFI_SUCCESS);
        }
        /* The PCR 12 EV_IPL descriptions, in order; each event's digest is checked against
         * its text with the NUL, as UTF-16. */
        std::vector<std::string> pcr12() {
                std::vector<std::string> out;
                for (const fake::EventRecord &r : tpm->events_of(12)) {
                        EXPECT_EQ(r.event_type, EV_IPL);
                        std::u16string t = fake::event_text(r.event);
                        // "quiet" is hashed as 6 units, 12 bytes: the terminator is part of the
                        // measured data.
                        EXPECT_EQ(r.digest, fake::sha256(t.c_str(), (t.size() + 1) * 2));
                        out.push_back(fake::to_utf8(t));
                }
                return out;
        }
};

TEST_F(CmdlineTest, PassedOrEmbeddedBySecureBootAndConfidentialVm) {
        // Text taken from .cmdline leaves no PCR 12 event here and does not touch the flag; a
        // passed line that is used does both.
        struct Case {
                const char *what;
                const char16_t *passed; /* NULL: none */
                // The literal with the four-byte character is split before "b" because b is a hex
                // digit and would become part of the \x80 escape.
                std::optional<std::string> embedded; /* nullopt: no .cmdline */
                bool secure_boot;
                bool confidential;
                const char *result;
                std::vector<std::string> measured;
                int flag;
        } cases[] = {
                { "Secure Boot drops the passed one for .cmdline", u"quiet", "embedded", true, false,
                  "embedded", {}, -1 },
                { "Secure Boot, no .cmdline: passed one used", u"quiet", std::nullopt, true, false, "quiet",
                  { "quiet" }, 1 },
                { "Secure Boot in a confidential VM, no .cmdline: dropped", u"quiet", std::nullopt, true,
                  true, "<null>", {}, -1 },
                { "Secure Boot in a confidential VM with .cmdline", u"quiet", " e ", true, true, "e",
                  {}, -1 },
                { "no Secure Boot: the passed one replaces .cmdline", u"quiet", "embedded", false,
                  false, "quiet", { "quiet" }, 1 },
                { "no Secure Boot, confidential VM: passed one used", u"quiet", std::nullopt, false, true,
                  "quiet", { "quiet" }, 1 },
                { "empty passed one: .cmdline", u"", "embedded", false, false, "embedded", {}, -1 },
                { "empty passed one, no .cmdline", u"", std::nullopt, false, false, "<null>", {}, -1 },
                { "nothing at all", nullptr, std::nullopt, true, false, "<null>", {}, -1 },
                { ".cmdline is normalised", nullptr, "\t quiet\nsplash  x \r\n", false, false,
                  "quiet splash  x", {}, -1 },
                { ".cmdline beyond U+FFFF: dropped", nullptr, "a\xf0\x9f\x98\x80" "b", false, false,
                  "ab", {}, -1 },
                { ".cmdline stops at an inner NUL", nullptr, "one\0two"s, false, false, "one", {}, -1 },
                { "shell words with a tab: measured unchanged", u"a\tb  c", "embedded", false, false,
                  "a\tb  c", { "a\tb  c" }, 1 },
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.what);
                tpm->clear();
                fw.set_secure_boot(c.secure_boot);
                fw.confidential_guest = c.confidential;
                load(c.embedded);

                // An owned pool copy, since settle_command_line gets the PoolPtr by address and
                // can drop or replace its text.
                PoolPtr<CHAR16> cmdline(c.passed ? xstrdup16(c.passed) : nullptr);
                int flag = -1;
                settle_command_line(&fw.loaded_image, sections, &cmdline, &flag);
                EXPECT_EQ(text_of(cmdline), c.result);
                EXPECT_EQ(pcr12(), c.measured);
                EXPECT_EQ(flag, c.flag);
                /* Nothing of this is logged. */
                EXPECT_EQ(fw.console_lines(), std::vector<std::string>{});
        }
}

TEST_F(CmdlineTest, PassedCommandLineWithoutTpmCountsAsUnmeasured) {
        tpm->remove();
        load("embedded");
        PoolPtr<CHAR16> cmdline(xstrdup16(u"quiet"));
        // Starts at -1, so the 0 below was written by the call: the passed line was used but not
        // measured.
        int flag = -1;
        settle_command_line(&fw.loaded_image, sections, &cmdline, &flag);
        EXPECT_EQ(text_of(cmdline), "quiet");
        EXPECT_EQ(flag, 0);
}

TEST_F(CmdlineTest, FailedMeasurementIsLoggedAndTheTextStillUsed) {
        load(std::nullopt);
        // Here the TPM is present and only the extend call fails.
        fw.fail(fake::call("Tcg2.HashLogExtendEvent"), EFI_DEVICE_ERROR);
        PoolPtr<CHAR16> cmdline(xstrdup16(u"x"));
        // Stands for an earlier measurement that worked: one failure is enough to turn 1 into 0.
        int flag = 1;
        cmdline_append_measured(PoolPtr<CHAR16>(xstrdup16(u"a")), &cmdline, &flag);
        EXPECT_EQ(text_of(cmdline), "x a");
        /* m stays false: the flag turns 0. */
        EXPECT_EQ(flag, 0);
        EXPECT_EQ(messages(), std::vector<std::string>{
                                      "Unable to add load options (i.e. kernel command) line measurement to PCR 12: Device error" });
}

struct ExtraCase {
        // Becomes part of the test's name, so it has to be unique and may hold only letters,
        // digits and underscores.
        const char *what;
        const char16_t *cmdline;        /* NULL: none */
        const char16_t *cmdline_addons; /* NULL: none */
        const char *smbios;             /* the OEM string; NULL: no SMBIOS table */
        bool confidential;
        const char *result;
        std::vector<std::string> measured;
};

// In the first case "a b" and "c" join "x" with one space each and leave two events, not one for
// the joined text. No space goes in front when the line is null or empty. Events hold the
// normalised addition, and a value that normalises to nothing, such as three spaces, leaves no
// event.
const ExtraCase extra_cases[] = {
        { "both_after_the_command_line", u"x", u"a b", "io.zelmora.stub.kernel-cmdline-extra=c",
          false, "x a b c", { "a b", "c" } },
        { "addon_text_alone", nullptr, u"a", nullptr, false, "a", { "a" } },
        { "addon_text_onto_an_empty_line", u"", u"a", nullptr, false, "a", { "a" } },
        { "addon_text_keeps_inner_runs_of_spaces", u"x", u"a  b", nullptr, false, "x a  b",
          { "a  b" } },
        { "addon_text_normalised_for_measurement", u"x", u" a\tb ", nullptr, false, "x a b",
          { "a b" } },
        { "blank_smbios_value_adds_nothing", u"x", nullptr,
          "io.zelmora.stub.kernel-cmdline-extra=   ", false, "x", {} },
        { "smbios_value_normalised", nullptr, nullptr,
          "io.zelmora.stub.kernel-cmdline-extra=\tdebug  loglevel=7 ", false, "debug  loglevel=7",
          { "debug  loglevel=7" } },
        { "smbios_value_beyond_u_ffff_dropped", u"x", nullptr,
          "io.zelmora.stub.kernel-cmdline-extra=a\xf0\x9f\x98\x80z", false, "x az", { "az" } },
        { "other_oem_strings_ignored", u"x", nullptr, "io.zelmora.stub.kernel-cmdline=c", false, "x",
          {} },
        { "confidential_vm_ignores_smbios", u"x", u"a", "io.zelmora.stub.kernel-cmdline-extra=c",
          true, "x a", { "a" } },
        { "nothing_to_add", nullptr, nullptr, nullptr, false, "<null>", {} },
};

struct CmdlineExtraTest : CmdlineTest, ::testing::WithParamInterface<ExtraCase> {};

TEST_P(CmdlineExtraTest, AddonTextThenSmbiosExtraEachMeasured) {
        const ExtraCase &c = GetParam();
        fake::Smbios smbios(fw);
        // The "first=1" entry in front makes the lookup go past the first OEM string. A case
        // without a string installs no table at all.
        if (c.smbios)
                smbios.install3(fake::SmbiosTable().oem({ "first=1", c.smbios }).end().bytes);
        fw.confidential_guest = c.confidential;

        PoolPtr<CHAR16> cmdline(c.cmdline ? xstrdup16(c.cmdline) : nullptr);
        PoolPtr<CHAR16> addons(c.cmdline_addons ? xstrdup16(c.cmdline_addons) : nullptr);
        // Copied before the call, because comparing addons with itself afterwards would show
        // nothing.
        std::u16string addons_before = c.cmdline_addons ? c.cmdline_addons : u"";
        int flag = -1;
        cmdline_append_addons_and_smbios_extra(addons, &cmdline, &flag);
        EXPECT_EQ(text_of(cmdline), c.result);
        EXPECT_EQ(pcr12(), c.measured);
        // Without anything to measure the flag keeps its -1; two measurements that work leave 1
        // just as one does.
        EXPECT_EQ(flag, c.measured.empty() ? -1 : 1);
        /* The addon text itself stays as it was, for the cleanup. */
        if (c.cmdline_addons)
                EXPECT_EQ(std::u16string(addons.get()), addons_before);
        EXPECT_EQ(fw.console_lines(), std::vector<std::string>{});
}

// The case's what turns into the suffix, as in
// Extras/CmdlineExtraTest.AddonTextThenSmbiosExtraEachMeasured/addon_text_alone, so a single case
// can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Extras, CmdlineExtraTest, ::testing::ValuesIn(extra_cases),
                         [](const ::testing::TestParamInfo<ExtraCase> &i) { return std::string(i.param.what); });

TEST_F(CmdlineTest, SectionTextHelpers) {
        pe::Builder b;
        // The length 8 covers "6.1", the NUL and "junk"; without it the view would end at the NUL
        // and the cut could not be tested.
        b.section(".linux", "kernel").section(".uname", std::string_view("6.1\0junk", 8));
        image = b.image();
        fw.set_loaded_image(image.data(), image.size());
        ASSERT_EQ(pe_memory_locate_sections(image.data(), image.size(), uki_section_names, sections),
                  EFI_SUCCESS);
        PoolPtr<char> uname(pe_section_to_str8(&fw.loaded_image, &sections[UKI_SECTION_UNAME]));
        ASSERT_TRUE(uname);
        EXPECT_STREQ(uname.get(), "6.1");
        // The image has no .osrel, so its entry stays empty and the helper gives null rather than
        // an empty string.
        EXPECT_EQ(pe_section_to_str8(&fw.loaded_image, &sections[UKI_SECTION_OSREL]), nullptr);
        PoolPtr<CHAR16> u16(pe_section_to_str16(&fw.loaded_image, &sections[UKI_SECTION_UNAME]));
        EXPECT_EQ(text_of(u16), "6.1");
}

} /* namespace */
