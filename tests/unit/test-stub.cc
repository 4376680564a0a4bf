/* The entry point and the boot sequence on the fake firmware. */
#include <gtest/gtest.h>

#include "fake-firmware.h"
#include "fake-smbios.h"
#include "fake-tcg2.h"
#include "helpers/firmware-test.h"
#include "helpers/kernel-image.h"
#include "helpers/pe-builder.h"

#include "boot/efi-log.h"
#include "boot/efi-tcg.h"
#include "boot/measure-smbios.h"
#include "boot/measure.h"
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

/* ---- measurement ---- */

TEST(CombineMeasuredFlag, FoldsThreeStates) {
        struct Case {
                int flag;
                bool m;
                int expected;
        } cases[] = {
                { -1, false, 0 }, { -1, true, 1 }, { 0, false, 0 },
                { 0, true, 0 },   { 1, false, 0 }, { 1, true, 1 },
        };
        for (const Case &c : cases) {
                int f = c.flag;
                combine_measured_flag(&f, c.m);
                EXPECT_EQ(f, c.expected) << c.flag << " " << c.m;
        }
}

struct StubMeasureTest : StubBootTest {
        std::unique_ptr<fake::Tcg2> tpm = std::make_unique<fake::Tcg2>(fw);
        void TearDown() override {
                tpm.reset();
                StubBootTest::TearDown();
        }
        static std::u16string text(const fake::EventRecord &r) {
                if (r.event_type == EV_EVENT_TAG)
                        return fake::event_text(std::vector<uint8_t>(r.event.begin() + 8, r.event.end()));
                return fake::event_text(r.event);
        }
};

TEST_F(StubMeasureTest, SectionNamesAndContentsGoToPcr11InNameOrderInPlace) {
        pe::Builder b;
        b.section(".sbat", "sbat,1\n")
                .section(".pcrsig", "{\"sig\":1}")
                .section(".linux", kernel())
                .section(".cmdline", "quiet")
                /* More in memory than in the file: the in-memory size is measured. */
                .section(pe::Section{ ".osrel", pe::bytes("ID=zelmora\n"), 0x40 });
        load(b);
        boot();
        ASSERT_TRUE(seen.ran);

        /* The fixed name order, not the table's: .linux .osrel .cmdline .sbat. */
        pe::Layout l = b.layout();
        const struct {
                const char *name;
                size_t header;
        } order[] = { { ".linux", 2 }, { ".osrel", 4 }, { ".cmdline", 3 }, { ".sbat", 0 } };
        std::vector<fake::EventRecord> events = tpm->events_of(11);
        ASSERT_EQ(events.size(), 8u);
        fake::Digest pcr(32, 0);
        for (size_t i = 0; i < 4; i++) {
                SCOPED_TRACE(order[i].name);
                const fake::EventRecord &name = events[2 * i], &data = events[2 * i + 1];
                std::string n = order[i].name;
                for (const fake::EventRecord *r : { &name, &data }) {
                        EXPECT_EQ(r->event_type, EV_IPL);
                        EXPECT_EQ(fake::to_utf8(text(*r)), n);
                }
                EXPECT_EQ(name.digest, fake::sha256(n.c_str(), n.size() + 1));
                const PeSectionHeader &h = l.headers[order[i].header];
                EXPECT_EQ(data.data_address, (uint64_t) (uintptr_t) (image.data() + h.VirtualAddress));
                EXPECT_EQ(data.data_size, h.VirtualSize);
                EXPECT_EQ(data.digest, fake::sha256(image.data() + h.VirtualAddress, h.VirtualSize));
                pcr = fake::extend(fake::extend(pcr, name.digest), data.digest);
        }
        EXPECT_EQ(l.headers[4].VirtualSize, 0x40u);
        EXPECT_EQ(tpm->pcrs[11], pcr);
        /* No profile number was given: nothing in PCR 12. */
        EXPECT_TRUE(tpm->events_of(12).empty());
}

TEST_F(StubMeasureTest, ProfileNumberIsATaggedPcr12Event) {
        struct Case {
                std::u16string options;
                const char16_t *measured; /* NULL: no event */
        } cases[] = {
                { u"@1 quiet", u"1" },
                { u"@0", nullptr },
                { u"", nullptr },
                { u"@4294967295", u"4294967295" },
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(fake::to_utf8(c.options));
                tpm = std::make_unique<fake::Tcg2>(fw);
                load(pe::Builder().section(".linux", kernel()).profile("ID=zero").profile("ID=one"));
                set_load_options(c.options);
                boot();
                std::vector<fake::EventRecord> events = tpm->events_of(12);
                if (!c.measured) {
                        EXPECT_TRUE(events.empty());
                        continue;
                }
                ASSERT_EQ(events.size(), 1u);
                const fake::EventRecord &r = events[0];
                EXPECT_EQ(r.event_type, EV_EVENT_TAG);
                uint32_t id;
                memcpy(&id, r.event.data(), 4);
                EXPECT_EQ(id, TAG_PROFILE_ID);
                std::u16string t = c.measured;
                EXPECT_EQ(text(r), t);
                EXPECT_EQ(r.digest, fake::sha256(t.c_str(), (t.size() + 1) * 2));
                EXPECT_EQ(tpm->pcrs[12], fake::extend(fake::Digest(32, 0), r.digest));
                /* The profile's own .profile section is measured too; the base set has none. */
                bool profile_seen = false;
                for (const fake::EventRecord &e : tpm->events_of(11))
                        profile_seen |= text(e) == u".profile";
                EXPECT_EQ(profile_seen, t != u"4294967295");
        }
}

TEST_F(StubMeasureTest, NoTpmStillBoots) {
        tpm.reset();
        load(pe::Builder().section(".linux", kernel()).section(".osrel", "ID=x\n"));
        set_load_options(u"@0 quiet");
        boot();
        EXPECT_TRUE(seen.ran);
        EXPECT_EQ(seen.load_options, u"quiet");
        /* The only line is the fake kernel's return. */
        EXPECT_EQ(messages(), std::vector<std::string>{ "Error starting kernel image: Load error" });
}

TEST_F(StubMeasureTest, FailingMeasurementsDoNotStopTheBoot) {
        fw.fail("Tcg2.HashLogExtendEvent", EFI_DEVICE_ERROR, 0, 0);
        load(pe::Builder().section(".linux", kernel()).profile("ID=zero").profile("ID=one"));
        set_load_options(u"@1");
        boot();
        EXPECT_TRUE(seen.ran);
        EXPECT_TRUE(tpm->log.empty());
        /* Nothing is logged for the sections or the profile; the line is the kernel's return. */
        EXPECT_EQ(messages(), std::vector<std::string>{ "Error starting kernel image: Load error" });
}

TEST_F(StubMeasureTest, SmbiosIsMeasuredAfterTheSectionsAndOnlyOncePerBoot) {
        fake::Smbios smbios(fw);
        smbios.install3(fake::SmbiosTable()
                                .system(27, { "Zelmora" }, 1, 1, 0, 0)
                                .baseboard({ "Board" }, 1, 1)
                                .oem({ "k=v" })
                                .end()
                                .bytes);
        load(pe::Builder().section(".linux", kernel()));
        boot();
        std::vector<fake::EventRecord> pcr1 = tpm->events_of(1);
        ASSERT_EQ(pcr1.size(), 3u);
        EXPECT_EQ(text(pcr1[0]), u"smbios:type1");
        EXPECT_EQ(text(pcr1[1]), u"smbios:type2");
        EXPECT_EQ(text(pcr1[2]), u"smbios:type11");
        EXPECT_GT(pcr1[0].sequence, tpm->events_of(11).back().sequence);
        EXPECT_TRUE(fw.variables.count({ LOADER_VENDOR_GUID, u"LoaderPcrSMBIOS" }));

        /* A second start in the same boot: the sections again, no SMBIOS. */
        size_t before = tpm->log.size();
        seen = {};
        boot();
        EXPECT_TRUE(seen.ran);
        EXPECT_EQ(tpm->events_of(1).size(), 3u);
        EXPECT_EQ(tpm->log.size(), before + 2);
}

TEST_F(StubMeasureTest, SmbiosLogLevelAppliesBeforeAnythingElse) {
        fake::Smbios smbios(fw);
        /* "crit" hides the error of the very next step. */
        smbios.install3(fake::SmbiosTable().oem({ "io.zelmora.boot.loglevel=crit" }).end().bytes);
        fw.fail("HandleProtocol", EFI_UNSUPPORTED);
        EXPECT_EQ(boot(), EFI_UNSUPPORTED);
        EXPECT_EQ(fw.console_lines(), std::vector<std::string>{});
}

TEST_F(StubMeasureTest, SmbiosLogLevelDebugShowsDebugLines) {
        fake::Smbios smbios(fw);
        smbios.install3(fake::SmbiosTable().oem({ "io.zelmora.boot.loglevel=debug" }).end().bytes);
        load(pe::Builder().section(".linux", kernel()).section(".initrd", "i"));
        boot();
        EXPECT_EQ(log_max_level, LOG_DEBUG);
        bool debug_line = false;
        for (const std::string &m : messages())
                debug_line |= m.rfind("Installed new initrd of size ", 0) == 0;
        EXPECT_TRUE(debug_line);
}

TEST_F(StubMeasureTest, UnknownSmbiosLogLevelWarns) {
        fake::Smbios smbios(fw);
        smbios.install3(fake::SmbiosTable().oem({ "io.zelmora.boot.loglevel=loud" }).end().bytes);
        load(pe::Builder().section(".linux", kernel()));
        boot();
        std::vector<std::string> m = messages();
        ASSERT_GE(m.size(), 1u);
        EXPECT_EQ(m[0], "Failed to parse log level 'loud', ignoring.");
        EXPECT_EQ(log_max_level, LOG_INFO);
}

} /* namespace */
