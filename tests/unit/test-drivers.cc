/* Drivers of the boot volume: which files of the drivers directory are loaded, what happens to
 * a driver that is refused or fails, and the reconnection of every handle. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake-firmware.h"
#include "helpers/expect-assertion.h"
#include "helpers/firmware-test.h"
#include "helpers/kernel-image.h"

#include "boot/drivers.h"
#include "boot/util.h"

using namespace zl;
using testhelp::halts_with_assertion;
using Bytes = std::vector<uint8_t>;

namespace {

// Ends in a backslash so that a file name can be appended directly; the messages of the code print
// the directory without it.
constexpr const char *DIR = "\\EFI\\zelmora\\drivers\\";

// Sets up a boot volume as the loader would find it: a file system with a device path, and a
// loaded image that says it came from that volume.
struct DriversTest : testhelp::FirmwareTest {
        fake::FileSystem *fs = nullptr;
        // Null until the volume is open, which TearDown relies on when SetUp stops early.
        EFI_FILE_PROTOCOL *root = nullptr;
        std::vector<std::string> started; /* the drivers whose entry ran, by name */

        void SetUp() override {
                FirmwareTest::SetUp();
                fs = &fw.add_file_system();
                // The load needs the path of the volume to build the path of each driver file; the
                // "device path" case below shows what happens when it cannot be had.
                fw.set_device_path(fs->handle, fake::DevicePath().pci_root(0).pci(3, 0).end());
                fw.loaded_image.DeviceHandle = fs->handle;
                fw.install_protocol(fw.image_handle, EFI_LOADED_IMAGE_PROTOCOL_GUID, &fw.loaded_image);
                ASSERT_EQ(open_volume(fs->handle, &root), EFI_SUCCESS);
        }
        void TearDown() override {
                // A failed assertion in SetUp skips the test body but not TearDown, so the root
                // may never have been opened.
                if (root)
                        root->Close(root);
                /* Drivers that started stay resident; they are no leak of the code. */
                std::vector<EFI_HANDLE> images;
                // The handles are collected first, because unloading an image changes the very map
                // that is being walked.
                for (auto &[h, image] : fw.images)
                        images.push_back(h);
                for (EFI_HANDLE h : images)
                        BS->UnloadImage(h);
                // Last, so that the base fixture no longer finds the root open or a driver loaded.
                FirmwareTest::TearDown();
        }
        /* A driver file (subsystem 11 by default) whose entry answers status. */
        void add_driver(const std::string &name, EFI_STATUS status = EFI_SUCCESS, uint16_t subsystem = 11) {
                // The entry runs long after add_driver has returned, so name and status are
                // captured by value; the fixture itself outlives the drivers. The marker bytes tie
                // the file to this function when the image is started.
                Bytes marker = fw.register_kernel([this, name, status](EFI_HANDLE, EFI_SYSTEM_TABLE *) {
                        started.push_back(name);
                        return status;
                });
                // The subsystem in the image header is what tells the kinds apart: 10 is an
                // application, 11 a boot service driver and 12 a runtime driver.
                fs->add_file(DIR + name, testhelp::kernel_image(marker).subsystem(subsystem).file());
        }
        EFI_STATUS load() { return load_drivers(fw.image_handle, &fw.loaded_image, root); }
        // Counts the images still loaded, whether or not their entry ever ran.
        size_t resident() const { return fw.images.size(); }
};

// Each file but one breaks a rule: foo.efi lacks the architecture suffix, the second begins with a
// dot, and the last is a directory. Net-AA64.EFI shows that the suffix is compared without regard
// to case.
TEST_F(DriversTest, OnlyDriverFilesAreLoaded) {
        add_driver("foo.efi");
        add_driver(".hidden-aa64.efi");
        add_driver("Net-AA64.EFI");
        fs->add_dir(std::string(DIR) + "sub-aa64.efi");
        EXPECT_EQ(load(), EFI_SUCCESS);
        EXPECT_EQ(started, std::vector<std::string>{ "Net-AA64.EFI" });
        EXPECT_EQ(resident(), 1u);
        // Files that do not qualify are passed over without a message.
        EXPECT_EQ(fw.console_lines(), std::vector<std::string>{});
        /* Loaded from its file on the boot volume, with this image as its parent. */
        const EFI_LOADED_IMAGE_PROTOCOL &r = fw.images.begin()->second->record;
        EXPECT_EQ(r.DeviceHandle, fs->handle);
        EXPECT_EQ(r.ParentHandle, fw.image_handle);
        /* Then every handle is connected again, recursively. */
        EXPECT_EQ(fw.connect_calls.size(), fw.handles.size());
        for (auto &[h, recursive] : fw.connect_calls)
                EXPECT_TRUE(recursive);
        EXPECT_EQ(fs->open_count(), 1u); /* the root only */
}

TEST_F(DriversTest, RuntimeDriversCountToo) {
        add_driver("rt-aa64.efi", EFI_SUCCESS, 12);
        EXPECT_EQ(load(), EFI_SUCCESS);
        EXPECT_EQ(started, std::vector<std::string>{ "rt-aa64.efi" });
        EXPECT_EQ(resident(), 1u);
}

// Four drivers, of which only the last may stay: one is of the wrong kind, two return an error
// from their entry.
TEST_F(DriversTest, RefusedAndFailingDriversAreUnloaded) {
        add_driver("app-aa64.efi", EFI_SUCCESS, 10);
        add_driver("broken-aa64.efi", EFI_DEVICE_ERROR);
        add_driver("quits-aa64.efi", EFI_ABORTED);
        add_driver("good-aa64.efi");
        EXPECT_EQ(load(), EFI_SUCCESS);
        /* The application is refused before it runs. */
        EXPECT_EQ(started, (std::vector<std::string>{ "broken-aa64.efi", "quits-aa64.efi", "good-aa64.efi" }));
        // Three drivers go but only two messages appear: EFI_ABORTED is how a driver says that it
        // does not want to stay, so it is unloaded quietly.
        EXPECT_EQ(messages(), (std::vector<std::string>{
                                      "Image app-aa64.efi is not a driver, refusing.",
                                      "Failed to start image broken-aa64.efi: Device error",
                              }));
        for (const std::string &l : fw.console_lines())
                EXPECT_TRUE(l.rfind("src/boot/drivers.cc:", 0) == 0 && l.find("@load_one_driver: ") != l.npos)
                        << l;
        EXPECT_EQ(resident(), 1u);
        // One driver that stayed is enough for the reconnection.
        EXPECT_FALSE(fw.connect_calls.empty());
}

// A driver that fails is not a failure of the boot, so the status is still success. With no new
// driver resident there is nothing to connect, and even the list of handles is not fetched.
TEST_F(DriversTest, EveryDriverFailingStillSucceedsWithoutReconnection) {
        add_driver("a-aa64.efi", EFI_DEVICE_ERROR);
        add_driver("b-aa64.efi", EFI_ABORTED);
        EXPECT_EQ(load(), EFI_SUCCESS);
        EXPECT_EQ(resident(), 0u);
        EXPECT_TRUE(fw.connect_calls.empty());
        EXPECT_EQ(fw.calls["LocateHandleBuffer"], 0u);
}

// The directory is optional: its absence is neither an error nor worth a message.
TEST_F(DriversTest, NoDriversDirectory) {
        EXPECT_EQ(load(), EFI_SUCCESS);
        EXPECT_EQ(fw.console_lines(), std::vector<std::string>{});
        EXPECT_TRUE(fw.connect_calls.empty());
        /* An empty one does no more. */
        fs->add_dir(DIR);
        EXPECT_EQ(load(), EFI_SUCCESS);
        EXPECT_TRUE(fw.connect_calls.empty());
        EXPECT_EQ(fs->open_count(), 1u);
}

// Each case breaks one step of loading a single driver and checks that the next driver is not
// affected.
TEST_F(DriversTest, PerDriverFailures) {
        struct Case {
                const char *name;
                // Gets the fixture and not just the firmware, because the first case needs the
                // handle of the volume.
                std::function<void(DriversTest &)> arm;
                const char *message;
        } cases[] = {
                { "device path",
                  [](DriversTest &t) {
                          // Narrowed to the protocol and the handle, so that other lookups do not
                          // use up the failure.
                          t.fw.fail(fake::call("HandleProtocol").protocol(EFI_DEVICE_PATH_PROTOCOL_GUID).handle(t.fs->handle),
                                    EFI_UNSUPPORTED);
                  },
                  "Error making file device path: Unsupported" },
                { "load",
                  [](DriversTest &t) { t.fw.fail(fake::call("LoadImage"), EFI_LOAD_ERROR); },
                  "Failed to load image one-aa64.efi: Load error" },
                { "loaded-image protocol",
                  [](DriversTest &t) {
                          t.fw.fail(fake::call("HandleProtocol").protocol(EFI_LOADED_IMAGE_PROTOCOL_GUID),
                                    EFI_UNSUPPORTED);
                  },
                  "Failed to find protocol in driver image one-aa64.efi: Unsupported" },
                { "start",
                  [](DriversTest &t) { t.fw.fail(fake::call("StartImage"), EFI_OUT_OF_RESOURCES); },
                  "Failed to start image one-aa64.efi: Out of resources" },
        };
        // An armed failure hits one call, and one-aa64.efi is loaded first, so it is the driver
        // that fails and two-aa64.efi the one that gets through.
        add_driver("one-aa64.efi");
        add_driver("two-aa64.efi");
        for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                // Messages, starts and connections are recorded across load() calls, so each case
                // has to begin with empty records.
                fw.clear_console();
                started.clear();
                fw.connect_calls.clear();
                c.arm(*this);
                EXPECT_EQ(load(), EFI_SUCCESS);
                EXPECT_EQ(messages(), std::vector<std::string>{ c.message });
                /* The other driver still loads, and only it stays. */
                EXPECT_EQ(started, std::vector<std::string>{ "two-aa64.efi" });
                EXPECT_EQ(resident(), 1u);
                EXPECT_FALSE(fw.connect_calls.empty());
                // Removes the survivor; otherwise the next case would count two resident images.
                BS->UnloadImage(fw.images.begin()->first);
        }
}

// Unlike a failing driver, a directory that exists but cannot be opened or read does end the load
// with its status.
TEST_F(DriversTest, DirectoryFailures) {
        add_driver("x-aa64.efi");
        // Matched by the root, since that is the file on which Open is called to reach the
        // directory.
        fw.fail(fake::call("File.Open").file("\\"), EFI_DEVICE_ERROR);
        EXPECT_EQ(load(), EFI_DEVICE_ERROR);
        EXPECT_EQ(last_message(), "Failed to open \\EFI\\zelmora\\drivers: Device error");
        EXPECT_NE(last_line().find("@load_drivers: "), std::string::npos);

        // The read is called on the directory itself, so here its own path is the match.
        fw.fail(fake::call("File.Read").file("\\EFI\\zelmora\\drivers"), EFI_VOLUME_CORRUPTED);
        EXPECT_EQ(load(), EFI_VOLUME_CORRUPTED);
        EXPECT_EQ(last_message(), "Failed to read \\EFI\\zelmora\\drivers: Volume corrupt");
        EXPECT_TRUE(started.empty());
        // Only the root is left open, so the directory was closed on the failing path too.
        EXPECT_EQ(fs->open_count(), 1u);
}

TEST_F(DriversTest, ArgumentsAreAssertedWhenADriverIsThere) {
        /* Nothing to load: the arguments are not looked at. */
        EXPECT_EQ(load_drivers(nullptr, nullptr, root), EFI_SUCCESS);
        // From here on there is a file to load, and the same null arguments halt.
        add_driver("x-aa64.efi");
        EXPECT_TRUE(halts_with_assertion([&] { load_drivers(nullptr, &fw.loaded_image, root); },
                                         "parent_image", "src/boot/drivers.cc", "load_drivers"));
        EXPECT_TRUE(halts_with_assertion([&] { load_drivers(fw.image_handle, nullptr, root); },
                                         "loaded_image", "src/boot/drivers.cc", "load_drivers"));
        // The halted calls could not release what they held, so leaks are accepted.
        allow_leaks = true;
}

// Handles are connected one by one in list order, and only the fetching of the list can make the
// whole call fail.
TEST_F(DriversTest, ReconnectAll) {
        EXPECT_EQ(reconnect_all_drivers(), EFI_SUCCESS);
        EXPECT_EQ(fw.connect_calls.size(), fw.handles.size());
        /* In the order of the handle list. */
        std::vector<EFI_HANDLE> order;
        for (auto &[h, list] : fw.handles)
                order.push_back(h);
        for (size_t i = 0; i < order.size(); i++)
                EXPECT_EQ(fw.connect_calls[i].first, order[i]);

        /* Each connection's result is not looked at. */
        fw.connect_calls.clear();
        // The call that fails by injection is not recorded, so one connection fewer than there are
        // handles means that all the others were still made.
        fw.fail(fake::call("ConnectController"), EFI_NOT_FOUND);
        EXPECT_EQ(reconnect_all_drivers(), EFI_SUCCESS);
        EXPECT_EQ(fw.connect_calls.size(), fw.handles.size() - 1);

        // EFI_NOT_FOUND means that there are no handles, hence nothing to do and success. Any
        // other status, such as the one armed next, is reported and returned.
        fw.fail(fake::call("LocateHandleBuffer"), EFI_NOT_FOUND);
        EXPECT_EQ(reconnect_all_drivers(), EFI_SUCCESS);
        fw.fail(fake::call("LocateHandleBuffer"), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(reconnect_all_drivers(), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(last_message(), "Failed to get list of handles: Out of resources");
        EXPECT_NE(last_line().find("src/boot/drivers.cc:"), std::string::npos);
        EXPECT_NE(last_line().find("@reconnect_all_drivers: "), std::string::npos);
}

} /* namespace */
