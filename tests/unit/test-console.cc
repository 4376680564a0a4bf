/* The console's key input (timeouts, the key-code packing, the second keyboard) and text
 * modes (the choice by number and by rule, with the firmware refusing modes). */
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "fake-events.h"
#include "fake-firmware.h"
#include "fake-keyboard.h"
#include "fake-screen.h"
#include "helpers/expect-assertion.h"
#include "helpers/firmware-test.h"

#include "boot/console.h"
#include "boot/efi-log.h"
#include "boot/util.h"

using namespace zl;
using testhelp::halts_with_assertion;

namespace {

// Checks console_key_read, query_screen_resolution, console_query_mode and console_set_mode
// against a fake firmware whose clock, keyboards and screen are simulated, so waits of minutes
// take no real time. A test installs devices, queues keys or failures, calls the function, and
// then compares the records of the fakes: timer arms, watchdog settings, waited events, SetMode
// calls and resets. The key tests also depend on three globals that hold the result of the
// keyboard probe between calls. Times are in microseconds, which makes this constant one second.
constexpr uint64_t SEC = 1'000'000;

struct ConsoleTest : testhelp::FirmwareTest {
        void SetUp() override {
                FirmwareTest::SetUp();
                // The probe runs once and its result is kept in these globals. Without the reset a
                // test would skip the probe and use a keyboard that belonged to an earlier test's
                // firmware.
                console_input_ex = nullptr;
                extra_input_ex = nullptr;
                input_ex_probed = false;
        }
        fake::Events &ev() { return fake::events(fw); }
        /* The trigger times of every timer arming, in microseconds. */
        std::vector<uint64_t> armed_usec() {
                std::vector<uint64_t> v;
                for (auto &a : ev().timer_arms) {
                        EXPECT_EQ(a.type, uint32_t(TimerRelative));
                        // UEFI timers count in units of 100 ns, so ten of them make a microsecond:
                        // 1,500,000,000 units are the 150 seconds of a full step.
                        v.push_back(a.trigger_time / 10);
                }
                return v;
        }
};

// A long timeout is split into steps of at most 150 seconds, half of the 300 second watchdog, so
// that the watchdog can be set again in between. 400 seconds become 150, 150 and 100; one
// microsecond over a full step gets an arm of its own; and a timeout of zero still arms the timer
// and waits once.
TEST_F(ConsoleTest, TimeoutsArmTheTimerInSteps) {
        struct Case {
                uint64_t timeout;
                std::vector<uint64_t> arms;
        } cases[] = {
                { 400 * SEC, { 150 * SEC, 150 * SEC, 100 * SEC } },
                { 150 * SEC, { 150 * SEC } },
                { 150 * SEC + 1, { 150 * SEC, 1 } },
                { 0, { 0 } },
        };
        // No key is ever pressed here, so each wait ends by the timer.
        fake::keyboard(fw).install_console();
        for (const Case &c : cases) {
                SCOPED_TRACE(c.timeout);
                ev().timer_arms.clear();
                ev().watchdogs.clear();
                // The clock runs on from case to case, so the elapsed time is measured from here.
                uint64_t start = ev().now_usec;
                // An arbitrary value that must survive, because a timeout leaves the caller's key
                // untouched.
                uint64_t key = 42;
                EXPECT_EQ(console_key_read(&key, c.timeout), EFI_TIMEOUT);
                EXPECT_EQ(key, 42u);
                EXPECT_EQ(armed_usec(), c.arms);
                EXPECT_EQ(ev().now_usec - start, c.timeout);
                /* The watchdog is set before and after every wait. */
                ASSERT_EQ(ev().watchdogs.size(), 2 * c.arms.size());
                for (auto &w : ev().watchdogs) {
                        EXPECT_EQ(w.timeout_sec, 300u);
                        EXPECT_EQ(w.code, 0x10000u);
                }
                // The timer event has to be closed on the way out, or each call would leave one
                // open.
                EXPECT_EQ(ev().open_events(), 0u);
        }
}

// UINT64_MAX stands for no timeout, so the remaining time never shrinks the steps. The third arm
// runs from second 300 to 450 and the key ends it at 400, whereas a timeout of 400 seconds would
// have armed only 100 for it.
TEST_F(ConsoleTest, EndlessWaitReArmsUntilAKeyComes) {
        fake::KeyDevice &kbd = fake::keyboard(fw).install_console();
        kbd.press({ .unicode = u'y', .at_usec = 400 * SEC });
        uint64_t key = 0;
        EXPECT_EQ(console_key_read(&key, UINT64_MAX), EFI_SUCCESS);
        EXPECT_EQ(key, uint64_t(u'y'));
        EXPECT_EQ(armed_usec(), (std::vector<uint64_t>{ 150 * SEC, 150 * SEC, 150 * SEC }));
        EXPECT_EQ(ev().now_usec, 400 * SEC);
        /* No gap between two watchdog settings is as long as the watchdog. */
        for (size_t i = 1; i < ev().watchdogs.size(); i++)
                EXPECT_LT(ev().watchdogs[i].at_usec - ev().watchdogs[i - 1].at_usec, 300 * SEC);
        // The last setting falls on the moment the key arrives, so the caller goes on with a full
        // watchdog period.
        EXPECT_EQ(ev().watchdogs.back().at_usec, 400 * SEC);
}

TEST_F(ConsoleTest, KeyBeforeTheTimeoutIsReadAtOnce) {
        fake::KeyDevice &kbd = fake::keyboard(fw).install_console();
        kbd.press({ .unicode = u'q', .at_usec = 3 * SEC });
        uint64_t key = 0;
        EXPECT_EQ(console_key_read(&key, 10 * SEC), EFI_SUCCESS);
        EXPECT_EQ(key, uint64_t(u'q'));
        EXPECT_EQ(ev().now_usec, 3 * SEC);
        /* The timer first, then the console-in device's extended key event. */
        ASSERT_EQ(ev().waits.size(), 1u);
        // The size is asserted before the entry is indexed. It also shows that the keyboard is
        // waited on through one event, not a second time as an extra input.
        ASSERT_EQ(ev().waits[0].size(), 2u);
        EXPECT_EQ(ev().waits[0][1], kbd.ex.WaitForKeyEx);
}

// A key code combines modifier bits, scan code and character. Left and right of a modifier are not
// told apart: either one sets both bits of its pair, so right control alone gives 0x0c and left
// alt gives 0x30. Shift is left out when there is a character, since 'A' already shows it, but F1
// keeps it as 0x03. Without EFI_SHIFT_STATE_VALID the modifier bits are ignored altogether.
TEST_F(ConsoleTest, KeyCodePacking) {
        struct Case {
                const char *name;
                fake::Key key;
                uint64_t code;
        } cases[] = {
                { "capital with shift", { 0, u'A', EFI_SHIFT_STATE_VALID | EFI_LEFT_SHIFT_PRESSED }, u'A' },
                { "F1 with shift", { 0x0b, 0, EFI_SHIFT_STATE_VALID | EFI_RIGHT_SHIFT_PRESSED },
                  KEYPRESS(0x03, 0x0b, 0) },
                { "right control only", { 0, u'c', EFI_SHIFT_STATE_VALID | EFI_RIGHT_CONTROL_PRESSED },
                  KEYPRESS(0x0c, 0, u'c') },
                { "left alt", { 0, u'x', EFI_SHIFT_STATE_VALID | EFI_LEFT_ALT_PRESSED },
                  KEYPRESS(0x30, 0, u'x') },
                { "right logo", { 0x01, 0, EFI_SHIFT_STATE_VALID | EFI_RIGHT_LOGO_PRESSED },
                  KEYPRESS(0xc0, 0x01, 0) },
                { "all of them", { 0x17, 0, EFI_SHIFT_STATE_VALID | 0xff }, KEYPRESS(0xff, 0x17, 0) },
                { "menu and sysreq count for nothing",
                  { 0, u'm', EFI_SHIFT_STATE_VALID | EFI_MENU_KEY_PRESSED | EFI_SYS_REQ_PRESSED }, u'm' },
                { "state not valid", { 0x0b, 0, EFI_LEFT_CONTROL_PRESSED | EFI_LEFT_SHIFT_PRESSED },
                  KEYPRESS(0, 0x0b, 0) },
        };
        fake::KeyDevice &kbd = fake::keyboard(fw).install_console();
        for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                // One keyboard serves all cases; each read takes the key just queued, so nothing
                // is left over for the next one.
                kbd.press(c.key);
                uint64_t key = 0;
                EXPECT_EQ(console_key_read(&key, SEC), EFI_SUCCESS);
                EXPECT_EQ(key, c.code);
        }
}

// The simple input protocol reports a scan code and a character but no shift state. The control
// key pressed here is therefore lost and the code has zero modifier bits.
TEST_F(ConsoleTest, PlainConsoleInputCarriesNoModifiers) {
        fake::KeyDevice &kbd = fake::keyboard(fw).install_console(false);
        kbd.press({ 0x0b, 0, EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED });
        uint64_t key = 0;
        EXPECT_EQ(console_key_read(&key, SEC), EFI_SUCCESS);
        EXPECT_EQ(key, KEYPRESS(0, 0x0b, 0));
        EXPECT_EQ(ev().waits[0][1], kbd.simple.WaitForKey);
        EXPECT_EQ(console_input_ex, nullptr);
        EXPECT_EQ(extra_input_ex, nullptr);
}

TEST_F(ConsoleTest, InputWhoseKeyEventIsNoWaitEventCountsAsMissing) {
        fake::KeyDevice &kbd = fake::keyboard(fw).install_console();
        /* Both lookups of the probe see the event refused. */
        fw.fail(fake::call("CheckEvent").times(2), EFI_INVALID_PARAMETER);
        kbd.press({ 0, u'k', EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED });
        uint64_t key = 0;
        // The limit of two refusals matters: the plain read checks its key event as well, and a
        // third refusal would make it return without a key. The control modifier is lost because
        // the key comes through the simple protocol.
        EXPECT_EQ(console_key_read(&key, SEC), EFI_SUCCESS);
        EXPECT_EQ(key, uint64_t(u'k'));
        EXPECT_EQ(console_input_ex, nullptr);
        EXPECT_EQ(extra_input_ex, nullptr);
        // The probe counts as done even though it found nothing usable, so it is not repeated at
        // the next read.
        EXPECT_TRUE(input_ex_probed);
}

// Until one of them delivers a key, both keyboards are waited on. The one that does moves into
// console_input_ex, and extra_input_ex is cleared.
TEST_F(ConsoleTest, SecondKeyboardTakesOver) {
        fake::KeyDevice &console = fake::keyboard(fw).install_console(false);
        fake::KeyDevice &extra = fake::keyboard(fw).install_extra();
        extra.press({ 0, u'e', EFI_SHIFT_STATE_VALID | EFI_LEFT_ALT_PRESSED, 2 * SEC });
        uint64_t key = 0;
        EXPECT_EQ(console_key_read(&key, 5 * SEC), EFI_SUCCESS);
        EXPECT_EQ(key, KEYPRESS(0x30, 0, u'e'));
        // The timer's event is made inside the call and its value is not known here, so the
        // recorded one is put into the expected list; only the events after it are really
        // compared.
        EXPECT_EQ(ev().waits[0], (std::vector<EFI_EVENT>{ ev().waits[0][0], console.simple.WaitForKey,
                                                          extra.ex.WaitForKeyEx }));
        EXPECT_EQ(console_input_ex, &extra.ex);
        EXPECT_EQ(extra_input_ex, nullptr);

        /* From now on only that keyboard is waited on; the console's key is not read. */
        console.press({ 0, u'c' });
        EXPECT_EQ(console_key_read(&key, SEC), EFI_TIMEOUT);
        EXPECT_EQ(ev().waits[1], (std::vector<EFI_EVENT>{ ev().waits[1][0], extra.ex.WaitForKeyEx }));
        // The console's key is still queued and was not even looked at, which shows that the
        // timeout came from not waiting on that keyboard.
        EXPECT_EQ(console.reads, 0u);
        EXPECT_EQ(console.queue.size(), 1u);
}

// A caller that only wants to wait for some key may pass null. The key is still taken from the
// queue, so it cannot turn up at the next read.
TEST_F(ConsoleTest, NullKeyPointerStillConsumesTheKey) {
        fake::KeyDevice &kbd = fake::keyboard(fw).install_console();
        kbd.press({ 0, u'z' });
        EXPECT_EQ(console_key_read(nullptr, SEC), EFI_SUCCESS);
        EXPECT_TRUE(kbd.queue.empty());
        EXPECT_EQ(kbd.reads, 1u);
}

TEST_F(ConsoleTest, ProbedOnce) {
        fake::KeyDevice &kbd = fake::keyboard(fw).install_console();
        kbd.press({ 0, u'1' });
        kbd.press({ 0, u'2' });
        EXPECT_EQ(console_key_read(nullptr, SEC), EFI_SUCCESS);
        // The count is taken after the first read, which includes the probe; the second read must
        // not add to it.
        unsigned locates = fw.calls["LocateProtocol"];
        EXPECT_EQ(console_key_read(nullptr, SEC), EFI_SUCCESS);
        EXPECT_EQ(fw.calls["LocateProtocol"], locates);
}

// The services fail in the order in which a read uses them, and each status is handed back
// unchanged. A failed key read is the one that logs nothing.
TEST_F(ConsoleTest, FirmwareFailures) {
        struct Case {
                const char *service;
                EFI_STATUS status;
                const char *message; /* nullptr: nothing logged */
                EFI_STATUS result;
        } cases[] = {
                { "CreateEvent", EFI_OUT_OF_RESOURCES, "Error creating timer event: Out of resources",
                  EFI_OUT_OF_RESOURCES },
                { "SetTimer", EFI_DEVICE_ERROR, "Error arming timer event: Device error", EFI_DEVICE_ERROR },
                { "WaitForEvent", EFI_UNSUPPORTED, "Error waiting for events: Unsupported", EFI_UNSUPPORTED },
                { "InputEx.ReadKeyStrokeEx", EFI_DEVICE_ERROR, nullptr, EFI_DEVICE_ERROR },
        };
        fake::KeyDevice &kbd = fake::keyboard(fw).install_console();
        for (const Case &c : cases) {
                SCOPED_TRACE(c.service);
                fw.clear_console();
                // A case that fails before the key is read leaves its key behind. Clearing the
                // queue keeps those keys from piling up.
                kbd.queue.clear();
                kbd.press({ 0, u'x' });
                fw.fail(fake::call(c.service), c.status);
                EXPECT_EQ(console_key_read(nullptr, SEC), c.result);
                if (c.message) {
                        EXPECT_EQ(last_message(), c.message);
                        // rfind with position 0 can match only at the start, so this tests that
                        // the line begins with the source file's name.
                        EXPECT_TRUE(last_line().rfind("src/boot/console.cc:", 0) == 0) << last_line();
                } else
                        EXPECT_EQ(fw.console_lines(), std::vector<std::string>{});
                // Holds for failures after CreateEvent too, so the timer event is closed on the
                // error paths as well.
                EXPECT_EQ(ev().open_events(), 0u);
        }
}

TEST_F(ConsoleTest, WatchdogIsSetAgainAfterAFailedWait) {
        fake::keyboard(fw).install_console();
        fw.fail(fake::call("WaitForEvent"), EFI_DEVICE_ERROR);
        EXPECT_EQ(console_key_read(nullptr, SEC), EFI_DEVICE_ERROR);
        // One setting before the wait and one after it: the failed wait must not skip the second.
        EXPECT_EQ(ev().watchdogs.size(), 2u);
}

// After the wait the plain path checks the key event once more before it reads. If that check says
// not ready, the status is returned and ReadKeyStroke is not called. No extended input is
// installed, so the probe does not use up the failure first.
TEST_F(ConsoleTest, PlainConsoleInputWithoutKeyAfterTheWait) {
        fake::KeyDevice &kbd = fake::keyboard(fw).install_console(false);
        kbd.press({ 0, u'x' });
        fw.fail(fake::call("CheckEvent"), EFI_NOT_READY);
        EXPECT_EQ(console_key_read(nullptr, SEC), EFI_NOT_READY);
        EXPECT_EQ(kbd.reads, 0u);

        // The key from the first half is still queued, so the wait ends at once and this time the
        // read itself fails. The caller's value 7 stays as it was.
        fw.fail(fake::call("ConIn.ReadKeyStroke"), EFI_DEVICE_ERROR);
        uint64_t key = 7;
        EXPECT_EQ(console_key_read(&key, SEC), EFI_DEVICE_ERROR);
        EXPECT_EQ(key, 7u);
        EXPECT_EQ(ev().open_events(), 0u);
}

/* ---- screen and text modes ---- */

TEST_F(ConsoleTest, ScreenResolution) {
        // The starting values differ from any real resolution, so the checks after the three
        // failures can tell that none of them wrote to the outputs.
        uint32_t w = 1, h = 2;
        EXPECT_EQ(query_screen_resolution(&w, &h), EFI_NOT_FOUND);
        fake::screen(fw).install_graphics(1280, 800, true, false);
        EXPECT_EQ(query_screen_resolution(&w, &h), EFI_DEVICE_ERROR);
        // A graphics output may have no Mode at all, which has to be noticed before Info is looked
        // up through it. It is reported like the unusable output before it, as a device error and
        // not as not found.
        fake::screen(fw).gop.Mode = nullptr;
        EXPECT_EQ(query_screen_resolution(&w, &h), EFI_DEVICE_ERROR);
        EXPECT_EQ(w, 1u);
        EXPECT_EQ(h, 2u);
        fake::screen(fw).gop.Mode = &fake::screen(fw).gop_mode;
        fake::screen(fw).gop_mode.Info = &fake::screen(fw).gop_info;
        EXPECT_EQ(query_screen_resolution(&w, &h), EFI_SUCCESS);
        EXPECT_EQ(w, 1280u);
        EXPECT_EQ(h, 800u);
        EXPECT_TRUE(halts_with_assertion([&] { query_screen_resolution(nullptr, &h); }, "ret_w",
                                         "src/boot/console.cc", "query_screen_resolution"));
        EXPECT_TRUE(halts_with_assertion([&] { query_screen_resolution(&w, nullptr); }, "ret_h",
                                         "src/boot/console.cc", "query_screen_resolution"));
}

// When the firmware refuses the query, the error is returned but the sizes are still filled in
// with a fallback that depends on the mode number: 80x50 for mode 1 and 80x25 for mode 2. The
// 200x60 given for mode 2 shows that the fallback does not come from the refused entry.
TEST_F(ConsoleTest, QueryModeAndItsFallback) {
        fake::screen(fw).install_text_modes({ { 100, 31 }, { 80, 50, true }, { 200, 60, true } }, 0);
        size_t x = 0, y = 0;
        EXPECT_EQ(console_query_mode(&x, &y), EFI_SUCCESS);
        EXPECT_EQ(x, 100u);
        EXPECT_EQ(y, 31u);
        fw.console_mode.Mode = 1;
        EXPECT_EQ(console_query_mode(&x, &y), EFI_UNSUPPORTED);
        EXPECT_EQ(x, 80u);
        EXPECT_EQ(y, 50u);
        fw.console_mode.Mode = 2;
        EXPECT_EQ(console_query_mode(&x, &y), EFI_UNSUPPORTED);
        EXPECT_EQ(x, 80u);
        EXPECT_EQ(y, 25u);
        EXPECT_TRUE(halts_with_assertion([&] { console_query_mode(nullptr, &y); }, "x_max",
                                         "src/boot/console.cc", "console_query_mode"));
        EXPECT_TRUE(halts_with_assertion([&] { console_query_mode(&x, nullptr); }, "y_max",
                                         "src/boot/console.cc", "console_query_mode"));
}

struct ModeCase {
        const char *name;
        std::vector<fake::TextMode> modes;
        int32_t current;
        int64_t argument;
        std::vector<size_t> set_mode_calls; /* the attempts and the fall-backs, in order */
        EFI_STATUS result;
        // The mode the firmware reports afterwards. A refused call does not change it, so it can
        // still be the starting mode after a failure.
        int32_t final_mode;
        unsigned resets = 0;
        /* {n, m}: from the n-th SetMode call on, MaxMode is m (modes the firmware took away). */
        std::pair<size_t, int32_t> shrink = { 0, 0 };
};

/* The fake's SetMode with the shrinking of the case under way. Past 64 calls it takes any
 * mode, so that a caller that would never stop ends and its calls show it. */
EFI_STATUS (*screen_set_mode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, size_t);
// The SetMode member is a bare function pointer and can carry no state, so the case's values reach
// the hook through these globals. A first number of 0 switches the shrinking off.
std::pair<size_t, int32_t> shrink;
EFI_STATUS shrinking_set_mode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out, size_t n) {
        fake::Firmware &f = fake::Firmware::current();
        // The fake has not recorded the present call yet, hence the one added. With {4, 1} the
        // limit drops when three calls are on record, before the fourth is passed on.
        size_t calls = fake::screen(f).set_mode_calls.size() + 1;
        if (shrink.first != 0 && calls >= shrink.first)
                f.console_mode.MaxMode = shrink.second;
        EFI_STATUS err = screen_set_mode(out, n);
        return calls > 64 ? EFI_SUCCESS : err;
}

constexpr fake::TextMode OK{};
// The third member makes the fake refuse the mode.
constexpr fake::TextMode NO{ 80, 25, true };

// The argument picks the first mode to try; after a refusal TEXT_MODE_LARGEST goes down by one
// while the others go up and wrap round to 0. Between attempts the code returns to the starting
// mode, and if that is refused too it resets the output and sets mode 0. The number of attempts is
// limited by the number of modes.
TEST_F(ConsoleTest, SetModeChoices) {
        // Traced for "nothing takes": mode 1 is refused, the fall-back to 1 as well, then a reset
        // and mode 0. The second attempt is mode 0, refused, then the fall-back to 1, a reset and
        // mode 0 again. That gives 1, 1, 0, 0, 1, 0 with two resets, and two modes allow no third
        // attempt.
        ModeCase cases[] = {
                { "explicit", { OK, OK, OK }, 0, 2, { 2 }, EFI_SUCCESS, 2 },
                { "keep a valid mode", { OK, OK }, 1, TEXT_MODE_KEEP, {}, EFI_SUCCESS, 1 },
                { "keep without a mode", { OK, OK }, -1, TEXT_MODE_KEEP, { 0 }, EFI_SUCCESS, 0 },
                { "keep past the modes", { OK, OK }, 5, TEXT_MODE_KEEP, { 0 }, EFI_SUCCESS, 0 },
                { "next", { OK, OK, OK }, 1, TEXT_MODE_NEXT, { 2 }, EFI_SUCCESS, 2 },
                { "next from the last", { OK, OK, OK }, 2, TEXT_MODE_NEXT, { 0 }, EFI_SUCCESS, 0 },
                { "next from none", { OK, OK, OK }, -1, TEXT_MODE_NEXT, { 0 }, EFI_SUCCESS, 0 },
                { "largest", { OK, OK, OK, OK }, 0, TEXT_MODE_LARGEST, { 3 }, EFI_SUCCESS, 3 },
                /* Refused 3 and 2: each refusal falls back to the current mode first. */
                { "largest downwards", { OK, OK, NO, NO }, 0, TEXT_MODE_LARGEST, { 3, 0, 2, 0, 1 },
                  EFI_SUCCESS, 1 },
                { "next upwards and round", { OK, OK, NO, NO }, 1, TEXT_MODE_NEXT, { 2, 1, 3, 1, 0 },
                  EFI_SUCCESS, 0 },
                /* 7 is tried although there are four modes, then 0, 1 and 2: four attempts. */
                { "explicit beyond the modes", { NO, NO, NO, OK }, 3, 7,
                  { 7, 3, 0, 3, 1, 3, 2, 3 }, EFI_UNSUPPORTED, 3 },
                /* The current mode refused too: a reset and mode 0 after every refusal. */
                { "nothing takes", { NO, NO }, 1, 1, { 1, 1, 0, 0, 1, 0 }, EFI_UNSUPPORTED, 1, 2 },
                { "negative fall-back sent as 0", { OK, NO }, -1, 1, { 1, 0, 0 }, EFI_SUCCESS, 0 },
                /* Six modes, none taken, and only one left from the fourth call on: the second
                 * attempt is past the modes there are, and the last. */
                { "modes going away", { NO, NO, NO, NO, NO, NO }, 0, 1, { 1, 0, 0, 2, 0, 0 },
                  EFI_UNSUPPORTED, 0, 2, { 4, 1 } },
        };
        for (ModeCase &c : cases) {
                SCOPED_TRACE(c.name);
                fake::screen(fw).set_mode_calls.clear();
                fake::screen(fw).resets.clear();
                fake::screen(fw).install_text_modes(c.modes, c.current);
                shrink = c.shrink;
                // This relies on install_text_modes having put the fake's own SetMode back. If the
                // hook were still in place in the second case, it would be saved here and call
                // itself without end.
                screen_set_mode = fw.con_out.SetMode;
                fw.con_out.SetMode = shrinking_set_mode;
                EXPECT_EQ(console_set_mode(c.argument), c.result);
                EXPECT_EQ(fake::screen(fw).set_mode_calls, c.set_mode_calls);
                EXPECT_EQ(fw.console_mode.Mode, c.final_mode);
                EXPECT_EQ(fake::screen(fw).resets.size(), c.resets);
                for (bool extended : fake::screen(fw).resets)
                        EXPECT_TRUE(extended);
        }
}

// The number in a case name is the screen's pixels divided by those of the text grid at 8x19 per
// character: 3840 * 2160 / (80 * 25 * 152) is 27. At 9 the current mode is kept, at 12 it is
// changed. A change goes to mode 2, or to the last mode if there are fewer than three. Without a
// graphics output, or with a zero grid that allows no division, the mode is changed as well.
TEST_F(ConsoleTest, SetModeAutomatic) {
        struct Case {
                const char *name;
                uint32_t w, h; /* 0: no graphics output */
                size_t columns, rows;
                size_t n_modes;
                int32_t current;
                size_t chosen;
        } cases[] = {
                { "full HD keeps", 1920, 1080, 80, 25, 4, 1, 1 },
                { "4K with 80x25 (27)", 3840, 2160, 80, 25, 4, 0, 2 },
                { "4K with 80x25, two modes", 3840, 2160, 80, 25, 2, 0, 1 },
                { "4K with 80x25, one mode", 3840, 2160, 80, 25, 1, 0, 0 },
                { "4K with 240x56 (4)", 3840, 2160, 240, 56, 4, 0, 0 },
                { "just under the quotient (9)", 2560, 1080, 80, 25, 4, 1, 1 },
                { "just over it (12)", 2560, 1440, 80, 25, 4, 0, 2 },
                { "no graphics", 0, 0, 80, 25, 3, 0, 2 },
                { "a zero grid", 3840, 2160, 0, 25, 3, 1, 2 },
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                fake::Firmware &f = fw;
                // All modes get the same grid, so the size found does not depend on which one is
                // current.
                std::vector<fake::TextMode> modes(c.n_modes, fake::TextMode{ c.columns, c.rows });
                fake::screen(fw).set_mode_calls.clear();
                fake::screen(fw).install_text_modes(modes, c.current);
                /* Each case installs its own graphics output. */
                for (auto it = f.handles.begin(); it != f.handles.end();)
                        it = f.find_protocol(it->first, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID)
                                        ? f.handles.erase(it)
                                        : std::next(it);
                // No graphics output is left after the loop above, so a case with a width of 0
                // runs without one.
                if (c.w)
                        fake::screen(fw).install_graphics(c.w, c.h);
                EXPECT_EQ(console_set_mode(TEXT_MODE_AUTO), EFI_SUCCESS);
                /* It calls SetMode even to keep the current mode. */
                EXPECT_EQ(fake::screen(fw).set_mode_calls, std::vector<size_t>{ c.chosen });
        }
}

// With no modes there is nothing to try, so only keeping the current one succeeds. Even -3 gets a
// status here, while -1 in the next test halts when there are modes.
TEST_F(ConsoleTest, SetModeWithoutModes) {
        fake::screen(fw).install_text_modes({}, 0);
        EXPECT_EQ(console_set_mode(TEXT_MODE_KEEP), EFI_SUCCESS);
        for (int64_t m : { int64_t(0), TEXT_MODE_NEXT, TEXT_MODE_AUTO, TEXT_MODE_LARGEST, int64_t(-3) })
                EXPECT_EQ(console_set_mode(m), EFI_UNSUPPORTED);
        EXPECT_TRUE(fake::screen(fw).set_mode_calls.empty());
}

// A number that is merely too high, such as 7 above, is tried and refused by the firmware. These
// values are neither mode numbers nor known choices, so they end in an assertion and not in a
// status.
TEST_F(ConsoleTest, SetModeRefusesOtherArguments) {
        fake::screen(fw).install_text_modes({ OK, OK }, 0);
        for (int64_t m : { int64_t(-1), int64_t(0x80000004), INT64_MIN })
                EXPECT_TRUE(halts_with_assertion([&] { console_set_mode(m); },
                                                 "Code should not be reached", "src/boot/console.cc",
                                                 "console_set_mode"));
        allow_leaks = true;
}

// UEFI's SetMode clears the screen, so messages still unread have to be left standing for a while
// first. Two attempts are made, modes 1 and 2, but there is one pause of 2.5 seconds: after it the
// message no longer counts as unread.
TEST_F(ConsoleTest, SetModePausesForUnreadMessagesBeforeEachAttempt) {
        fake::screen(fw).install_text_modes({ OK, NO, OK }, 0);
        log_message_count = 1;
        EXPECT_EQ(console_set_mode(1), EFI_SUCCESS);
        EXPECT_EQ(fake::screen(fw).set_mode_calls, (std::vector<size_t>{ 1, 0, 2 }));
        EXPECT_EQ(fw.stalls, std::vector<uint64_t>{ 2'500'000 });
}

} /* namespace */
