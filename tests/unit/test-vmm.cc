/* The virtual machine's boot volume: the VMMBootOrder variables in their order, the fallback
 * to the first volume with "\EFI", and the firmware failures on the way. */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fake-firmware.h"
#include "fake-smbios.h"
#include "helpers/expect-assertion.h"
#include "helpers/firmware-test.h"

#include "boot/efi-smbios.h"
#include "boot/util.h"
#include "boot/vmm.h"

using namespace zl;
using testhelp::halts_with_assertion;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr EFI_GUID PART_GUID = { 0x11111111, 0x2222, 0x3333, { 4, 4, 5, 5, 5, 5, 5, 5 } };

struct VmmTest : testhelp::FirmwareTest {
        /* A partition volume of the disk on PCI device `disk`, with or without "\EFI". */
        fake::FileSystem &volume(uint8_t disk, uint32_t partition, bool with_efi) {
                fake::FileSystem &fs = fw.add_file_system();
                fw.set_device_path(fs.handle, disk_path(disk).hard_drive_gpt(partition, 2048, 4096, PART_GUID).end());
                if (with_efi)
                        fs.add_dir("\\EFI\\BOOT");
                else
                        fs.add_file("\\loader\\x", "x");
                return fs;
        }
        static fake::DevicePath disk_path(uint8_t disk) { return fake::DevicePath().pci_root(0).pci(disk, 0); }
        void boot_order(unsigned n, const Bytes &data) {
                char name[32];
                snprintf(name, sizeof(name), "VMMBootOrder%04x", n);
                fw.variables[{ VMM_BOOT_ORDER_GUID, fake::to_utf16(name) }] = { 6, data };
        }
        /* vmm_open, expecting success with the root of fs; the root is closed again. */
        void expect_opens(const fake::FileSystem &fs) {
                EFI_HANDLE dev = nullptr;
                EFI_FILE_PROTOCOL *dir = nullptr;
                ASSERT_EQ(vmm_open(&dev, &dir), EFI_SUCCESS);
                EXPECT_EQ(dev, fs.handle);
                ASSERT_NE(dir, nullptr);
                EXPECT_EQ(fs.open_paths(), std::vector<std::string>{ "\\" });
                dir->Close(dir);
        }
        EFI_STATUS open_fails() {
                EFI_HANDLE dev = reinterpret_cast<EFI_HANDLE>(1);
                EFI_FILE_PROTOCOL *dir = reinterpret_cast<EFI_FILE_PROTOCOL *>(2);
                EFI_STATUS s = vmm_open(&dev, &dir);
                EXPECT_EQ(dev, reinterpret_cast<EFI_HANDLE>(1));
                EXPECT_EQ(dir, reinterpret_cast<EFI_FILE_PROTOCOL *>(2));
                return s;
        }
        void TearDown() override {
                EXPECT_EQ(fw.open_files_report(), "");
                EXPECT_EQ(fw.console_lines(), std::vector<std::string>{});
                FirmwareTest::TearDown();
        }
        /* The file systems in the order LocateHandleBuffer lists them. */
        std::vector<fake::FileSystem *> in_handle_order() {
                std::vector<fake::FileSystem *> v;
                for (auto &[h, list] : fw.handles)
                        for (auto &fs : fw.file_systems)
                                if (fs->handle == h)
                                        v.push_back(fs.get());
                return v;
        }
};

TEST_F(VmmTest, BootOrderEntriesInTheirOrder) {
        volume(1, 1, false);
        volume(1, 2, false);
        fake::FileSystem &b = volume(2, 1, true);
        volume(3, 1, true);
        boot_order(0, disk_path(1).end());
        boot_order(1, disk_path(2).end());
        expect_opens(b);
        /* Drivers were connected before the volumes were listed. */
        EXPECT_FALSE(fw.connect_calls.empty());
}

TEST_F(VmmTest, NumbersAreFourLowerCaseHexDigits) {
        /* Both volumes hold "\EFI": only entry 000a names the one that the fallback to any
         * volume would not take, so a decimal name (0010) or an upper-case one (000A, naming
         * the other) ends on the wrong volume. */
        volume(1, 1, true);
        volume(2, 1, true);
        std::vector<fake::FileSystem *> order = in_handle_order();
        auto disk_of = [&](const fake::FileSystem *fs) { return fs == &*fw.file_systems[0] ? 1 : 2; };
        for (unsigned n = 0; n < 10; n++)
                boot_order(n, disk_path(7).end());
        boot_order(0xa, disk_path(disk_of(order[1])).end());
        fw.variables[{ VMM_BOOT_ORDER_GUID, u"VMMBootOrder000A" }] = { 6, disk_path(disk_of(order[0])).end() };
        expect_opens(*order[1]);
}

TEST_F(VmmTest, WithoutBootOrderTheFirstVolumeWithEfi) {
        volume(1, 1, false);
        volume(2, 1, true);
        volume(3, 1, true);
        volume(4, 1, false);
        fake::FileSystem *first = nullptr;
        for (fake::FileSystem *fs : in_handle_order())
                if (!first && fs->find("\\EFI"))
                        first = fs;
        expect_opens(*first);
}

TEST_F(VmmTest, ExhaustedBootOrderFallsBackToAnyVolume) {
        fake::FileSystem &b = volume(2, 1, true);
        boot_order(0, disk_path(7).end());
        boot_order(1, disk_path(8).end());
        expect_opens(b);
        /* Two reads each of 0000 and 0001, one of the missing 0002. */
        EXPECT_EQ(fw.calls["GetVariable"], 5u);
}

TEST_F(VmmTest, InvalidEntryEndsTheBootOrder) {
        volume(3, 1, true);
        volume(2, 1, true);
        fake::FileSystem *first = in_handle_order().front();
        /* Bytes that are no device path: the any-volume test follows at once, and
         * VMMBootOrder0001 (naming the other volume) is never read. */
        boot_order(0, Bytes{ 1, 2, 3 });
        boot_order(1, first == &*fw.file_systems[0] ? disk_path(2).end() : disk_path(3).end());
        expect_opens(*first);
        EXPECT_EQ(fw.calls["GetVariable"], 2u);
        /* An entry of size 0 is no device path either. */
        boot_order(0, Bytes{});
        fw.calls.clear();
        expect_opens(*first);
        EXPECT_EQ(fw.calls["GetVariable"], 1u);
}

TEST_F(VmmTest, NothingFits) {
        volume(1, 1, false);
        EXPECT_EQ(open_fails(), EFI_NOT_FOUND);
        boot_order(0, disk_path(1).end());
        EXPECT_EQ(open_fails(), EFI_NOT_FOUND);
}

TEST_F(VmmTest, NoFileSystemAtAll) {
        boot_order(0, disk_path(1).end());
        EXPECT_EQ(open_fails(), EFI_NOT_FOUND);
        fw.fail(fake::call("LocateHandleBuffer").protocol(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID), EFI_OUT_OF_RESOURCES);
        volume(1, 1, true);
        EXPECT_EQ(open_fails(), EFI_OUT_OF_RESOURCES);
}

TEST_F(VmmTest, VolumeWithoutDevicePathEndsTheSearch) {
        fake::FileSystem &bare = fw.add_file_system();
        bare.add_dir("\\EFI");
        EXPECT_EQ(open_fails(), EFI_UNSUPPORTED);
}

TEST_F(VmmTest, VolumesThatCannotBeOpenedAreSkipped) {
        fake::FileSystem &a = volume(1, 1, true);
        fake::FileSystem &b = volume(1, 2, true);
        boot_order(0, disk_path(1).end());
        std::vector<fake::FileSystem *> order = in_handle_order();
        fake::FileSystem *second = order[1];
        /* The first volume refuses to open, then the first volume's "\EFI" cannot be opened. */
        fw.fail(fake::call("SimpleFileSystem.OpenVolume"), EFI_DEVICE_ERROR);
        expect_opens(*second);
        fw.fail(fake::call("File.Open").file("\\"), EFI_DEVICE_ERROR);
        expect_opens(*second);
        (void) a;
        (void) b;
}

TEST_F(VmmTest, RunningInVirtualMachine) {
        struct Case {
                const char *name;
                std::optional<uint8_t> ext2; /* nothing: no SMBIOS at all */
                bool vm;
        } cases[] = {
                { "no SMBIOS", std::nullopt, false },
                { "a real machine", uint8_t(0x0c), false },
                { "a virtual machine", SMBIOS_BIOS_EXT2_VIRTUAL_MACHINE, true },
                { "among other bits", uint8_t(0xff), true },
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                running_in_virtual_machine_cached = -1;
                {
                        fake::Smbios smbios(fw);
                        if (c.ext2)
                                smbios.install3(fake::SmbiosTable().bios(20, *c.ext2).end().bytes);
                        EXPECT_EQ(running_in_virtual_machine(), c.vm);
                        EXPECT_EQ(running_in_virtual_machine_cached, int(c.vm));
                }
                /* Asked once per run: without the tables the answer stays. */
                EXPECT_EQ(running_in_virtual_machine(), c.vm);
        }
        running_in_virtual_machine_cached = -1;
}

TEST_F(VmmTest, OutputsAsserted) {
        EFI_HANDLE dev;
        EFI_FILE_PROTOCOL *dir;
        EXPECT_TRUE(halts_with_assertion([&] { vmm_open(nullptr, &dir); }, "ret_vmm_dev",
                                         "src/boot/vmm.cc", "vmm_open"));
        EXPECT_TRUE(halts_with_assertion([&] { vmm_open(&dev, nullptr); }, "ret_vmm_dir",
                                         "src/boot/vmm.cc", "vmm_open"));
        allow_leaks = true;
        fw.clear_console();
}

} /* namespace */

namespace {

using VmmModes = testhelp::InEveryMode<VmmTest>;
INSTANTIATE_FIRMWARE_MODES(VmmModes);

/* A firmware that over-reports the variable's size leaves the boot order unread: the
 * any-volume test follows. */
TEST_P(VmmModes, BootOrderVariableAgainstTheFirmware) {
        volume(1, 1, true);
        volume(2, 1, true);
        fake::FileSystem *named = in_handle_order().back();
        fake::FileSystem *first = in_handle_order().front();
        boot_order(0, named == &*fw.file_systems[0] ? disk_path(1).end() : disk_path(2).end());
        expect_opens(misbehaving() ? *first : *named);
}

} /* namespace */
