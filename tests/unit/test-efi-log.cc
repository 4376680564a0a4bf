/* Log lines, colours, the pause, assertions, halts and the stack guard. */
#include <gtest/gtest.h>

#include "fake-firmware.h"
#include "fake-rng.h"
#include "fake-smbios.h"
#include "helpers/firmware-test.h"

#include "boot/efi-log.h"
#include "boot/util.h"

using namespace zl;

namespace {

// Drives the logging, halt and stack guard code against the fixture's fake firmware, fw, which
// records console writes with their attributes, attribute changes and stalls. Code that ends in a
// halt runs inside fake::run_until_halt(), whose optional result is set once the halt was reached.
// The tests work on the globals log_max_level, log_message_count and assertion_in_progress. A
// failed assertion leaves the last one set, so a test that goes on to provoke another must clear
// it first, or it gets the nested message instead.
struct LogTest : testhelp::FirmwareTest {};

TEST_F(LogTest, LineHasPrefixColourCrLfAndRestoresAttribute) {
        fw.console_mode.Attribute = EFI_TEXT_ATTR(EFI_YELLOW, 1); /* not white on black */
        EFI_STATUS s = log_error_status(EFI_NOT_FOUND, "thing %s: %m", "x");
        EXPECT_EQ(s, EFI_NOT_FOUND);

        // The subtraction leads back to the log_error_status() call, whose line the prefix
        // carries, so adding or removing a line between the two breaks the expectation.
        int line = __LINE__ - 3;
        std::string expected = "tests/unit/test-efi-log.cc:" + std::to_string(line) +
                               "@TestBody: thing x: Not found";
        ASSERT_EQ(fw.console_lines(), std::vector<std::string>{ expected });
        EXPECT_EQ(fw.console_text(), expected + "\r\n");
        /* Colour of the level, then back to what was set before. */
        ASSERT_GE(fw.attributes_set.size(), 2u);
        EXPECT_EQ(fw.attributes_set.front(), EFI_TEXT_ATTR(EFI_LIGHTRED, EFI_BLACK));
        EXPECT_EQ(fw.attributes_set.back(), EFI_TEXT_ATTR(EFI_YELLOW, 1));
        EXPECT_EQ(fw.console_mode.Attribute, EFI_TEXT_ATTR(EFI_YELLOW, 1));
        /* The final CR LF is still written in the level's colour. */
        EXPECT_EQ(fw.writes.back().text, u"\r\n");
        EXPECT_EQ(fw.writes.back().attribute, EFI_TEXT_ATTR(EFI_LIGHTRED, EFI_BLACK));
        EXPECT_EQ(log_message_count, 1u);
}

TEST_F(LogTest, LevelsColoursAndVisibility) {
        struct Case {
                LogLevel level;
                uint8_t colour;
                bool shown;
        } cases[] = {
                { LOG_EMERG, 12, true },  { LOG_ALERT, 12, true },  { LOG_CRIT, 12, true },
                { LOG_ERR, 12, true },    { LOG_WARNING, 14, true }, { LOG_NOTICE, 15, true },
                { LOG_INFO, 15, true },   { LOG_DEBUG, 7, false },
        };
        for (const Case &c : cases) {
                fw.clear_console();
                log_message_count = 0;
                // Black is background 0, so the bare foreground number is also the whole
                // attribute, for example 12 for light red on black.
                EXPECT_EQ(log_level_colors[c.level], c.colour);
                log_internal(EFI_SUCCESS, c.level, "%s", "text");
                // A hidden message must neither write nor count, otherwise it would lengthen the
                // wait in pause_after_log_messages().
                EXPECT_EQ(fw.console_text() == "text\r\n", c.shown) << c.level;
                EXPECT_EQ(log_message_count, c.shown ? 1u : 0u) << c.level;
                if (c.shown)
                        EXPECT_EQ(fw.attributes_set.front(), c.colour);
        }
}

TEST_F(LogTest, FreshLineOnlyWhenCursorIsNotInColumnZero) {
        log_error("first");
        size_t writes_after_first = fw.writes.size();
        EXPECT_NE(fw.writes.front().text, u"\r\n"); /* column 0: no leading CR LF */

        // Leaves the cursor in column 7. The test relies on clear_console() dropping the recorded
        // writes without moving the cursor, or the second message would start without a line
        // break.
        fw.con_out.OutputString(&fw.con_out, u"partial");
        fw.clear_console();
        log_error("second");
        EXPECT_EQ(fw.writes.front().text, u"\r\n");
        EXPECT_EQ(fw.writes.size(), writes_after_first + 1);
}

TEST_F(LogTest, MultiLineMessageCountsOnce) {
        log_error("one\ntwo\nthree");
        EXPECT_EQ(log_message_count, 1u);
        EXPECT_EQ(fw.console_lines().size(), 3u);
}

TEST_F(LogTest, PauseStallsPerMessageUpToFour) {
        struct Case {
                uint32_t messages;
                std::vector<uint64_t> stalls;
        } cases[] = {
                { 0, {} }, { 1, { 2500000 } }, { 3, { 7500000 } }, { 4, { 10000000 } },
                { 9, { 10000000 } },
        };
        for (const Case &c : cases) {
                fw.stalls.clear();
                log_message_count = c.messages;
                // Each message is worth 2500000 microseconds and the count is capped at four, so 3
                // gives 7500000 while 4 and 9 both give 10000000. With no messages there is no
                // stall at all, not one of length zero.
                pause_after_log_messages();
                EXPECT_EQ(fw.stalls, c.stalls) << c.messages;
                // The counter starts again, so a later pause does not wait for the same messages
                // twice.
                EXPECT_EQ(log_message_count, 0u);
        }
}

TEST_F(LogTest, BadArgumentsHaltEvenWhenHidden) {
        log_max_level = LOG_ERR;
        // These are the two values just outside the eight levels. The maximum level is lowered to
        // errors above, so the halts show that arguments are checked before a message is dropped
        // for its level.
        for (int level : { -1, 8 }) {
                assertion_in_progress = false;
                fw.clear_console();
                auto m = fake::run_until_halt([&] {
                        log_internal(EFI_SUCCESS, (LogLevel) level, "%s", "x");
                });
                ASSERT_TRUE(m) << level;
                EXPECT_NE(m->find("Assertion 'log_level >= 0 && log_level < _LOG_MAX' failed"),
                          std::string::npos)
                        << *m;
        }
        assertion_in_progress = false;
        auto m = fake::run_until_halt([&] { log_internal(EFI_SUCCESS, LOG_DEBUG, nullptr); });
        ASSERT_TRUE(m);
        EXPECT_NE(m->find("Assertion 'format' failed"), std::string::npos) << *m;
}

TEST_F(LogTest, AssertionMessageAndHaltLoop) {
        auto m = fake::run_until_halt([] { assert(1 + 1 == 3); });
        ASSERT_TRUE(m);
        // The prefix names efi_assert(), which does the logging, while the location inside the
        // text is that of the failed assert. That one sits in a lambda, hence operator() as its
        // function name.
        EXPECT_TRUE(testing::internal::RE::PartialMatch(
                *m, "^src/boot/efi-log\\.cc:[0-9]+@efi_assert: zelmora-boot: Assertion "
                    "'1 \\+ 1 == 3' failed at tests/unit/test-efi-log\\.cc:[0-9]+@operator\\(\\), "
                    "halting\\.$"))
                << *m;
        // Stalls are in microseconds, so the halt loop waits a minute at a time.
        EXPECT_EQ(fw.stalls.back(), 60000000u);
        EXPECT_EQ(fw.writes.back().attribute, EFI_TEXT_ATTR(EFI_LIGHTRED, EFI_BLACK));
        EXPECT_TRUE(assertion_in_progress);
}

TEST_F(LogTest, AssertionStillHaltsWhenErrorsAreHidden) {
        log_max_level = LOG_CRIT;
        auto m = fake::run_until_halt([] { assert_not_reached(); });
        ASSERT_TRUE(m);
        // The assertion text is logged as an error and so is dropped here; the halt must not
        // depend on the text being shown.
        EXPECT_EQ(fw.console_text(), "");
}

TEST_F(LogTest, NestedAssertionHalts) {
        // Imitates a failure while another assertion is being reported. The answer is a fixed text
        // without a source location.
        assertion_in_progress = true;
        auto m = fake::run_until_halt([] { assert(false); });
        ASSERT_TRUE(m);
        EXPECT_EQ(*m, "zelmora-boot: Nested assertion failure, halting.");
        EXPECT_EQ(fw.writes.back().attribute, EFI_TEXT_ATTR(EFI_LIGHTRED, EFI_BLACK));
}

TEST_F(LogTest, FixedHaltMessages) {
        struct Case {
                void (*fn)();
                const char *text;
        } cases[] = {
                { [] { __stack_chk_fail(); }, "zelmora-boot: Stack check failed, halting." },
                { [] { stack_chk_fail_alias(); }, "zelmora-boot: Stack check failed, halting." },
                { [] { halt_unknown_error(); }, "zelmora-boot: Unknown error, halting." },
        };
        for (const Case &c : cases) {
                // Moves the cursor off column zero, which is what makes the fresh line below
                // necessary.
                fw.con_out.OutputString(&fw.con_out, u"text in column 4");
                fw.clear_console();
                auto m = fake::run_until_halt(c.fn);
                ASSERT_TRUE(m);
                EXPECT_EQ(*m, c.text);
                /* Fresh line first, then the message in light red without CR LF. */
                EXPECT_EQ(fw.writes.front().text, u"\r\n");
                EXPECT_EQ(fake::to_utf8(fw.writes.back().text), c.text);
                // Light red is the last attribute set: unlike a log line, these messages do not
                // put the old one back.
                EXPECT_EQ(fw.attributes_set.back(), EFI_TEXT_ATTR(EFI_LIGHTRED, EFI_BLACK));
        }
}

TEST_F(LogTest, MaxLevelFromString) {
        EXPECT_EQ(log_set_max_level_from_string("debug"), 0);
        EXPECT_EQ(log_max_level, LOG_DEBUG);
        log_debug("now visible");
        EXPECT_EQ(log_message_count, 1u);

        // Names must match exactly, so a capital, a trailing blank, a number or a misspelling
        // returns -1 and leaves the maximum level as it was.
        for (const char *bad : { "Debug", "info ", "6", "", "errr" }) {
                EXPECT_EQ(log_set_max_level_from_string(bad), -1) << bad;
                EXPECT_EQ(log_max_level, LOG_DEBUG);
        }
        EXPECT_EQ(log_level_from_string(nullptr), -1);
        EXPECT_EQ(log_level_from_string("warning"), LOG_WARNING);
        EXPECT_STREQ(log_level_to_string(LOG_NOTICE), "notice");
        EXPECT_EQ(log_set_max_level(LOG_ERR), LOG_DEBUG);
        EXPECT_EQ(log_get_max_level(), LOG_ERR);

        // log_level_from_string() answers null with -1, but setting the maximum level from null is
        // an assertion failure.
        auto m = fake::run_until_halt([] { log_set_max_level_from_string(nullptr); });
        ASSERT_TRUE(m);
        EXPECT_NE(m->find("Assertion 'e' failed"), std::string::npos);
}

TEST_F(LogTest, StackGuardFromRng) {
        fake::rng(fw).install({ 1, 2, 3, 4, 5, 6, 7, 8 });
        // Cleared so that the value checked can only come from stack_guard_init(). The eight bytes
        // are taken in little-endian order, the first one lowest, so 1 to 8 become
        // 0x0807060504030201.
        __stack_chk_guard = 0;
        stack_guard_init();
        EXPECT_EQ(__stack_chk_guard, 0x0807060504030201u);
}

TEST_F(LogTest, StackGuardWithoutRngDependsOnLoadAddress) {
        fw.image_load_address = 0x40000000;
        stack_guard_init();
        uint64_t first = __stack_chk_guard;
        fw.image_load_address = 0x80000000;
        stack_guard_init();
        EXPECT_NE(first, __stack_chk_guard);
        // The address goes in by XOR and the rest is equal in both runs, so it cancels out and
        // 0xC0000000 remains.
        EXPECT_EQ(first ^ __stack_chk_guard, 0x40000000u ^ 0x80000000u);
}

/* The maximum level from the SMBIOS OEM string. */
TEST_F(LogTest, MaxLevelFromSmbiosOemString) {
        // A string counts only with the '=' behind its name: without it nothing changes and
        // nothing is logged. With it, an unknown value, even an empty one, keeps the level and
        // gives a warning.
        struct Case {
                std::vector<std::string> oem; /* empty: no OEM Strings structure */
                int32_t level;
                const char *warning; /* the value in the warning, or NULL */
        } cases[] = {
                { {}, LOG_INFO, nullptr },
                { { "io.zelmora.boot.loglevel=debug" }, LOG_DEBUG, nullptr },
                { { "other=1", "io.zelmora.boot.loglevel=crit" }, LOG_CRIT, nullptr },
                { { "io.zelmora.boot.loglevel=emerg" }, LOG_EMERG, nullptr },
                { { "io.zelmora.boot.loglevel=Debug" }, LOG_INFO, "Debug" },
                { { "io.zelmora.boot.loglevel=debug " }, LOG_INFO, "debug " },
                { { "io.zelmora.boot.loglevel=7" }, LOG_INFO, "7" },
                { { "io.zelmora.boot.loglevel=" }, LOG_INFO, "" },
                { { "io.zelmora.boot.loglevel" }, LOG_INFO, nullptr },
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.oem.empty() ? "none" : c.oem.back());
                fw.clear_console();
                // Earlier rows change the level, so each one starts again from LOG_INFO, which the
                // bad values must leave alone.
                log_max_level = LOG_INFO;
                fake::Smbios smbios(fw);
                fake::SmbiosTable t;
                if (!c.oem.empty())
                        t.oem(c.oem);
                smbios.install3(t.end().bytes);

                log_set_max_level_from_smbios();
                EXPECT_EQ(log_max_level, c.level);
                if (!c.warning) {
                        EXPECT_EQ(fw.console_lines(), std::vector<std::string>{});
                        continue;
                }
                ASSERT_EQ(fw.console_lines().size(), 1u);
                EXPECT_TRUE(testing::internal::RE::FullMatch(
                        fw.console_lines()[0],
                        "src/boot/efi-log\\.cc:[0-9]+@log_set_max_level_from_smbios: Failed to parse "
                        "log level '" + std::string(c.warning) + "', ignoring\\."))
                        << fw.console_lines()[0];
                EXPECT_EQ(fw.writes.front().attribute, EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLACK));
        }
}

TEST_F(LogTest, MaxLevelCritHidesErrorsButAssertionsStillHalt) {
        fake::Smbios smbios(fw);
        smbios.install3(fake::SmbiosTable().oem({ "io.zelmora.boot.loglevel=crit" }).end().bytes);
        log_set_max_level_from_smbios();
        log_error("hidden");
        EXPECT_EQ(fw.console_lines(), std::vector<std::string>{});
        EXPECT_TRUE(fake::run_until_halt([] { assert(false); }).has_value());
        assertion_in_progress = false;
        EXPECT_EQ(fw.console_lines(), std::vector<std::string>{});
}

} /* namespace */
