/* Shim: the presence tests, the validator that asks shim's lock protocol, and image loading
 * with shim's verdict added for the one LoadImage call. */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fake-firmware.h"
#include "fake-security.h"
#include "fake-shim.h"
#include "helpers/expect-assertion.h"
#include "helpers/firmware-test.h"
#include "helpers/kernel-image.h"

#include "boot/secure-boot.h"
#include "boot/shim.h"
#include "boot/util.h"

using namespace zl;
using testhelp::halts_with_assertion;
using Bytes = std::vector<uint8_t>;

namespace {

// Runs shim's validator and loader against a fake firmware that has one volume holding one add-on
// image. A test first chooses what is present (Secure Boot, the firmware's security hooks, shim's
// lock, shim's image loader) and which lists of signed images contain the add-on. It then calls
// the validator directly or goes through load(). Besides the returned status, the tests read the
// fakes' records: verify_sizes for questions put to shim, calls for the firmware's own hooks, and
// the volume's reads for file access.
struct ShimTest : testhelp::FirmwareTest {
        fake::FileSystem *fs = nullptr;
        // Must stay above the two paths, which are built from it: members are initialised in the
        // order of their declaration.
        fake::DevicePath volume = fake::DevicePath().pci_root(0).pci(4, 0);
        Bytes addon = testhelp::kernel_image(Bytes(16, 0x22)).file();
        Bytes addon_path = fake::DevicePath(volume).file(u"\\loader\\addons\\a.addon.efi").end();
        // Same volume, but SetUp() adds no such file, so the volume is found and the failure comes
        // from the file itself.
        Bytes missing_path = fake::DevicePath(volume).file(u"\\loader\\addons\\gone.efi").end();

        void SetUp() override {
                FirmwareTest::SetUp();
                // This is a global that outlives a test. A validator left there by one test would
                // change what the next one sees, so it is cleared on both sides.
                security_override = {};
                fs = &fw.add_file_system();
                // Ties the file system's handle to the volume's path, which is the leading part of
                // addon_path and missing_path, so that both lead to this volume.
                fw.set_device_path(fs->handle, volume.end());
                fs->add_file("\\loader\\addons\\a.addon.efi", addon);
        }
        void TearDown() override {
                security_override = {};
                // Fails a test whose code under test left a file open, on error paths as well.
                EXPECT_EQ(fw.open_files_report(), "");
                FirmwareTest::TearDown();
        }
        static const EFI_DEVICE_PATH *dp(const Bytes &b) {
                return reinterpret_cast<const EFI_DEVICE_PATH *>(b.data());
        }
        // Counts reads of the add-on that returned data. A final read that returns 0 bytes at the
        // end of the file adds nothing, so a file fetched in one piece counts as 1.
        size_t file_reads() {
                size_t n = 0;
                for (auto &r : fs->reads)
                        n += r.path == "\\loader\\addons\\a.addon.efi" && r.returned > 0;
                return n;
        }
        /* shim_load_image of the addon; a loaded image is unloaded again. */
        EFI_STATUS load(const Bytes &path, EFI_HANDLE *ret = nullptr) {
                // Starts as null so that the check below can tell whether an image was handed
                // back.
                EFI_HANDLE h = nullptr;
                EFI_STATUS s = shim_load_image(fw.image_handle, dp(path), false, &h);
                // A caller that passes ret takes over the handle and has to unload the image
                // itself; otherwise it is unloaded here.
                if (ret)
                        *ret = h;
                else if (h)
                        EXPECT_EQ(BS->UnloadImage(h), EFI_SUCCESS);
                return s;
        }
};

TEST_F(ShimTest, PresenceTests) {
        EXPECT_FALSE(shim_lock_present());
        EXPECT_FALSE(shim_image_loader_present());
        fake::shim(fw).install_lock();
        EXPECT_TRUE(shim_lock_present());
        // The two protocols are looked up separately: having the lock says nothing about the image
        // loader.
        EXPECT_FALSE(shim_image_loader_present());
        fake::shim(fw).install_image_loader();
        EXPECT_TRUE(shim_image_loader_present());
}

TEST_F(ShimTest, ValidatorWithoutBufferReadsTheFile) {
        fake::shim(fw).install_lock();
        /* No path either: nothing to judge. */
        EXPECT_FALSE(shim_image_validator(nullptr, nullptr, nullptr, 0));
        // The lock is installed, yet it was not consulted: the refusal comes first.
        EXPECT_TRUE(fake::shim(fw).verify_sizes.empty());

        EXPECT_FALSE(shim_image_validator(nullptr, dp(addon_path), nullptr, 0));
        // Shim was asked once, about the whole file, and refused because the add-on is not on its
        // signed list yet.
        ASSERT_EQ(fake::shim(fw).verify_sizes, std::vector<uint32_t>{ uint32_t(addon.size()) });
        fake::shim(fw).signed_images.push_back(addon);
        EXPECT_TRUE(shim_image_validator(nullptr, dp(addon_path), nullptr, 0));
        // One read for each of the two calls with addon_path; the validator keeps no copy between
        // calls.
        EXPECT_EQ(file_reads(), 2u);

        /* An unreadable file is refused without asking shim. */
        EXPECT_FALSE(shim_image_validator(nullptr, dp(missing_path), nullptr, 0));
        // Still the two questions from the calls above.
        EXPECT_EQ(fake::shim(fw).verify_sizes.size(), 2u);
}

TEST_F(ShimTest, ValidatorWithBuffer) {
        Bytes ten(10, 0x5A);
        // Signed before the lock exists, so the first refusal can be due to nothing but the
        // missing protocol.
        fake::shim(fw).signed_images.push_back(ten);
        /* No lock protocol: refused. */
        EXPECT_FALSE(shim_image_validator(nullptr, nullptr, ten.data(), ten.size()));

        fake::shim(fw).install_lock();
        EXPECT_TRUE(shim_image_validator(nullptr, nullptr, ten.data(), ten.size()));
        /* Shim takes a 32-bit size: 4 GiB + 10 reaches it as 10. */
        EXPECT_TRUE(shim_image_validator(nullptr, dp(addon_path), ten.data(), (UINT64_C(1) << 32) + 10));
        // Both calls reached shim with the buffer. The path given with the second one did not make
        // it read the file, whose size would have shown up here.
        EXPECT_EQ(fake::shim(fw).verify_sizes, (std::vector<uint32_t>{ 10, 10 }));
        EXPECT_FALSE(shim_image_validator(nullptr, nullptr, addon.data(), addon.size()));
        /* The caller's buffer is the caller's: nothing was read or freed. */
        EXPECT_EQ(file_reads(), 0u);
}

TEST_F(ShimTest, LoaderAndLockPresentNeedNoOverride) {
        fw.set_secure_boot(true);
        fake::security(fw).install(true, true);
        fake::shim(fw).install_lock();
        fake::shim(fw).install_image_loader();
        // Kept to show below that the firmware's hook was not left replaced.
        auto hook2 = fake::security(fw).security2_arch.FileAuthentication;

        fake::shim(fw).signed_images.push_back(addon);
        EFI_HANDLE h;
        // The add-on is on shim's list but not on the firmware's, so success means that shim's
        // verdict was the one that counted. The assertion also guards the lookups by h further
        // down.
        ASSERT_EQ(load(addon_path, &h), EFI_SUCCESS);
        EXPECT_EQ(security_override.validator, nullptr);
        EXPECT_EQ(fake::security(fw).security2_arch.FileAuthentication, hook2);
        /* The image came from the buffer read from the volume. */
        EXPECT_EQ(fw.images[h]->file_path, addon_path);
        EXPECT_EQ(std::memcmp(fw.images[h]->memory.data(), addon.data(), 64), 0);
        EXPECT_EQ(BS->UnloadImage(h), EFI_SUCCESS);

        // Same file, same setup, but no longer signed for shim: the load is now refused.
        fake::shim(fw).signed_images.clear();
        EXPECT_EQ(load(addon_path), EFI_SECURITY_VIOLATION);
}

TEST_F(ShimTest, WithoutShimTheFirmwareDecides) {
        fw.set_secure_boot(true);
        fake::security(fw).install(true, true);
        EXPECT_EQ(load(addon_path), EFI_SECURITY_VIOLATION);
        // The firmware's own list is the one thing that changes between the two loads, and it
        // turns the refusal into success.
        fake::security(fw).signed_images.push_back(addon);
        EXPECT_EQ(load(addon_path), EFI_SUCCESS);
        EXPECT_EQ(security_override.validator, nullptr);
        EXPECT_TRUE(fake::shim(fw).verify_sizes.empty());
}

TEST_F(ShimTest, LockWithoutLoaderAddsShimsVerdict) {
        fw.set_secure_boot(true);
        fake::security(fw).install(true, true);
        fake::shim(fw).install_lock();
        // Both hooks are saved because both protocols are installed and either could be left
        // replaced after the load.
        auto hook = fake::security(fw).security_arch.FileAuthenticationState;
        auto hook2 = fake::security(fw).security2_arch.FileAuthentication;

        /* Shim refuses: the firmware's own hook answers. */
        EXPECT_EQ(load(addon_path), EFI_SECURITY_VIOLATION);
        // Stops here if nothing was recorded, since the next line reads the first entry.
        ASSERT_EQ(fake::security(fw).calls.size(), 1u);
        EXPECT_EQ(fake::security(fw).calls[0].hook, "FileAuthentication");

        /* Shim accepts: approved before the firmware's hook is asked. */
        fake::shim(fw).signed_images.push_back(addon);
        EXPECT_EQ(load(addon_path), EFI_SUCCESS);
        // Still the one call from the refused load: once shim approves, the firmware's hook is
        // skipped.
        EXPECT_EQ(fake::security(fw).calls.size(), 1u);
        EXPECT_EQ(fake::shim(fw).verify_sizes, (std::vector<uint32_t>{ uint32_t(addon.size()),
                                                                 uint32_t(addon.size()) }));
        /* The hooks are the firmware's again. */
        EXPECT_EQ(fake::security(fw).security_arch.FileAuthenticationState, hook);
        EXPECT_EQ(fake::security(fw).security2_arch.FileAuthentication, hook2);
        /* Verified from the buffer that LoadImage got: one read per load. */
        EXPECT_EQ(file_reads(), 2u);
}

TEST_F(ShimTest, OlderHookMakesTheValidatorReadTheFileAgain) {
        fw.set_secure_boot(true);
        // Installs the older security protocol alone. Its hook is given a path but no image
        // buffer, so the validator has to fetch the file itself: one read by shim_load_image and
        // one by the validator make the 2 expected below.
        fake::security(fw).install(true, false);
        fake::shim(fw).install_lock();
        fake::shim(fw).signed_images.push_back(addon);
        EXPECT_EQ(load(addon_path), EFI_SUCCESS);
        EXPECT_EQ(file_reads(), 2u);
        EXPECT_TRUE(fake::security(fw).calls.empty());
}

TEST_F(ShimTest, SecureBootOffLoadsAsAlways) {
        fake::security(fw).install(true, true);
        fake::shim(fw).install_lock();
        // The add-on is on neither signed list, and it still loads without shim being asked.
        EXPECT_EQ(load(addon_path), EFI_SUCCESS);
        EXPECT_TRUE(fake::shim(fw).verify_sizes.empty());
        EXPECT_EQ(security_override.validator, nullptr);
}

TEST_F(ShimTest, UnreadableFileLeavesTheFirmwareThePath) {
        fake::shim(fw).install_lock();
        EXPECT_EQ(load(missing_path), EFI_NOT_FOUND);
        // The failed read did not end the attempt: LoadImage was called with the path, and its
        // status is the one returned.
        EXPECT_EQ(fw.calls["LoadImage"], 1u);
        // With a readable file, an error from LoadImage is passed on unchanged too.
        fw.fail(fake::call("LoadImage"), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(load(addon_path), EFI_OUT_OF_RESOURCES);
}

TEST_F(ShimTest, HaltsOnBadArguments) {
        EFI_HANDLE h;
        // The expected text is the asserted expression with its file and function, so renaming a
        // parameter in shim.cc means changing it here as well.
        EXPECT_TRUE(halts_with_assertion([&] { shim_load_image(fw.image_handle, nullptr, false, &h); },
                                         "device_path", "src/boot/shim.cc", "shim_load_image"));
        EXPECT_TRUE(halts_with_assertion(
                [&] { shim_load_image(fw.image_handle, dp(addon_path), false, nullptr); }, "ret_image",
                "src/boot/shim.cc", "shim_load_image"));
}

} /* namespace */

namespace {

struct ShimRetentionTest : testhelp::FirmwareTest {
        // Looks the variable up by GUID and name, so one of the same name under another GUID does
        // not count. The pointer leads into the fake's map and is good until the variables are
        // cleared.
        const fake::Variable *retain() {
                auto it = fw.variables.find({ SHIM_LOCK_GUID, u"ShimRetainProtocol" });
                return it == fw.variables.end() ? nullptr : &it->second;
        }
};

TEST_F(ShimRetentionTest, AskedOnlyOfShimWithoutImageLoader) {
        struct Case {
                bool lock, image_loader, written;
        } cases[] = {
                { false, false, false },
                { true, false, true },
                { true, true, false },
                { false, true, false },
        };
        for (const Case &c : cases) {
                fake::Firmware &f = fw;
                // Both stores are emptied because the cases share one firmware. The second case
                // writes the variable, and the third, which expects none, would otherwise find it.
                f.handles.clear();
                f.variables.clear();
                if (c.lock)
                        fake::shim(f).install_lock();
                if (c.image_loader)
                        fake::shim(f).install_image_loader();
                shim_request_protocol_retention();
                if (!c.written) {
                        EXPECT_EQ(retain(), nullptr);
                        continue;
                }
                ASSERT_NE(retain(), nullptr);
                /* Volatile: gone with the next reset. */
                EXPECT_EQ(retain()->attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
                EXPECT_EQ(retain()->data, std::vector<uint8_t>{ 1 });
        }
        // The request is silent in all four cases.
        EXPECT_EQ(fw.console_lines(), std::vector<std::string>{});
}

TEST_F(ShimRetentionTest, RefusedWriteIsIgnored) {
        fake::shim(fw).install_lock();
        // Makes the write of just this variable fail. The call has to return normally, store
        // nothing and print no error.
        fw.fail(fake::call("SetVariable").variable(u"ShimRetainProtocol", SHIM_LOCK_GUID), EFI_WRITE_PROTECTED);
        shim_request_protocol_retention();
        EXPECT_EQ(retain(), nullptr);
        EXPECT_EQ(fw.console_lines(), std::vector<std::string>{});
}

} /* namespace */
