/* The initrd media device: what LoadFile2 serves, how earlier devices are cleared away, what
 * registration leaves behind on every failure, reading an earlier loader's initrd, and the
 * join with its padding. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake-firmware.h"
#include "fake-load-file2.h"
#include "helpers/expect-assertion.h"
#include "helpers/firmware-test.h"

#include "boot/efi-log.h"
#include "boot/initrd.h"
#include "boot/util.h"

using namespace zl;
using testhelp::halts_with_assertion;
using Bytes = std::vector<uint8_t>;

namespace {

// Expected source file in the assertion reports that HaltsOnBadArguments checks; a halt inside the
// page allocator is reported from src/boot/util.h instead.
constexpr const char *initrd_cc = "src/boot/initrd.cc";

// The full path is 24 bytes: a 4-byte node header, the 16-byte GUID and the 4-byte end node. The
// end node is part of every comparison with it, so a longer path that merely starts with the same
// media node does not match.
const Bytes initrd_path = fake::DevicePath().vendor_media(LINUX_INITRD_MEDIA_GUID).end();

using Publisher = fake::LoadFile2Publisher;

struct InitrdTest : testhelp::FirmwareTest {
        void SetUp() override {
                FirmwareTest::SetUp();
                // Several tests compare the complete list of messages, so debug output must not be
                // filtered out. The base SetUp runs first so that this level is the one left in
                // force.
                log_max_level = LOG_DEBUG;
        }

        /* An earlier loader's device: the media path and a LoadFile2. */
        Publisher &publish(Bytes data) { return fake::load_file2(fw).publish(initrd_path, std::move(data)); }

        // Counts the handles that carry both the media path and a LoadFile2. A device that has
        // lost its path drops out of the count even though its LoadFile2 is still installed, which
        // is how the tests tell a cleared device from a live one. The null check on dp has to come
        // before the memcmp, because the image handle and cleared devices may have no path at all.
        size_t devices_with_path() {
                size_t n = 0;
                for (auto &[h, list] : fw.handles) {
                        auto *dp = static_cast<const uint8_t *>(
                                        fw.find_protocol(h, EFI_DEVICE_PATH_PROTOCOL_GUID));
                        if (dp && fw.find_protocol(h, EFI_LOAD_FILE2_PROTOCOL_GUID) &&
                            std::memcmp(dp, initrd_path.data(), initrd_path.size()) == 0)
                                n++;
                }
                return n;
        }
};

/* ---- LoadFile ---- */

TEST_F(InitrdTest, LoadFileServesTheWholeInitrd) {
        // Seven bytes let the table below try a buffer one byte short (6), one that fits exactly
        // (7) and one with room to spare (64).
        Bytes initrd = { 1, 2, 3, 4, 5, 6, 7 };
        iovec iov = { initrd.data(), initrd.size() };
        EFI_HANDLE h = nullptr;
        ASSERT_EQ(initrd_register(&iov, &h), EFI_SUCCESS);
        auto *lf = static_cast<EFI_LOAD_FILE2_PROTOCOL *>(
                        fw.find_protocol(h, EFI_LOAD_FILE2_PROTOCOL_GUID));
        ASSERT_NE(lf, nullptr);
        EXPECT_EQ(lf->LoadFile, initrd_load_file);
        EFI_DEVICE_PATH *path = (EFI_DEVICE_PATH *) initrd_path.data();

        // Each row varies one argument. The policy is held as a BOOLEAN_BYTE rather than a bool so
        // that the value 2 reaches the function unchanged.
        struct {
                const char *name;
                bool this_set, path_set, size_set, buffer_set;
                BOOLEAN_BYTE policy;
                size_t size;
                EFI_STATUS expected;
                size_t size_after;
        } cases[] = {
                { "probe", true, true, true, false, false, 0, EFI_BUFFER_TOO_SMALL, 7 },
                { "probe_with_size", true, true, true, false, false, 100, EFI_BUFFER_TOO_SMALL, 7 },
                { "short", true, true, true, true, false, 6, EFI_BUFFER_TOO_SMALL, 7 },
                { "exact", true, true, true, true, false, 7, EFI_SUCCESS, 7 },
                { "larger", true, true, true, true, false, 64, EFI_SUCCESS, 7 },
                { "boot_policy", true, true, true, true, true, 64, EFI_UNSUPPORTED, 64 },
                /* A caller's byte other than 0 or 1 is true as well, and no bool is loaded
                 * from it. */
                { "boot_policy_byte_2", true, true, true, true, 2, 64, EFI_UNSUPPORTED, 64 },
                { "no_path", true, false, true, true, false, 64, EFI_INVALID_PARAMETER, 64 },
                { "no_this", false, true, true, true, false, 64, EFI_INVALID_PARAMETER, 64 },
                { "no_size", true, true, false, true, false, 64, EFI_INVALID_PARAMETER, 64 },
        };
        for (auto &c : cases) {
                // A fresh buffer filled with 0xEE for each case makes any write visible: a refused
                // call must leave all 64 bytes alone.
                Bytes buf(64, 0xEE);
                size_t size = c.size;
                EXPECT_EQ(lf->LoadFile(c.this_set ? lf : nullptr, c.path_set ? path : nullptr, c.policy,
                                       c.size_set ? &size : nullptr, c.buffer_set ? buf.data() : nullptr),
                          c.expected)
                        << c.name;
                // A call that finds the buffer missing or too small replaces the size with the
                // needed 7, even when 100 was offered without a buffer. Calls refused for their
                // policy or arguments leave the 64 as it was.
                EXPECT_EQ(size, c.size_after) << c.name;
                if (c.expected == EFI_SUCCESS) {
                        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 7), initrd) << c.name;
                        // With 64 bytes offered only 7 may be written, so the eighth byte still
                        // holds the fill value.
                        EXPECT_EQ(buf[7], 0xEE) << c.name;
                } else
                        EXPECT_EQ(buf, Bytes(64, 0xEE)) << c.name;
        }

        /* The kernel's way: locate, probe, read. */
        Bytes read;
        // This goes through the firmware's lookup by path instead of the lf pointer used above, so
        // it also proves that the device can be found.
        EXPECT_EQ(fw.read_initrd_device(&read), EFI_SUCCESS);
        EXPECT_EQ(read, initrd);
        EXPECT_EQ(initrd_unregister(h), EFI_SUCCESS);
}

TEST_F(InitrdTest, LoadFileOfAnEmptyRecordFindsNothing) {
        // The layout has to follow the loader's own record, with the protocol first and the iovec
        // right behind it: initrd_load_file is given only the protocol pointer and finds the data
        // from there. The second record has a length of 5 but no base, which must count as empty
        // rather than be copied from null.
        struct {
                EFI_LOAD_FILE2_PROTOCOL proto;
                iovec initrd;
        } empty = { { initrd_load_file }, { nullptr, 0 } }, baseless = { { initrd_load_file }, { nullptr, 5 } };
        Bytes buf(8);
        size_t size = 8;
        EXPECT_EQ(initrd_load_file(&empty.proto, (EFI_DEVICE_PATH *) initrd_path.data(), false, &size,
                                   buf.data()),
                  EFI_NOT_FOUND);
        EXPECT_EQ(initrd_load_file(&baseless.proto, (EFI_DEVICE_PATH *) initrd_path.data(), false,
                                   &size, buf.data()),
                  EFI_NOT_FOUND);
        /* Boot policy TRUE is refused before the record is looked at. */
        EXPECT_EQ(initrd_load_file(&empty.proto, (EFI_DEVICE_PATH *) initrd_path.data(), true, &size,
                                   buf.data()),
                  EFI_UNSUPPORTED);
        // None of the three refusals writes the size back, neither the 0 nor the 5 from the
        // records.
        EXPECT_EQ(size, 8u);
}

/* ---- registration ---- */

TEST_F(InitrdTest, RegisterWithoutEarlierDevice) {
        Bytes initrd(5000, 0x42);
        iovec iov = { initrd.data(), initrd.size() };
        EFI_HANDLE h = nullptr;
        ASSERT_EQ(initrd_register(&iov, &h), EFI_SUCCESS);
        ASSERT_NE(h, nullptr);
        // A lookup that finds no earlier device is the normal case and logs nothing, so the
        // install message stands alone.
        EXPECT_EQ(messages(), std::vector<std::string>{ "Installed new initrd of size 5000." });
        // The raw console line carries the file and function in front of the text; messages()
        // returns the text without them.
        EXPECT_NE(fw.console_lines()[0].find("src/boot/initrd.cc:"), std::string::npos);
        EXPECT_NE(fw.console_lines()[0].find("@initrd_register: "), std::string::npos);

        /* The media path itself, and the bytes are served without a copy being made. */
        auto *dp = static_cast<const uint8_t *>(fw.find_protocol(h, EFI_DEVICE_PATH_PROTOCOL_GUID));
        ASSERT_NE(dp, nullptr);
        EXPECT_EQ(Bytes(dp, dp + 24), initrd_path);
        // The GUID is spelled out in memory order, starting behind the 4-byte node header.
        // initrd_path is built from the same constant as the loader's path, so comparing with it
        // alone would not notice a wrong constant.
        const Bytes guid = { 0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                             0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68 };
        EXPECT_EQ(Bytes(dp + 4, dp + 20), guid);
        // The single block is the loader's record. A copy of the 5000 bytes would have been a
        // second one, so the caller must keep its buffer alive for as long as the device is
        // registered.
        EXPECT_EQ(fw.live_pool_blocks(), 1u);

        EXPECT_EQ(initrd_unregister(h), EFI_SUCCESS);
        EXPECT_EQ(fw.handles.count(h), 0u);
        Bytes read;
        EXPECT_EQ(fw.read_initrd_device(&read), EFI_NOT_FOUND);

        /* Registered again, the same path object is installed. */
        EFI_HANDLE h2 = nullptr;
        ASSERT_EQ(initrd_register(&iov, &h2), EFI_SUCCESS);
        // The path is not allocated for each registration, so unregistering must not free it.
        EXPECT_EQ(fw.find_protocol(h2, EFI_DEVICE_PATH_PROTOCOL_GUID), dp);
        EXPECT_EQ(initrd_unregister(h2), EFI_SUCCESS);
}

// Registration looks up the media path, strips it from the device found and looks again. Removing
// the path is what lets the next lookup move on to the next device, and the loop ends once nothing
// is found.
TEST_F(InitrdTest, EarlierDevicesLoseTheirPathAndKeepLoadFile) {
        Publisher &a = publish({ 0xA });
        Publisher &b = publish({ 0xB });
        Bytes initrd = { 1, 2, 3 };
        iovec iov = { initrd.data(), initrd.size() };
        EFI_HANDLE h = nullptr;
        ASSERT_EQ(initrd_register(&iov, &h), EFI_SUCCESS);
        EXPECT_EQ(messages(), (std::vector<std::string>{
                                      "Successfully unregistered previous LINUX_INITRD_MEDIA device.",
                                      "Successfully unregistered previous LINUX_INITRD_MEDIA device.",
                                      "Installed new initrd of size 3.",
                              }));
        // Both earlier devices have lost their path, so a lookup can now lead only to the new one.
        EXPECT_EQ(devices_with_path(), 1u);
        size_t load_files = 0;
        for (auto &[handle, list] : fw.handles)
                for (auto &[g, p] : list)
                        if (efi_guid_equal(g, EFI_LOAD_FILE2_PROTOCOL_GUID)) {
                                load_files++;
                                EXPECT_TRUE(p == &a.proto || p == &b.proto || handle == h);
                        }
        // Two from the earlier publishers and one of our own. The earlier LoadFile2 interfaces
        // stay installed because their memory belongs to whoever published them.
        EXPECT_EQ(load_files, 3u);

        Bytes read;
        EXPECT_EQ(fw.read_initrd_device(&read), EFI_SUCCESS);
        EXPECT_EQ(read, initrd);
        // No call reached the older publishers, neither while their paths were removed nor during
        // the read.
        EXPECT_TRUE(a.calls.empty());
        EXPECT_TRUE(b.calls.empty());
        EXPECT_EQ(initrd_unregister(h), EFI_SUCCESS);
}

TEST_F(InitrdTest, AtMostFifteenEarlierDevicesAreCleared) {
        for (int i = 0; i < 15; i++)
                publish({ uint8_t(i) });
        Bytes initrd = { 1 };
        iovec iov = { initrd.data(), initrd.size() };
        EFI_HANDLE h = nullptr;
        ASSERT_EQ(initrd_register(&iov, &h), EFI_SUCCESS);
        // Fifteen removals and one install message. The sixteenth lookup finds nothing, which is
        // what allows the install to go ahead.
        EXPECT_EQ(messages().size(), 16u);
        EXPECT_EQ(devices_with_path(), 1u);
        EXPECT_EQ(initrd_unregister(h), EFI_SUCCESS);
}

// One device more than the limit allows. The sixteenth lookup still finds and clears a device, so
// no lookup has confirmed that the path is free, and registration stops without installing.
TEST_F(InitrdTest, SixteenEarlierDevicesGiveUp) {
        for (int i = 0; i < 16; i++)
                publish({ uint8_t(i) });
        Bytes initrd = { 1 };
        iovec iov = { initrd.data(), initrd.size() };
        EFI_HANDLE h = nullptr;
        EXPECT_EQ(initrd_register(&iov, &h), EFI_DEVICE_ERROR);
        EXPECT_EQ(h, nullptr);
        std::vector<std::string> m = messages();
        ASSERT_EQ(m.size(), 17u);
        for (size_t i = 0; i < 16; i++)
                EXPECT_EQ(m[i], "Successfully unregistered previous LINUX_INITRD_MEDIA device.");
        EXPECT_EQ(m[16], "Unable to free LINUX_INITRD_MEDIA device path after 16 attempts, giving up.");
        /* No seventeenth lookup, and nothing installed. */
        EXPECT_EQ(fw.calls["LocateDevicePath"], 16u);
        // The sixteen paths already removed are not put back when registration gives up.
        EXPECT_EQ(devices_with_path(), 0u);
        EXPECT_EQ(fw.calls["InstallMultipleProtocolInterfaces"], 0u);
}

TEST_F(InitrdTest, RegistrationFailuresAreReturned) {
        // The rows follow the order of the steps: find the earlier device, get its path, remove
        // the path, install the new device. Each failure is tied to a protocol, so it hits that
        // step and not another use of the same firmware call.
        struct {
                const char *name;
                fake::Call target;
                EFI_STATUS status;
                const char *message;
        } cases[] = {
                { "locate", fake::call("LocateDevicePath").protocol(EFI_LOAD_FILE2_PROTOCOL_GUID),
                  EFI_DEVICE_ERROR, "Failed to locate LINUX_INITRD_MEDIA device: Device error" },
                { "device_path", fake::call("HandleProtocol").protocol(EFI_DEVICE_PATH_PROTOCOL_GUID),
                  EFI_UNSUPPORTED,
                  "Failed to acquire DevicePath protocol on LINUX_INITRD_MEDIA device: Unsupported" },
                { "release",
                  fake::call("UninstallMultipleProtocolInterfaces").protocol(EFI_DEVICE_PATH_PROTOCOL_GUID),
                  EFI_ACCESS_DENIED, "Unable to release DevicePath protocol from old handle: Access denied" },
                { "install",
                  fake::call("InstallMultipleProtocolInterfaces").protocol(EFI_LOAD_FILE2_PROTOCOL_GUID),
                  EFI_OUT_OF_RESOURCES, "Failed to install new initrd device: Out of resources" },
        };
        for (auto &c : cases) {
                fake::Firmware &f = fw;
                f.clear_console();
                // A failed case can leave the earlier device published, and the next case would
                // then find two. Everything except the image handle is removed so that each row
                // starts with exactly one.
                fake::load_file2(f).list.clear();
                for (auto it = f.handles.begin(); it != f.handles.end();)
                        it = it->first == f.image_handle ? std::next(it) : f.handles.erase(it);
                // Without an earlier device the path would be neither fetched nor removed, and the
                // second and third rows would never reach their failure.
                Publisher &earlier = publish({ 9 });
                (void) earlier;

                Bytes initrd = { 1, 2 };
                iovec iov = { initrd.data(), initrd.size() };
                EFI_HANDLE h = nullptr;
                /* The one earlier device is removed first; then install. */
                f.fail(c.target, c.status);
                EXPECT_EQ(initrd_register(&iov, &h), c.status) << c.name;
                // The handle stays null on every failure, so passing it on to initrd_unregister
                // does nothing.
                EXPECT_EQ(h, nullptr) << c.name;
                std::vector<std::string> m = messages();
                ASSERT_FALSE(m.empty()) << c.name;
                // Only the last message is compared, because the install row first logs the
                // successful removal of the earlier device.
                EXPECT_EQ(m.back(), c.message) << c.name;
                /* The loader record of a failed install is released. */
                EXPECT_EQ(f.live_pool_blocks(), 0u) << c.name;
        }
}

TEST_F(InitrdTest, EmptyInitrdPublishesNothing) {
        Bytes one = { 1 };
        // Either a missing base or a zero length makes the initrd empty; a null iovec pointer,
        // tried below, counts as empty too.
        iovec cases[] = { { nullptr, 0 }, { one.data(), 0 }, { nullptr, 5 } };
        for (auto &iov : cases) {
                EFI_HANDLE h = nullptr;
                EXPECT_EQ(initrd_register(&iov, &h), EFI_SUCCESS);
                EXPECT_EQ(h, nullptr);
        }
        EFI_HANDLE h = nullptr;
        EXPECT_EQ(initrd_register(nullptr, &h), EFI_SUCCESS);
        // The handle is still null here. Unregistering null succeeds, so a caller need not
        // remember whether anything was published.
        EXPECT_EQ(initrd_unregister(h), EFI_SUCCESS);
        // The early return comes before any firmware call. An earlier loader's device is therefore
        // left in place when there is no new initrd to replace it.
        EXPECT_EQ(fw.calls["LocateDevicePath"], 0u);
        EXPECT_EQ(fw.calls["HandleProtocol"], 0u);
        EXPECT_EQ(fw.calls["AllocatePool"], 0u);
        EXPECT_EQ(fw.console_lines(), std::vector<std::string>{});
}

TEST_F(InitrdTest, UnregisterFailures) {
        Bytes initrd = { 1, 2 };
        iovec iov = { initrd.data(), initrd.size() };
        EFI_HANDLE h = nullptr;
        ASSERT_EQ(initrd_register(&iov, &h), EFI_SUCCESS);
        // The interface pointer is also the start of the pool block, since the protocol is the
        // record's first member. That is why it can be looked up in the pool and freed at the end
        // of the test.
        void *record = fw.find_protocol(h, EFI_LOAD_FILE2_PROTOCOL_GUID);
        fw.clear_console();

        fw.fail(fake::call("HandleProtocol").protocol(EFI_LOAD_FILE2_PROTOCOL_GUID).handle(h),
                EFI_UNSUPPORTED);
        EXPECT_EQ(initrd_unregister(h), EFI_UNSUPPORTED);
        EXPECT_EQ(messages(), std::vector<std::string>{
                                      "Failed to acquire LoadFile2 protocol on our own initrd handle: Unsupported" });
        /* The path went first: the device cannot be found any more, the record stays. */
        EXPECT_EQ(fw.find_protocol(h, EFI_DEVICE_PATH_PROTOCOL_GUID), nullptr);
        EXPECT_EQ(fw.find_protocol(h, EFI_LOAD_FILE2_PROTOCOL_GUID), record);

        /* The path's removal is not checked; a refused LoadFile2 removal keeps the record. */
        fw.clear_console();
        fw.fail(fake::call("UninstallMultipleProtocolInterfaces").protocol(EFI_LOAD_FILE2_PROTOCOL_GUID).handle(h),
                EFI_ACCESS_DENIED);
        EXPECT_EQ(initrd_unregister(h), EFI_ACCESS_DENIED);
        EXPECT_EQ(messages(), std::vector<std::string>{
                                      "Failed to uninstall LoadFile2 protocol from our own initrd handle: Access denied" });
        EXPECT_EQ(fw.find_protocol(h, EFI_DEVICE_PATH_PROTOCOL_GUID), nullptr);
        EXPECT_EQ(fw.find_protocol(h, EFI_LOAD_FILE2_PROTOCOL_GUID), record);
        // The firmware still lists the interface after the refusal. Freeing the record now would
        // leave a later LoadFile call working on freed memory, so the block must still be live.
        EXPECT_EQ(fw.pool.count(record), 1u);

        /* A failed path removal does not stop the rest. */
        EFI_HANDLE h2 = nullptr;
        // The first handle still has its LoadFile2 but no path, so the lookup does not find it and
        // there is nothing to clear before this install.
        ASSERT_EQ(initrd_register(&iov, &h2), EFI_SUCCESS);
        fw.fail(fake::call("UninstallMultipleProtocolInterfaces").protocol(EFI_DEVICE_PATH_PROTOCOL_GUID).handle(h2),
                EFI_ACCESS_DENIED);
        // Success here reflects the LoadFile2 removal alone; the refused path removal is not
        // reported to the caller.
        EXPECT_EQ(initrd_unregister(h2), EFI_SUCCESS);
        EXPECT_EQ(fw.find_protocol(h2, EFI_LOAD_FILE2_PROTOCOL_GUID), nullptr);

        /* Clean up what the refused removal kept. */
        fw.handles.erase(h);
        pool_free(record);
}

/* ---- an earlier loader's initrd ---- */

/* Also against a firmware whose publisher reports more than it wrote and than the buffer
 * holds: refused with EFI_BAD_BUFFER_SIZE. */
using InitrdModes = testhelp::InEveryMode<InitrdTest>;
INSTANTIATE_FIRMWARE_MODES(InitrdModes);

TEST_P(InitrdModes, ReadPrevious) {
        Publisher &p = publish({ 5, 6, 7, 8, 9 });
        // Non-null starting values make it visible when a refused read writes to the result.
        iovec got = { (void *) 1, 1 };
        if (misbehaving()) {
                EXPECT_EQ(initrd_read_previous(&got), EFI_BAD_BUFFER_SIZE);
                EXPECT_EQ(got.iov_base, (void *) 1);
                EXPECT_EQ(got.iov_len, 1u);
                // Two calls show that the probe was accepted and the refusal came after the read,
                // when the reported size was compared with the buffer's.
                EXPECT_EQ(p.calls.size(), 2u);
                return;
        }
        ASSERT_EQ(initrd_read_previous(&got), EFI_SUCCESS);
        ASSERT_NE(got.iov_base, nullptr);
        EXPECT_EQ(Bytes((uint8_t *) got.iov_base, (uint8_t *) got.iov_base + got.iov_len), p.data);
        // The result is a pool block that now belongs to the caller, who releases it with
        // pool_free.
        EXPECT_EQ(fw.pool.count(got.iov_base), 1u);

        /* A probe, then the read; both with the rest of the path and no boot policy. */
        ASSERT_EQ(p.calls.size(), 2u);
        for (auto &c : p.calls) {
                EXPECT_FALSE(c.boot_policy);
                // The lookup consumed the media node, so only the end node is left to hand to
                // LoadFile.
                EXPECT_EQ(c.path->Type, END_DEVICE_PATH_TYPE);
                EXPECT_EQ(c.path->SubType, END_ENTIRE_DEVICE_PATH_SUBTYPE);
        }
        EXPECT_EQ(p.calls[0].size, 0u);
        EXPECT_EQ(p.calls[0].buffer, nullptr);
        EXPECT_EQ(p.calls[1].size, 5u);
        // The publisher writes straight into the block that is handed back; there is no second
        // copy.
        EXPECT_EQ(p.calls[1].buffer, got.iov_base);
        pool_free(got.iov_base);

        /* The size the read reports is the one handed back. */
        p.read_size = 3;
        ASSERT_EQ(initrd_read_previous(&got), EFI_SUCCESS);
        // A read may report less than the 5 bytes announced, and iov_len follows it. A larger
        // report is refused instead, as the failure table below shows with 4 against 3.
        EXPECT_EQ(got.iov_len, 3u);
        pool_free(got.iov_base);
        // Reading an earlier initrd logs nothing; the status is all the caller gets.
        EXPECT_EQ(fw.console_lines(), std::vector<std::string>{});
}

TEST_P(InitrdModes, ReadPreviousFailures) {
        iovec untouched = { (void *) 0x1234, 77 };
        iovec got = untouched;
        // Nothing is published yet, and the lookup's not-found status is passed on as it is.
        EXPECT_EQ(initrd_read_previous(&got), EFI_NOT_FOUND);

        Publisher &p = publish({ 1, 2, 3 });
        // An unset size lets the publisher report the size of its own 3 bytes. A probe without a
        // buffer should answer that the buffer is too small; success or a size of 0 means there is
        // nothing to read, so both become EFI_NOT_FOUND, while other errors are passed on.
        struct {
                const char *name;
                EFI_STATUS probe_status;
                std::optional<size_t> probe_size;
                EFI_STATUS read_status;
                EFI_STATUS expected;
                std::optional<size_t> read_size = std::nullopt;
        } cases[] = {
                { "probe_success", EFI_SUCCESS, std::nullopt, EFI_SUCCESS, EFI_NOT_FOUND },
                { "probe_size_0", EFI_BUFFER_TOO_SMALL, 0, EFI_SUCCESS, EFI_NOT_FOUND },
                { "probe_error", EFI_DEVICE_ERROR, std::nullopt, EFI_SUCCESS, EFI_DEVICE_ERROR },
                { "read_error", EFI_BUFFER_TOO_SMALL, std::nullopt, EFI_NO_MEDIA, EFI_NO_MEDIA },
                /* The read claims one byte more than the probe announced and the buffer holds. */
                { "read_reports_more_than_announced", EFI_BUFFER_TOO_SMALL, std::nullopt, EFI_SUCCESS,
                  EFI_BAD_BUFFER_SIZE, 4 },
        };
        for (auto &c : cases) {
                p.probe_status = c.probe_status;
                p.probe_size = c.probe_size;
                p.read_status = c.read_status;
                p.read_size = c.read_size;
                EXPECT_EQ(initrd_read_previous(&got), c.expected) << c.name;
                EXPECT_EQ(got.iov_base, untouched.iov_base) << c.name;
                EXPECT_EQ(got.iov_len, untouched.iov_len) << c.name;
                // The two rows that fail at or after the read have already allocated a buffer, so
                // a count of zero shows that it was freed on the way out.
                EXPECT_EQ(fw.live_pool_blocks(), 0u) << c.name;
        }

        // The publisher is put back in working order so that the next two errors can come only
        // from the firmware calls before LoadFile.
        p.probe_status = EFI_BUFFER_TOO_SMALL;
        p.probe_size.reset();
        p.read_status = EFI_SUCCESS;
        p.read_size.reset();
        fw.fail(fake::call("LocateDevicePath").protocol(EFI_LOAD_FILE2_PROTOCOL_GUID), EFI_DEVICE_ERROR);
        EXPECT_EQ(initrd_read_previous(&got), EFI_DEVICE_ERROR);
        fw.fail(fake::call("HandleProtocol").protocol(EFI_LOAD_FILE2_PROTOCOL_GUID), EFI_UNSUPPORTED);
        EXPECT_EQ(initrd_read_previous(&got), EFI_UNSUPPORTED);
        EXPECT_EQ(got.iov_base, untouched.iov_base);
        EXPECT_EQ(fw.console_lines(), std::vector<std::string>{});
}

/* ---- the join ---- */

TEST_F(InitrdTest, JoinPadsEachInitrdToFourBytes) {
        // The sizes 5, 8 and 3 are padded to 8, 8 and 4, which gives 20. The middle one is already
        // a multiple of four and gets no padding.
        Bytes a(5, 0xA1), b(8, 0xB2), c(3, 0xC3);
        iovec list[] = { { a.data(), a.size() }, { b.data(), b.size() }, { c.data(), c.size() } };
        PageAllocation pages{};
        size_t size = 0;
        ASSERT_EQ(combine_initrds(list, 3, &pages, &size), EFI_SUCCESS);
        EXPECT_EQ(size, 20u);
        EXPECT_EQ(pages.n_pages, 1u);
        ASSERT_EQ(fw.pages.count(pages.addr), 1u);
        EXPECT_EQ(fw.pages[pages.addr].type, EfiLoaderData);

        const uint8_t *p = (const uint8_t *) pages.addr;
        Bytes want;
        want.insert(want.end(), a.begin(), a.end());
        // The padding has to be written explicitly, because fresh pages are not cleared: the fake
        // allocator fills them with 0xCD.
        want.insert(want.end(), { 0, 0, 0 });
        want.insert(want.end(), b.begin(), b.end());
        want.insert(want.end(), c.begin(), c.end());
        want.push_back(0);
        EXPECT_EQ(Bytes(p, p + 20), want);
        /* The rest of the page is as the allocator left it. */
        EXPECT_EQ(p[20], 0xCD);
        // On success the pages belong to the caller.
        page_allocation_free(&pages);
}

TEST_F(InitrdTest, JoinAcrossPages) {
        // The full page needs no padding, the empty entry adds nothing despite its null base, and
        // the single byte grows to 4: 4096 + 0 + 4 = 4100, just over one page.
        Bytes a(4096, 0x11), b(1, 0x22);
        iovec list[] = { { a.data(), a.size() }, { nullptr, 0 }, { b.data(), b.size() } };
        PageAllocation pages{};
        size_t size = 0;
        ASSERT_EQ(combine_initrds(list, 3, &pages, &size), EFI_SUCCESS);
        EXPECT_EQ(size, 4100u);
        EXPECT_EQ(pages.n_pages, 2u);
        const uint8_t *p = (const uint8_t *) pages.addr;
        EXPECT_EQ(p[4095], 0x11);
        // The second initrd starts exactly at the page boundary, so the empty entry between them
        // left no gap.
        EXPECT_EQ(Bytes(p + 4096, p + 4100), (Bytes{ 0x22, 0, 0, 0 }));
        page_allocation_free(&pages);
}

TEST_F(InitrdTest, JoinThatDoesNotFitIn64Bits) {
        // SIZE_MAX / 2 is 2^63 - 1, which pads to 2^63, and two of those reach 2^64. The base
        // addresses are not readable memory, so the total has to be checked before anything is
        // copied.
        iovec big[] = { { (void *) 1, SIZE_MAX / 2 }, { (void *) 1, SIZE_MAX / 2 }, { (void *) 1, 8 } };
        // One entry is enough to overflow through padding alone: 2^64 - 2 rounded up to a multiple
        // of four is 2^64.
        iovec huge[] = { { (void *) 1, SIZE_MAX - 1 } };
        // Recognisable values show that a failed join leaves both outputs untouched.
        PageAllocation pages = { 0x1000, 7 };
        size_t size = 99;
        EXPECT_EQ(combine_initrds(big, 3, &pages, &size), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(combine_initrds(huge, 1, &pages, &size), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(pages.addr, 0x1000u);
        EXPECT_EQ(pages.n_pages, 7u);
        EXPECT_EQ(size, 99u);
        EXPECT_EQ(fw.calls["AllocatePages"], 0u);
}

TEST_F(InitrdTest, JoinHaltsWhenPagesAreRefused) {
        // The assertion stops the join midway, so nothing after that point gets to clean up.
        allow_leaks = true;
        Bytes a(5, 1);
        iovec list[] = { { a.data(), a.size() } };
        PageAllocation pages{};
        size_t size;
        fw.fail(fake::call("AllocatePages"), EFI_OUT_OF_RESOURCES);
        // Refused pages halt the loader, whereas a total that overflows is returned as a status.
        // The expected text is the asserted expression itself, so rewording it in util.h means
        // changing it here as well.
        EXPECT_TRUE(halts_with_assertion([&] { combine_initrds(list, 1, &pages, &size); },
                                         "BS->AllocatePages(type, memory_type, n_pages, &addr) == EFI_SUCCESS",
                                         "src/boot/util.h", "xmalloc_pages"));
}

TEST_F(InitrdTest, HaltsOnBadArguments) {
        // Both can stay uninitialised because each call below halts before it uses them.
        PageAllocation pages;
        size_t size;
        iovec iov = { nullptr, 0 };
        // The initrd is empty, yet the call halts: the handle pointer is checked before the early
        // return for an empty initrd.
        EXPECT_TRUE(halts_with_assertion([&] { initrd_register(&iov, nullptr); }, "ret_initrd_handle",
                                         initrd_cc, "initrd_register"));
        EXPECT_TRUE(halts_with_assertion([] { initrd_read_previous(nullptr); }, "ret_initrd",
                                         initrd_cc, "initrd_read_previous"));
        // A null list is refused only because the count is 1; the condition lets it pass with a
        // count of 0.
        EXPECT_TRUE(halts_with_assertion([&] { combine_initrds(nullptr, 1, &pages, &size); },
                                         "initrds || n_initrds == 0", initrd_cc, "combine_initrds"));
        EXPECT_TRUE(halts_with_assertion([&] { combine_initrds(&iov, 1, nullptr, &size); },
                                         "ret_initrd_pages", initrd_cc, "combine_initrds"));
        EXPECT_TRUE(halts_with_assertion([&] { combine_initrds(&iov, 1, &pages, nullptr); },
                                         "ret_initrd_size", initrd_cc, "combine_initrds"));
}

} /* namespace */
