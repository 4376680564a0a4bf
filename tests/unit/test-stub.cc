/* The entry point and the boot sequence on the fake firmware. */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <tuple>

#include "fake-devicetree.h"
#include "fake-firmware.h"
#include "fake-pci-io.h"
#include "fake-rng.h"
#include "fake-smbios.h"
#include "fake-tcg2.h"
#include "helpers/fdt-builder.h"
#include "helpers/firmware-test.h"
#include "helpers/kernel-image.h"
#include "helpers/newc.h"
#include "helpers/pe-builder.h"

#include "boot/devicetree.h"
#include "boot/efi-log.h"
#include "boot/efi-tcg.h"
#include "boot/measure-smbios.h"
#include "boot/measure.h"
#include "boot/stub.h"
#include "boot/util.h"

using namespace zl;

namespace {

// Puts a built image into the fake firmware and runs the real entry point on it; the fixtures
// below add a kernel that records what it sees, a TPM, device trees and addons. A test calls
// load() and sets any load options before boot(). It then compares the returned status, the
// console messages and the memory still in use with what the sequence should leave.
struct StubTest : testhelp::FirmwareTest {
        pe::Bytes image;

        // The firmware is given a pointer into image, so the bytes stay in the member until the
        // next load() replaces them. Tests that compare addresses or change bytes after loading
        // rely on this.
        void load(const pe::Builder &b) {
                image = b.image();
                fw.set_loaded_image(image.data(), image.size());
        }
        EFI_STATUS boot() {
                return stub_entry(fw.image_handle, fw.system_table());
        }
};

TEST_F(StubTest, EntryKeepsTablesSeedsGuardAndPausesForMessages) {
        // The guard is filled from the random source, so a source of 0x11 has to give eight bytes
        // of 0x11.
        fake::rng(fw).install({ 0x11 });
        load(pe::Builder().section(".cmdline", "quiet"));
        // The globals are cleared after load() and right before the entry, so the checks below can
        // pass only if the entry set them itself.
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
        // The count is back at zero after the pause, so a later pause would not be caused by a
        // message already shown for 2.5 s.
        EXPECT_EQ(log_message_count, 0u);
}

// Sections are present but none is .linux. The pattern leaves the line number open, so edits in
// the source do not break the test, while file, function and text are fixed.
TEST_F(StubTest, ImageWithoutLinuxSection) {
        load(pe::Builder().section(".osrel", "ID=test\n").section(".sbat", "sbat,1\n"));
        EXPECT_EQ(boot(), EFI_NOT_FOUND);
        ASSERT_EQ(fw.console_lines().size(), 1u);
        EXPECT_TRUE(testing::internal::RE::FullMatch(
                fw.console_lines()[0],
                "src/boot/stub\\.cc:[0-9]+@find_sections: Image lacks \\.linux section\\."))
                << fw.console_lines()[0];
        // The attribute of the first write shows that the error colour was already active when the
        // text began.
        EXPECT_EQ(fw.writes.front().attribute, EFI_TEXT_ATTR(EFI_LIGHTRED, EFI_BLACK));
}

TEST_F(StubTest, NoLoadedImageProtocol) {
        // The rule is narrowed to one protocol and one handle, so other protocol lookups during
        // the boot still work and the failure can come only from this step.
        fw.fail(fake::call("HandleProtocol").protocol(EFI_LOADED_IMAGE_PROTOCOL_GUID).handle(fw.image_handle),
                EFI_UNSUPPORTED);
        EXPECT_EQ(boot(), EFI_UNSUPPORTED);
        EXPECT_EQ(messages(),
                  std::vector<std::string>{ "Error getting a LoadedImageProtocol handle: Unsupported" });
}

// The wrong signature value makes the section table impossible to locate, so the boot ends before
// any section is looked for.
TEST_F(StubTest, BrokenHeadersStopTheBoot) {
        load(pe::Builder().section(".linux", "kernel").signature(0x12345678));
        EXPECT_EQ(boot(), EFI_LOAD_ERROR);
        EXPECT_EQ(messages(), std::vector<std::string>{ "Unable to locate PE section table: Load error" });
}

/* What the fake kernel saw when it ran. */
struct KernelView {
        bool ran = false;
        std::u16string load_options;
        // Starts as not found, so a kernel that never ran and a missing initrd look alike here;
        // tests check ran first.
        EFI_STATUS initrd_status = EFI_NOT_FOUND;
        std::vector<uint8_t> initrd;
        std::vector<uint8_t> initrd_again; /* read after between_reads ran */
};

// Adds a kernel that runs inside boot() and copies what it finds into seen. The copies are needed
// because the command line is freed and the initrd device withdrawn before boot() returns. A test
// that boots more than once resets seen in between.
struct StubBootTest : StubTest {
        KernelView seen;
        // The kernel returns an error by default, so a test can tell that boot() passes on the
        // kernel's own status. Tests that expect a successful return set it before booting.
        EFI_STATUS kernel_result = EFI_LOAD_ERROR;
        /* When set, the kernel runs it after its first read of the initrd device and then
         * reads the device a second time. */
        std::function<void()> between_reads;
        // Kept as an address to compare with the releases. The memory behind it is freed after the
        // kernel returns, so it must not be read then.
        const void *cmdline_seen = nullptr;

        /* A kernel that records its load options and reads the initrd device, then returns. */
        pe::Bytes kernel() {
                // Inside this function image is the kernel's handle and hides the fixture's member
                // of the same name. Load options are read through that handle, so the test sees
                // what was set on the started kernel and not the stub's own options.
                pe::Bytes marker = fw.register_kernel([this](EFI_HANDLE image, EFI_SYSTEM_TABLE *) {
                        seen.ran = true;
                        EFI_LOADED_IMAGE_PROTOCOL *li = nullptr;
                        if (fw.bs.HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                                 (void **) &li) == EFI_SUCCESS &&
                            li->LoadOptions) {
                                cmdline_seen = li->LoadOptions;
                                // LoadOptionsSize counts bytes and the text has two bytes per
                                // character, so the size is halved. The terminator may be part of
                                // it.
                                seen.load_options = std::u16string(
                                        (const char16_t *) li->LoadOptions,
                                        li->LoadOptionsSize / 2);
                        }
                        // Trailing zeros are removed so that tests can compare with plain text
                        // whether or not the terminator was counted.
                        while (!seen.load_options.empty() && seen.load_options.back() == 0)
                                seen.load_options.pop_back();
                        // The read happens while the kernel runs, because the device exists only
                        // for that time.
                        seen.initrd_status = fw.read_initrd_device(&seen.initrd);
                        if (between_reads) {
                                between_reads();
                                (void) fw.read_initrd_device(&seen.initrd_again);
                        }
                        return kernel_result;
                });
                return testhelp::kernel_image(marker).file();
        }
        void set_load_options(const std::u16string &text) {
                // The firmware gets a pointer, so the text is first copied into a member that
                // outlives the caller's temporary.
                options = text;
                fw.loaded_image.LoadOptions = options.data();
                // The size includes the terminator: for "quiet" it is (5 + 1) * 2 = 12 bytes.
                fw.loaded_image.LoadOptionsSize = (options.size() + 1) * 2;
        }
        std::u16string options;
};

// The prefix "@1" selects the second profile and is removed together with the blank after it,
// while the three blanks inside the text survive. The profile's .initrd replaces the one of the
// base set instead of being joined to it.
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
        /* The section, then the archive of the selected profile's .profile. */
        EXPECT_EQ(std::string(seen.initrd.begin(), seen.initrd.end()),
                  "profile-1-initrd" + testhelp::extra_file_archive("profile", "ID=one"));
        /* The initrd device is gone again once the kernel came back. */
        std::vector<uint8_t> after;
        // A device left behind would point to memory of a boot that is already over.
        EXPECT_EQ(fw.read_initrd_device(&after), EFI_NOT_FOUND);
}

// The sections are listed with .initrd first, so the result shows that slot order decides and not
// the order in the image. The 9 bytes of microcode are padded to 12 and the 10 of the initrd to
// 12, which gives 24. The length is spelled out because the padding zeros would end a plain
// string.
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

TEST_F(StubBootTest, SingleInitrdIsHandedOverUncopied) {
        /* An odd length: a join would pad it to a multiple of 4. */
        const std::string text = "the-only-initrd";
        load(pe::Builder().section(".linux", kernel()).section(".initrd", text));
        /* The device must serve the section itself: a change to the image's bytes shows. */
        between_reads = [&] {
                // The text occurs in the image as the .initrd data, so the search gives the
                // address of the section contents. Overwriting one byte between two reads tells a
                // view of the section from a copy made earlier.
                auto at = std::search(image.begin(), image.end(), text.begin(), text.end());
                ASSERT_NE(at, image.end());
                *at = 'T';
        };
        kernel_result = EFI_SUCCESS;
        EXPECT_EQ(boot(), EFI_SUCCESS);
        ASSERT_EQ(seen.initrd_status, EFI_SUCCESS);
        EXPECT_EQ(std::string(seen.initrd.begin(), seen.initrd.end()), text);
        // The second read shows the capital letter, which a device serving a copy would not.
        EXPECT_EQ(std::string(seen.initrd_again.begin(), seen.initrd_again.end()), "The-only-initrd");
}

TEST_F(StubBootTest, SectionsBeyondSizeOfImageArePassedOver) {
        /* The loaded image is larger than the headers' SizeOfImage says, and the last .initrd
         * lies behind that size: whether in the base set or in a profile, it is not taken. */
        const struct {
                const char *what;
                pe::Builder builder;
                std::optional<std::string> initrd; /* what the kernel gets; none: no initrd */
        } cases[] = {
                { "base set", pe::Builder().section(".linux", kernel()).section(".initrd", "beyond"),
                  std::nullopt },
                { "profile",
                  pe::Builder()
                          .section(".linux", kernel())
                          .section(".initrd", "base")
                          .profile("ID=zero")
                          .section(".initrd", "beyond"),
                  "base" + testhelp::extra_file_archive("profile", "ID=zero") },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.what);
                // The layout is needed beside the image because it gives the address of the last
                // header, which is the section to be pushed out of range.
                pe::Layout l = c.builder.layout();
                image = c.builder.image();
                // The image must start with a matching size, so the patch below is the one thing
                // that makes the last section fall outside.
                ASSERT_EQ(image.size(), l.size_of_image);
                // Offset 56 of the optional header is SizeOfImage. Setting it to the start of the
                // last section ends the image exactly where that section begins, while the buffer
                // still holds its bytes.
                pe::put32(image, l.optional_header_offset + 56, l.headers.back().VirtualAddress);
                fw.set_loaded_image(image.data(), image.size());
                // Without the reset the second row could pass on what the first row's kernel
                // recorded.
                seen = {};
                boot();
                ASSERT_TRUE(seen.ran);
                // In the profile row the base initrd remains in use, because the profile's
                // replacement is passed over. The archive for .profile is still added, since that
                // section lies below the new limit.
                if (c.initrd) {
                        ASSERT_EQ(seen.initrd_status, EFI_SUCCESS);
                        EXPECT_EQ(std::string(seen.initrd.begin(), seen.initrd.end()), *c.initrd);
                } else
                        EXPECT_EQ(seen.initrd_status, EFI_NOT_FOUND);
        }
}

TEST_F(StubBootTest, FailedKernelStartReleasesEverything) {
        /* Not a PE image: the kernel start fails after the initrds were joined. */
        load(pe::Builder()
                     .section(".linux", "not a kernel")
                     .section(".initrd", "the-initrd")
                     .section(".ucode", "the-ucode"));
        set_load_options(u"quiet");
        EFI_STATUS s = boot();
        // The exact status is left open; the test cares that the start failed with one message and
        // that nothing stays behind.
        EXPECT_TRUE(EFI_STATUS_IS_ERROR(s));
        std::vector<std::string> m = messages();
        ASSERT_EQ(m.size(), 1u);
        // A search from position 0 that must match at 0 is a prefix test, so the reason after the
        // colon may vary.
        EXPECT_EQ(m[0].rfind("Bad kernel image: ", 0), 0u) << m[0];
        /* The fixture's leak check covers pool blocks, pages and loaded images. */
        EXPECT_EQ(fw.live_pages(), 0u);
        std::vector<uint8_t> after;
        EXPECT_EQ(fw.read_initrd_device(&after), EFI_NOT_FOUND);
}

// Without load options, a .cmdline section or an initrd source, the kernel gets empty options and
// no initrd device, rather than a device of size zero.
TEST_F(StubBootTest, NoInitrdAndNoCommandLine) {
        load(pe::Builder().section(".linux", kernel()));
        boot();
        ASSERT_TRUE(seen.ran);
        EXPECT_EQ(seen.load_options, u"");
        EXPECT_EQ(seen.initrd_status, EFI_NOT_FOUND);
}

// Only profiles 0 and 1 exist, so number 7 ends the boot. The kernel must not start with the base
// sections in place of the profile that was asked for.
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
        // 4294967295 is the largest 32-bit number and selects no profile, so the profile's .initrd
        // and the archive for its .profile are both absent.
        set_load_options(u"@4294967295");
        boot();
        EXPECT_EQ(std::string(seen.initrd.begin(), seen.initrd.end()), "base");

        seen = {};
        // An empty command line means profile 0 when the image has profiles, so the same image now
        // gives the profile's initrd.
        set_load_options(u"");
        fw.clear_console();
        boot();
        EXPECT_EQ(std::string(seen.initrd.begin(), seen.initrd.end()),
                  "zero" + testhelp::extra_file_archive("profile", "ID=zero"));
}

/* ---- what the boot state releases, and what it keeps ---- */

TEST_F(StubBootTest, InitrdDeviceThatCannotBeWithdrawnKeepsTheJoinedPages) {
        load(pe::Builder()
                     .section(".linux", kernel())
                     .section(".initrd", "the-initrd")
                     .section(".ucode", "the-ucode"));
        allow_leaks = true; /* the pages and the device's record stay with the device */
        /* The firmware refuses to withdraw anything of the device. */
        fw.fail(fake::call("UninstallMultipleProtocolInterfaces").every(), EFI_ACCESS_DENIED);
        EXPECT_EQ(boot(), EFI_LOAD_ERROR);
        ASSERT_TRUE(seen.ran);
        // The message comes last because the device is withdrawn after the kernel has returned, so
        // it follows the report of that return.
        EXPECT_EQ(messages().back(), "Initrd device could not be withdrawn, keeping its memory.");
        /* Whoever asks the device next still reads the joined initrd from live pages. */
        EXPECT_EQ(fw.live_pages(), 1u);
        // The read after the boot has to match what the kernel read. Had the pages been freed
        // although the device remained, it would hand out released memory.
        std::vector<uint8_t> after;
        ASSERT_EQ(fw.read_initrd_device(&after), EFI_SUCCESS);
        EXPECT_EQ(after, seen.initrd);
}

/* Every FreePool and FreePages call, in order, with what a pool block held. */
struct Release {
        std::string service;
        // Pool pointers and page addresses are both kept as plain 64-bit numbers, so one record
        // type serves both services.
        uint64_t what;
        std::string data;
};
// These are globals because the boot services are plain function pointers, so the replacements
// below have no object in which to keep state.
std::vector<Release> releases;
EFI_STATUS (*original_free_pool)(void *);
EFI_STATUS (*original_free_pages)(EFI_PHYSICAL_ADDRESS, size_t);
// The contents are copied before the real call, since they are gone afterwards. An address the
// pool does not know is recorded with empty data and still passed on, so the firmware can react to
// it.
EFI_STATUS record_free_pool(void *p) {
        auto &pool = fake::Firmware::current().pool;
        auto it = pool.find(p);
        releases.push_back({ "FreePool", uint64_t(uintptr_t(p)),
                             it == pool.end() ? std::string() : std::string((const char *) p, it->second.size) });
        return original_free_pool(p);
}
// Only the address is recorded for pages; tests use the position of the call, not the contents.
EFI_STATUS record_free_pages(EFI_PHYSICAL_ADDRESS a, size_t n) {
        releases.push_back({ "FreePages", a, {} });
        return original_free_pages(a, n);
}
/* Runs f with every release recorded in releases. */
template <typename F> void recording_releases(fake::Firmware &fw, F f) {
        // The original services are saved before they are replaced and put back after f returns,
        // so f must return normally. Calls must not be nested: the inner one would save the
        // recorder as the original, and the recorder would then call itself.
        releases.clear();
        original_free_pool = fw.bs.FreePool;
        original_free_pages = fw.bs.FreePages;
        fw.bs.FreePool = record_free_pool;
        fw.bs.FreePages = record_free_pages;
        f();
        fw.bs.FreePool = original_free_pool;
        fw.bs.FreePages = original_free_pages;
}

TEST_F(StubBootTest, ReleasesInTheOrderOfTheBootSequence) {
        load(pe::Builder()
                     .section(".linux", kernel())
                     .section(".initrd", "the-initrd")
                     .section(".ucode", "the-ucode"));
        set_load_options(u"quiet");
        recording_releases(fw, [&] { EXPECT_EQ(boot(), EFI_LOAD_ERROR); });
        ASSERT_TRUE(seen.ran);

        /* The joined pages first, then the list, then the command line the kernel was given. */
        ASSERT_GE(releases.size(), 3u);
        // The size check above makes this step back by three valid. Only the last three releases
        // are compared, because earlier steps of the boot free memory of their own.
        auto last = releases.end() - 3;
        EXPECT_EQ(last[0].service, "FreePages");
        EXPECT_EQ(last[1].service, "FreePool");
        EXPECT_EQ(last[2].service, "FreePool");
        // The address the kernel was given identifies the block as its command line, not just as
        // one more pool release.
        EXPECT_EQ(last[2].what, uint64_t(uintptr_t(cmdline_seen)));
}

TEST_F(StubTest, OnlyTheOwnedSlotsAreReleased) {
        // Two static buffers take the place of section data inside the image. They were not
        // allocated, so a release of either would be an error, and their addresses show later
        // whether the slot was left alone.
        static uint8_t image[2][4];
        iovec slots[_INITRD_SLOT_MAX];
        // Owned slots get a small pool block each and the others point to a static buffer. The
        // index is the result of a comparison: 1 for .initrd and 0 for .ucode.
        for (const InitrdSlotInfo &info : initrd_slot_table)
                slots[info.slot] = info.owned ? iovec{ xmalloc(3), 3 }
                                              : iovec{ image[info.slot == SLOT_INITRD_SECTION], 4 };
        EXPECT_FALSE(initrd_slot_table[SLOT_UCODE_SECTION].owned);
        EXPECT_FALSE(initrd_slot_table[SLOT_INITRD_SECTION].owned);
        size_t owned = 0;
        for (const InitrdSlotInfo &info : initrd_slot_table)
                owned += info.owned;
        // The number is fixed so that a new slot, or a changed owner, has to be reflected here as
        // well.
        EXPECT_EQ(owned, 12u);

        initrd_slots_free(slots);
        EXPECT_EQ(fw.live_pool_blocks(), 0u);
        // An owned slot is set to null when it is released and a borrowed one keeps its pointer,
        // so both directions are checked in one comparison.
        for (const InitrdSlotInfo &info : initrd_slot_table)
                EXPECT_EQ(slots[info.slot].iov_base == nullptr, info.owned) << info.slot;
        // The nulls left by the first call are what makes the second one harmless. The counter is
        // read in between because the first call has already raised it.
        unsigned frees = fw.calls["FreePool"];
        initrd_slots_free(slots); /* a second call does nothing more */
        EXPECT_EQ(fw.calls["FreePool"], frees);
        EXPECT_EQ(slots[SLOT_INITRD_SECTION].iov_base, image[1]);
}

/* ---- measurement ---- */

TEST(CombineMeasuredFlag, FoldsThreeStates) {
        // The flag is -1 while nothing was counted, 1 while everything so far was measured and 0
        // once something was not. From -1 the new result is taken as it is; after that the two are
        // combined like a logical and, so 0 never becomes 1 again.
        struct Case {
                int flag;
                bool m;
                int expected;
        } cases[] = {
                { -1, false, 0 }, { -1, true, 1 }, { 0, false, 0 },
                { 0, true, 0 },   { 1, false, 0 }, { 1, true, 1 },
        };
        for (const Case &c : cases) {
                // The function changes its argument in place, so it works on a copy and the row
                // stays available for the failure text.
                int f = c.flag;
                combine_measured_flag(&f, c.m);
                EXPECT_EQ(f, c.expected) << c.flag << " " << c.m;
        }
}

// Adds a TPM with an event log to the recording kernel. Tests read the events of one PCR, compare
// their digests with hashes computed independently and, in some cases, replay them to obtain the
// PCR value.
struct StubMeasureTest : StubBootTest {
        fake::Tcg2 *tpm = nullptr;
        void SetUp() override {
                StubBootTest::SetUp();
                tpm = &fake::tcg2(fw);
                tpm->install();
        }
        // A tagged event starts with a 4-byte tag and a 4-byte length, so its text begins at byte
        // 8. Other events hold the text from the start.
        static std::u16string text(const fake::EventRecord &r) {
                if (r.event_type == EV_EVENT_TAG)
                        return fake::event_text(std::vector<uint8_t>(r.event.begin() + 8, r.event.end()));
                return fake::event_text(r.event);
        }
};

TEST_F(StubMeasureTest, SectionNamesAndContentsGoToPcr11InNameOrderInPlace) {
        pe::Builder b;
        // The table order differs from the measuring order on purpose. The .pcrsig section is
        // present but must not appear among the events, since it holds signatures over the very
        // value that these events produce.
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
                // The position in the section table as built above, where .sbat is 0 and .osrel
                // was added last as 4.
                size_t header;
        } order[] = { { ".linux", 2 }, { ".osrel", 4 }, { ".cmdline", 3 }, { ".sbat", 0 } };
        std::vector<fake::EventRecord> events = tpm->events_of(11);
        // Four sections with two events each, one for the name and one for the contents; a
        // measured .pcrsig would make it ten.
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
                // The name is hashed with its terminating zero, so ".linux" counts as 7 bytes.
                EXPECT_EQ(name.digest, fake::sha256(n.c_str(), n.size() + 1));
                const PeSectionHeader &h = l.headers[order[i].header];
                // The address handed to the TPM lies in the loaded image itself, which shows that
                // the contents are hashed without a copy.
                EXPECT_EQ(data.data_address, (uint64_t) (uintptr_t) (image.data() + h.VirtualAddress));
                EXPECT_EQ(data.data_size, h.VirtualSize);
                // The hash covers the size in memory. For .osrel that is 0x40 bytes: the 11 from
                // the file and the zeros after them.
                EXPECT_EQ(data.digest, fake::sha256(image.data() + h.VirtualAddress, h.VirtualSize));
                // Replays the log from a zeroed PCR. Each step hashes the old value with the next
                // digest, so a swapped pair would give a different result even if the digests were
                // right.
                pcr = fake::extend(fake::extend(pcr, name.digest), data.digest);
        }
        EXPECT_EQ(l.headers[4].VirtualSize, 0x40u);
        EXPECT_EQ(tpm->pcrs[11], pcr);
        /* No profile number was given: nothing in PCR 12. */
        EXPECT_TRUE(tpm->events_of(12).empty());
}

TEST_F(StubMeasureTest, ProfileNumberIsATaggedPcr12Event) {
        // Number 0 gives no event, because it is also what an image with profiles boots by
        // default. The largest number turns profiles off and is a choice of its own, so it is
        // measured.
        struct Case {
                std::u16string options;
                const char16_t *measured; /* NULL: no event */
        } cases[] = {
                /* Without a command line: a passed one is a PCR 12 event of its own. */
                { u"@1", u"1" },
                { u"@0", nullptr },
                { u"", nullptr },
                { u"@4294967295", u"4294967295" },
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(fake::to_utf8(c.options));
                // The events and PCR values of the previous row would otherwise count towards this
                // one.
                tpm->clear();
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
                // The tag is copied out of the byte buffer, which need not be aligned for a 32-bit
                // read.
                memcpy(&id, r.event.data(), 4);
                EXPECT_EQ(id, TAG_PROFILE_ID);
                std::u16string t = c.measured;
                EXPECT_EQ(text(r), t);
                // The digest covers the UTF-16 text with its terminator and not the tag or length:
                // "1" is hashed as 4 bytes.
                EXPECT_EQ(r.digest, fake::sha256(t.c_str(), (t.size() + 1) * 2));
                EXPECT_EQ(tpm->pcrs[12], fake::extend(fake::Digest(32, 0), r.digest));
                /* The profile's own .profile section is measured too; the base set has none. */
                bool profile_seen = false;
                for (const fake::EventRecord &e : tpm->events_of(11))
                        profile_seen |= text(e) == u".profile";
                // The largest number selects no profile, so its row is the one that must show no
                // .profile event although the image has two.
                EXPECT_EQ(profile_seen, t != u"4294967295");
        }
}

// Options are given so that the command line path runs too: without a TPM the prefix is still
// removed and no measuring error is printed.
TEST_F(StubMeasureTest, NoTpmStillBoots) {
        tpm->remove();
        load(pe::Builder().section(".linux", kernel()).section(".osrel", "ID=x\n"));
        set_load_options(u"@0 quiet");
        boot();
        EXPECT_TRUE(seen.ran);
        EXPECT_EQ(seen.load_options, u"quiet");
        /* The only line is the fake kernel's return. */
        EXPECT_EQ(messages(), std::vector<std::string>{ "Error starting kernel image: Load error" });
}

TEST_F(StubMeasureTest, FailingMeasurementsDoNotStopTheBoot) {
        // Each attempt fails, so neither the sections nor the profile number reach the log, and
        // the kernel must start all the same.
        fw.fail(fake::call("Tcg2.HashLogExtendEvent").every(), EFI_DEVICE_ERROR);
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
        // The table holds records of types 1, 2 and 11, and one event is expected for each. The
        // vendor string carries no setting, so it affects nothing else in this boot.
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
        // The first SMBIOS event has to come after the last section event; sequence numbers
        // compare the order across PCRs.
        EXPECT_GT(pcr1[0].sequence, tpm->events_of(11).back().sequence);
        // The variable marks SMBIOS as measured. It survives into the second start, which then
        // leaves PCR 1 alone.
        EXPECT_TRUE(fw.variables.count({ LOADER_VENDOR_GUID, u"LoaderPcrSMBIOS" }));

        /* A second start in the same boot: the sections again, no SMBIOS. */
        size_t before = tpm->log.size();
        seen = {};
        boot();
        EXPECT_TRUE(seen.ran);
        EXPECT_EQ(tpm->events_of(1).size(), 3u);
        // The second start adds the name and the contents of .linux and nothing else.
        EXPECT_EQ(tpm->log.size(), before + 2);
}

TEST_F(StubMeasureTest, SmbiosLogLevelAppliesBeforeAnythingElse) {
        fake::Smbios smbios(fw);
        /* "crit" hides the error of the very next step. */
        smbios.install3(fake::SmbiosTable().oem({ "io.zelmora.boot.loglevel=crit" }).end().bytes);
        // The failing step is one that normally prints an error. With the level already at "crit"
        // the console stays empty, which shows that SMBIOS was read before the loaded image was
        // asked for.
        fw.fail(fake::call("HandleProtocol").protocol(EFI_LOADED_IMAGE_PROTOCOL_GUID), EFI_UNSUPPORTED);
        EXPECT_EQ(boot(), EFI_UNSUPPORTED);
        EXPECT_EQ(fw.console_lines(), std::vector<std::string>{});
}

TEST_F(StubMeasureTest, SmbiosLogLevelDebugShowsDebugLines) {
        fake::Smbios smbios(fw);
        smbios.install3(fake::SmbiosTable().oem({ "io.zelmora.boot.loglevel=debug" }).end().bytes);
        load(pe::Builder().section(".linux", kernel()).section(".initrd", "i"));
        boot();
        EXPECT_EQ(log_max_level, LOG_DEBUG);
        // Other debug lines may come and go, so the test looks for one message that installing the
        // initrd device is known to give, and by its prefix only.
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
        // The warning is the first message, since the level is read before the rest of the boot.
        // The unknown word leaves the level at its default.
        EXPECT_EQ(m[0], "Failed to parse log level 'loud', ignoring.");
        EXPECT_EQ(log_max_level, LOG_INFO);
}

/* ---- device trees ---- */

struct StubDevicetreeTest : StubBootTest {
        std::string seen_compatible;
        pe::Bytes kernel_reading_tree() {
                pe::Bytes marker = fw.register_kernel([this](EFI_HANDLE, EFI_SYSTEM_TABLE *) {
                        const void *t = fake::current_devicetree(fw);
                        const char *c = t ? devicetree_get_compatible(t) : nullptr;
                        seen_compatible = c ? c : "<none>";
                        return kernel_result;
                });
                return testhelp::kernel_image(marker).file();
        }
};

TEST_F(StubDevicetreeTest, DtbautoWinsAndFailedBootPutsTheFirmwareTreeBack) {
        // The firmware's tree names the board, and that name decides which .dtbauto section fits.
        // It must therefore be published before boot().
        fake::devicetree(fw).publish(fdt::tree_with_compatible({ "acme,board" }));
        const void *orig = fake::current_devicetree(fw);
        load(pe::Builder()
                     .section(".linux", kernel_reading_tree())
                     .section(".dtb", fdt::tree_with_compatible({ "plain,tree" }))
                     .section(".dtbauto", fdt::tree_with_compatible({ "other,board" }))
                     .section(".dtbauto", fdt::tree_with_compatible({ "acme,board", "ours" })));
        EXPECT_EQ(boot(), EFI_LOAD_ERROR);
        // Neither the plain .dtb nor the first .dtbauto may win: one is only a fallback and the
        // other is for a different board.
        EXPECT_EQ(seen_compatible, "acme,board");
        /* The kernel saw the image's copy, not the firmware's own tree. */
        EXPECT_EQ(fake::current_devicetree(fw), orig);
        EXPECT_EQ(fw.live_pages(), 0u);
}

// Without a firmware tree there is no board name to match, so .dtbauto is passed over and the
// plain .dtb is used. Undoing the installation then means removing the table, as there is no
// earlier tree to put back.
TEST_F(StubDevicetreeTest, PlainDtbWithoutFirmwareTreeAndTableRemovedAfterwards) {
        load(pe::Builder()
                     .section(".linux", kernel_reading_tree())
                     .section(".dtb", fdt::tree_with_compatible({ "plain,tree" }))
                     .section(".dtbauto", fdt::tree_with_compatible({ "other,board" })));
        EXPECT_EQ(boot(), EFI_LOAD_ERROR);
        EXPECT_EQ(seen_compatible, "plain,tree");
        EXPECT_EQ(fake::current_devicetree(fw), nullptr);
        EXPECT_EQ(fw.live_pages(), 0u);
}

TEST_F(StubDevicetreeTest, FailedInstallIsLoggedAndTheBootGoesOn) {
        fake::devicetree(fw).publish(fdt::tree_with_compatible({ "acme,board" }));
        fake::devicetree(fw).install_fixup();
        // The copy is made before the firmware's fixup call fails, so pages are already allocated
        // at that point. The table has not been switched yet, and the kernel finds the firmware's
        // tree.
        fw.fail(fake::call("DtFixup.Fixup"), EFI_DEVICE_ERROR);
        load(pe::Builder()
                     .section(".linux", kernel_reading_tree())
                     .section(".dtb", fdt::tree_with_compatible({ "plain,tree" })));
        EXPECT_EQ(boot(), EFI_LOAD_ERROR);
        EXPECT_EQ(seen_compatible, "acme,board");
        std::vector<std::string> m = messages();
        // The message is searched for among the others, since the kernel's return is reported as
        // well.
        EXPECT_NE(std::find(m.begin(), m.end(), "Error loading embedded devicetree, ignoring: Device error"),
                  m.end());
        EXPECT_TRUE(testing::internal::RE::PartialMatch(
                fw.console_text(), "src/boot/stub\\.cc:[0-9]+@install_embedded_devicetree: Error loading"));
        /* The pages of the failed copy were freed by the cleanup. */
        EXPECT_EQ(fw.live_pages(), 0u);
}


/* The device-tree addons on their own, with a TPM and the firmware's tree in place. */
struct AddonDevicetreeTest : StubMeasureTest {
        /* A PCR 12 event as (tag id, description, digest). */
        using Event = std::tuple<uint32_t, std::string, fake::Digest>;
        // The records below hold plain pointers into these two vectors, so both must stay
        // unchanged until the installation is done.
        std::vector<pe::Bytes> trees;
        std::vector<std::u16string> names;
        std::vector<NamedAddon> records;
        DevicetreeState state = {};
        // Starts as "nothing counted yet", the state a boot is in before its first measurement.
        int measured = -1;
        const void *firmware_tree = nullptr;

        void SetUp() override {
                StubMeasureTest::SetUp();
                fake::devicetree(fw).publish(fdt::tree_with_compatible({ "acme,board" }));
                firmware_tree = fake::current_devicetree(fw);
        }
        /* Records of trees whose root compatible is "addon,NAME", named NAME.addon.efi. */
        void addons(const std::vector<std::string> &which) {
                // The index in the second loop starts at 0, so trees, names and records must be
                // empty when this is called; a second call without clearing would add wrong
                // records.
                for (const std::string &w : which) {
                        trees.push_back(fdt::tree_with_compatible({ "addon," + w }));
                        std::string n = w + ".addon.efi";
                        names.emplace_back(n.begin(), n.end());
                }
                // The records are made after both vectors have stopped growing. A growing vector
                // moves its elements, and the characters of a short string move with it, so a
                // pointer taken earlier could be stale.
                for (size_t i = 0; i < which.size(); i++)
                        records.push_back(NamedAddon{ names[i].data(), trees[i].data(), trees[i].size() });
        }
        void install() {
                // The same state and flag are passed on each call, so a test can preset them and
                // see how a result is combined with what went before.
                install_addon_devicetrees(&state, records.data(), records.size(), &measured);
        }
        static std::string compatible(const void *t) {
                const char *c = t ? devicetree_get_compatible(t) : nullptr;
                return c ? c : "<none>";
        }
        std::vector<Event> events() {
                std::vector<Event> out;
                for (const fake::EventRecord &r : tpm->events_of(12)) {
                        // The check sits in the helper, so a test that compares events also proves
                        // that each one is tagged.
                        EXPECT_EQ(r.event_type, EV_EVENT_TAG);
                        uint32_t id;
                        memcpy(&id, r.event.data(), 4);
                        out.emplace_back(id, fake::to_utf8(text(r)), r.digest);
                }
                return out;
        }
        Event event_of(size_t i) {
                // The expected digest is that of the tree as the addon supplied it, so changes
                // made to the installed copy must not show in it.
                return { TAG_DEVICETREE_ADDON, fake::to_utf8(names[i]), fake::sha256(trees[i]) };
        }
        /* Undoes the last installation; the earlier copies stay as the tables that the later
         * ones replaced, so the test gives back the n pages below the current table. */
        void uninstall_and_release_earlier(size_t n) {
                // The state remembers one earlier table, so this goes back a single step. The copy
                // that then becomes current is freed as one block of n pages, which suits the
                // tests here because they leave one page or none.
                devicetree_uninstall(&state);
                EXPECT_EQ(fw.live_pages(), n);
                if (n > 0)
                        EXPECT_EQ(fw.bs.FreePages((EFI_PHYSICAL_ADDRESS) (uintptr_t)
                                                          fake::current_devicetree(fw), n),
                                  EFI_SUCCESS);
        }
};

TEST_F(AddonDevicetreeTest, EachIsInstalledOverThePreviousAndMeasuredInOrder) {
        addons({ "a", "b" });
        install();
        EXPECT_EQ(compatible(fake::current_devicetree(fw)), "addon,b");
        /* b replaced a's copy: that is what a failed boot puts back. */
        EXPECT_EQ(compatible(state.orig), "addon,a");
        EXPECT_EQ(events(), (std::vector<Event>{ event_of(0), event_of(1) }));
        // Two successful measurements turn -1 into 1.
        EXPECT_EQ(measured, 1);
        EXPECT_EQ(messages(), std::vector<std::string>{});
        uninstall_and_release_earlier(1);
        // The page is already freed, so this relies on its contents still being readable in the
        // fake firmware.
        EXPECT_EQ(compatible(fake::current_devicetree(fw)), "addon,a");
}

TEST_F(AddonDevicetreeTest, NoAddonsNoTpmAndAnEarlierUnmeasuredItem) {
        // Without addons the flag stays -1, because nothing had to be measured. Without a TPM the
        // addon is installed but counts as unmeasured, which gives 0. An earlier 0 is not lifted
        // by a later success.
        struct Case {
                std::vector<std::string> addons;
                bool tpm;
                int measured_before;
                int measured_after;
        } cases[] = {
                { {}, true, -1, -1 },
                { { "a" }, false, -1, 0 },
                { { "a" }, true, 0, 0 },
                { { "a" }, true, 1, 1 },
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(testing::Message() << c.addons.size() << c.tpm << c.measured_before);
                trees.clear();
                names.clear();
                records.clear();
                // The state of the previous row was undone at its end, so starting from an empty
                // one loses no pages.
                state = {};
                tpm->clear();
                if (!c.tpm)
                        tpm->remove();
                addons(c.addons);
                measured = c.measured_before;
                install();
                EXPECT_EQ(measured, c.measured_after);
                EXPECT_EQ(compatible(fake::current_devicetree(fw)),
                          c.addons.empty() ? "acme,board" : "addon," + c.addons.back());
                EXPECT_EQ(tpm->events_of(12).size(), c.tpm ? c.addons.size() : 0u);
                // This also runs for the row without addons, where nothing was installed and the
                // firmware's tree has to stay in place.
                devicetree_uninstall(&state);
                EXPECT_EQ(fake::current_devicetree(fw), firmware_tree);
                // The TPM is put back because the next row starts by using its log.
                if (!c.tpm)
                        tpm->install();
        }
        EXPECT_EQ(messages(), std::vector<std::string>{});
        // A null list is accepted when the count is 0, as for an image that has no addons.
        install_addon_devicetrees(&state, nullptr, 0, &measured);
}

TEST_F(AddonDevicetreeTest, FailedMeasurementLeavesTheLaterAddonsUntouched) {
        addons({ "a", "b", "c" });
        // Each addon takes one measurement, so the second call is the one for b.
        fw.fail(fake::call("Tcg2.HashLogExtendEvent").nth(2), EFI_DEVICE_ERROR);
        install();
        /* b was installed before its measurement failed; c was neither installed nor
         * measured. The kernel gets b, which PCR 12 does not hold: not everything was
         * measured. */
        EXPECT_EQ(compatible(fake::current_devicetree(fw)), "addon,b");
        EXPECT_EQ(compatible(state.orig), "addon,a");
        EXPECT_EQ(events(), (std::vector<Event>{ event_of(0) }));
        // The success for a is overruled by the failure for b, so the flag ends at 0 and not at 1.
        EXPECT_EQ(measured, 0);
        EXPECT_EQ(messages(), std::vector<std::string>{
                                      "Unable to extend PCR 12 with DTB addon 'b.addon.efi': Device error" });
        EXPECT_TRUE(testing::internal::RE::PartialMatch(
                fw.console_text(), "src/boot/stub\\.cc:[0-9]+@install_addon_devicetrees: Unable to extend"));
        uninstall_and_release_earlier(1);
}

TEST_F(AddonDevicetreeTest, FailedInstallIsSkippedAndTheNextOneGoesOn) {
        addons({ "a", "b" });
        // The first page allocation is the copy of a, so a fails before it can be installed or
        // measured.
        fw.fail(fake::call("AllocatePages").nth(1), EFI_OUT_OF_RESOURCES);
        install();
        EXPECT_EQ(compatible(fake::current_devicetree(fw)), "addon,b");
        /* a never became the table: b replaced the firmware's tree. */
        EXPECT_EQ(state.orig, firmware_tree);
        EXPECT_EQ(events(), (std::vector<Event>{ event_of(1) }));
        // A tree that never reached the kernel does not count as unmeasured, so the flag reflects
        // b alone.
        EXPECT_EQ(measured, 1);
        EXPECT_EQ(messages(),
                  std::vector<std::string>{ "Error loading addon devicetree, ignoring: Out of resources" });
        // No earlier copy lies below b, so undoing one step leads straight to the firmware's tree
        // and leaves no pages.
        uninstall_and_release_earlier(0);
        EXPECT_EQ(fake::current_devicetree(fw), firmware_tree);
}

TEST_F(StubDevicetreeTest, AddonTreeGoesOverTheEmbeddedOneAndAFailedBootPutsTheFirmwareTreeBack) {
        fake::Tcg2 &tpm = fake::tcg2(fw);
        tpm.install();
        fake::FileSystem &fs = fw.add_file_system();
        fw.set_device_path(fs.handle, fake::DevicePath().pci_root(0).pci(3, 0).end());
        // The loaded image refers to this buffer by pointer, so it is kept outside the loop. Its
        // file path also tells the stub where addons of this particular image would be.
        pe::Bytes path = fake::DevicePath().file(u"\\EFI\\Linux\\uki.efi").end();
        pe::Bytes addon_tree = fdt::tree_with_compatible({ "addon,tree" });
        fs.add_file("\\loader\\addons\\t.addon.efi", pe::Builder().section(".dtb", addon_tree).file());
        fake::devicetree(fw).publish(fdt::tree_with_compatible({ "acme,board" }));
        // The address is taken once, before the loop. The row that compares against it therefore
        // has to run before the row that publishes a new tree at its end.
        const void *orig = fake::current_devicetree(fw);

        struct Case {
                bool embedded;
                const char *kernel_sees;
                /* What the failed boot leaves: the firmware's tree, or the embedded copy
                 * that the addon's tree replaced (then one page stays in use under it). */
                const char *after;
                size_t pages_after;
        } cases[] = {
                { false, "addon,tree", "acme,board", 0 },
                { true, "addon,tree", "plain,tree", 1 },
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.embedded);
                tpm.clear();
                pe::Builder b;
                b.section(".linux", kernel_reading_tree());
                if (c.embedded)
                        b.section(".dtb", fdt::tree_with_compatible({ "plain,tree" }));
                load(b);
                fw.loaded_image.DeviceHandle = fs.handle;
                fw.loaded_image.FilePath = reinterpret_cast<EFI_DEVICE_PATH *>(path.data());
                EXPECT_EQ(boot(), EFI_LOAD_ERROR);
                EXPECT_EQ(seen_compatible, c.kernel_sees);
                std::vector<fake::EventRecord> e = tpm.events_of(12);
                // The single PCR 12 event is the addon's. The embedded tree causes none here,
                // since sections of the image belong to PCR 11.
                ASSERT_EQ(e.size(), 1u);
                uint32_t id;
                memcpy(&id, e[0].event.data(), 4);
                EXPECT_EQ(id, TAG_DEVICETREE_ADDON);
                EXPECT_EQ(e[0].digest, fake::sha256(addon_tree));
                const void *t = fake::current_devicetree(fw);
                EXPECT_EQ(t ? devicetree_get_compatible(t) : "<none>", std::string(c.after));
                if (!c.embedded)
                        EXPECT_EQ(t, orig);
                EXPECT_EQ(fw.live_pages(), c.pages_after);
                // The embedded copy is current but was left behind by the boot, so the test frees
                // it and publishes a firmware tree again instead of leaving a table that points to
                // freed pages.
                if (c.pages_after) {
                        EXPECT_EQ(fw.bs.FreePages((EFI_PHYSICAL_ADDRESS) (uintptr_t) t, c.pages_after),
                                  EFI_SUCCESS);
                        fake::devicetree(fw).publish(fdt::tree_with_compatible({ "acme,board" }));
                }
        }
}
} /* namespace */

namespace {

/* Boots with addons on the image's volume. */
struct StubAddonBootTest : StubMeasureTest {
        fake::FileSystem *fs = nullptr;
        fake::DevicePath volume = fake::DevicePath().pci_root(0).pci(3, 0);
        // Kept in a member because the loaded image holds a pointer to it during the boot.
        pe::Bytes image_path = fake::DevicePath().file(u"\\EFI\\Linux\\uki.efi").end();

        void SetUp() override {
                StubMeasureTest::SetUp();
                fs = &fw.add_file_system();
                fw.set_device_path(fs->handle, volume.end());
        }
        // Hides the base version, which other fixtures still use. Device handle and file path are
        // what the search for addons starts from: the shared directory on the volume, and the
        // directory named after the image file.
        void load(const pe::Builder &b) {
                StubMeasureTest::load(b);
                fw.loaded_image.DeviceHandle = fs->handle;
                fw.loaded_image.FilePath = reinterpret_cast<EFI_DEVICE_PATH *>(image_path.data());
        }
        // An addon is a PE file whose sections are given as name and contents. The on-disk form is
        // written here, while load() uses the form laid out in memory.
        void put(const std::string &path, const std::vector<std::pair<std::string, std::string>> &sections) {
                pe::Builder b;
                for (auto &[name, data] : sections)
                        b.section(name, std::string_view(data));
                fs->add_file(path, b.file());
        }
        /* The PCR 12 events as "TYPE:description". */
        std::vector<std::string> pcr12() {
                std::vector<std::string> out;
                for (const fake::EventRecord &r : tpm->events_of(12)) {
                        // Events without a tag are the command line ones. For tagged events the
                        // number is turned into a word, so an expected list shows kind and order
                        // at a glance, and an unknown tag appears as "tag" instead of being
                        // dropped.
                        std::string kind = "ipl";
                        if (r.event_type == EV_EVENT_TAG) {
                                uint32_t id;
                                memcpy(&id, r.event.data(), 4);
                                kind = id == TAG_PROFILE_ID       ? "profile"
                                       : id == TAG_UCODE_ADDON    ? "ucode"
                                       : id == TAG_INITRD_ADDON   ? "initrd"
                                       : id == TAG_DEVICETREE_ADDON ? "dtb"
                                                                  : "tag";
                        }
                        out.push_back(kind + ":" + fake::to_utf8(text(r)));
                }
                return out;
        }
};

TEST_F(StubAddonBootTest, AddonsReachTheKernelInOrderAndEachIsMeasured) {
        fake::Smbios smbios(fw);
        smbios.install3(fake::SmbiosTable().oem({ "io.zelmora.stub.kernel-cmdline-extra=extra" }).end().bytes);
        load(pe::Builder()
                     .section(".linux", kernel())
                     .section(".cmdline", "embedded")
                     .section(".initrd", "INITRD")
                     .section(".ucode", "UCODE")
                     .profile("ID=zero")
                     .profile("ID=one"));
        // The image has its own .cmdline, but the passed text replaces it, so "embedded" appears
        // neither at the kernel nor in PCR 12.
        set_load_options(u"@1 passed");
        put("\\loader\\addons\\a.addon.efi", { { ".cmdline", "ga" }, { ".ucode", "u-a" }, { ".initrd", "i-a" } });
        put("\\loader\\addons\\b.addon.efi", { { ".ucode", "u-b" }, { ".dtb", "tree" } });
        // This addon lies in the directory of the image itself and comes after the shared ones,
        // which is why "sb" follows "ga" and its initrd is last.
        put("\\EFI\\Linux\\uki.efi.extra.d\\s.addon.efi", { { ".cmdline", "sb" }, { ".initrd", "i-s" } });
        kernel_result = EFI_SUCCESS;
        EXPECT_EQ(boot(), EFI_SUCCESS);
        ASSERT_TRUE(seen.ran);
        // The order is passed text, addons, then the SMBIOS extra. The addons' parts are joined
        // before they are measured, so they share one event, while the other two have one each.
        EXPECT_EQ(seen.load_options, u"passed ga sb extra");
        ASSERT_EQ(seen.initrd_status, EFI_SUCCESS);
        /* Microcode addons last to first, the slots (the profile's archive among them), the
         * initrd addons first to last. */
        EXPECT_EQ(std::string(seen.initrd.begin(), seen.initrd.end()),
                  std::string("u-b\0u-a\0UCODE\0\0\0INITRD\0\0", 24) +
                          testhelp::extra_file_archive("profile", "ID=one") + std::string("i-a\0i-s\0", 8));
        EXPECT_EQ(pcr12(), (std::vector<std::string>{
                                   "profile:1",
                                   "ipl:passed",
                                   "ipl:ga sb",
                                   "ipl:extra",
                                   "dtb:b.addon.efi",
                                   "ucode:b.addon.efi",
                                   "ucode:a.addon.efi",
                                   "initrd:a.addon.efi",
                                   "initrd:s.addon.efi",
                           }));
        /* Each addon's digest is that of its blob. */
        std::vector<fake::EventRecord> e = tpm->events_of(12);
        EXPECT_EQ(e[4].digest, fake::sha256("tree", 4));
        EXPECT_EQ(e[5].digest, fake::sha256("u-b", 3));
        EXPECT_EQ(e[8].digest, fake::sha256("i-s", 3));
        // Replaying the nine digests from zero must give the PCR value, so no extension can be
        // missing from the log.
        fake::Digest pcr(32, 0);
        for (const fake::EventRecord &r : e)
                pcr = fake::extend(pcr, r.digest);
        EXPECT_EQ(tpm->pcrs[12], pcr);
        /* Every addon image was unloaded; the records were released (TearDown). */
        EXPECT_EQ(fw.images_report(), "");
}

TEST_F(StubAddonBootTest, JoinedPagesAreReleasedBeforeTheAddonRecords) {
        load(pe::Builder().section(".linux", kernel()).section(".initrd", "INITRD"));
        put("\\loader\\addons\\a.addon.efi", { { ".initrd", "i-a" } });
        recording_releases(fw, [&] { boot(); });
        ASSERT_TRUE(seen.ran);
        // "INITRD" is padded from 6 to 8 bytes and "i-a" from 3 to 4, so the joined result has 12.
        EXPECT_EQ(std::string(seen.initrd.begin(), seen.initrd.end()), std::string("INITRD\0\0i-a\0", 12));

        /* The joined pages are the last pages released; the addon's record of its .initrd
         * goes after them. */
        size_t pages = SIZE_MAX, record = SIZE_MAX;
        // Both positions end at the last match. The record is recognised by its contents, which
        // the recorder saved before the block was freed.
        for (size_t i = 0; i < releases.size(); i++) {
                if (releases[i].service == "FreePages")
                        pages = i;
                if (releases[i].data == "i-a")
                        record = i;
        }
        ASSERT_NE(pages, SIZE_MAX);
        ASSERT_NE(record, SIZE_MAX);
        // The order keeps the sources alive until the joined copy made from them is gone.
        EXPECT_LT(pages, record);
}

TEST_F(StubAddonBootTest, FailedAddonMeasurementLeavesTheRestOut) {
        load(pe::Builder().section(".linux", kernel()).section(".initrd", "INITRD"));
        put("\\loader\\addons\\a.addon.efi", { { ".initrd", "i-a" } });
        put("\\loader\\addons\\b.addon.efi", { { ".initrd", "i-b" } });
        put("\\loader\\addons\\c.addon.efi", { { ".initrd", "i-c" } });
        /* The section measurements (PCR 11, two per section) pass; the second initrd addon
         * fails. */
        fw.fail(fake::call("Tcg2.HashLogExtendEvent").nth(6), EFI_DEVICE_ERROR);
        boot();
        ASSERT_TRUE(seen.ran);
        // The addon whose measurement fails is left out, and so is c after it, although c could
        // have been measured. What the kernel gets from addons is then the same as what PCR 12
        // holds.
        EXPECT_EQ(std::string(seen.initrd.begin(), seen.initrd.end()),
                  std::string("INITRD\0\0i-a\0", 12));
        EXPECT_EQ(pcr12(), std::vector<std::string>{ "initrd:a.addon.efi" });
        EXPECT_EQ(messages(), (std::vector<std::string>{
                                      "Unable to extend PCR 12 with INITRD addon 'b.addon.efi': Device error",
                                      "Error starting kernel image: Load error",
                              }));
}

TEST_F(StubAddonBootTest, FailedMicrocodeMeasurementLeavesTheEarlierOnesOut) {
        load(pe::Builder().section(".linux", kernel()));
        put("\\loader\\addons\\a.addon.efi", { { ".ucode", "u-a" } });
        put("\\loader\\addons\\b.addon.efi", { { ".ucode", "u-b" } });
        /* .linux takes two events; b (measured first) the third, a fails. */
        fw.fail(fake::call("Tcg2.HashLogExtendEvent").nth(4), EFI_DEVICE_ERROR);
        boot();
        ASSERT_TRUE(seen.ran);
        // Microcode addons are handled last to first, so b is in and a is not. One part remains
        // and is handed over without a join, which is why its 3 bytes are not padded.
        EXPECT_EQ(std::string(seen.initrd.begin(), seen.initrd.end()), "u-b");
        EXPECT_EQ(messages(), (std::vector<std::string>{
                                      "Unable to extend PCR 12 with UCODE addon 'a.addon.efi': Device error",
                                      "Error starting kernel image: Load error",
                              }));
}

TEST_F(StubAddonBootTest, SecureBootRuleForAPassedCommandLine) {
        // The passed text is ignored in one combination only: Secure Boot is on and the image
        // brings its own command line. It is then not measured either, because it has no effect.
        // In the other rows it wins over the embedded text and is measured.
        struct Case {
                bool secure_boot;
                bool embedded;
                const char16_t *kernel_sees;
                std::vector<std::string> measured;
        } cases[] = {
                { false, true, u"passed", { "ipl:passed" } },
                { true, true, u"embedded", {} },
                { true, false, u"passed", { "ipl:passed" } },
                { false, false, u"passed", { "ipl:passed" } },
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(testing::Message() << c.secure_boot << c.embedded);
                // Log and view are reset for each row; the row that expects no event would
                // otherwise fail on the event of the row before.
                tpm->clear();
                seen = {};
                fw.set_secure_boot(c.secure_boot);
                pe::Builder b;
                b.section(".linux", kernel());
                if (c.embedded)
                        b.section(".cmdline", "embedded");
                load(b);
                set_load_options(u"passed");
                boot();
                ASSERT_TRUE(seen.ran);
                EXPECT_EQ(seen.load_options, c.kernel_sees);
                EXPECT_EQ(pcr12(), c.measured);
        }
}

TEST_F(StubAddonBootTest, ConsoleWordsComeLastAndUnmeasured) {
        // Both devices exist before the boot, since the console words are derived from the
        // hardware found: hvc0 for the virtio console and tty0 for the graphics output.
        fake::pci(fw).add_virtio_console();
        fake::install_graphics_output(fw);
        load(pe::Builder().section(".linux", kernel()));
        put("\\loader\\addons\\a.addon.efi", { { ".cmdline", "quiet" } });
        boot();
        EXPECT_EQ(seen.load_options, u"quiet console=hvc0 console=tty0");
        // The appended words do not appear in the event, so the PCR value does not change with the
        // consoles of a machine.
        EXPECT_EQ(pcr12(), std::vector<std::string>{ "ipl:quiet" });
}

TEST_F(StubAddonBootTest, InitrdDeviceThatCannotBeWithdrawnKeepsASingleAddonInitrd) {
        load(pe::Builder().section(".linux", kernel()));
        // With a single initrd there is no join, so the device points straight to the pool block
        // of the addon's record. If the device stays, that block has to stay as well, not just
        // joined pages.
        put("\\loader\\addons\\a.addon.efi", { { ".initrd", "i-a" } });
        allow_leaks = true; /* the record and the device's record stay with the device */
        fw.fail(fake::call("UninstallMultipleProtocolInterfaces").every(), EFI_ACCESS_DENIED);
        boot();
        ASSERT_TRUE(seen.ran);
        EXPECT_EQ(std::string(seen.initrd.begin(), seen.initrd.end()), "i-a");
        EXPECT_EQ(messages().back(), "Initrd device could not be withdrawn, keeping its memory.");
        /* The device hands out the addon's copy, uncopied and still alive. */
        std::vector<uint8_t> after;
        ASSERT_EQ(fw.read_initrd_device(&after), EFI_SUCCESS);
        EXPECT_EQ(after, seen.initrd);
        // Reading through the remaining device must not have touched a block that was already
        // freed.
        EXPECT_TRUE(fw.memory_errors.empty());
}

} /* namespace */
