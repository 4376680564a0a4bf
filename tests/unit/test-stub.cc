/* The entry point and the boot sequence on the fake firmware. */
#include <gtest/gtest.h>

#include "fake-firmware.h"
#include "helpers/firmware-test.h"
#include "helpers/pe-builder.h"

#include "boot/efi-log.h"
#include "boot/stub.h"
#include "boot/util.h"

using namespace zl;

namespace {

struct StubTest : testhelp::FirmwareTest {
        pe::Bytes image;

        void load(const pe::Builder &b) {
                image = b.image();
                fw.set_loaded_image(image.data(), image.size());
        }
        EFI_STATUS boot() {
                return stub_entry(fw.image_handle, fw.system_table());
        }
        /* The console lines without their "path:line@function: " prefix. */
        std::vector<std::string> messages() const {
                std::vector<std::string> out;
                for (const std::string &l : fw.console_lines()) {
                        size_t at = l.find("@");
                        size_t colon = at == std::string::npos ? at : l.find(": ", at);
                        out.push_back(colon == std::string::npos ? l : l.substr(colon + 2));
                }
                return out;
        }
};

TEST_F(StubTest, EntryKeepsTablesSeedsGuardAndPausesForMessages) {
        fw.install_rng({ 0x11 });
        load(pe::Builder().section(".cmdline", "quiet"));
        ST = nullptr;
        BS = nullptr;
        RT = nullptr;
        EFI_STATUS s = boot();
        EXPECT_EQ(s, EFI_NOT_FOUND);
        EXPECT_EQ(ST, fw.system_table());
        EXPECT_EQ(BS, &fw.bs);
        EXPECT_EQ(RT, &fw.rt);
        EXPECT_EQ(__stack_chk_guard, 0x1111111111111111u);
        /* One message shown, so the entry pauses 2.5 s before it returns. */
        EXPECT_EQ(fw.stalls, std::vector<uint64_t>{ 2500000 });
        EXPECT_EQ(log_message_count, 0u);
}

TEST_F(StubTest, ImageWithoutLinuxSection) {
        load(pe::Builder().section(".osrel", "ID=test\n").section(".sbat", "sbat,1\n"));
        EXPECT_EQ(boot(), EFI_NOT_FOUND);
        ASSERT_EQ(fw.console_lines().size(), 1u);
        EXPECT_TRUE(testing::internal::RE::FullMatch(
                fw.console_lines()[0],
                "src/boot/stub\\.cc:[0-9]+@find_sections: Image lacks \\.linux section\\."))
                << fw.console_lines()[0];
        EXPECT_EQ(fw.writes.front().attribute, EFI_TEXT_ATTR(EFI_LIGHTRED, EFI_BLACK));
}

TEST_F(StubTest, NoLoadedImageProtocol) {
        fw.fail("HandleProtocol", EFI_UNSUPPORTED);
        EXPECT_EQ(boot(), EFI_UNSUPPORTED);
        EXPECT_EQ(messages(),
                  std::vector<std::string>{ "Error getting a LoadedImageProtocol handle: Unsupported" });
}

TEST_F(StubTest, BrokenHeadersStopTheBoot) {
        load(pe::Builder().section(".linux", "kernel").signature(0x12345678));
        EXPECT_EQ(boot(), EFI_LOAD_ERROR);
        EXPECT_EQ(messages(), std::vector<std::string>{ "Unable to locate PE section table: Load error" });
}

TEST_F(StubTest, ImageWithLinuxGetsPastSectionLookup) {
        load(pe::Builder().section(".linux", "kernel"));
        boot();
        for (const std::string &m : messages())
                EXPECT_EQ(m.find("Unable to locate"), std::string::npos) << m;
        EXPECT_EQ(std::count(messages().begin(), messages().end(), "Image lacks .linux section."), 0);
}

TEST_F(StubTest, ProfileZeroWithoutProfileSectionsIsAccepted) {
        /* No load options: profile 0, and an image without .profile sections boots with its
         * base sections. */
        load(pe::Builder().section(".linux", "kernel").section(".cmdline", "x"));
        boot();
        for (const std::string &m : messages())
                EXPECT_EQ(m.find("per-profile"), std::string::npos) << m;
}

} /* namespace */
