/* The entry point and the boot sequence on the fake firmware. */
#include <gtest/gtest.h>

#include "fake-firmware.h"
#include "fake-rng.h"
#include "helpers/firmware-test.h"
#include "helpers/kernel-image.h"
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
};

TEST_F(StubTest, EntryKeepsTablesSeedsGuardAndPausesForMessages) {
        fake::rng(fw).install({ 0x11 });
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
        fw.fail(fake::call("HandleProtocol").protocol(EFI_LOADED_IMAGE_PROTOCOL_GUID).handle(fw.image_handle),
                EFI_UNSUPPORTED);
        EXPECT_EQ(boot(), EFI_UNSUPPORTED);
        EXPECT_EQ(messages(),
                  std::vector<std::string>{ "Error getting a LoadedImageProtocol handle: Unsupported" });
}

TEST_F(StubTest, BrokenHeadersStopTheBoot) {
        load(pe::Builder().section(".linux", "kernel").signature(0x12345678));
        EXPECT_EQ(boot(), EFI_LOAD_ERROR);
        EXPECT_EQ(messages(), std::vector<std::string>{ "Unable to locate PE section table: Load error" });
}

/* What the fake kernel saw when it ran. */
struct KernelView {
        bool ran = false;
        std::u16string load_options;
        EFI_STATUS initrd_status = EFI_NOT_FOUND;
        std::vector<uint8_t> initrd;
};

struct StubBootTest : StubTest {
        KernelView seen;
        EFI_STATUS kernel_result = EFI_LOAD_ERROR;

        /* A kernel that records its load options and reads the initrd device, then returns. */
        pe::Bytes kernel() {
                pe::Bytes marker = fw.register_kernel([this](EFI_HANDLE image, EFI_SYSTEM_TABLE *) {
                        seen.ran = true;
                        EFI_LOADED_IMAGE_PROTOCOL *li = nullptr;
                        if (fw.bs.HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                                 (void **) &li) == EFI_SUCCESS &&
                            li->LoadOptions)
                                seen.load_options = std::u16string(
                                        (const char16_t *) li->LoadOptions,
                                        li->LoadOptionsSize / 2);
                        while (!seen.load_options.empty() && seen.load_options.back() == 0)
                                seen.load_options.pop_back();
                        seen.initrd_status = fw.read_initrd_device(&seen.initrd);
                        return kernel_result;
                });
                return testhelp::kernel_image(marker).file();
        }
        void set_load_options(const std::u16string &text) {
                options = text;
                fw.loaded_image.LoadOptions = options.data();
                fw.loaded_image.LoadOptionsSize = (options.size() + 1) * 2;
        }
        std::u16string options;
};

TEST_F(StubBootTest, KernelGetsPassedCommandLineAndTheProfilesInitrd) {
        load(pe::Builder()
                     .section(".linux", kernel())
                     .section(".initrd", "base-initrd")
                     .profile("ID=zero")
                     .profile("ID=one")
                     .section(".initrd", "profile-1-initrd"));
        set_load_options(u"@1 console=ttyAMA0   quiet");
        EXPECT_EQ(boot(), EFI_LOAD_ERROR); /* the kernel's own return status */
        ASSERT_TRUE(seen.ran);
        EXPECT_EQ(seen.load_options, u"console=ttyAMA0   quiet");
        ASSERT_EQ(seen.initrd_status, EFI_SUCCESS);
        EXPECT_EQ(std::string(seen.initrd.begin(), seen.initrd.end()), "profile-1-initrd");
        /* The initrd device is gone again once the kernel came back. */
        std::vector<uint8_t> after;
        EXPECT_EQ(fw.read_initrd_device(&after), EFI_NOT_FOUND);
}

TEST_F(StubBootTest, UcodeAndInitrdAreJoinedInSlotOrder) {
        load(pe::Builder()
                     .section(".linux", kernel())
                     .section(".initrd", "the-initrd")
                     .section(".ucode", "the-ucode"));
        kernel_result = EFI_SUCCESS;
        EXPECT_EQ(boot(), EFI_SUCCESS);
        ASSERT_EQ(seen.initrd_status, EFI_SUCCESS);
        std::string joined(seen.initrd.begin(), seen.initrd.end());
        /* .ucode first, then .initrd, each padded with zeros to a multiple of 4. */
        EXPECT_EQ(joined, std::string("the-ucode\0\0\0the-initrd\0\0", 24));
        /* The joined pages were released after the kernel returned. */
        EXPECT_EQ(fw.live_pages(), 0u);
}

TEST_F(StubBootTest, FailedKernelStartReleasesEverything) {
        /* Not a PE image: the kernel start fails after the initrds were joined. */
        load(pe::Builder()
                     .section(".linux", "not a kernel")
                     .section(".initrd", "the-initrd")
                     .section(".ucode", "the-ucode"));
        set_load_options(u"quiet");
        EFI_STATUS s = boot();
        EXPECT_TRUE(EFI_STATUS_IS_ERROR(s));
        std::vector<std::string> m = messages();
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(m[0].rfind("Bad kernel image: ", 0), 0u) << m[0];
        /* The fixture's leak check covers pool blocks, pages and loaded images. */
        EXPECT_EQ(fw.live_pages(), 0u);
        std::vector<uint8_t> after;
        EXPECT_EQ(fw.read_initrd_device(&after), EFI_NOT_FOUND);
}

TEST_F(StubBootTest, NoInitrdAndNoCommandLine) {
        load(pe::Builder().section(".linux", kernel()));
        boot();
        ASSERT_TRUE(seen.ran);
        EXPECT_EQ(seen.load_options, u"");
        EXPECT_EQ(seen.initrd_status, EFI_NOT_FOUND);
}

TEST_F(StubBootTest, ProfileThatDoesNotExist) {
        load(pe::Builder().section(".linux", kernel()).profile("ID=zero").profile("ID=one"));
        set_load_options(u"@7 quiet");
        EXPECT_EQ(boot(), EFI_NOT_FOUND);
        EXPECT_FALSE(seen.ran);
        EXPECT_EQ(messages(), std::vector<std::string>{
                                      "Unable to locate embedded per-profile PE sections: Not found" });
}

TEST_F(StubBootTest, BaseSectionsOnlyWithTheLastProfileNumber) {
        load(pe::Builder()
                     .section(".linux", kernel())
                     .section(".initrd", "base")
                     .profile("ID=zero")
                     .section(".initrd", "zero"));
        set_load_options(u"@4294967295");
        boot();
        EXPECT_EQ(std::string(seen.initrd.begin(), seen.initrd.end()), "base");

        seen = {};
        set_load_options(u"");
        fw.clear_console();
        boot();
        EXPECT_EQ(std::string(seen.initrd.begin(), seen.initrd.end()), "zero");
}

} /* namespace */
