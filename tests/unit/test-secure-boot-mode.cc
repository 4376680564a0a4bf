/* The full Secure Boot mode: the eight modes from the five flags, the variables they are read
 * from, and the names. */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fake-firmware.h"
#include "helpers/firmware-test.h"

#include "boot/secure-boot.h"

using namespace zl;

namespace {

// Checks how Secure Boot state becomes one mode, in two layers. The first passes five flags
// straight to secure_boot_mode_from_flags and compares the result with the rules written out again
// here, then with fixed rows. The second puts raw bytes in the fake firmware's variables and lets
// read_secure_boot_mode find them, so vendor, length and read errors count too. Flags keeps the
// order of that function's parameters, and the positional initializers below depend on it.
struct Flags {
        bool secure, audit, deployed, setup, moksb;
};

TEST(SecureBootModeFromFlags, EveryCombination) {
        /* The first rule that holds decides; all 32 combinations against the rules. */
        for (unsigned bits = 0; bits < 32; bits++) {
                // Bit 0 is secure and bit 4 is moksb, so the number printed on failure can be read
                // back: 9 is secure plus setup, expected unknown, and 17 is secure plus moksb,
                // expected tainted.
                Flags f{ bool(bits & 1), bool(bits & 2), bool(bits & 4), bool(bits & 8), bool(bits & 16) };
                SecureBootMode expected;
                // Taint is tested before the contradictions, so all five flags together give
                // tainted, not unknown. Without secure, moksb has no say.
                if (f.secure && f.moksb)
                        expected = SECURE_BOOT_TAINTED;
                else if (f.secure && f.deployed)
                        expected = !f.audit && !f.setup ? SECURE_BOOT_DEPLOYED : SECURE_BOOT_UNKNOWN;
                else if (f.secure)
                        expected = !f.audit && !f.setup ? SECURE_BOOT_USER : SECURE_BOOT_UNKNOWN;
                else if (f.deployed)
                        expected = SECURE_BOOT_UNKNOWN;
                else if (f.audit && f.setup)
                        expected = SECURE_BOOT_AUDIT;
                else if (f.setup)
                        expected = SECURE_BOOT_SETUP;
                else if (f.audit)
                        expected = SECURE_BOOT_UNKNOWN;
                else
                        expected = SECURE_BOOT_DISABLED;
                EXPECT_EQ(secure_boot_mode_from_flags(f.secure, f.audit, f.deployed, f.setup, f.moksb),
                          expected)
                        << bits;
                // Unsupported stands for a SecureBoot variable that gives no value, which plain
                // flags can't express, so no combination may return it.
                EXPECT_NE(secure_boot_mode_from_flags(f.secure, f.audit, f.deployed, f.setup, f.moksb),
                          SECURE_BOOT_UNSUPPORTED);
        }
}

TEST(SecureBootModeFromFlags, NamedCases) {
        struct Case {
                Flags f;
                SecureBootMode mode;
        } cases[] = {
                { { 0, 0, 0, 0, 0 }, SECURE_BOOT_DISABLED },
                { { 1, 1, 1, 1, 1 }, SECURE_BOOT_TAINTED },
                { { 1, 0, 1, 0, 0 }, SECURE_BOOT_DEPLOYED },
                { { 1, 1, 1, 0, 0 }, SECURE_BOOT_UNKNOWN },
                { { 1, 0, 0, 0, 0 }, SECURE_BOOT_USER },
                { { 1, 0, 0, 1, 0 }, SECURE_BOOT_UNKNOWN },
                { { 0, 1, 0, 1, 0 }, SECURE_BOOT_AUDIT },
                { { 0, 0, 0, 1, 0 }, SECURE_BOOT_SETUP },
                { { 0, 1, 0, 0, 0 }, SECURE_BOOT_UNKNOWN },
                { { 0, 1, 1, 1, 0 }, SECURE_BOOT_UNKNOWN },
                { { 0, 0, 0, 0, 1 }, SECURE_BOOT_DISABLED },
        };
        for (const Case &c : cases)
                EXPECT_EQ(secure_boot_mode_from_flags(c.f.secure, c.f.audit, c.f.deployed, c.f.setup,
                                                      c.f.moksb),
                          c.mode);
}

TEST(SecureBootModeName, Table) {
        // Listed by the enumerators' numeric values, since the loop casts its index to the mode;
        // reordering the enum means reordering this list.
        const char16_t *names[] = { u"unsupported", u"disabled", u"unknown", u"audit",
                                    u"deployed",    u"setup",    u"user",    u"tainted" };
        for (int i = 0; i < 8; i++)
                EXPECT_EQ(std::u16string(secure_boot_mode_name(SecureBootMode(i))), names[i]);
        EXPECT_EQ(secure_boot_mode_name(SecureBootMode(8)), nullptr);
        EXPECT_EQ(secure_boot_mode_name(SecureBootMode(-1)), nullptr);
}

struct SecureBootModeRead : testhelp::FirmwareTest {
        /* Sets a variable to the given bytes; nothing leaves it absent. */
        void set(const EFI_GUID &vendor, const std::u16string &name,
                 std::optional<std::vector<uint8_t>> data) {
                // No value and an empty vector differ: the first removes what an earlier case
                // stored, the second stores a variable of zero length.
                if (data)
                        fw.variables[{ vendor, name }] = { 6, *data };
                else
                        fw.variables.erase({ vendor, name });
        }
        // Writes all five variables each time, so the cases of a loop don't inherit flags. Only
        // secure can be absent or empty here.
        void set_all(std::optional<std::vector<uint8_t>> secure, uint8_t audit, uint8_t deployed,
                     uint8_t setup, uint8_t moksb) {
                set(EFI_GLOBAL_VARIABLE, u"SecureBoot", secure);
                set(EFI_GLOBAL_VARIABLE, u"AuditMode", std::vector<uint8_t>{ audit });
                set(EFI_GLOBAL_VARIABLE, u"DeployedMode", std::vector<uint8_t>{ deployed });
                set(EFI_GLOBAL_VARIABLE, u"SetupMode", std::vector<uint8_t>{ setup });
                set(SHIM_LOCK_GUID, u"MokSBStateRT", std::vector<uint8_t>{ moksb });
        }
};

TEST_F(SecureBootModeRead, WithoutSecureBootVariableNothingElseIsRead) {
        set_all(std::nullopt, 1, 1, 1, 1);
        EXPECT_EQ(read_secure_boot_mode(), SECURE_BOOT_UNSUPPORTED);
        // The other four flags are all 1 and readable, so a read that went on past SecureBoot
        // would show as more calls.
        EXPECT_EQ(fw.calls["GetVariable"], 1u);
        set_all(std::vector<uint8_t>{}, 1, 1, 1, 1);
        EXPECT_EQ(read_secure_boot_mode(), SECURE_BOOT_UNSUPPORTED);
        // The stored byte becomes 1 below, so the failing read, not the value, must be what gives
        // unsupported.
        fw.fail(fake::call("GetVariable").variable(u"SecureBoot").every(), EFI_DEVICE_ERROR);
        set_all(std::vector<uint8_t>{ 1 }, 0, 0, 0, 0);
        EXPECT_EQ(read_secure_boot_mode(), SECURE_BOOT_UNSUPPORTED);
}

TEST_F(SecureBootModeRead, FlagsFromTheirVariables) {
        struct Case {
                uint8_t secure, audit, deployed, setup, moksb;
                SecureBootMode mode;
        } cases[] = {
                { 0, 0, 0, 0, 0, SECURE_BOOT_DISABLED }, { 1, 0, 0, 0, 1, SECURE_BOOT_TAINTED },
                { 1, 0, 1, 0, 0, SECURE_BOOT_DEPLOYED }, { 1, 0, 0, 0, 0, SECURE_BOOT_USER },
                { 0, 0, 0, 1, 0, SECURE_BOOT_SETUP },    { 0, 1, 0, 1, 0, SECURE_BOOT_AUDIT },
                /* Any byte but 0 counts as set. */
                { 2, 0, 0, 0, 0, SECURE_BOOT_USER },     { 0, 0, 0, 0x80, 0, SECURE_BOOT_SETUP },
        };
        for (const Case &c : cases) {
                set_all(std::vector<uint8_t>{ c.secure }, c.audit, c.deployed, c.setup, c.moksb);
                EXPECT_EQ(read_secure_boot_mode(), c.mode);
        }
}

TEST_F(SecureBootModeRead, UnreadableFlagsCountAsClear) {
        set_all(std::vector<uint8_t>{ 0 }, 0, 0, 1, 0);
        set(EFI_GLOBAL_VARIABLE, u"AuditMode", std::nullopt);
        set(EFI_GLOBAL_VARIABLE, u"DeployedMode", std::vector<uint8_t>{});
        // Setup comes out only if the missing AuditMode and the empty DeployedMode both count as
        // 0: a set audit would give audit, a set deployed unknown.
        EXPECT_EQ(read_secure_boot_mode(), SECURE_BOOT_SETUP);
        fw.fail(fake::call("GetVariable").variable(u"SetupMode", EFI_GLOBAL_VARIABLE), EFI_DEVICE_ERROR);
        // SetupMode still holds 1, but its failed read counts as 0, which leaves all five flags
        // clear.
        EXPECT_EQ(read_secure_boot_mode(), SECURE_BOOT_DISABLED);
        /* Only shim's vendor counts for MokSBStateRT. */
        set_all(std::vector<uint8_t>{ 1 }, 0, 0, 0, 0);
        set(EFI_GLOBAL_VARIABLE, u"MokSBStateRT", std::vector<uint8_t>{ 1 });
        // The global vendor's byte is 1 and shim's is 0; if the former counted, the result would
        // be tainted.
        EXPECT_EQ(read_secure_boot_mode(), SECURE_BOOT_USER);
}

} /* namespace */
