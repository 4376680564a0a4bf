/* The Secure Boot test and the security override: which hooks are replaced and put back, what
 * the validator is asked, and that an image the validator does not know gets the firmware's
 * own verdict. */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fake-firmware.h"
#include "fake-security.h"
#include "helpers/expect-assertion.h"
#include "helpers/firmware-test.h"
#include "helpers/kernel-image.h"

#include "boot/secure-boot.h"
#include "boot/util.h"

using namespace zl;
using testhelp::halts_with_assertion;

namespace {

// Runs the Secure Boot check and the security override against a fake firmware whose two
// authentication protocols can be present or absent. Installing saves the protocols' hooks in the
// global security_override and puts its own in their place; LoadImage then reaches test_validator
// through them, and a refusal goes on to the saved hook. Tests that expect replaced hooks turn
// Secure Boot on and install the fake protocols first, since the override looks them up when it is
// installed. The validator's answer and its log are globals that SetUp resets along with the
// record.
constexpr const char *secure_boot_cc = "src/boot/secure-boot.cc";

/* What the test validator was asked, and what it answers. */
struct ValidatorCall {
        // Pointers are kept as passed, so tests can check that the very same path and buffer
        // arrived, not equal copies.
        const void *ctx;
        const EFI_DEVICE_PATH *device_path;
        const void *buffer;
        size_t size;
};
// Global because the validator is a plain function pointer without state of its own; its ctx is
// itself one of the things under test.
std::vector<ValidatorCall> validator_calls;
bool validator_answer = false;

bool test_validator(const void *ctx, const EFI_DEVICE_PATH *device_path, const void *buffer,
                    size_t size) {
        validator_calls.push_back({ ctx, device_path, buffer, size });
        return validator_answer;
}

// Serves as a recognisable second pointer: tests plant it in the record to see whether install
// keeps or resets what was there.
bool other_validator(const void *, const EFI_DEVICE_PATH *, const void *, size_t) {
        return true;
}

struct SecureBootTest : testhelp::FirmwareTest {
        int ctx = 0;
        pe::Bytes image = testhelp::kernel_image(pe::Bytes(16, 0x11)).file();
        std::vector<uint8_t> path = fake::DevicePath().vendor_media(LINUX_INITRD_MEDIA_GUID).end();

        void SetUp() override {
                FirmwareTest::SetUp();
                security_override = {};
                validator_calls.clear();
                validator_answer = false;
        }
        void TearDown() override {
                // Cleared before the base class tears down, so the record doesn't keep pointers to
                // ctx or the fake protocols past the test.
                security_override = {};
                FirmwareTest::TearDown();
        }
        EFI_DEVICE_PATH *dp() { return reinterpret_cast<EFI_DEVICE_PATH *>(path.data()); }

        /* LoadImage of image from memory; an image that got loaded is unloaded again. */
        EFI_STATUS load() {
                EFI_HANDLE h = nullptr;
                EFI_STATUS s = BS->LoadImage(false, fw.image_handle, dp(), image.data(),
                                             image.size(), &h);
                // Goes by the handle, not the status: LoadImage can return EFI_SECURITY_VIOLATION
                // and still hand out a handle for the refused image, which would otherwise stay
                // loaded.
                if (h)
                        EXPECT_EQ(BS->UnloadImage(h), EFI_SUCCESS);
                return s;
        }
};

TEST_F(SecureBootTest, EnabledByTheFirstByteOfSecureBoot) {
        struct {
                const char *name;
                std::optional<std::vector<uint8_t>> value;
                bool expected;
        } cases[] = {
                { "absent", std::nullopt, false },
                { "empty", std::vector<uint8_t>{}, false },
                { "0", std::vector<uint8_t>{ 0 }, false },
                { "1", std::vector<uint8_t>{ 1 }, true },
                { "2", std::vector<uint8_t>{ 2 }, true },
                { "0_1", std::vector<uint8_t>{ 0, 1 }, false },
        };
        for (auto &c : cases) {
                fw.variables.clear();
                if (c.value)
                        fw.variables[{ EFI_GLOBAL_VARIABLE, u"SecureBoot" }] = { 6, *c.value };
                // Row 0_1 is false though its second byte is 1, since only the first byte decides;
                // row 2 is true because any first byte but 0 counts.
                EXPECT_EQ(secure_boot_is_enabled(), c.expected) << c.name;
        }
        /* Another vendor's SecureBoot does not count. */
        fw.variables.clear();
        fw.variables[{ LOADER_VENDOR_GUID, u"SecureBoot" }] = { 6, { 1 } };
        EXPECT_FALSE(secure_boot_is_enabled());

        fw.set_secure_boot(true);
        // The variable says Secure Boot is on, yet a read error counts as off, and nothing is
        // printed on the console about it.
        fw.fail(fake::call("GetVariable").variable(u"SecureBoot", EFI_GLOBAL_VARIABLE).every(),
                EFI_DEVICE_ERROR);
        EXPECT_FALSE(secure_boot_is_enabled());
        EXPECT_EQ(fw.console_lines(), std::vector<std::string>{});
}

TEST_F(SecureBootTest, OffTouchesNothing) {
        fake::security(fw).install(true, true);
        auto hook = fake::security(fw).security_arch.FileAuthenticationState;
        auto hook2 = fake::security(fw).security2_arch.FileAuthentication;

        /* A record left by an earlier override stays as it was. */
        SecurityOverride earlier{ nullptr, nullptr, nullptr, nullptr, other_validator, &path };
        security_override = earlier;
        // Secure Boot was not turned on in this test, so install must return before it resets the
        // record or looks up a protocol.
        install_security_override(test_validator, &ctx);
        EXPECT_EQ(std::memcmp(&security_override, &earlier, sizeof(earlier)), 0);
        EXPECT_EQ(fake::security(fw).security_arch.FileAuthenticationState, hook);
        EXPECT_EQ(fake::security(fw).security2_arch.FileAuthentication, hook2);

        security_override = {};
        install_security_override(test_validator, &ctx);
        remove_security_override();
        EXPECT_EQ(fake::security(fw).security_arch.FileAuthenticationState, hook);
        EXPECT_EQ(fake::security(fw).security2_arch.FileAuthentication, hook2);
        EXPECT_EQ(fw.calls["LocateProtocol"], 0u);

        /* LoadImage authenticates as the firmware always does. */
        EXPECT_EQ(load(), EFI_SUCCESS);
        EXPECT_EQ(validator_calls.size(), 0u);
        ASSERT_EQ(fake::security(fw).calls.size(), 1u);
        EXPECT_EQ(fake::security(fw).calls[0].hook, "FileAuthentication");
}

TEST_F(SecureBootTest, InstallReplacesBothHooksAndRemovePutsThemBack) {
        fw.set_secure_boot(true);
        fake::security(fw).install(true, true);
        // Read before install; afterwards these fields hold the replacements and the originals are
        // found in the record.
        auto hook = fake::security(fw).security_arch.FileAuthenticationState;
        auto hook2 = fake::security(fw).security2_arch.FileAuthentication;

        install_security_override(test_validator, &ctx);
        EXPECT_EQ(fake::security(fw).security_arch.FileAuthenticationState, security_hook);
        EXPECT_EQ(fake::security(fw).security2_arch.FileAuthentication, security2_hook);
        EXPECT_EQ(security_override.security, &fake::security(fw).security_arch);
        EXPECT_EQ(security_override.security2, &fake::security(fw).security2_arch);
        EXPECT_EQ(security_override.original_hook, hook);
        EXPECT_EQ(security_override.original_hook2, hook2);
        EXPECT_EQ(security_override.validator, test_validator);
        EXPECT_EQ(security_override.validator_ctx, &ctx);

        remove_security_override();
        EXPECT_EQ(fake::security(fw).security_arch.FileAuthenticationState, hook);
        EXPECT_EQ(fake::security(fw).security2_arch.FileAuthentication, hook2);
        /* The record stays; the next install resets it. */
        EXPECT_EQ(security_override.validator, test_validator);
}

TEST_F(SecureBootTest, OnlyTheProtocolsThatArePresent) {
        fw.set_secure_boot(true);
        fake::security(fw).install(false, true);
        // The fake's v1 structure exists even when it is not installed as a protocol, so its hook
        // field can still be watched.
        auto hook = fake::security(fw).security_arch.FileAuthenticationState;
        auto hook2 = fake::security(fw).security2_arch.FileAuthentication;

        /* A stale record from before is reset first. */
        security_override = { &fake::security(fw).security_arch, nullptr, hook, nullptr, other_validator, nullptr };
        // If the v1 entry planted above survived this call, remove would write the old hook into a
        // protocol this override did not replace.
        install_security_override(test_validator, nullptr);
        EXPECT_EQ(security_override.security, nullptr);
        EXPECT_EQ(security_override.original_hook, nullptr);
        EXPECT_EQ(fake::security(fw).security2_arch.FileAuthentication, security2_hook);

        /* Remove writes back only what was replaced: the uninstalled v1 record stays foreign. */
        fake::security(fw).security_arch.FileAuthenticationState = nullptr;
        // The v1 field was set to null just above, so a stray write of the old hook would show.
        remove_security_override();
        EXPECT_EQ(fake::security(fw).security_arch.FileAuthenticationState, nullptr);
        EXPECT_EQ(fake::security(fw).security2_arch.FileAuthentication, hook2);
        (void) hook;
}

TEST_F(SecureBootTest, LoadImageAsksTheValidatorThenTheFirmware) {
        fw.set_secure_boot(true);
        fake::security(fw).install(true, true);
        install_security_override(test_validator, &ctx);

        /* Rejected: the replaced hook's verdict, unchanged (the image is loaded but refused). */
        EXPECT_EQ(load(), EFI_SECURITY_VIOLATION);
        // A refusal by the validator is not final: the call goes on to the saved hook, whose
        // verdict LoadImage returns, so each side has one call.
        ASSERT_EQ(validator_calls.size(), 1u);
        EXPECT_EQ(validator_calls[0].ctx, &ctx);
        EXPECT_EQ(validator_calls[0].device_path, dp());
        EXPECT_EQ(validator_calls[0].buffer, image.data());
        EXPECT_EQ(validator_calls[0].size, image.size());
        ASSERT_EQ(fake::security(fw).calls.size(), 1u);
        EXPECT_EQ(fake::security(fw).calls[0].buffer, image.data());

        /* Approved: the firmware's hook is not asked at all. */
        validator_answer = true;
        EXPECT_EQ(load(), EFI_SUCCESS);
        EXPECT_EQ(fake::security(fw).calls.size(), 1u);

        remove_security_override();
        validator_answer = true;
        EXPECT_EQ(load(), EFI_SECURITY_VIOLATION);
        // The two calls come from the two loads before the remove; the third load went straight to
        // the firmware, which refuses it although the validator would say yes.
        EXPECT_EQ(validator_calls.size(), 2u);
}

TEST_F(SecureBootTest, OlderHookGivesTheValidatorNoBuffer) {
        fw.set_secure_boot(true);
        fake::security(fw).install(true, false);
        fake::security(fw).state_status = EFI_ACCESS_DENIED;
        install_security_override(test_validator, &ctx);

        EXPECT_EQ(load(), EFI_ACCESS_DENIED);
        ASSERT_EQ(validator_calls.size(), 1u);
        EXPECT_EQ(validator_calls[0].device_path, dp());
        // The older hook's parameters are a status and a path, with no image data, so the
        // validator gets null and 0 and has to decide by the path.
        EXPECT_EQ(validator_calls[0].buffer, nullptr);
        EXPECT_EQ(validator_calls[0].size, 0u);

        validator_answer = true;
        EXPECT_EQ(load(), EFI_SUCCESS);
        remove_security_override();
}

/* The replaced hooks get the instance the override saved, not the one the caller passed. */
const void *seen_this;
uint32_t seen_status;
BOOLEAN_BYTE seen_policy;
EFI_STATUS recording_hook(const EFI_SECURITY_ARCH_PROTOCOL *This, uint32_t status,
                          const EFI_DEVICE_PATH *) {
        seen_this = This;
        seen_status = status;
        return EFI_NOT_READY;
}
EFI_STATUS recording_hook2(const EFI_SECURITY2_ARCH_PROTOCOL *This, const EFI_DEVICE_PATH *,
                           void *, size_t, BOOLEAN_BYTE policy) {
        seen_this = This;
        seen_policy = policy;
        return EFI_NO_MEDIA;
}

TEST_F(SecureBootTest, HooksPassTheSavedInstanceOn) {
        fw.set_secure_boot(true);
        fake::security(fw).install(true, true);
        fake::security(fw).security_arch.FileAuthenticationState = recording_hook;
        fake::security(fw).security2_arch.FileAuthentication = recording_hook2;
        install_security_override(test_validator, &ctx);

        EFI_SECURITY_ARCH_PROTOCOL other{};
        EXPECT_EQ(security_hook(&other, 7, dp()), EFI_NOT_READY);
        EXPECT_EQ(seen_this, &fake::security(fw).security_arch);
        EXPECT_EQ(seen_status, 7u);

        EFI_SECURITY2_ARCH_PROTOCOL other2{};
        /* The caller's BootPolicy byte goes on as it came, whatever its value. */
        EXPECT_EQ(security2_hook(&other2, dp(), image.data(), image.size(), 2), EFI_NO_MEDIA);
        EXPECT_EQ(seen_this, &fake::security(fw).security2_arch);
        EXPECT_EQ(seen_policy, 2);

        validator_answer = true;
        seen_this = nullptr;
        EXPECT_EQ(security_hook(&other, 7, dp()), EFI_SUCCESS);
        EXPECT_EQ(security2_hook(&other2, dp(), nullptr, 0, false), EFI_SUCCESS);
        EXPECT_EQ(seen_this, nullptr);
        remove_security_override();
        EXPECT_EQ(fake::security(fw).security_arch.FileAuthenticationState, recording_hook);
        EXPECT_EQ(fake::security(fw).security2_arch.FileAuthentication, recording_hook2);
}

TEST_F(SecureBootTest, ProtocolsPresentNeedsBoth) {
        EXPECT_FALSE(security_protocols_present());
        // One lookup: the first missing protocol settles the answer, and the other is not searched
        // for.
        EXPECT_EQ(fw.calls["LocateProtocol"], 1u);
        fake::security(fw).install(false, true);
        EXPECT_FALSE(security_protocols_present());
}

TEST_F(SecureBootTest, ProtocolsPresentWithOnlyTheOlderOne) {
        fake::security(fw).install(true, false);
        EXPECT_FALSE(security_protocols_present());
        // Two lookups with just the older protocol present: the older one is looked up first, and
        // finding it leads on to the newer.
        EXPECT_EQ(fw.calls["LocateProtocol"], 2u);
        // Adds the newer protocol to the older; passing false leaves the installed one alone,
        // which is why both are present now.
        fake::security(fw).install(false, true);
        EXPECT_TRUE(security_protocols_present());
}

TEST_F(SecureBootTest, HaltsOnBrokenInvariants) {
        // Secure Boot is not turned on here, so the null check must come before the test that lets
        // install return early.
        EXPECT_TRUE(halts_with_assertion([&] { install_security_override(nullptr, &ctx); },
                                         "validator", secure_boot_cc, "install_security_override"));

        EFI_SECURITY_ARCH_PROTOCOL s{};
        EFI_SECURITY2_ARCH_PROTOCOL s2{};
        struct {
                SecurityOverride record;
                // Text of the failing condition as written in secure-boot.cc, so renaming a record
                // field there means changing it here.
                const char *expr1;
                const char *expr2;
        } cases[] = {
                { {}, "security_override.validator", "security_override.validator" },
                { { nullptr, nullptr, nullptr, nullptr, test_validator, nullptr },
                  "security_override.security", "security_override.security2" },
                { { &s, &s2, nullptr, nullptr, test_validator, nullptr },
                  "security_override.original_hook", "security_override.original_hook2" },
        };
        for (auto &c : cases) {
                // Set directly, without install. Each row passes the check the row before it
                // failed and trips the next one: validator, then protocol, then original hook.
                security_override = c.record;
                EXPECT_TRUE(halts_with_assertion([&] { security_hook(&s, 0, dp()); }, c.expr1,
                                                 secure_boot_cc, "security_hook"));
                EXPECT_TRUE(halts_with_assertion([&] { security2_hook(&s2, dp(), nullptr, 0, false); },
                                                 c.expr2, secure_boot_cc, "security2_hook"));
        }
        // The last two rows do have a validator, so the hooks must check the protocol and the
        // original hook before asking it.
        EXPECT_EQ(validator_calls.size(), 0u);
}

} /* namespace */
