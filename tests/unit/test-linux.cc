/* The kernel start: which road is taken, what the kernel sees when it runs (its memory, its
 * loaded-image record, its initrd), what each rejected section header reports, the memory
 * protection and its undo, and that a kernel that cannot start or comes back leaves nothing
 * behind. */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fake-firmware.h"
#include "fake-memory-attribute.h"
#include "fake-security.h"
#include "fake-shim.h"
#include "helpers/expect-assertion.h"
#include "helpers/firmware-test.h"
#include "helpers/kernel-image.h"

#include "boot/efi-log.h"
#include "boot/linux.h"
#include "boot/pe.h"
#include "boot/secure-boot.h"
#include "boot/util.h"

using namespace zl;
using namespace testhelp;
using Bytes = std::vector<uint8_t>;

namespace {

// Shorthand for the expected protocol calls. A code section gets RO set and then XP cleared; the
// undo runs the other way, XP set and then RO cleared, so the range is not meant to be writable
// and executable at once.
constexpr uint64_t RO = EFI_MEMORY_RO, XP = EFI_MEMORY_XP;

/* What the fake kernel found while it ran. */
struct Seen {
        bool ran = false;
        EFI_HANDLE image = nullptr;
        EFI_SYSTEM_TABLE *system_table = nullptr;
        // Copied by value while the kernel runs, because linux_exec puts the stub's record back
        // before it returns and a pointer would then show the restored fields.
        EFI_LOADED_IMAGE_PROTOCOL record{};
        // A copy of the whole loaded image, taken for the same reason: the pages are released once
        // the kernel has come back.
        Bytes memory;
        Bytes file_path;
        // Starts as success so that a test expecting EFI_NOT_FOUND passes only if the kernel ran
        // and really asked for the device.
        EFI_STATUS initrd_status = EFI_SUCCESS;
        Bytes initrd;
        // The number of protocol calls made up to the kernel's entry. It separates protection from
        // undo: with one code section it is 2 here, while the fake holds 4 calls after linux_exec
        // has returned.
        size_t memory_attribute_calls = 0;
        std::vector<uint64_t> stalls;
        uint32_t log_message_count = 0;
        bool pages_are_loader_code = false;
};

// Fixture for the tests of both roads. Its members are the inputs lent to linux_exec and must stay
// alive during the call, since the tests compare addresses such as that of the command line and
// not only contents.
struct LinuxTest : FirmwareTest {
        Bytes stub_image = Bytes(0x3000, 0x5B);
        std::u16string own_options = u"stub own options";
        std::u16string cmdline = u"console=ttyAMA0 quiet";
        Bytes initrd = Bytes(1000, 0x1D);
        // Snapshot of the stub's loaded-image record, taken at the end of its setup and compared
        // in record_restored(). A test that changes the record itself must take the snapshot
        // again.
        EFI_LOADED_IMAGE_PROTOCOL before{};
        // The bytes that stand for run_kernel in an image. kernel_image() places them at the entry
        // point, so the fake kernel runs only if the loader copied .text to the right place and
        // entered it at the right offset.
        Bytes marker;
        Seen seen;
        // The default is an error on purpose: a test that gets EFI_ABORTED back knows that the
        // status came from the kernel, as neither a successful return nor the load errors tested
        // here look like it.
        EFI_STATUS kernel_result = EFI_ABORTED;
        std::unique_ptr<uint8_t[]> kernel_buffer;
        iovec kernel{};

        // The base class comes first because it prepares the fake firmware that the other lines
        // change.
        void SetUp() override {
                FirmwareTest::SetUp();
                // The override is a global of the boot code and outlives a test, so it is cleared
                // before and after each one. A leftover validator would otherwise show up in the
                // tests that expect none.
                security_override = {};
                fw.set_loaded_image(stub_image.data(), stub_image.size());
                fw.loaded_image.LoadOptions = own_options.data();
                // The size is in bytes and counts the terminating zero: 16 characters give (16 +
                // 1) * 2 = 34.
                fw.loaded_image.LoadOptionsSize = uint32_t((own_options.size() + 1) * 2);
                fw.loaded_image.DeviceHandle = fw.new_handle();
                // Must follow the assignments above, or record_restored() would compare against a
                // record that the stub never had.
                before = fw.loaded_image;
                marker = fw.register_kernel([this](EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
                        return run_kernel(image, st);
                });
        }
        void TearDown() override {
                security_override = {};
                FirmwareTest::TearDown();
        }

        /* The fake kernel: looks around as the kernel's EFI entry would. */
        EFI_STATUS run_kernel(EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
                // Set before anything else, so a test can tell "never entered" from "entered but
                // found something wrong".
                seen.ran = true;
                seen.image = image;
                seen.system_table = st;
                EFI_LOADED_IMAGE_PROTOCOL *li = nullptr;
                EXPECT_EQ(st->BootServices->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                                           (void **) &li),
                          EFI_SUCCESS);
                // EXPECT_EQ does not end the function, so a failed lookup still gets here with a
                // null pointer.
                if (li) {
                        seen.record = *li;
                        const uint8_t *b = static_cast<const uint8_t *>(li->ImageBase);
                        // Reads ImageSize bytes from ImageBase, so the lent record has to describe
                        // memory that is really allocated; the tests then check offsets in this
                        // copy by RVA.
                        seen.memory.assign(b, b + li->ImageSize);
                        // 28 bytes are the 24-byte memory-mapped node plus the 4-byte end node,
                        // the same length that kernel_device_path() builds. A shorter path would
                        // be read past its end here.
                        if (li->FilePath)
                                seen.file_path.assign((const uint8_t *) li->FilePath,
                                                      (const uint8_t *) li->FilePath + 28);
                        // The lookup is by exact address: an ImageBase that is not the start of a
                        // page allocation leaves the flag false, as does memory of another type.
                        auto it = fw.pages.find(uint64_t(uintptr_t(b)));
                        seen.pages_are_loader_code = it != fw.pages.end() &&
                                                     it->second.type == EfiLoaderCode;
                }
                // Reads the initrd in the way a kernel would, through the firmware's device, and
                // keeps the status since a missing device is the expected answer in several tests.
                seen.initrd_status = fw.read_initrd_device(&seen.initrd);
                seen.memory_attribute_calls = fake::memory_attribute(fw).calls.size();
                // The stalls and the message counter are sampled here because only their state at
                // the kernel's entry proves that the pause came first.
                seen.stalls = fw.stalls;
                seen.log_message_count = log_message_count;
                return kernel_result;
        }

        /* The kernel file in a heap block of exactly its size. */
        void set_kernel(const Bytes &file) {
                // Replacing the block frees the previous one, so addresses taken from an earlier
                // kernel are stale afterwards. The exact size leaves no slack behind the file: a
                // read past its end leaves the allocation, where a memory checker can notice it.
                kernel_buffer.reset(new uint8_t[file.size()]);
                std::memcpy(kernel_buffer.get(), file.data(), file.size());
                kernel = { kernel_buffer.get(), file.size() };
        }
        // Runs one kernel with the fixture's command line and initrd, or with null in their place.
        // The initrd's iovec lives on this stack frame, which is enough because it is needed only
        // during the call; tests that look at the fifth argument call linux_exec themselves.
        EFI_STATUS exec(const Bytes &file, bool with_cmdline = true, bool with_initrd = true) {
                set_kernel(file);
                iovec rd = { initrd.data(), initrd.size() };
                return linux_exec(fw.image_handle, with_cmdline ? cmdline.c_str() : nullptr, &kernel,
                                  with_initrd ? &rd : nullptr);
        }
        Bytes good_kernel() { return kernel_image(marker).file(); }

        bool record_restored() {
                // Compares the bytes of the whole record, so pointer fields must be back by
                // address; an equal copy of the options elsewhere would not do.
                return std::memcmp(&fw.loaded_image, &before, sizeof(before)) == 0;
        }
        /* The memory-mapped path of the kernel buffer: 1/3, 24 bytes, EfiLoaderData, start and
         * inclusive end, then the end node. */
        Bytes kernel_device_path() {
                Bytes b = { 0x01, 0x03, 24, 0, 2, 0, 0, 0 };
                // Uses the current kernel block, so call it after set_kernel(). The end is
                // inclusive: a file of 0x1000 bytes at 0x50000 ends at 0x50FFF. Both values are
                // appended low byte first.
                uint64_t start = uintptr_t(kernel.iov_base), end = start + kernel.iov_len - 1;
                for (uint64_t v : { start, end })
                        for (int i = 0; i < 8; i++)
                                b.push_back(uint8_t(v >> (8 * i)));
                b.insert(b.end(), { 0x7f, 0xff, 0x04, 0x00 });
                return b;
        }
        // Compares the calls made so far, in order, with the expected ones. The ASSERT on the
        // count protects the indexing below, but it leaves only this helper: the calling test goes
        // on after a mismatch.
        void expect_calls(const std::vector<fake::MemoryAttributeCall> &want) {
                ASSERT_EQ(fake::memory_attribute(fw).calls.size(), want.size());
                for (size_t i = 0; i < want.size(); i++) {
                        auto &g = fake::memory_attribute(fw).calls[i];
                        EXPECT_EQ(g.op, want[i].op) << i;
                        EXPECT_EQ(g.base, want[i].base) << i;
                        EXPECT_EQ(g.length, want[i].length) << i;
                        EXPECT_EQ(g.attributes, want[i].attributes) << i;
                }
        }
        /* Where .text of the last kernel went; known from the icache sync or the kernel. */
        uint64_t text_address() {
                // Valid only after the kernel ran. If it was never entered, ImageBase is null and
                // the result would be the bare RVA, so tests of rejected kernels take the base
                // from the first protocol call instead.
                return uint64_t(uintptr_t(seen.record.ImageBase)) + KERNEL_TEXT_RVA;
        }
};

/* ---- the own loader ---- */

TEST_F(LinuxTest, OwnLoaderRunsTheKernel) {
        // Kept in a variable because the section contents are compared with it after the run.
        Bytes file = good_kernel();
        EXPECT_EQ(exec(file), EFI_ABORTED);
        ASSERT_TRUE(seen.ran);

        /* Entered under the stub's own handle, with the firmware's system table. */
        EXPECT_EQ(seen.image, fw.image_handle);
        EXPECT_EQ(seen.system_table, fw.system_table());
        // Exactly one entry, at the image base plus the RVA of .text plus the offset of the entry
        // point within .text.
        ASSERT_EQ(fw.entry_calls.size(), 1u);
        uintptr_t base = uintptr_t(seen.record.ImageBase);
        EXPECT_EQ(fw.entry_calls[0].address, base + KERNEL_TEXT_RVA + KERNEL_ENTRY_OFFSET);
        // The base must at least be page aligned, since sections are protected by address range.
        EXPECT_EQ(base % 0x1000, 0u);
        EXPECT_TRUE(seen.pages_are_loader_code);

        /* The lent record: the kernel's place and size, its path, the command line. */
        EXPECT_EQ(seen.record.ImageSize, KERNEL_SIZE_OF_IMAGE);
        EXPECT_EQ(seen.file_path, kernel_device_path());
        // Compared as a pointer: the kernel is lent the caller's string itself, not a copy. The
        // size below is (21 + 1) * 2 = 44 bytes, with the terminating zero.
        EXPECT_EQ(seen.record.LoadOptions, (void *) cmdline.c_str());
        EXPECT_EQ(seen.record.LoadOptionsSize, (cmdline.size() + 1) * 2);
        EXPECT_EQ(seen.record.DeviceHandle, before.DeviceHandle);
        EXPECT_EQ(seen.record.SystemTable, before.SystemTable);
        EXPECT_EQ(seen.record.Revision, before.Revision);

        /* The sections at their addresses, bss zeroed, the rest as allocated. */
        ASSERT_EQ(seen.memory.size(), KERNEL_SIZE_OF_IMAGE);
        // Builds the layout of the same image again to learn where .text lies in the file; its RVA
        // and its file offset need not be equal.
        pe::Layout l = kernel_image(marker).layout();
        EXPECT_EQ(std::memcmp(seen.memory.data() + KERNEL_TEXT_RVA,
                              file.data() + l.headers[0].PointerToRawData, KERNEL_TEXT_SIZE),
                  0);
        EXPECT_EQ(std::memcmp(seen.memory.data() + KERNEL_TEXT_RVA + KERNEL_ENTRY_OFFSET,
                              marker.data(), marker.size()),
                  0);
        // The data section has fewer bytes in the file than in memory. The first part must come
        // from the file, and the part up to VirtualSize must be zero even though fresh pages are
        // not.
        EXPECT_EQ(Bytes(seen.memory.begin() + KERNEL_DATA_RVA,
                        seen.memory.begin() + KERNEL_DATA_RVA + KERNEL_DATA_RAW),
                  Bytes(KERNEL_DATA_RAW, KERNEL_DATA_BYTE));
        EXPECT_EQ(Bytes(seen.memory.begin() + KERNEL_DATA_RVA + KERNEL_DATA_RAW,
                        seen.memory.begin() + KERNEL_DATA_RVA + KERNEL_DATA_VIRTUAL),
                  Bytes(KERNEL_DATA_VIRTUAL - KERNEL_DATA_RAW, 0));
        EXPECT_EQ(seen.memory[0], 0xCD); /* the headers are not copied */
        // The first byte after each section still has the fill of the fresh pages, which shows
        // that neither the copy nor the zeroing went past VirtualSize.
        EXPECT_EQ(seen.memory[KERNEL_TEXT_RVA + KERNEL_TEXT_SIZE], 0xCD);
        EXPECT_EQ(seen.memory[KERNEL_DATA_RVA + KERNEL_DATA_VIRTUAL], 0xCD);

        /* Instruction fetch sees the copied code. */
        ASSERT_EQ(fw.icache_syncs.size(), 1u);
        // One sync over the whole image, starting at its base, covers each section with code,
        // wherever it lies.
        EXPECT_EQ(fw.icache_syncs[0].first, base);
        EXPECT_EQ(fw.icache_syncs[0].second, KERNEL_SIZE_OF_IMAGE);

        /* The initrd device was there for the kernel, and is gone again. */
        EXPECT_EQ(seen.initrd_status, EFI_SUCCESS);
        EXPECT_EQ(seen.initrd, initrd);
        // A fresh buffer, so that what the kernel read earlier cannot be mistaken for an answer
        // given now.
        Bytes after;
        EXPECT_EQ(fw.read_initrd_device(&after), EFI_NOT_FOUND);

        EXPECT_TRUE(record_restored());
        // A kernel that comes back at all is reported as an error, together with the status it
        // returned.
        EXPECT_TRUE(ends_with(last_line(), "@linux_exec: Error starting kernel image: Aborted"))
                << last_line();
        EXPECT_NE(last_line().find("src/boot/linux.cc:"), std::string::npos);
        // The kernel did not go through the firmware's loader. An entry missing from the counter
        // reads as 0.
        EXPECT_EQ(fw.calls["LoadImage"], 0u);
}

TEST_F(LinuxTest, LentImageSizeIsSizeOfImageNotThePages) {
        /* A SizeOfImage that is no whole number of pages: five pages hold it. */
        EXPECT_EQ(exec(kernel_image(marker).size_of_image(0x4100).file()), EFI_ABORTED);
        ASSERT_TRUE(seen.ran);
        // Rounding up to whole pages would give 0x5000; the record must keep the header's own
        // value.
        EXPECT_EQ(seen.record.ImageSize, 0x4100u);
}

TEST_F(LinuxTest, WithoutCommandLineTheKernelSeesTheStubsOptions) {
        EXPECT_EQ(exec(good_kernel(), false, false), EFI_ABORTED);
        ASSERT_TRUE(seen.ran);
        // With a null command line the option fields are left alone, so the kernel sees the stub's
        // own string at its own address.
        EXPECT_EQ(seen.record.LoadOptions, (void *) own_options.data());
        EXPECT_EQ(seen.record.LoadOptionsSize, before.LoadOptionsSize);
        EXPECT_EQ(seen.initrd_status, EFI_NOT_FOUND);
        // On this road nothing but the initrd installs a protocol, so a count of 0 shows that no
        // device was created at all, not merely that one was removed again.
        EXPECT_EQ(fw.calls["InstallMultipleProtocolInterfaces"], 0u);
        EXPECT_TRUE(record_restored());
}

TEST_F(LinuxTest, EmptyInitrdRegistersNothing) {
        set_kernel(good_kernel());
        // A non-null base with length 0 is a valid iovec and is treated as no initrd, unlike a
        // null base with a length, which halts.
        iovec empty = { initrd.data(), 0 };
        EXPECT_EQ(linux_exec(fw.image_handle, nullptr, &kernel, &empty), EFI_ABORTED);
        EXPECT_EQ(seen.initrd_status, EFI_NOT_FOUND);
        EXPECT_EQ(fw.calls["InstallMultipleProtocolInterfaces"], 0u);
}

TEST_F(LinuxTest, KernelThatReturnsSuccess) {
        // Success is no special case: the status is handed back unchanged, yet the return is still
        // logged as an error.
        kernel_result = EFI_SUCCESS;
        EXPECT_EQ(exec(good_kernel()), EFI_SUCCESS);
        EXPECT_TRUE(ends_with(last_line(), "Error starting kernel image: Success")) << last_line();
        // The last attribute set follows the message, so the colour in which the message was
        // printed is the one before it.
        EXPECT_EQ(fw.attributes_set[fw.attributes_set.size() - 2], EFI_TEXT_ATTR(EFI_LIGHTRED, EFI_BLACK));
}

TEST_F(LinuxTest, NoEntryPointMeansNothingIsCalled) {
        // The status is success although kernel_result is EFI_ABORTED, which shows that the kernel
        // was not asked. All the preparation still took place: the initrd device was installed
        // once and the record was lent and put back.
        EXPECT_EQ(exec(kernel_image(marker).entry_point(0).file()), EFI_SUCCESS);
        EXPECT_FALSE(seen.ran);
        EXPECT_TRUE(fw.entry_calls.empty());
        EXPECT_TRUE(ends_with(last_line(), "Error starting kernel image: Success"));
        EXPECT_EQ(fw.calls["InstallMultipleProtocolInterfaces"], 1u);
        EXPECT_TRUE(record_restored());
}

TEST_F(LinuxTest, PagesFollowTheSectionAlignment) {
        fw.pages_odd_alignment = true;
        EXPECT_EQ(exec(kernel_image(marker).section_alignment(0x10000).file()), EFI_ABORTED);
        ASSERT_TRUE(seen.ran);
        // Page alignment is not enough here: 0x51000 is a valid page address but leaves a
        // remainder of 0x1000, while 0x60000 passes. The base is therefore expected to follow the
        // section alignment and not only the allocation.
        EXPECT_EQ(uintptr_t(seen.record.ImageBase) % 0x10000, 0u);
}

TEST_F(LinuxTest, PausesForUnreadMessagesBeforeTheKernel) {
        log_message_count = 2;
        EXPECT_EQ(exec(good_kernel()), EFI_ABORTED);
        // Stall counts in microseconds, so this is one pause of five seconds for both messages
        // together. The counter is back at 0, so the same messages cause no second pause.
        EXPECT_EQ(seen.stalls, std::vector<uint64_t>{ 5000000 });
        EXPECT_EQ(seen.log_message_count, 0u);
}

/* Each rule of the section headers, on .data (after .text loaded fine). */
struct BadSection {
        // Also becomes part of the test's name, so it must be unique and consist of letters,
        // digits and underscores.
        const char *name;
        // The offset of a 32-bit field within the section header; the test overwrites that field
        // in the finished file.
        size_t field;
        uint32_t value;
        const char *message;
        // Without a value the section keeps its real raw size. The value 0 makes the section one
        // that would otherwise be skipped.
        std::optional<uint32_t> raw = std::nullopt; /* SizeOfRawData too */
};

// The rules are checked in a fixed order, so a row must satisfy each rule before its own, or it
// would report another message. The limits are tight where possible: a VirtualSize of
// KERNEL_SIZE_OF_IMAGE - KERNEL_DATA_RVA + 1 ends exactly one byte past the image, and
// KERNEL_DATA_RAW - 1 is one byte less than the raw data needs.
std::vector<BadSection> bad_sections() {
        using H = PeSectionHeader;
        return {
                { "relocations_even_without_raw_data", offsetof(H, PointerToRelocations), 0x100,
                  "Inner kernel image contains sections with relocations, which we do not support.", 0 },
                { "raw_end_overflows", offsetof(H, VirtualAddress), 0xFFFFFF00,
                  "Invalid PE section, SizeOfRawData + VirtualAddress, overflows" },
                /* Its virtual size is out of bounds too, but this rule comes first. */
                { "raw_end_beyond_image", offsetof(H, VirtualAddress), KERNEL_SIZE_OF_IMAGE - 0x100,
                  "Section would write outside of memory" },
                { "raw_larger_than_virtual", offsetof(H, VirtualSize), KERNEL_DATA_RAW - 1,
                  "Invalid PE section, raw data size is greater than virtual size" },
                { "virtual_end_overflows", offsetof(H, VirtualSize), 0xFFFFFFF0,
                  "Invalid PE section, VirtualSize + VirtualAddress overflows" },
                { "virtual_end_beyond_image", offsetof(H, VirtualSize),
                  KERNEL_SIZE_OF_IMAGE - KERNEL_DATA_RVA + 1,
                  "Section virtual size would write outside of memory" },
                { "file_end_overflows", offsetof(H, PointerToRawData), 0xFFFFFF00,
                  "Invalid PE section, PointerToRawData + SizeOfRawData overflows" },
                { "file_end_beyond_file", offsetof(H, PointerToRawData), 0x10000,
                  "Invalid PE section, raw data extends outside of file" },
        };
}

// Joins the fixture with the table of rows; each row runs as its own test with a fresh firmware.
class LinuxBadSection : public LinuxTest, public ::testing::WithParamInterface<BadSection> {};

TEST_P(LinuxBadSection, Rejected) {
        const BadSection &c = GetParam();
        // Installed so that the protection of .text and its undo can be seen; without the protocol
        // there would be no calls to compare.
        fake::memory_attribute(fw).install();
        pe::Builder b = kernel_image(marker);
        Bytes file = b.file();
        // Section 1 is .data, after .text as section 0. The header is patched in the finished
        // file, so the rest of the image stays as the builder laid it out.
        pe::put32(file, section_field_offset(b, 1, c.field), c.value);
        if (c.raw)
                pe::put32(file, section_field_offset(b, 1, offsetof(PeSectionHeader, SizeOfRawData)),
                          *c.raw);

        EXPECT_EQ(exec(file), EFI_LOAD_ERROR);
        EXPECT_FALSE(seen.ran);
        EXPECT_TRUE(ends_with(last_line(), std::string("@linux_exec: ") + c.message)) << last_line();
        // One message only: the failure is not reported a second time further up, and the undo
        // succeeds silently.
        EXPECT_EQ(fw.console_lines().size(), 1u);

        /* .text was protected before .data failed, and is unprotected again. */
        ASSERT_EQ(fake::memory_attribute(fw).calls.size(), 4u);
        uint64_t text = fake::memory_attribute(fw).calls[0].base;
        expect_calls({ { "Set", text, KERNEL_TEXT_SIZE, RO }, { "Clear", text, KERNEL_TEXT_SIZE, XP },
                       { "Set", text, KERNEL_TEXT_SIZE, XP }, { "Clear", text, KERNEL_TEXT_SIZE, RO } });
        /* Never lent, nothing published, pages released (the fixture checks leaks). */
        EXPECT_TRUE(record_restored());
        EXPECT_EQ(fw.calls["InstallMultipleProtocolInterfaces"], 0u);
        // No sync happened, so the rejection came before the loader finished the image.
        EXPECT_TRUE(fw.icache_syncs.empty());
}

// The generator turns each row's name into the test's name, as in
// Linux/LinuxBadSection.Rejected/raw_end_overflows, so a failing row can be run alone.
INSTANTIATE_TEST_SUITE_P(Linux, LinuxBadSection, ::testing::ValuesIn(bad_sections()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(LinuxTest, SectionWithoutRawDataIsLeftAlone) {
        fake::memory_attribute(fw).install();
        pe::Section bss;
        bss.name = ".bss0";
        // Ends at 0x3800 + 0x800 = 0x4000, the end of the image, so the section is within bounds
        // and only its missing raw data sets it apart.
        bss.virtual_address = 0x3800;
        bss.virtual_size = 0x800;
        bss.size_of_raw_data = 0;
        // Marked as code on purpose: a data section would stay unprotected anyway and would not
        // show that the section is skipped.
        bss.characteristics = SCN_CODE;
        EXPECT_EQ(exec(kernel_image(marker).section(bss).file()), EFI_ABORTED);
        ASSERT_TRUE(seen.ran);
        // The section is not even zeroed; its memory keeps the fill of the fresh pages.
        EXPECT_EQ(Bytes(seen.memory.begin() + 0x3800, seen.memory.end()), Bytes(0x800, 0xCD));
        /* Only .text is protected. */
        EXPECT_EQ(seen.memory_attribute_calls, 2u);
        EXPECT_EQ(fake::memory_attribute(fw).calls.size(), 4u);
}

TEST_F(LinuxTest, CodeIsProtectedWhileTheKernelRuns) {
        fake::memory_attribute(fw).install();
        EXPECT_EQ(exec(good_kernel()), EFI_ABORTED);
        ASSERT_TRUE(seen.ran);
        // Two calls by the time the kernel runs and four in the end, so the undo happens after the
        // kernel has come back and not before.
        EXPECT_EQ(seen.memory_attribute_calls, 2u);
        uint64_t text = text_address();
        /* The length is the section's VirtualSize. */
        expect_calls({ { "Set", text, KERNEL_TEXT_SIZE, RO }, { "Clear", text, KERNEL_TEXT_SIZE, XP },
                       { "Set", text, KERNEL_TEXT_SIZE, XP }, { "Clear", text, KERNEL_TEXT_SIZE, RO } });
}

TEST_F(LinuxTest, EitherCodeFlagMakesASectionProtected) {
        fake::memory_attribute(fw).install();
        // The table has each flag alone, both together and neither. The odd member name avoids the
        // keyword protected.
        const struct {
                const char *what;
                uint32_t characteristics;
                bool protected_;
        } cases[] = {
                { "code and execute", SCN_CODE, true },
                { "code only", 0x20, true },
                { "execute only", 0x20000000, true },
                { "data", SCN_DATA, false },
                { "readable only", 0x40000000, false },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.what);
                pe::Section extra;
                extra.name = ".extra";
                extra.data = Bytes(0x200, 0xC1);
                extra.virtual_address = 0x4000;
                // Larger than the 0x200 bytes of raw data, so the expected length of 0x300 shows
                // that VirtualSize is used. The section ends at 0x4300, which is why the image is
                // enlarged to 0x5000.
                extra.virtual_size = 0x300;
                extra.characteristics = c.characteristics;
                // The fake collects calls across rounds, and the seen state would stay true from
                // the round before; both are reset so that each case is judged by its own run.
                fake::memory_attribute(fw).calls.clear();
                seen = {};
                EXPECT_EQ(exec(kernel_image(marker).size_of_image(0x5000).section(extra).file()),
                          EFI_ABORTED);
                ASSERT_TRUE(seen.ran);
                ASSERT_FALSE(fake::memory_attribute(fw).calls.empty());
                // The image base is the address of .text minus its RVA; adding 0x4000 gives the
                // extra section's address.
                uint64_t text = fake::memory_attribute(fw).calls[0].base, at = text - KERNEL_TEXT_RVA + 0x4000;
                std::vector<fake::MemoryAttributeCall> want = {
                        { "Set", text, KERNEL_TEXT_SIZE, RO }, { "Clear", text, KERNEL_TEXT_SIZE, XP } };
                if (c.protected_)
                        want.insert(want.end(), { { "Set", at, 0x300, RO }, { "Clear", at, 0x300, XP } });
                // The undo goes through the sections in the order in which they were protected,
                // not backwards, and begins once all of them are done.
                want.insert(want.end(), { { "Set", text, KERNEL_TEXT_SIZE, XP }, { "Clear", text, KERNEL_TEXT_SIZE, RO } });
                if (c.protected_)
                        want.insert(want.end(), { { "Set", at, 0x300, XP }, { "Clear", at, 0x300, RO } });
                expect_calls(want);
        }
}

TEST_F(LinuxTest, WithoutNxCompatTheProtocolIsNotAsked) {
        // Debug messages are let through so that a note about the protocol would appear on the
        // console and be caught by the loop below.
        log_max_level = LOG_DEBUG;
        fake::memory_attribute(fw).install();
        EXPECT_EQ(exec(kernel_image(marker).dll_characteristics(0).file()), EFI_ABORTED);
        EXPECT_TRUE(seen.ran);
        // The protocol is installed and the image has a code section, so the cleared header flag
        // alone keeps the calls away.
        EXPECT_TRUE(fake::memory_attribute(fw).calls.empty());
        for (auto &l : fw.console_lines())
                EXPECT_EQ(l.find("EFI_MEMORY_ATTRIBUTE_PROTOCOL"), std::string::npos) << l;
}

TEST_F(LinuxTest, NxCompatWithoutTheProtocol) {
        // The message about the missing protocol is a debug one and would not show at the default
        // level.
        log_max_level = LOG_DEBUG;
        EXPECT_EQ(exec(good_kernel()), EFI_ABORTED);
        EXPECT_TRUE(seen.ran);
        /* The debug line, then the initrd's own debug line and the kernel's return. */
        auto lines = fw.console_lines();
        // Checked with ASSERT because the lines are indexed below. The kernel runs unprotected and
        // its start is not refused.
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_TRUE(ends_with(lines[0],
                              "@linux_exec: No EFI_MEMORY_ATTRIBUTE_PROTOCOL found, skipping NX_COMPAT support."))
                << lines[0];
        EXPECT_TRUE(ends_with(lines[1], "Installed new initrd of size 1000.")) << lines[1];
        // The first attribute belongs to the first line, so this is the colour of the debug
        // message.
        EXPECT_EQ(fw.attributes_set[0], EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK));
}

/* Three code sections: .text and two more, each on its own page. */
Bytes three_code_sections(const Bytes &marker) {
        // The last section ends at 0x5300, so an image of 0x6000 bytes holds all three.
        pe::Builder b = kernel_image(marker).size_of_image(0x6000);
        for (uint32_t va : { 0x4000u, 0x5000u }) {
                pe::Section s;
                s.name = va == 0x4000 ? ".text2" : ".text3";
                s.data = Bytes(0x200, 0xC1);
                s.virtual_address = va;
                s.virtual_size = 0x300;
                s.characteristics = SCN_CODE;
                b.section(s);
        }
        return b.file();
}

TEST_F(LinuxTest, ProtectionFailureOnTheThirdSectionUndoesAllThree) {
        fake::memory_attribute(fw).install();
        // Each section makes one Set and one Clear while it is protected, so the third Clear
        // belongs to the third section, after its Set has already succeeded.
        fw.fail(fake::call("MemoryAttribute.ClearMemoryAttributes").nth(3), EFI_ACCESS_DENIED);
        EXPECT_EQ(exec(three_code_sections(marker)), EFI_ACCESS_DENIED);
        EXPECT_FALSE(seen.ran);
        EXPECT_TRUE(ends_with(last_line(), "@memory_mark_ro_x: Cannot make kernel image executable: Access denied"))
                << last_line();

        auto &c = fake::memory_attribute(fw).calls;
        // Six calls of protection, the refused one included, and six of undo. The half-protected
        // third section is undone like the two complete ones.
        ASSERT_EQ(c.size(), 12u);
        uint64_t text = c[0].base, base = text - KERNEL_TEXT_RVA;
        std::vector<std::pair<uint64_t, uint64_t>> ranges = {
                { text, KERNEL_TEXT_SIZE }, { base + 0x4000, 0x300 }, { base + 0x5000, 0x300 } };
        std::vector<fake::MemoryAttributeCall> want;
        // Protection runs to its end, section by section, before the first undo call; hence two
        // loops and not one.
        for (auto &[a, n] : ranges)
                want.insert(want.end(), { { "Set", a, n, RO }, { "Clear", a, n, XP } });
        for (auto &[a, n] : ranges)
                want.insert(want.end(), { { "Set", a, n, XP }, { "Clear", a, n, RO } });
        expect_calls(want);
        EXPECT_TRUE(record_restored());
}

TEST_F(LinuxTest, ReadOnlyRefused) {
        fake::memory_attribute(fw).install();
        // The failure hits the first Set only: the undo's Set succeeds, as its Clear follows.
        fw.fail(fake::call("MemoryAttribute.SetMemoryAttributes"), EFI_UNSUPPORTED);
        EXPECT_EQ(exec(good_kernel()), EFI_UNSUPPORTED);
        EXPECT_FALSE(seen.ran);
        EXPECT_TRUE(ends_with(last_line(), "@memory_mark_ro_x: Cannot make kernel image read-only: Unsupported"));
        /* The section was recorded before the refusal, so it is undone as well. */
        auto &c = fake::memory_attribute(fw).calls;
        // Three calls and not four: after the refused Set the XP flag is not cleared, so the
        // section never becomes executable.
        ASSERT_EQ(c.size(), 3u);
        expect_calls({ { "Set", c[0].base, KERNEL_TEXT_SIZE, RO }, { "Set", c[0].base, KERNEL_TEXT_SIZE, XP },
                       { "Clear", c[0].base, KERNEL_TEXT_SIZE, RO } });
}

TEST_F(LinuxTest, UndoFailuresAreLoggedAndPassedOver) {
        fake::memory_attribute(fw).install();
        /* Undo of the first section: XP refused, so RO is not cleared; the second: RO refused. */
        fw.fail(fake::call("MemoryAttribute.SetMemoryAttributes").nth(4), EFI_DEVICE_ERROR);
        // Clears 1 to 3 belong to the protection. The undo of the first section makes none, so
        // number 4 belongs to the second section and number 5 to the third.
        fw.fail(fake::call("MemoryAttribute.ClearMemoryAttributes").nth(5), EFI_NO_MAPPING);
        // The result is still the kernel's own status; a failed undo does not replace it.
        EXPECT_EQ(exec(three_code_sections(marker)), EFI_ABORTED);
        EXPECT_TRUE(seen.ran);
        auto lines = fw.console_lines();
        // The undo messages come second and third, after the one about the kernel's return.
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_TRUE(ends_with(lines[1], "@memory_mark_rw_nx: Cannot make kernel image non-executable: Device error"));
        EXPECT_TRUE(ends_with(lines[2], "@memory_mark_rw_nx: Cannot make kernel image writable: No mapping"));
        auto &c = fake::memory_attribute(fw).calls;
        // Six calls protect the three sections. The undo makes five: one for the first section,
        // whose refused Set ends its undo, and two for each of the others.
        ASSERT_EQ(c.size(), 6u + 5u);
        EXPECT_EQ(c[6].op, "Set");
        EXPECT_EQ(c[6].attributes, XP);
        EXPECT_EQ(c[7].op, "Set"); /* no Clear for the first section */
        // Call 2 is the first one for the second section, so the undo went on with the next
        // section after the failure.
        EXPECT_EQ(c[7].base, c[2].base);
}

TEST_F(LinuxTest, InitrdRegistrationFailure) {
        fake::memory_attribute(fw).install();
        fw.fail(fake::call("InstallMultipleProtocolInterfaces").protocol(EFI_LOAD_FILE2_PROTOCOL_GUID),
                EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(exec(good_kernel()), EFI_OUT_OF_RESOURCES);
        EXPECT_FALSE(seen.ran);
        EXPECT_TRUE(ends_with(last_line(), "@linux_exec: Error registering initrd: Out of resources"));
        EXPECT_TRUE(record_restored());
        // The code was already protected when the registration failed, so it took two calls to
        // protect it and two to undo that.
        EXPECT_EQ(fake::memory_attribute(fw).calls.size(), 4u);
}

/* Every withdrawal of the initrd device refused: it stays and keeps serving the initrd. */
TEST_F(LinuxTest, InitrdDeviceThatCannotBeWithdrawnIsReported) {
        // Starts with the opposite of the expected answer, so linux_exec has to write the value
        // itself.
        bool kept = true;
        set_kernel(good_kernel());
        iovec rd = { initrd.data(), initrd.size() };
        EXPECT_EQ(linux_exec(fw.image_handle, nullptr, &kernel, &rd, &kept), EFI_ABORTED);
        EXPECT_FALSE(kept);

        allow_leaks = true; /* the device's record stays with the device */
        /* The firmware refuses to withdraw anything of the device. */
        fw.fail(fake::call("UninstallMultipleProtocolInterfaces").every(), EFI_ACCESS_DENIED);
        // The second run uses the same kernel block and initrd, and the kernel's status comes back
        // although the withdrawal failed.
        EXPECT_EQ(linux_exec(fw.image_handle, nullptr, &kernel, &rd, &kept), EFI_ABORTED);
        EXPECT_TRUE(kept);
        EXPECT_TRUE(record_restored());
        Bytes after;
        // The device outlives linux_exec here, so whoever passed the initrd must keep its memory
        // alive when kept is true. The fixture's member still is.
        EXPECT_EQ(fw.read_initrd_device(&after), EFI_SUCCESS);
        EXPECT_EQ(after, initrd);
}

TEST_F(LinuxTest, KernelRejectedBeforeLoading) {
        // Each file fails at a different stage of the checks, and each of these comes before
        // memory is allocated for the image.
        struct {
                const char *name;
                Bytes file;
                EFI_STATUS status;
                const char *line;
        } cases[] = {
                { "garbage", Bytes(4096, 0x77), EFI_LOAD_ERROR, "@linux_exec: Bad kernel image: Load error" },
                { "image_version_0", kernel_image(marker).image_version(0, 0).file(), EFI_UNSUPPORTED,
                  "@linux_exec: Bad kernel image: Unsupported" },
                { "base_relocations",
                  kernel_image(marker).data_directory(PE_DATA_DIRECTORY_BASE_RELOCATION, 0x3000, 8).file(),
                  EFI_LOAD_ERROR,
                  "@pe_kernel_check_no_relocation: Inner kernel image contains base relocations, which we do not support." },
                /* The own loader reads only ARM64 section tables. */
                { "compat_machine",
                  [&] {
                          // Built in a lambda that is called at once, as the section needs several
                          // statements inside an initializer. With its compatibility entry the
                          // file passes the header check, so it fails only when the sections are
                          // read.
                          pe::Section c;
                          c.name = ".compat";
                          c.data = { 1, 8, 0x64, 0xAA, 0x10, 0x10, 0, 0 };
                          c.virtual_address = 0x3000;
                          c.pointer_to_raw_data = 0x3000;
                          return kernel_image(marker).machine(0).section(c).file();
                  }(),
                  EFI_LOAD_ERROR, "@linux_exec: Cannot read sections: Load error" },
        };
        for (auto &c : cases) {
                // Leaves only this case's messages, so the last line cannot come from the case
                // before.
                fw.clear_console();
                EXPECT_EQ(exec(c.file), c.status) << c.name;
                EXPECT_TRUE(ends_with(last_line(), c.line)) << c.name << ": " << last_line();
                // The counter runs on through the cases, so 0 means that none of the files so far
                // got as far as the allocation.
                EXPECT_EQ(fw.calls["AllocatePages"], 0u) << c.name;
        }
        EXPECT_FALSE(seen.ran);
        EXPECT_TRUE(record_restored());
}

TEST_F(LinuxTest, NoLoadedImageProtocol) {
        // Removes all protocols from the stub's handle, so the very first lookup of its own record
        // fails. Nothing has been allocated by then and nothing needs to be undone.
        fw.handles[fw.image_handle].clear();
        EXPECT_EQ(exec(good_kernel()), EFI_UNSUPPORTED);
        EXPECT_TRUE(ends_with(last_line(), "@linux_exec: Cannot get parent loaded image: Unsupported"));
        EXPECT_EQ(fw.calls["AllocatePool"], 0u);
}

/* ---- the road ---- */

struct RoadCase {
        const char *name;
        // What the firmware offers in this case. The last two are the two security protocols,
        // installed independently of each other.
        bool secure_boot, shim_lock, shim_loader, security, security2;
        // The expected choice: true when the firmware's LoadImage gets the kernel, false when the
        // own loader maps it.
        bool firmware_road;
};

class LinuxRoad : public LinuxTest, public ::testing::WithParamInterface<RoadCase> {};

TEST_P(LinuxRoad, Chosen) {
        const RoadCase &c = GetParam();
        fw.set_secure_boot(c.secure_boot);
        if (c.shim_lock)
                fake::shim(fw).install_lock();
        if (c.shim_loader)
                fake::shim(fw).install_image_loader();
        if (c.security || c.security2)
                fake::security(fw).install(c.security, c.security2);
        Bytes file = good_kernel();
        // Signed in each row, so that the row with shim's image loader is not refused; the test is
        // about which road is taken and not about who admits the kernel.
        fake::shim(fw).signed_images.push_back(file);
        log_message_count = 2;

        EXPECT_EQ(exec(file), EFI_ABORTED);
        ASSERT_TRUE(seen.ran);
        EXPECT_EQ(fw.calls["LoadImage"], c.firmware_road ? 1u : 0u);
        // The handle tells the roads apart: the own loader enters the kernel under the stub's
        // handle, while LoadImage creates a new one for it.
        EXPECT_EQ(seen.image == fw.image_handle, !c.firmware_road);
        EXPECT_EQ(seen.initrd, initrd);
        /* On either road the pause for the two unread messages came before the kernel ran. */
        EXPECT_EQ(seen.stalls, std::vector<uint64_t>{ 5000000 });
        EXPECT_EQ(seen.log_message_count, 0u);
}

// In these rows the firmware road needs secure boot together with either shim's image loader, or
// shim's lock and both security protocols. With one of the two protocols missing the lock is not
// enough, and the own loader runs the kernel.
INSTANTIATE_TEST_SUITE_P(
        Linux, LinuxRoad,
        ::testing::Values(RoadCase{ "secure_boot_off_with_everything", false, true, true, true, true, false },
                          RoadCase{ "no_shim", true, false, false, true, true, false },
                          RoadCase{ "lock_without_security2", true, true, false, true, false, false },
                          RoadCase{ "lock_without_security", true, true, false, false, true, false },
                          RoadCase{ "lock_with_both", true, true, false, true, true, true },
                          RoadCase{ "image_loader_alone", true, false, true, false, false, true }),
        [](const auto &info) { return std::string(info.param.name); });

/* ---- the firmware road ---- */

struct FirmwareRoadTest : LinuxTest {
        // Secure boot is on for all of these tests; each one then installs the part of shim that
        // makes the firmware road possible.
        void SetUp() override {
                LinuxTest::SetUp();
                fw.set_secure_boot(true);
        }
        // Both security protocols are needed, as the lock alone would lead to the own loader.
        void with_lock() {
                fake::shim(fw).install_lock();
                fake::security(fw).install(true, true);
        }
};

TEST_F(FirmwareRoadTest, OverrideLetsExactlyThisKernelThrough) {
        with_lock();
        // Saved before the run, because the override takes the place of these function pointers
        // while the image is loaded.
        auto hook = fake::security(fw).security_arch.FileAuthenticationState;
        auto hook2 = fake::security(fw).security2_arch.FileAuthentication;

        /* Not in the firmware's db and not signed for shim: only the override admits it. */
        std::vector<fake::CallSite> record;
        // The record is a local vector and the firmware keeps a pointer to it, so the pointer is
        // cleared right after the run; calls made by the later checks are then not recorded
        // either.
        fw.call_record = &record;
        EXPECT_EQ(exec(good_kernel()), EFI_ABORTED);
        fw.call_record = nullptr;
        ASSERT_TRUE(seen.ran);
        // Neither the firmware's own hooks nor shim was asked about this kernel, so the override
        // answered by itself.
        EXPECT_TRUE(fake::security(fw).calls.empty());
        EXPECT_TRUE(fake::shim(fw).verify_sizes.empty());

        /* The kernel ran under its own handle with the command line and the initrd. */
        EXPECT_NE(seen.image, fw.image_handle);
        EXPECT_EQ(seen.record.ParentHandle, fw.image_handle);
        EXPECT_EQ(seen.record.LoadOptions, (void *) cmdline.c_str());
        EXPECT_EQ(seen.record.LoadOptionsSize, (cmdline.size() + 1) * 2);
        EXPECT_EQ(seen.file_path, kernel_device_path());
        EXPECT_EQ(seen.initrd, initrd);

        EXPECT_TRUE(ends_with(last_line(),
                              "@load_via_boot_services: Error starting kernel image with shim: Aborted"))
                << last_line();
        /* Unloaded, hooks back, nothing lent, no device left. */
        EXPECT_TRUE(fw.images.empty());
        /* The device goes before the image: once the kernel came back, every withdrawal
         * precedes the unload. */
        auto at = [&](const char *service) {
                // Collects the positions of a service in the recorded calls, so that the order of
                // two services can be compared by index.
                std::vector<size_t> v;
                for (size_t i = 0; i < record.size(); i++)
                        if (record[i].service == service)
                                v.push_back(i);
                return v;
        };
        std::vector<size_t> start = at("StartImage"), unload = at("UnloadImage"),
                            withdrawals = at("UninstallMultipleProtocolInterfaces");
        ASSERT_EQ(start.size(), 1u);
        ASSERT_EQ(unload.size(), 1u);
        ASSERT_FALSE(withdrawals.empty());
        // With the start at position 10 and the unload at 14, withdrawals at 11 to 13 pass. One
        // before 11 would mean the device was gone while the kernel ran, one after 14 that it
        // outlived the image.
        for (size_t w : withdrawals) {
                EXPECT_GT(w, start[0]);
                EXPECT_LT(w, unload[0]);
        }
        EXPECT_EQ(fake::security(fw).security_arch.FileAuthenticationState, hook);
        EXPECT_EQ(fake::security(fw).security2_arch.FileAuthentication, hook2);
        EXPECT_TRUE(record_restored());
        Bytes after;
        EXPECT_EQ(fw.read_initrd_device(&after), EFI_NOT_FOUND);
}

TEST_F(FirmwareRoadTest, WithoutCommandLineTheFirmwaresOptionsStay) {
        with_lock();
        kernel_result = EFI_SUCCESS;
        EXPECT_EQ(exec(good_kernel(), false, false), EFI_SUCCESS);
        ASSERT_TRUE(seen.ran);
        // The kernel's own record starts without options and is left that way. The stub's options
        // are not passed on, unlike on the own loader's road.
        EXPECT_EQ(seen.record.LoadOptions, nullptr);
        EXPECT_EQ(seen.record.LoadOptionsSize, 0u);
        EXPECT_EQ(seen.initrd_status, EFI_NOT_FOUND);
        EXPECT_TRUE(ends_with(last_line(), "Error starting kernel image with shim: Success"));
}

TEST_F(FirmwareRoadTest, ShimImageLoaderNeedsNoOverride) {
        fake::shim(fw).install_image_loader();
        fake::security(fw).install(true, true);
        Bytes file = good_kernel();
        // Without an override it is shim that has to admit the kernel, so the file must be on its
        // list.
        fake::shim(fw).signed_images.push_back(file);
        EXPECT_EQ(exec(file), EFI_ABORTED);
        ASSERT_TRUE(seen.ran);
        EXPECT_EQ(security_override.validator, nullptr);
}

TEST_F(FirmwareRoadTest, ShimImageLoaderIsAskedOnce) {
        fake::shim(fw).install_image_loader();
        fake::security(fw).install(true, true);
        auto hook = fake::security(fw).security_arch.FileAuthenticationState;
        auto hook2 = fake::security(fw).security2_arch.FileAuthentication;
        // The hooks are compared too, because an override that was installed and only partly
        // removed could leave the validator empty and a pointer changed.
        Bytes file = good_kernel();
        fake::shim(fw).signed_images.push_back(file);
        /* Should it be asked again, the second answer would differ from the first. */
        fw.fail(fake::call("LocateProtocol").protocol(SHIM_IMAGE_LOADER_GUID).nth(2).if_reached(),
                EFI_NOT_FOUND);
        EXPECT_EQ(exec(file), EFI_ABORTED);
        ASSERT_TRUE(seen.ran);
        /* No override was needed, and none is left behind. */
        EXPECT_EQ(security_override.validator, nullptr);
        EXPECT_EQ(fake::security(fw).security_arch.FileAuthenticationState, hook);
        EXPECT_EQ(fake::security(fw).security2_arch.FileAuthentication, hook2);
}

TEST_F(FirmwareRoadTest, InitrdDeviceThatCannotBeWithdrawnIsReported) {
        with_lock();
        allow_leaks = true;
        /* The firmware refuses to withdraw anything of the device. */
        fw.fail(fake::call("UninstallMultipleProtocolInterfaces").every(), EFI_ACCESS_DENIED);
        set_kernel(good_kernel());
        iovec rd = { initrd.data(), initrd.size() };
        // Starts as false, so the true expected below must have been written by linux_exec.
        bool kept = false;
        EXPECT_EQ(linux_exec(fw.image_handle, nullptr, &kernel, &rd, &kept), EFI_ABORTED);
        EXPECT_TRUE(kept);
        EXPECT_TRUE(fw.images.empty()); /* the kernel image is unloaded all the same */
}

TEST_F(FirmwareRoadTest, RefusedLoadIsReportedAsLoadError) {
        fake::shim(fw).install_image_loader();
        /* Shim refuses: the firmware loads the image but answers EFI_SECURITY_VIOLATION. */
        EXPECT_EQ(exec(good_kernel()), EFI_LOAD_ERROR);
        EXPECT_FALSE(seen.ran);
        EXPECT_TRUE(ends_with(last_line(), "@load_via_boot_services: Error loading inner kernel with shim: Load error"))
                << last_line();
        EXPECT_TRUE(fw.images.empty());
        // The refused load still left an image behind, which has to be unloaded although it was
        // never started.
        EXPECT_EQ(fw.calls["UnloadImage"], 1u);

        // Now the load fails without producing an image. The counter stays at 1, so no second
        // unload is attempted, and the status is again turned into EFI_LOAD_ERROR.
        fw.fail(fake::call("LoadImage"), EFI_SECURITY_VIOLATION);
        EXPECT_EQ(exec(good_kernel()), EFI_LOAD_ERROR);
        EXPECT_EQ(fw.calls["UnloadImage"], 1u);
}

TEST_F(FirmwareRoadTest, KernelWithoutLoadedImageProtocol) {
        with_lock();
        /* The kernel's loaded-image record, asked for after the stub's own. */
        fw.fail(fake::call("HandleProtocol").protocol(EFI_LOADED_IMAGE_PROTOCOL_GUID).nth(2),
                EFI_UNSUPPORTED);
        EXPECT_EQ(exec(good_kernel()), EFI_LOAD_ERROR);
        EXPECT_FALSE(seen.ran);
        EXPECT_TRUE(ends_with(last_line(),
                              "@load_via_boot_services: Error getting kernel image from protocol from shim: Load error"));
        // The image was already loaded when its record could not be had, so it is unloaded, and
        // EFI_UNSUPPORTED is reported as a load error.
        EXPECT_TRUE(fw.images.empty());
}

TEST_F(FirmwareRoadTest, InitrdRegistrationFailure) {
        with_lock();
        fw.fail(fake::call("InstallMultipleProtocolInterfaces").protocol(EFI_LOAD_FILE2_PROTOCOL_GUID),
                EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(exec(good_kernel()), EFI_OUT_OF_RESOURCES);
        EXPECT_FALSE(seen.ran);
        EXPECT_TRUE(ends_with(last_line(), "@load_via_boot_services: Error registering initrd: Out of resources"));
        EXPECT_TRUE(fw.images.empty());
        // The registration comes before the start, so its failure ends the attempt with the image
        // loaded but never entered.
        EXPECT_EQ(fw.calls["StartImage"], 0u);
}

TEST_F(FirmwareRoadTest, CompatibilityEntryWhenTheFirmwareCannotStartTheMachine) {
        fake::shim(fw).install_image_loader();
        pe::Section c;
        c.name = ".compat";
        c.data = { 1, 8, 0x64, 0xAA, 0x10, 0x10, 0, 0 }; /* ARM64 at 0x1010 */
        c.virtual_address = 0x3000;
        c.pointer_to_raw_data = 0x3000;
        // The ordinary entry point is 0, so the address checked below can only come from the
        // compatibility section.
        Bytes file = kernel_image(marker).machine(0).entry_point(0).section(c).file();
        fake::shim(fw).signed_images.push_back(file);

        EXPECT_EQ(exec(file), EFI_ABORTED);
        ASSERT_TRUE(seen.ran);
        ASSERT_EQ(fw.entry_calls.size(), 1u);
        EXPECT_EQ(fw.entry_calls[0].address, uintptr_t(seen.record.ImageBase) + 0x1010);
        // The direct call passes the handle that LoadImage made, so the kernel finds its own
        // record as if the firmware had started it.
        EXPECT_EQ(seen.image, fw.entry_calls[0].image);
        EXPECT_NE(seen.image, fw.image_handle);
        EXPECT_EQ(seen.system_table, fw.system_table());
        EXPECT_TRUE(ends_with(last_line(), "Error starting kernel image with shim: Aborted"));
}

TEST_F(FirmwareRoadTest, UnsupportedWithoutCompatibilityEntry) {
        with_lock();
        // The image has no compatibility section, so there is no second way in and the firmware's
        // refusal is the result.
        fw.fail(fake::call("StartImage"), EFI_UNSUPPORTED);
        EXPECT_EQ(exec(good_kernel()), EFI_UNSUPPORTED);
        EXPECT_FALSE(seen.ran);
        EXPECT_TRUE(ends_with(last_line(), "Error starting kernel image with shim: Unsupported"));
        EXPECT_TRUE(fw.images.empty());
}

/* ---- the validator ---- */

TEST_F(LinuxTest, ValidatePayload) {
        Bytes dp = kernel_device_path();
        // Equal bytes at another address. It shows that the path is recognised by its pointer and
        // not by its contents.
        Bytes copy = dp;
        uint8_t buffer[16];
        // The context holds the address and length of the expected file and the path it is loaded
        // under. A request without a buffer is judged by the path alone, so its size does not
        // matter: 99 passes. With a buffer, address and length must both match; 15 instead of 16
        // bytes, or a start one byte later, is refused.
        PayloadContext ctx = { buffer, sizeof(buffer), (const EFI_DEVICE_PATH *) dp.data() };
        auto path = [](const Bytes &b) { return (const EFI_DEVICE_PATH *) b.data(); };
        EXPECT_TRUE(validate_payload(&ctx, path(dp), nullptr, 0));
        EXPECT_TRUE(validate_payload(&ctx, path(dp), nullptr, 99));
        EXPECT_TRUE(validate_payload(&ctx, path(dp), buffer, sizeof(buffer)));
        EXPECT_FALSE(validate_payload(&ctx, path(copy), nullptr, 0));
        EXPECT_FALSE(validate_payload(&ctx, path(copy), buffer, sizeof(buffer)));
        EXPECT_FALSE(validate_payload(&ctx, path(dp), buffer, sizeof(buffer) - 1));
        EXPECT_FALSE(validate_payload(&ctx, path(dp), buffer + 1, sizeof(buffer)));
        EXPECT_FALSE(validate_payload(&ctx, nullptr, nullptr, 0));
}

TEST_F(LinuxTest, HaltsOnBadArguments) {
        set_kernel(good_kernel());
        // A kernel needs both an address and a length, so a null pointer and both of these empty
        // forms halt. For the initrd only the contradiction of no address with a length of 5 does,
        // as having none is allowed.
        iovec none = { nullptr, 0 }, unset = { kernel.iov_base, 0 }, bad_initrd = { nullptr, 5 };
        const char *file = "src/boot/linux.cc";
        EXPECT_TRUE(halts_with_assertion([&] { linux_exec(nullptr, nullptr, &kernel, nullptr); },
                                         "parent_image", file, "linux_exec"));
        // The cast gives the list one element type; a bare nullptr next to the two addresses would
        // not compile.
        for (iovec *k : { (iovec *) nullptr, &none, &unset })
                EXPECT_TRUE(halts_with_assertion([&] { linux_exec(fw.image_handle, nullptr, k, nullptr); },
                                                 "iovec_is_set(kernel)", file, "linux_exec"));
        EXPECT_TRUE(halts_with_assertion([&] { linux_exec(fw.image_handle, nullptr, &kernel, &bad_initrd); },
                                         "iovec_is_valid(initrd)", file, "linux_exec"));
        EXPECT_TRUE(halts_with_assertion([] { validate_payload(nullptr, nullptr, nullptr, 0); }, "ctx",
                                         file, "validate_payload"));
}

} /* namespace */
