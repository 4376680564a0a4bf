/* The fake firmware's units for the facilities outside the boot flow: the simulated clock of
 * events and timers, and the authenticated writes of the Secure Boot key variables. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake-auth-variables.h"
#include "fake-events.h"
#include "fake-firmware.h"
#include "fake-keyboard.h"
#include "helpers/firmware-test.h"

#include "boot/util.h"

using namespace zl;
using Bytes = std::vector<uint8_t>;

namespace {

// Plays the event services and the key variable writes through the boot and runtime service tables
// and checks the state the fakes keep. Simulated time stands still until WaitForEvent moves it to
// the first event that can fire, so no test really waits. The variable tests wrap their data with
// auth_write, send it through SetVariable and read the stored result from the firmware's map. In
// both parts the order of calls matters: a key has to be read before the timer can win, and an
// accepted PK changes the rules for the writes after it.
struct FakeEventsTest : testhelp::FirmwareTest {};

TEST_F(FakeEventsTest, WaitMovesTheClockToTheFirstSignal) {
        fake::KeyDevice &kbd = fake::keyboard(fw).install_console();
        EFI_EVENT timer;
        ASSERT_EQ(BS->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
        // The timer counts in units of 100 ns, so 50,000,000 of them are 5 s, while the key press
        // and now_usec count in microseconds.
        ASSERT_EQ(BS->SetTimer(timer, TimerRelative, 50'000'000), EFI_SUCCESS); /* 5 s */
        EXPECT_EQ(BS->CheckEvent(timer), EFI_NOT_READY);
        kbd.press({ 0, u'a', 0, 2'000'000 });
        // The timer comes first in the list, so index 1 for the first wait shows that the earlier
        // time decides and not the position.
        EFI_EVENT list[] = { timer, kbd.ex.WaitForKeyEx };
        // Outside the list, so a wait that forgot to set it would not pass for a valid answer.
        size_t index = 9;
        ASSERT_EQ(BS->WaitForEvent(2, list, &index), EFI_SUCCESS);
        EXPECT_EQ(index, 1u);
        EXPECT_EQ(fake::events(fw).now_usec, 2'000'000u);
        /* The key stays signalled until it is read; the timer fires at 5 s. */
        EXPECT_EQ(BS->CheckEvent(kbd.ex.WaitForKeyEx), EFI_SUCCESS);
        EFI_KEY_DATA key{};
        EXPECT_EQ(kbd.ex.ReadKeyStrokeEx(&kbd.ex, &key), EFI_SUCCESS);
        EXPECT_EQ(key.Key.UnicodeChar, u'a');
        // Reading took the one key, which is also what clears its event; CheckEvent above did not.
        EXPECT_EQ(BS->CheckEvent(kbd.ex.WaitForKeyEx), EFI_NOT_READY);
        EXPECT_EQ(kbd.ex.ReadKeyStrokeEx(&kbd.ex, &key), EFI_NOT_READY);
        // The timer was set at time 0, so it ends at 5 s and not 5 s after the key. The first wait
        // did not cancel it.
        ASSERT_EQ(BS->WaitForEvent(2, list, &index), EFI_SUCCESS);
        EXPECT_EQ(index, 0u);
        EXPECT_EQ(fake::events(fw).now_usec, 5'000'000u);
        /* A wait that nothing can ever end is refused, not hung. */
        EXPECT_EQ(BS->WaitForEvent(2, list, &index), EFI_DEVICE_ERROR);
        // The refusal is recorded as an error besides being returned. Clearing the list lets the
        // next check count from zero.
        EXPECT_EQ(fw.memory_errors.size(), 1u);
        fw.memory_errors.clear();
        /* An event left open is a leak; a closed one is unusable. */
        EXPECT_EQ(fake::events(fw).leak_report(), "1 event(s) never closed\n");
        EXPECT_EQ(BS->CloseEvent(timer), EFI_SUCCESS);
        // The handle value is still in the variable, but the fake recognises it as closed, refuses
        // the call and records it.
        EXPECT_EQ(BS->SetTimer(timer, TimerRelative, 1), EFI_INVALID_PARAMETER);
        EXPECT_EQ(fw.memory_errors.size(), 1u);
        fw.memory_errors.clear();
}

TEST_F(FakeEventsTest, ResetEndsTheScenario) {
        try {
                // The real service does not come back, so the fake throws to leave the code under
                // test at this point. Reaching FAIL means that it returned.
                RT->ResetSystem(EfiResetShutdown, EFI_ABORTED, 0, nullptr);
                FAIL() << "ResetSystem returned";
        } catch (const fake::Reset &r) {
                EXPECT_EQ(r.type, EfiResetShutdown);
                EXPECT_EQ(r.status, EFI_ABORTED);
        }
        // The reset is also kept in a list, for tests where the exception is caught elsewhere.
        EXPECT_EQ(fake::events(fw).resets.size(), 1u);
}

struct FakeAuthVariablesTest : testhelp::FirmwareTest {
        // Has the bit 0x20 that the 0x07 of the plain writes lacks; a key variable written without
        // it is refused.
        static constexpr uint32_t ATTRS = 0x27;
        EFI_STATUS set(const char16_t *name, const EFI_GUID &vendor, const Bytes &data,
                       uint32_t attrs = ATTRS) {
                return RT->SetVariable(name, &vendor, attrs, data.size(), data.data());
        }
        // Meant for variables that exist: indexing the map adds an empty entry for a name that is
        // not there.
        Bytes held(const char16_t *name, const EFI_GUID &vendor) { return fw.variables[{ vendor, name }].data; }
        Bytes setup_mode() { return held(u"SetupMode", EFI_GLOBAL_VARIABLE); }
};

TEST_F(FakeAuthVariablesTest, SetupModeTakesUnsignedKeysButNotAnUnsignedPk) {
        fake::auth_variables(fw).install(true);
        // Filler bytes, not a real signature. That they are accepted below shows that the fake
        // looks at whether a signature is there, not at whether it verifies.
        const Bytes list(30, 0x11), sig(8, 0x22);
        EXPECT_EQ(set(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, fake::auth_write({}, list)), EFI_SUCCESS);
        // The stored value is the list alone; the authentication header that was sent in front of
        // it is taken off.
        EXPECT_EQ(held(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID), list);
        EXPECT_EQ(set(u"KEK", EFI_GLOBAL_VARIABLE, fake::auth_write({}, list)), EFI_SUCCESS);
        EXPECT_EQ(set(u"PK", EFI_GLOBAL_VARIABLE, fake::auth_write({}, list)), EFI_SECURITY_VIOLATION);
        // The refused PK has not ended setup mode.
        EXPECT_EQ(setup_mode(), Bytes{ 1 });
        EXPECT_EQ(set(u"PK", EFI_GLOBAL_VARIABLE, fake::auth_write(sig, list)), EFI_SUCCESS);
        EXPECT_EQ(held(u"PK", EFI_GLOBAL_VARIABLE), list);
        /* PK ends setup mode: from now on only signed writes. */
        EXPECT_EQ(setup_mode(), Bytes{ 0 });
        EXPECT_EQ(set(u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID, fake::auth_write({}, list)), EFI_SECURITY_VIOLATION);
        EXPECT_EQ(set(u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID, fake::auth_write(sig, list)), EFI_SUCCESS);
        // Holds the accepted writes in order. The refused first tries at PK and dbx leave no
        // entry.
        EXPECT_EQ(fake::auth_variables(fw).accepted,
                  (std::vector<std::u16string>{ u"db", u"KEK", u"PK", u"dbx" }));
}

TEST_F(FakeAuthVariablesTest, CustomModeTakesAnUnsignedPk) {
        fake::auth_variables(fw).install(false);
        // Put straight into the map. Setup mode is off here, so this variable is what lets the
        // unsigned PK through.
        fw.variables[{ EFI_CUSTOM_MODE_ENABLE_GUID, u"CustomMode" }] = { 3, { 1 } };
        EXPECT_EQ(set(u"PK", EFI_GLOBAL_VARIABLE, fake::auth_write({}, Bytes(4, 1))), EFI_SUCCESS);
}

TEST_F(FakeAuthVariablesTest, MalformedWritesAreRefused) {
        fake::auth_variables(fw).install(true);
        // The header is 40 bytes: a 16-byte time, then a 24-byte certificate header with its
        // length at 16 and its type at 22. The copies below each spoil one field, and 39 bytes is
        // one short of a header.
        Bytes good = fake::auth_write({}, Bytes(4, 1));
        Bytes short_cert = good;
        short_cert[16] = 23; /* dwLength below the certificate header */
        Bytes long_cert = good;
        long_cert[16] = 200; /* beyond the data */
        Bytes wrong_type = good;
        wrong_type[22] = 0;
        for (const Bytes &b : { short_cert, long_cert, wrong_type, Bytes(39, 0) })
                EXPECT_EQ(set(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, b), EFI_SECURITY_VIOLATION);
        // The data is the well-formed write; the attributes alone make it fail.
        EXPECT_EQ(set(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, good, 0x07), EFI_SECURITY_VIOLATION);
        /* Other variables are plain writes. */
        EXPECT_EQ(set(u"db", LOADER_VENDOR_GUID, Bytes{ 5 }, 0x07), EFI_SUCCESS);
        // The vendor GUID decides, not the name: this db is stored as the single byte it was
        // given, with no header expected.
        EXPECT_EQ(held(u"db", LOADER_VENDOR_GUID), Bytes{ 5 });
        /* Injections keep their targets. */
        fw.fail(fake::call("SetVariable").variable(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID), EFI_DEVICE_ERROR);
        // The write would be accepted in setup mode, so the error comes from the injection, which
        // still finds its name and vendor with this unit installed.
        EXPECT_EQ(set(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, good), EFI_DEVICE_ERROR);
}

} /* namespace */
