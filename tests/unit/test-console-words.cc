/* The console= words that a single VirtIO console adds to the kernel command line. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake-firmware.h"
#include "fake-pci-io.h"
#include "helpers/firmware-test.h"

#include "boot/console.h"
#include "boot/efi-log.h"
#include "boot/efi-pci.h"
#include "boot/efi-string.h"
#include "boot/util.h"

using namespace zl;

namespace {

// Runs cmdline_append_console and its two probes, has_virtio_console_pci_device and
// has_graphics_output, against a fake firmware and checks both the resulting command line and the
// log. A test first puts PCI devices and perhaps a graphics output into fw, then sets up any
// failures, then calls the code and last compares the messages that were logged. The outcome rests
// on three questions: whether the line already has a console= word, whether there is exactly one
// VirtIO console, and whether there is a graphics output.
struct ConsoleWordsTest : testhelp::FirmwareTest {
        void SetUp() override {
                FirmwareTest::SetUp();
                // At LOG_INFO a successful append prints nothing, as the last test shows, so the
                // message checks need the debug level.
                log_max_level = LOG_DEBUG;
        }
        /* cmdline_append_console on a copy of text (NULL: none); the result ("<null>" for
         * none). */
        std::string append(const char16_t *text) {
                // The function gets the address of the owning pointer, because it may have to put
                // a new string there: a null pointer can come back as "console=hvc0". The copy
                // keeps the table's literals out of that exchange.
                PoolPtr<CHAR16> c(text ? xstrdup16(text) : nullptr);
                cmdline_append_console(&c);
                // A null result gets its own marker so that it cannot be confused with an empty
                // command line.
                return c ? fake::to_utf8(std::u16string(c.get())) : "<null>";
        }
        /* The PCI handles in the order the firmware lists them. */
        std::vector<EFI_HANDLE> listed() {
                size_t n = 0;
                EFI_HANDLE *h = nullptr;
                EXPECT_EQ(BS->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &n, &h),
                          EFI_SUCCESS);
                // The handles are copied out before the buffer is freed, since the caller of
                // LocateHandleBuffer owns it.
                std::vector<EFI_HANDLE> v(h, h + n);
                pool_free(h);
                return v;
        }
};

struct Device {
        uint16_t vendor, device;
};
// Each of the two decoys shares one number with the real console, the vendor or the device, so a
// match on only one of them would fail a case.
constexpr Device virtio_console{ 0x1AF4, 0x1003 }, virtio_blk{ 0x1AF4, 0x1001 },
        other_console{ 0x8086, 0x1003 };

struct WordsCase {
        const char *what;
        const char16_t *cmdline;
        std::vector<Device> devices;
        bool graphics;
        std::string result;
        // Only the last line is compared. With a graphics output that is the tty0 line, and the
        // hvc0 line logged before it is not checked here.
        std::string last_message;
};

// A console= word counts at the start of the line or after a space; after a tab or inside
// "myconsole=x" it does not, and console=hvc0 is still appended. The graphics output alone adds
// nothing: console=tty0 comes only together with console=hvc0, and after it. Two VirtIO consoles
// give the same result as none.
const WordsCase words_cases[] = {
        { "names_a_console_later", u"quiet console=ttyS0", { virtio_console }, true,
          "quiet console=ttyS0", "Kernel command line already contains console=, not adding one." },
        { "names_a_console_first", u"console=ttyAMA0", { virtio_console }, false,
          "console=ttyAMA0", "Kernel command line already contains console=, not adding one." },
        { "word_that_only_contains_console", u"myconsole=x", { virtio_console }, false,
          "myconsole=x console=hvc0", "Appending console=hvc0 to kernel command line." },
        { "tab_before_console_is_no_word_start", u"quiet\tconsole=x", { virtio_console }, false,
          "quiet\tconsole=x console=hvc0", "Appending console=hvc0 to kernel command line." },
        { "no_command_line", nullptr, { virtio_console }, false, "console=hvc0",
          "Appending console=hvc0 to kernel command line." },
        { "empty_command_line", u"", { virtio_console }, false, "console=hvc0",
          "Appending console=hvc0 to kernel command line." },
        { "with_a_graphics_output", u"quiet", { virtio_blk, virtio_console }, true,
          "quiet console=hvc0 console=tty0", "Appending console=tty0 to kernel command line." },
        { "no_command_line_graphics_output", nullptr, { virtio_console }, true,
          "console=hvc0 console=tty0", "Appending console=tty0 to kernel command line." },
        { "two_virtio_consoles", u"quiet", { virtio_console, virtio_console }, true, "quiet",
          "No serial or VirtIO console found, not adding console= to kernel command line." },
        { "only_other_devices", u"quiet", { virtio_blk, other_console }, true, "quiet",
          "No serial or VirtIO console found, not adding console= to kernel command line." },
        { "no_pci_at_all", nullptr, {}, true, "<null>",
          "No serial or VirtIO console found, not adding console= to kernel command line." },
};

struct ConsoleWordsCase : ConsoleWordsTest, ::testing::WithParamInterface<WordsCase> {};

TEST_P(ConsoleWordsCase, WordsByCommandLineAndDevices) {
        const WordsCase &c = GetParam();
        for (const Device &d : c.devices)
                fake::pci(fw).add(d.vendor, d.device);
        // The graphics output must be in place before append runs, because the code looks for it
        // during that call.
        if (c.graphics)
                fake::install_graphics_output(fw);
        EXPECT_EQ(append(c.cmdline), c.result);
        EXPECT_EQ(last_message(), c.last_message);
}

// The what strings become test names, so they have to be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Words, ConsoleWordsCase, ::testing::ValuesIn(words_cases),
                         [](const ::testing::TestParamInfo<WordsCase> &i) { return std::string(i.param.what); });

// The order in which the handles are listed is not taken for granted: the expected lines are built
// from the listed order.
TEST_F(ConsoleWordsTest, ScanLinesAndItsStopAtTheSecondConsole) {
        fake::pci(fw).add(0x1AF4, 0x1003);
        fake::pci(fw).add(0x1AF4, 0x1003);
        fake::pci(fw).add(0x1234, 0x5678);
        std::vector<EFI_HANDLE> order = listed();
        ASSERT_EQ(order.size(), 3u);
        /* Which listed index holds the other device: the scan stops at the second console. */
        size_t other = 0;
        for (size_t i = 0; i < order.size(); i++)
                if (order[i] == fake::pci(fw).devices[2]->handle)
                        other = i;
        fw.clear_console();
        EXPECT_FALSE(has_virtio_console_pci_device());
        std::vector<std::string> expected = { "Found 3 PCI devices, scanning for VirtIO console..." };
        size_t consoles = 0;
        // This repeats the scan's own stopping rule. With the other device at index 1 all three
        // devices get a line; with it at index 2 the second console is reached at index 1 and the
        // loop ends after two lines.
        for (size_t i = 0; i < order.size() && consoles < 2; i++) {
                bool is_console = i != other;
                char line[64];
                snprintf(line, sizeof line, "PCI device %zu: vendor=%04x device=%04x", i,
                         is_console ? 0x1af4 : 0x1234, is_console ? 0x1003 : 0x5678);
                expected.push_back(line);
                consoles += is_console;
        }
        expected.push_back("There is more than one VirtIO console PCI device, cannot determine which one is the console.");
        EXPECT_EQ(messages(), expected);
}

TEST_F(ConsoleWordsTest, UnreadableDeviceIsSkippedButKeepsItsNumber) {
        for (int i = 0; i < 3; i++)
                fake::pci(fw).add_virtio_console();
        /* The first listed device cannot be read, the second cannot be opened: neither
         * counts, so of three consoles exactly one is found. */
        std::vector<EFI_HANDLE> order = listed();
        // This failure names no handle, so it hits the first read, that of listed device 0. It is
        // used up there, and device 2 can be read normally.
        fw.fail(fake::call("PciIo.Pci.Read"), EFI_DEVICE_ERROR);
        fw.fail(fake::call("HandleProtocol").protocol(EFI_PCI_IO_PROTOCOL_GUID).handle(order[1]),
                EFI_UNSUPPORTED);
        fw.clear_console();
        // Device 2 keeps its listed number in the log although it is the only one that gets a
        // line. Without a graphics output only console=hvc0 is added.
        EXPECT_EQ(append(u"quiet"), "quiet console=hvc0");
        EXPECT_EQ(messages(), (std::vector<std::string>{
                                      "Found 3 PCI devices, scanning for VirtIO console...",
                                      "PCI device 2: vendor=1af4 device=1003",
                                      "Found exactly one VirtIO console PCI device.",
                                      "No EFI Graphics Output Protocol found: Not found",
                                      "Appending console=hvc0 to kernel command line.",
                              }));
}

// A console is present, but without a handle list it cannot be seen. The failure is not passed on:
// the command line stays null, and no graphics line is logged because that question comes up only
// once a console is found.
TEST_F(ConsoleWordsTest, FailedHandleListMeansNoConsole) {
        fake::pci(fw).add_virtio_console();
        fw.fail(fake::call("LocateHandleBuffer").protocol(EFI_PCI_IO_PROTOCOL_GUID), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(append(nullptr), "<null>");
        EXPECT_EQ(messages(), (std::vector<std::string>{
                                      "Failed to locate PCI I/O protocol handles, assuming no VirtIO console: Out of resources",
                                      "No serial or VirtIO console found, not adding console= to kernel command line.",
                              }));
}

TEST_F(ConsoleWordsTest, SingleConsoleScanAndGraphicsLines) {
        fake::pci(fw).add_virtio_console();
        fake::install_graphics_output(fw);
        EXPECT_TRUE(has_virtio_console_pci_device());
        EXPECT_TRUE(has_graphics_output());
        EXPECT_EQ(messages(), (std::vector<std::string>{
                                      "Found 1 PCI devices, scanning for VirtIO console...",
                                      "PCI device 0: vendor=1af4 device=1003",
                                      "Found exactly one VirtIO console PCI device.",
                                      "EFI Graphics Output Protocol found.",
                              }));
}

// The level changes only what is printed; the word is appended all the same. It has to be lowered
// here because SetUp has raised it.
TEST_F(ConsoleWordsTest, DebugLinesAreHiddenAtTheDefaultLevel) {
        log_max_level = LOG_INFO;
        fake::pci(fw).add_virtio_console();
        EXPECT_EQ(append(u"quiet"), "quiet console=hvc0");
        EXPECT_EQ(fw.console_lines(), std::vector<std::string>{});
}

} /* namespace */
