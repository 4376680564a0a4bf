/* The formatting engine, the string and memory primitives, and text decoding, matching and
 * parsing. */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fake-firmware.h"
#include "helpers/firmware-test.h"
#include "helpers/expect-assertion.h"

#include "boot/efi-log.h"
#include "boot/efi-string.h"
#include "boot/util.h"

using namespace zl;
using fake::to_utf8;
using testhelp::halts_with_assertion;

namespace {

// Runs the formatter, the string and memory routines, the text decoders, the pattern matcher and
// the parsers against the fixture's fake firmware, mostly as tables of inputs and exact results.
// Strings returned in pool memory go through take() or take8(), which copy and free them, while
// fw.calls and pool_size() show how often and how much was allocated. Expected halts are checked
// by expression text, source path and function name, so renaming a checked parameter or moving its
// check to another function breaks a test here. Tests with such halts set allow_leaks first, as a
// halted call never gets to free its memory.
constexpr const char *efi_string_cc = "src/boot/efi-string.cc";

struct EfiStringTest : testhelp::FirmwareTest {

        /* Takes a pool string: its text, after freeing it. */
        static std::u16string take(CHAR16 *s) {
                // A null result is reported here and then replaced by a marker text, so the
                // caller's comparison can still run. Building the string from the null pointer
                // would be undefined.
                EXPECT_NE(s, nullptr);
                if (!s)
                        return u"<NULL>";
                // The copy ends at the first NUL. Results that may hold a NUL unit of their own
                // are compared unit by unit instead, as in Utf8ToUtf16.
                std::u16string r(s);
                pool_free(s);
                return r;
        }
        static std::string take8(char *s) {
                EXPECT_NE(s, nullptr);
                if (!s)
                        return "<NULL>";
                std::string r(s);
                pool_free(s);
                return r;
        }
        // Gives the recorded size in bytes, not in CHAR16 units, and 0 for a pointer that is not
        // in the fake pool. Call it before take(), which frees the block.
        size_t pool_size(const void *p) {
                auto it = fw.pool.find(const_cast<void *>(p));
                return it == fw.pool.end() ? 0 : it->second.size;
        }
};

/* 8-bit text widened byte by byte, as the tables below need it in both forms. */
std::u16string widen(const std::string &s) {
        std::u16string r;
        // The unsigned type matters: where char is signed, the byte 0xE9 would be extended to the
        // unit 0xFFE9 instead of becoming 0x00E9.
        for (unsigned char c : s)
                r += char16_t(c);
        return r;
}

/* ---- Formatting ---- */

struct FormatCase {
        std::u16string expected;
        const char *what;
        // Kept as a function so that the formatting, and with it the allocation, happens only when
        // the loop reaches the row and can free the result.
        std::function<CHAR16 *()> run;
};
// The arguments are also turned into text, which names the row when it fails. The lambda captures
// nothing, so a row can use only constants and literals, not local variables of the test.
#define FMT(expected, status, ...)                                                            \
        FormatCase {                                                                          \
                expected, #__VA_ARGS__, [] { return xformat(status, __VA_ARGS__); }           \
        }

// Width, precision and sign add up as in this row: for "%8.5d" and -42 the precision gives 00042,
// the sign makes it six characters, and two blanks fill the width of 8. A negative width from an
// argument means left-aligned, so "%*d" with -5 and 1 gives the digit and four blanks. A negative
// precision counts as none.
TEST_F(EfiStringTest, FormatConversions) {
        // Several results differ from the C library's printf() and are fixed here on purpose.
        // Short length modifiers do not cut the value, so "%hhd" prints 300. The zero flag wins
        // over both '-' and a precision: "%-05d" of 42 is 00042 and "%08.3x" of 31 is 0000001f. A
        // '.' without a number counts as no precision, so "%.d" still prints a zero. The '+' and
        // '#' flags also act on unsigned and decimal numbers. Only line feeds in the format itself
        // become CR LF.
        const FormatCase cases[] = {
                /* plain text and line breaks */
                FMT(u"", 0, ""),
                FMT(u"plain", 0, "plain"),
                FMT(u"a\r\nb", 0, "a\nb"),
                FMT(u"\r\n\r\n", 0, "\n\n"),
                FMT(u"a\rb", 0, "a\rb"),
                FMT(u"\u00e9", 0, "\xe9"),
                /* status texts, width and precision */
                FMT(u"Success", 0, "%m"),
                FMT(u"Not found", EFI_NOT_FOUND, "%m"),
                FMT(u"Aborted     ", EFI_ABORTED, "%-12m"),
                FMT(u"     Aborted", EFI_ABORTED, "%12m"),
                FMT(u"Aborted", EFI_ABORTED, "%.3m"),
                FMT(u"Stale data  |", EFI_WARN_STALE_DATA, "%-12m|"),
                FMT(u"0x8", 8, "%m"),
                FMT(u"0x8   |", 8, "%-6m|"),
                FMT(u"0x000008", 8, "%08m"),
                FMT(u"0x8000000000000064", efi_error(100), "%.1m"),
                /* strings */
                FMT(u"(null)", 0, "%s", (const char *) nullptr),
                FMT(u"(null)", 0, "%ls", (const CHAR16 *) nullptr),
                FMT(u"(nu", 0, "%.3s", (const char *) nullptr),
                FMT(u"abc", 0, "%s", "abc"),
                FMT(u"ab", 0, "%.2s", "abc"),
                FMT(u"abc", 0, "%.9s", "abc"),
                FMT(u"", 0, "%.0s", "abc"),
                FMT(u"abc", 0, "%.s", "abc"),
                FMT(u"   ab|cd   |", 0, "%5s|%-5s|", "ab", "cd"),
                FMT(u"   ab", 0, "%05s", "ab"),
                FMT(u"wide \u20ac", 0, "%ls", u"wide \u20ac"),
                FMT(u"wi", 0, "%.2ls", u"wide"),
                FMT(u"\u00e9", 0, "%s", "\xe9"),
                FMT(u"\u00c3\u00a9", 0, "%s", "\xc3\xa9"),
                FMT(u"a\nb", 0, "%s", "a\nb"),
                FMT(u"abc", 0, "%.*s", -1, "abc"),
                FMT(u"   ab", 0, "%*.*s", 5, 2, "abc"),
                /* characters */
                FMT(u"x", 0, "%c", 'x'),
                FMT(u"\u20ac", 0, "%c", 0x20AC),
                FMT(u"\uf600", 0, "%c", 0x1F600),
                FMT(u"  x", 0, "%3c", 'x'),
                FMT(u"x  |", 0, "%-3c|", 'x'),
                FMT(u"x", 0, "%.0c", 'x'),
                /* percent */
                FMT(u"%", 0, "%%"),
                FMT(u"    %", 0, "%5%"),
                FMT(u"%  |", 0, "%-3%|"),
                /* decimal */
                FMT(u"0", 0, "%d", 0),
                FMT(u"-1", 0, "%d", -1),
                FMT(u"-7", 0, "%i", -7),
                FMT(u"-2147483648", 0, "%d", INT_MIN),
                FMT(u"2147483647", 0, "%d", INT_MAX),
                FMT(u"-9223372036854775808", 0, "%ld", INT64_MIN),
                FMT(u"-9223372036854775808", 0, "%lld", (long long) INT64_MIN),
                FMT(u"9223372036854775807", 0, "%jd", INT64_MAX),
                FMT(u"-5", 0, "%zd", (ssize_t) -5),
                FMT(u"-6", 0, "%td", (ptrdiff_t) -6),
                FMT(u"4294967295", 0, "%u", -1),
                FMT(u"18446744073709551615", 0, "%lu", UINT64_MAX),
                FMT(u"18446744073709551615", 0, "%zu", SIZE_MAX),
                FMT(u"18446744073709551615", 0, "%llu", (unsigned long long) UINT64_MAX),
                FMT(u"300", 0, "%hhd", 300),
                FMT(u"70000", 0, "%hd", 70000),
                FMT(u"-0042", 0, "%05d", -42),
                FMT(u"00042", 0, "%-05d", 42),
                FMT(u"00042", 0, "%.5d", 42),
                FMT(u"  -00042", 0, "%8.5d", -42),
                FMT(u"00042   |", 0, "%-8.5d|", 42),
                FMT(u"    7", 0, "%5d", 7),
                FMT(u"7    |", 0, "%-5d|", 7),
                FMT(u"1    ", 0, "%*d", -5, 1),
                FMT(u"  7|", 0, "%9*d|", 3, 7),
                FMT(u"12", 0, "%.*d", -1, 12),
                FMT(u"", 0, "%.0u", 0),
                FMT(u"", 0, "%5.0u", 0),
                FMT(u"", 0, "%+#.0d", 0),
                FMT(u"0", 0, "%.d", 0),
                FMT(u"5", 0, "%.0d", 5),
                /* signs */
                FMT(u"+5", 0, "%+u", 5),
                FMT(u"+5", 0, "%+d", 5),
                FMT(u"-5", 0, "%+d", -5),
                FMT(u" 5", 0, "% d", 5),
                FMT(u" 5", 0, "%+ d", 5),
                FMT(u"+5", 0, "% +d", 5),
                FMT(u"+3   |", 0, "%-+5d|", 3),
                FMT(u"+0003", 0, "%+05d", 3),
                /* hexadecimal */
                FMT(u"ff", 0, "%x", 255),
                FMT(u"FF", 0, "%X", 255),
                FMT(u"deadbeef", 0, "%x", 0xdeadbeefu),
                FMT(u"ffffffffffffffff", 0, "%lx", UINT64_MAX),
                FMT(u"FFFFFFFFFFFFFFFF", 0, "%llX", (unsigned long long) UINT64_MAX),
                FMT(u" ff", 0, "% x", 255),
                FMT(u"+ff", 0, "%+x", 255),
                FMT(u"0xff", 0, "%#x", 255),
                FMT(u"0XFF", 0, "%#X", 255),
                FMT(u"0x0", 0, "%#x", 0),
                FMT(u"0X10", 0, "%#d", 10),
                FMT(u"0X5", 0, "%#u", 5),
                FMT(u"0000001f", 0, "%08.3x", 31),
                FMT(u"   01f", 0, "%6.3x", 31),
                FMT(u"0x00001f", 0, "%#08x", 31),
                FMT(u"", 0, "%#.0x", 0),
                /* pointers */
                FMT(u"(null)", 0, "%p", (void *) nullptr),
                FMT(u"0xdeadbeef12", 0, "%p", (void *) uintptr_t(0xdeadbeef12)),
                FMT(u"0x1", 0, "%p", (void *) uintptr_t(1)),
                FMT(u"       0x1f", 0, "%11p", (void *) uintptr_t(0x1f)),
                FMT(u"0x1f", 0, "%.8p", (void *) uintptr_t(0x1f)),
                /* several in a row, a later width or flag overriding an earlier one */
                FMT(u"x=1 y=ab z=\u00e9!", 0, "x=%d y=%s z=%c!", 1, "ab", 0xe9),
                FMT(u"5  |", 0, "%4-3d|", 5),
                FMT(u"    5", 0, "%5.3.1d", 5),
        };
        // Each result is freed by take() before the next row runs, so a failing row does not
        // disturb the later ones.
        for (const FormatCase &c : cases)
                EXPECT_EQ(take(c.run()), c.expected) << c.what;
}

TEST_F(EfiStringTest, StatusTexts) {
        // The position in the array is the status code: warnings are the plain numbers 0 to 7,
        // errors the same kind of index with the top bit set by efi_error(). Inserting or leaving
        // out an entry shifts all the texts behind it.
        const char *const warnings[] = {
                "Success",          "Unknown glyph", "Delete failure", "Write failure",
                "Buffer too small", "Stale data",    "File system",    "Reset required",
        };
        const char *const errors[] = {
                "Error",          "Load error",          "Invalid parameter",   "Unsupported",
                "Bad buffer size", "Buffer too small",   "Not ready",           "Device error",
                "Write protected", "Out of resources",   "Volume corrupt",      "Volume full",
                "No media",       "Media changed",       "Not found",           "Access denied",
                "No response",    "No mapping",          "Time out",            "Not started",
                "Already started", "Aborted",            "ICMP error",          "TFTP error",
                "Protocol error", "Incompatible version", "Security violation", "CRC error",
                "End of media",   "Reserved (29)",       "Reserved (30)",       "End of file",
                "Invalid language", "Compromised data",  "IP address conflict", "HTTP error",
        };
        for (size_t i = 0; i < ELEMENTSOF(warnings); i++)
                EXPECT_EQ(take(xformat(i, "%m")), widen(warnings[i])) << i;
        for (size_t i = 0; i < ELEMENTSOF(errors); i++)
                EXPECT_EQ(take(xformat(efi_error(i), "%m")), widen(errors[i])) << i;

        /* The named statuses land on their texts. */
        EXPECT_EQ(take(xformat(EFI_HTTP_ERROR, "%m")), u"HTTP error");
        EXPECT_EQ(take(xformat(EFI_WARN_RESET_REQUIRED, "%m")), u"Reset required");

        /* Everything else in hexadecimal, as a pointer would print. */
        const struct {
                // 8 and efi_error(36) are the first codes behind the two tables, so they catch a
                // lookup that reads one entry too far. The largest values show that all 64 bits
                // are printed.
                EFI_STATUS status;
                std::u16string text;
        } other[] = {
                { 8, u"0x8" },
                { efi_error(36), u"0x8000000000000024" },
                { efi_error(100), u"0x8000000000000064" },
                { UINT64_C(0x7fffffffffffffff), u"0x7fffffffffffffff" },
                { UINT64_MAX, u"0xffffffffffffffff" },
        };
        for (auto &o : other)
                EXPECT_EQ(take(xformat(o.status, "%m")), o.text) << o.status;
}

TEST_F(EfiStringTest, VariantsReturnTheSameText) {
        // Wraps xvformat(), which takes a started va_list. The caller starts and ends the list;
        // the lambda stands in for any variadic function that passes its arguments on.
        auto via_va_list = [](const char *format, ...) {
                va_list ap;
                va_start(ap, format);
                CHAR16 *r = xvformat(EFI_NOT_FOUND, format, ap);
                va_end(ap);
                return r;
        };
        EXPECT_EQ(take(via_va_list("%s %d %m", "a", 7)), u"a 7 Not found");
}

TEST_F(EfiStringTest, ShortTextNeedsOnlyTheResultAllocation) {
        // 127 characters and the NUL are 128 units, the longest text that still avoids a grown
        // heap buffer. The one allocation is the result, cut to exactly 128 units or 256 bytes.
        std::string s(127, 'a');
        CHAR16 *r = xformat(0, s.c_str());
        EXPECT_EQ(fw.calls["AllocatePool"], 1u);
        EXPECT_EQ(pool_size(r), 128 * sizeof(CHAR16));
        EXPECT_EQ(take(r), widen(s));
}

TEST_F(EfiStringTest, LongTextGrowsIntoTheHeapAndIsReturnedAsIs) {
        struct Case {
                // The two numbers show how a text was built: allocations counts how often the
                // buffer had to grow, and result_units is the size of the last buffer, which is
                // returned without being trimmed to the text.
                std::function<CHAR16 *()> run;
                std::u16string expected;
                unsigned allocations;
                size_t result_units;
        };
        // The lambdas below hold these by reference and pass their c_str() on, so the strings must
        // outlive the loop.
        std::string a100(100, 'a'), b200(200, 'b'), c700(700, 'c');
        // The new size is twice the characters needed at that moment, not counting the NUL. In the
        // third row 100 fit at first, 100 + 200 need a buffer of 600 units, and 1000 then need one
        // of 2000. In the row with the bar the padding asks for 200 and gets 400, so the bar still
        // fits.
        const Case cases[] = {
                /* 128 units do not fit with their NUL: the buffer doubles what is needed. */
                { [] { return xformat(0, std::string(128, 'x').c_str()); },
                  std::u16string(128, u'x'), 1, 256 },
                /* the first push fits, the second needs 300 */
                { [&] { return xformat(0, "%s%s", a100.c_str(), b200.c_str()); },
                  widen(a100 + b200), 1, 600 },
                /* grows twice; the first heap buffer is released */
                { [&] { return xformat(0, "%s%s%s", a100.c_str(), b200.c_str(), c700.c_str()); },
                  widen(a100 + b200 + c700), 2, 2000 },
                /* padding asks for its whole width up front */
                { [] { return xformat(0, "%200d", 1); }, std::u16string(199, u' ') + u"1", 1, 400 },
                { [] { return xformat(0, "%-200s|", "x"); },
                  u"x" + std::u16string(199, u' ') + u"|", 1, 400 },
                { [] { return xformat(0, "%.150d", 1); }, std::u16string(149, u'0') + u"1", 1, 300 },
        };
        for (const Case &c : cases) {
                // Counts start from zero for each row; otherwise the allocations of the rows
                // before would be included.
                fw.calls.clear();
                CHAR16 *r = c.run();
                EXPECT_EQ(fw.calls["AllocatePool"], c.allocations) << to_utf8(c.expected);
                EXPECT_EQ(pool_size(r), c.result_units * sizeof(CHAR16));
                EXPECT_EQ(take(r), c.expected);
                // take() has freed the result, so a block still alive here would be an outgrown
                // buffer that was not released.
                EXPECT_EQ(fw.live_pool_blocks(), 0u);
        }
}

TEST_F(EfiStringTest, ConsoleWritesOneLinePerCallAndForcesTheAttribute) {
        constexpr size_t attr = EFI_TEXT_ATTR(EFI_YELLOW, 1);
        struct Case {
                const char *format;
                const char *arg;
                // Each line but the last is copied to get its own NUL, so a row has one allocation
                // less than it has writes. A line feed at the very end starts no further line, but
                // empty text is still written once.
                std::vector<std::u16string> writes;
                unsigned allocations;
        } cases[] = {
                { "single line", "", { u"single line" }, 0 },
                { "", "", { u"" }, 0 },
                { "a\nb", "", { u"a\r\n", u"b" }, 1 },
                { "end\n", "", { u"end\r\n" }, 0 },
                { "a\n\nb", "", { u"a\r\n", u"\r\n", u"b" }, 2 },
                /* a line feed from an argument is not widened but still splits */
                { "x%sy", "1\n2", { u"x1\n", u"2y" }, 1 },
                { "%s", "\n", { u"\n" }, 0 },
        };
        for (const Case &c : cases) {
                fw.clear_console();
                fw.calls.clear();
                fw.console_mode.Attribute = attr;
                // The argument is passed in every row, also where the format has no conversion for
                // it; extra arguments are simply ignored.
                console_printf(0, c.format, c.arg);

                std::vector<std::u16string> writes;
                // The attribute set before the call must be in force for each line, not only for
                // the first.
                for (auto &w : fw.writes) {
                        writes.push_back(w.text);
                        EXPECT_EQ(w.attribute, (int32_t) attr);
                }
                EXPECT_EQ(writes, c.writes) << c.format;

                /* Forced after every line break: first the bright bit flipped, then the
                 * attribute itself. */
                size_t breaks = 0;
                // Looks for the line feed alone, so lines ending in a bare LF from an argument
                // count as well as those ending in CR LF.
                for (auto &w : c.writes)
                        breaks += w.find(u'\n') != std::u16string::npos;
                std::vector<size_t> forced;
                // Yellow on background 1 is 0x1E, so each break gives the pair 0x16 and 0x1E. The
                // first value differs from the current one, which makes the second a real change.
                for (size_t i = 0; i < breaks; i++) {
                        forced.push_back(attr ^ 0x08);
                        forced.push_back(attr);
                }
                EXPECT_EQ(fw.attributes_set, forced) << c.format;
                EXPECT_EQ(fw.calls["AllocatePool"], c.allocations) << c.format;
                EXPECT_EQ(fw.live_pool_blocks(), 0u);
        }
}

TEST_F(EfiStringTest, ConsoleStatusAndLongText) {
        console_printf(EFI_ACCESS_DENIED, "open: %m");
        EXPECT_EQ(fw.console_text(), "open: Access denied");

        /* Formatted whole into a grown buffer first, then written once; nothing stays behind. */
        fw.clear_console();
        fw.calls.clear();
        std::string long_text(300, 'q');
        console_printf(0, "%s", long_text.c_str());
        ASSERT_EQ(fw.writes.size(), 1u);
        EXPECT_EQ(fw.console_text(), long_text);
        // The text is longer than the built-in buffer, so it takes one growth, but no copy for the
        // single line.
        EXPECT_EQ(fw.calls["AllocatePool"], 1u);
}

TEST_F(EfiStringTest, MalformedFormatsHalt) {
        allow_leaks = true;
        // The rows hold conversions the formatter does not know, formats that end inside a
        // specification, and widths or precisions above 2147483647. A valid length modifier does
        // not help an unknown conversion, as "%lf" shows.
        const char *formats[] = {
                "%f",  "%o", "%n", "%L",   "%",     "%5",   "abc%",    "%q",
                "%-",  "%l", "%.", "%5.3", "%ll",   "%hh",  "%#",      "%2147483648d",
                "%.2147483648d",   "%99999999999999999999999d", "%lf",
        };
        for (const char *f : formats) {
                EXPECT_TRUE(halts_with_assertion([&] { pool_free(xformat(0, f)); },
                                                 "Code should not be reached", efi_string_cc,
                                                 "handle_format_specifier"))
                        << f;
                // The console path is checked too, since it shares the parser but not the return
                // of a result.
                EXPECT_TRUE(halts_with_assertion([&] { console_printf(0, f); },
                                                 "Code should not be reached", efi_string_cc,
                                                 "handle_format_specifier"))
                        << f;
        }
        /* The text before the bad specification was never written. */
        fw.clear_console();
        (void) fake::run_until_halt([] { console_printf(0, "before %f"); });
        // The whole text is formatted before the first write, so a halt halfway leaves nothing of
        // it on the console.
        EXPECT_EQ(fw.console_text().find("before"), std::string::npos);
        // The halt above was run directly and left the flag set. Without clearing it the next
        // check would see the nested message and not the expected expression.
        assertion_in_progress = false;

        EXPECT_TRUE(halts_with_assertion([] { pool_free(xformat(0, nullptr)); }, "format",
                                         efi_string_cc, "printf_internal"));
        EXPECT_TRUE(halts_with_assertion([] { console_printf(0, nullptr); }, "format",
                                         efi_string_cc, "printf_internal"));
}

TEST_F(EfiStringTest, LargestWidthIsAcceptedUpToInt32Max) {
        /* Not printed (that would be 2 GiB of blanks): the number itself must pass the limit
         * check, so the halt comes from the allocation. */
        allow_leaks = true;
        // Makes the huge request fail at once, so the test needs no memory for it.
        fw.fail(fake::call("AllocatePool"), EFI_OUT_OF_RESOURCES);
        auto m = fake::run_until_halt([] { pool_free(xformat(0, "%2147483647d", 1)); });
        ASSERT_TRUE(m);
        // The failed expression tells the two limits apart: 2147483647 gets as far as the
        // allocator, while 2147483648 in MalformedFormatsHalt stops in the parser.
        EXPECT_NE(m->find("Assertion 'BS->AllocatePool(EfiLoaderData, size, &p) == EFI_SUCCESS'"),
                  std::string::npos)
                << *m;
}

/* ---- String and memory primitives ---- */

TEST_F(EfiStringTest, Strnlen) {
        const struct {
                // The result is the smaller of n and the length, and a null string has length 0.
                // SIZE_MAX as n means that only the NUL ends the search.
                const char *s;
                size_t n, expected;
        } cases[] = {
                { "abc", SIZE_MAX, 3 }, { "abc", 2, 2 }, { "abc", 3, 3 },   { "abc", 0, 0 },
                { "", SIZE_MAX, 0 },    { nullptr, 5, 0 }, { nullptr, SIZE_MAX, 0 },
        };
        for (auto &c : cases) {
                EXPECT_EQ(strnlen8(c.s, c.n), c.expected) << (c.s ? c.s : "NULL");
                // The empty text is only a placeholder for a null row, because widen() cannot take
                // null; the call below still passes nullptr.
                std::u16string w = c.s ? widen(c.s) : u"";
                EXPECT_EQ(strnlen16(c.s ? w.c_str() : nullptr, c.n), c.expected);
        }
}

// One row serves both character widths. The expected value is the exact result, -1, 0 or 1, and
// not just its sign, so a routine returning a difference would fail.
struct CompareCase {
        const char *a, *b;
        size_t n;
        int expected;
};

/* Runs one comparison table through the 8-bit and the UTF-16 routine. */
template <typename F8, typename F16>
void check_compare(const std::vector<CompareCase> &cases, F8 f8, F16 f16) {
        for (auto &c : cases) {
                std::string what = std::string(c.a ? c.a : "NULL") + " vs " + (c.b ? c.b : "NULL") +
                                   " n=" + std::to_string(c.n);
                EXPECT_EQ(f8(c.a, c.b, c.n), c.expected) << what;
                // Null rows get an empty placeholder here and are passed on as null below, as the
                // routines order null before the empty string.
                std::u16string wa = c.a ? widen(c.a) : u"", wb = c.b ? widen(c.b) : u"";
                EXPECT_EQ(f16(c.a ? wa.c_str() : nullptr, c.b ? wb.c_str() : nullptr, c.n), c.expected)
                        << what;
        }
}

// Null sorts before any text, and this is decided before n is looked at: null against "x" gives -1
// even for n = 0, where two real strings are equal. Bytes compare as unsigned, so 0xFF comes after
// "a".
TEST_F(EfiStringTest, Strncmp) {
        check_compare(
                {
                        { nullptr, "", SIZE_MAX, -1 },
                        { "", nullptr, SIZE_MAX, 1 },
                        { nullptr, nullptr, 5, 0 },
                        { nullptr, "x", 0, -1 },
                        { "x", nullptr, 0, 1 },
                        { "abc", "abd", 2, 0 },
                        { "abc", "abd", 3, -1 },
                        { "abd", "abc", SIZE_MAX, 1 },
                        { "ab", "abc", SIZE_MAX, -1 },
                        { "abc", "ab", SIZE_MAX, 1 },
                        { "ab", "abc", 2, 0 },
                        { "\xff", "a", 1, 1 },
                        { "a", "z", SIZE_MAX, -1 },
                        { "z", "a", SIZE_MAX, 1 },
                        { "abc", "abc", SIZE_MAX, 0 },
                        { "a", "b", 0, 0 },
                        { "", "", SIZE_MAX, 0 },
                        { "[", "A", SIZE_MAX, 1 },
                        { "a", "A", SIZE_MAX, 1 },
                },
                strncmp8, strncmp16);
}

// Letters are folded to lower case before they are ordered. "[" is 0x5B and "A" becomes 0x61, so
// the result is -1, while strncmp8() compares with 0x41 and gives 1.
TEST_F(EfiStringTest, Strncasecmp) {
        check_compare(
                {
                        { "ADDON", "addon", SIZE_MAX, 0 },
                        { "AbC", "aBc", SIZE_MAX, 0 },
                        { "abc", "ABD", 2, 0 },
                        { "abc", "ABD", 3, -1 },
                        { "a", "B", SIZE_MAX, -1 },
                        { "B", "a", SIZE_MAX, 1 },
                        /* folding decides the order: "[" sorts before letters here */
                        { "[", "A", SIZE_MAX, -1 },
                        { "\xc9", "\xe9", SIZE_MAX, -1 },
                        { "ab", "ABC", SIZE_MAX, -1 },
                        { nullptr, "", SIZE_MAX, -1 },
                        { "", nullptr, 3, 1 },
                        { nullptr, nullptr, SIZE_MAX, 0 },
                },
                strncasecmp8, strncasecmp16);
        EXPECT_EQ(strncasecmp16(u"\u00c9", u"\u00e9", SIZE_MAX), -1); /* only ASCII folds */
}

TEST_F(EfiStringTest, Strtolower) {
        // '@' and '[' are the neighbours of 'A' and 'Z', so they catch a range that is one too
        // wide. The byte 0xC9 must stay, as only ASCII letters change.
        char s8[] = "AbC[@Z]\xc9";
        EXPECT_EQ(strtolower8(s8), s8);
        EXPECT_STREQ(s8, "abc[@z]\xc9");
        CHAR16 s16[] = u"AbC[@Z]\u00c9";
        EXPECT_EQ(strtolower16(s16), s16);
        EXPECT_EQ(std::u16string(s16), u"abc[@z]\u00c9");
        // Null is passed through, so the result can be used in a chain without a check in between.
        EXPECT_EQ(strtolower8(nullptr), nullptr);
        EXPECT_EQ(strtolower16(nullptr), nullptr);
}

TEST_F(EfiStringTest, Strcpy) {
        char d8[8];
        // The filling shows how far the copy goes: "abc" may change four bytes, including the NUL,
        // and the other four must still be 'x'.
        std::memset(d8, 'x', sizeof(d8));
        EXPECT_EQ(strcpy8(d8, "abc"), d8);
        EXPECT_EQ(std::memcmp(d8, "abc\0xxxx", 8), 0);
        EXPECT_EQ(strcpy8(d8, nullptr), d8);
        EXPECT_STREQ(d8, "");

        CHAR16 d16[8];
        EXPECT_EQ(strcpy16(d16, u"abc"), d16);
        EXPECT_EQ(std::u16string(d16), u"abc");
        // The text is made non-empty again, with a known first unit, so that the zero found below
        // must come from the copy of the null source.
        d16[0] = 'x';
        EXPECT_EQ(strcpy16(d16, nullptr), d16);
        EXPECT_EQ(d16[0], 0);

        allow_leaks = true;
        // A missing source gives an empty string, but a missing destination is a caller's mistake
        // and halts.
        EXPECT_TRUE(halts_with_assertion([] { strcpy8(nullptr, "a"); }, "dest", efi_string_cc,
                                         "strcpy8"));
        EXPECT_TRUE(halts_with_assertion([] { strcpy16(nullptr, u"a"); }, "dest", efi_string_cc,
                                         "strcpy16"));
}

TEST_F(EfiStringTest, Strchr) {
        const char *s8 = "abcb";
        EXPECT_EQ(strchr8(s8, 'b'), s8 + 1);
        EXPECT_EQ(strchr8(s8, 'a'), s8);
        // Searching for NUL finds the terminator and not null, so this also gives the end of the
        // string. For a null string the result stays null even then.
        EXPECT_EQ(strchr8(s8, 0), s8 + 4);
        EXPECT_EQ(strchr8(s8, 'x'), nullptr);
        const char *high = "x\xe9";
        // Where char is signed, 0xE9 is a negative value on both sides of the comparison; the byte
        // must still be found.
        EXPECT_EQ(strchr8(high, '\xe9'), high + 1);
        EXPECT_EQ(strchr8(nullptr, 'a'), nullptr);
        EXPECT_EQ(strchr8(nullptr, 0), nullptr);

        const CHAR16 *s16 = u"a\u20acb";
        EXPECT_EQ(strchr16(s16, u'\u20ac'), s16 + 1);
        EXPECT_EQ(strchr16(s16, 0), s16 + 3);
        EXPECT_EQ(strchr16(s16, u'\u00ac'), nullptr); /* no cutting to 8 bits */
        EXPECT_EQ(strchr16(nullptr, 'a'), nullptr);
}

TEST_F(EfiStringTest, Xstrndup) {
        // n is an upper limit, not a length: the copy ends at n or at the first NUL, whichever
        // comes first. With "a\0b" and 3 only "a" is copied.
        const struct {
                const char *s;
                size_t n;
                const char *expected;
        } cases[] = {
                { "abc", 0, "" }, { "abc", 2, "ab" }, { "abc", 3, "abc" },
                { "abc", SIZE_MAX, "abc" }, { "", SIZE_MAX, "" }, { "a\0b", 3, "a" },
        };
        for (auto &c : cases) {
                fw.calls.clear();
                char *d8 = xstrndup8(c.s, c.n);
                // The block is sized by what is copied, not by n. For "abc" and SIZE_MAX that is 4
                // bytes, so n + 1 is never calculated and cannot wrap round to 0.
                EXPECT_EQ(pool_size(d8), strlen(c.expected) + 1);
                EXPECT_EQ(take8(d8), c.expected);
                std::u16string w = widen(c.s);
                CHAR16 *d16 = xstrndup16(w.c_str(), c.n);
                EXPECT_EQ(pool_size(d16), (strlen(c.expected) + 1) * sizeof(CHAR16));
                EXPECT_EQ(take(d16), widen(c.expected));
                EXPECT_EQ(fw.calls["AllocatePool"], 2u);
        }

        fw.calls.clear();
        // Null gives null without an allocation, which lets callers tell a missing string from an
        // empty one.
        EXPECT_EQ(xstrndup8(nullptr, 5), nullptr);
        EXPECT_EQ(xstrndup16(nullptr, SIZE_MAX), nullptr);
        EXPECT_EQ(fw.calls["AllocatePool"], 0u);

        /* Reads no further than n: these buffers have no NUL. */
        std::vector<char> raw8 = { 'x', 'y' };
        EXPECT_EQ(take8(xstrndup8(raw8.data(), raw8.size())), "xy");
        std::vector<CHAR16> raw16 = { 'x', 'y' };
        EXPECT_EQ(take(xstrndup16(raw16.data(), raw16.size())), u"xy");

        EXPECT_EQ(take8(xstrdup8("whole")), "whole");
        EXPECT_EQ(take(xstrdup16(u"whole")), u"whole");
}

TEST_F(EfiStringTest, Spans) {
        const struct {
                // spn counts the leading units that are in the set and cspn those that are not, so
                // at most one of them is above zero. An empty set gives 0 and the whole length, as
                // with 0 and 3 for "abc".
                const CHAR16 *p, *set;
                size_t spn, cspn;
        } cases[] = {
                { u"abc", u"", 0, 3 },      { u"", u"abc", 0, 0 },     { u"", u"", 0, 0 },
                { u"aabxc", u"ab", 3, 0 },  { u"xyzab", u"ab", 0, 3 }, { u"abc", u"cba", 3, 0 },
                { u"\u20ac\u20acx", u"\u20ac", 2, 0 },
        };
        for (auto &c : cases) {
                EXPECT_EQ(strspn16(c.p, c.set), c.spn) << to_utf8(c.p) << "/" << to_utf8(c.set);
                EXPECT_EQ(strcspn16(c.p, c.set), c.cspn) << to_utf8(c.p) << "/" << to_utf8(c.set);
        }

        allow_leaks = true;
        // The expected expressions are the parameter names of the two functions, which call the
        // set "good" in one and "bad" in the other.
        EXPECT_TRUE(halts_with_assertion([] { strspn16(nullptr, u"a"); }, "p", efi_string_cc, "strspn16"));
        EXPECT_TRUE(halts_with_assertion([] { strspn16(u"a", nullptr); }, "good", efi_string_cc, "strspn16"));
        EXPECT_TRUE(halts_with_assertion([] { strcspn16(nullptr, u"a"); }, "p", efi_string_cc, "strcspn16"));
        EXPECT_TRUE(halts_with_assertion([] { strcspn16(u"a", nullptr); }, "bad", efi_string_cc, "strcspn16"));
}

TEST_F(EfiStringTest, Memchr) {
        const char *s = "abcabc";
        // The namespace is written out because the C library's function of the same name is also
        // visible here.
        EXPECT_EQ(zl::memchr(s, 'c', 6), s + 2);
        EXPECT_EQ(zl::memchr(s, 0x100 + 'c', 6), s + 2); /* c is cut to 8 bits */
        EXPECT_EQ(zl::memchr(s, 'c', 2), nullptr);
        EXPECT_EQ(zl::memchr(s, 'a', 0), nullptr);
        // The seventh byte is the NUL of the literal. Unlike strchr8(), the search is bounded by
        // the size alone and treats NUL as an ordinary byte.
        EXPECT_EQ(zl::memchr(s, 0, 7), s + 6);
        EXPECT_EQ(zl::memchr(nullptr, 'a', 5), nullptr);
        const uint8_t high[] = { 1, 0xE9, 2 };
        EXPECT_EQ(zl::memchr(high, 0xE9, 3), high + 1);
        EXPECT_EQ(zl::memchr(high, -23, 3), high + 1); /* -23 is 0xE9 in 8 bits */
}

TEST_F(EfiStringTest, Memcmp) {
        // The last bytes, 0xFF and 0x01, give 1 only when compared as unsigned; as signed values
        // -1 would come before 1.
        const uint8_t x[] = { 1, 2, 0xFF }, y[] = { 1, 3, 0x01 };
        // Null is ordered before anything else even for a size of 0, whereas two real blocks of
        // size 0 are equal. The results are exactly -1, 0 and 1.
        const struct {
                const void *a, *b;
                size_t n;
                int expected;
        } cases[] = {
                { nullptr, x, 0, -1 }, { x, nullptr, 0, 1 }, { nullptr, nullptr, 3, 0 },
                { x, y, 0, 0 },        { x, y, 1, 0 },       { x, y, 2, -1 },
                { y, x, 2, 1 },        { x + 2, y + 2, 1, 1 }, { x, x, 3, 0 },
        };
        for (auto &c : cases)
                EXPECT_EQ(zl::memcmp(c.a, c.b, c.n), c.expected);
}

TEST_F(EfiStringTest, MemcpyAndMemsetUseTheFirmware) {
        uint8_t a[8] = { 1, 2, 3, 4, 5, 6, 7, 8 }, b[8] = {};
        EXPECT_EQ(zl::memcpy(b, a, 8), b);
        EXPECT_EQ(std::memcmp(a, b, 8), 0);
        // The count proves that the copy went through the firmware's CopyMem() and not through a
        // loop of its own.
        EXPECT_EQ(fw.calls["CopyMem"], 1u);

        /* Overlap is the firmware's to handle. */
        EXPECT_EQ(zl::memcpy(a + 1, a, 4), a + 1);
        const uint8_t moved[8] = { 1, 1, 2, 3, 4, 6, 7, 8 };
        EXPECT_EQ(std::memcmp(a, moved, 8), 0);

        EXPECT_EQ(zl::memset(b, 0x1AB, 8), b); /* c is cut to 8 bits */
        for (uint8_t v : b)
                EXPECT_EQ(v, 0xAB);
        EXPECT_EQ(fw.calls["SetMem"], 1u);

        /* Nothing at all for empty or missing ranges. */
        fw.calls.clear();
        // The destination comes back in every case, also when nothing is copied, and the firmware
        // must not be called at all.
        EXPECT_EQ(zl::memcpy(b, a, 0), b);
        EXPECT_EQ(zl::memcpy(nullptr, a, 8), nullptr);
        EXPECT_EQ(zl::memcpy(b, nullptr, 8), b);
        EXPECT_EQ(zl::memset(b, 0, 0), b);
        EXPECT_EQ(zl::memset(nullptr, 0, 8), nullptr);
        EXPECT_EQ(fw.calls["CopyMem"], 0u);
        EXPECT_EQ(fw.calls["SetMem"], 0u);
        // Still the value from the fill above, so neither the copies nor the fill of length 0
        // touched the buffer.
        EXPECT_EQ(b[0], 0xAB);
}

TEST_F(EfiStringTest, MemcpyAndMemsetWithoutBootServices) {
        EFI_BOOT_SERVICES *saved = BS;
        // Without boot services both routines have to do the work themselves. Until BS is restored
        // only EXPECT checks may be used, as a failing ASSERT would leave the test early with the
        // pointer still null.
        BS = nullptr;
        uint8_t a[5] = { 1, 2, 3, 4, 5 }, b[5] = {};
        EXPECT_EQ(zl::memcpy(b, a, 5), b);
        EXPECT_EQ(std::memcmp(a, b, 5), 0);
        // Starts at the second byte and covers three, so the first and the last byte show whether
        // the fill stays inside its range. The value is cut from 0x1FF to 0xFF.
        EXPECT_EQ(zl::memset(b + 1, 0x1FF, 3), b + 1);
        const uint8_t filled[5] = { 1, 0xFF, 0xFF, 0xFF, 5 };
        EXPECT_EQ(std::memcmp(b, filled, 5), 0);
        BS = saved;
        EXPECT_EQ(fw.calls["CopyMem"], 0u);
        EXPECT_EQ(fw.calls["SetMem"], 0u);
}

/* ---- Decoding ---- */

TEST_F(EfiStringTest, Utf8ToUtf16) {
        // The lead byte fixes how many bytes are consumed, even if a following one is wrong: E2 82
        // "c" is dropped as a whole and "d" is kept. If fewer bytes are left than the lead byte
        // asks for, the text ends there. Stray continuation bytes are skipped. Surrogates and
        // values above 0xFFFF are dropped, as they do not fit one unit. Overlong forms are
        // accepted: C1 81 is 1 x 64 + 1 = 0x41, "A".
        const struct {
                std::string bytes; /* given with an added NUL after them */
                size_t n;
                std::u16string expected; /* may hold a NUL unit; compared with its NUL */
        } cases[] = {
                { "A\xC3\xA9", SIZE_MAX, u"A\u00e9" },
                { "\xE2\x82\xAC", SIZE_MAX, u"\u20ac" },
                { "\xF0\x9F\x98\x80", SIZE_MAX, u"" },
                { "x\xF0\x9F\x98\x80y", SIZE_MAX, u"xy" },
                { "\xED\xA0\x80", SIZE_MAX, u"" },
                { "\xED\xBF\xBF", SIZE_MAX, u"" },
                { "\xED\x9F\xBF", SIZE_MAX, u"\ud7ff" },
                { "\xEE\x80\x80", SIZE_MAX, u"\ue000" },
                { "\xEF\xBF\xBF", SIZE_MAX, u"\uffff" },
                { std::string("\xC3" "A"), SIZE_MAX, u"" },
                { std::string("\xC3" "AB"), SIZE_MAX, u"B" },
                { "ab\xE2\x82", SIZE_MAX, u"ab" },
                { std::string("ab\xE2\x82" "cd"), SIZE_MAX, u"abd" },
                /* Cut sequences end the text, even with ASCII behind the lead byte. */
                { std::string("x\xF0" "ab"), SIZE_MAX, u"x" },
                { std::string("x\xE2" "a"), SIZE_MAX, u"x" },
                { "a\x80" "b", SIZE_MAX, u"ab" },
                { "\xFE\xFF" "a", SIZE_MAX, u"a" },
                { "\xC1\x81", SIZE_MAX, u"A" },
                { "\xF0\x80\x81\x81", SIZE_MAX, u"A" },
                { "\xF0\x80\x80\x41", SIZE_MAX, u"" },
                { "\xFC\x80\x80\x80\x80\x81", SIZE_MAX, u"\u0001" },
                { "\xF8\x88\x80\x80\x80", SIZE_MAX, u"" },
                { "\xF8\x80\x80\x80\xA0" "z", SIZE_MAX, u"\u0020z" },
                { "", SIZE_MAX, u"" },
                /* explicit n */
                { "abc", 2, u"ab" },
                { "abc", 0, u"" },
                { "\xE2\x82\xAC", 2, u"" },
                { std::string("\xE2" "AB"), 2, u"" },
                { std::string("y\xC3" "A"), 2, u"y" },
                { "\xE2\x82\xAC" "d", 3, u"\u20ac" },
                { "a\x80", 2, u"a" },
                { std::string("a\0b", 3), 3, u"a" },
                { std::string("\xC3\0", 2), 2, u"" },
                { std::string("\xC3\0" "A", 3), 3, u"A" },
                { std::string("\xC0\x80" "b", 3), 3, std::u16string(u"\0b", 2) },
                { std::string("\xE0\x80\x80" "c", 4), 4, std::u16string(u"\0c", 2) },
        };
        for (auto &c : cases) {
                /* An exact copy, so that reading beyond the bytes (and their NUL) shows. */
                std::vector<char> copy(c.bytes.begin(), c.bytes.end());
                copy.push_back(0);
                // With SIZE_MAX the bytes are read up to their NUL. With an explicit n a NUL byte
                // does not end the text in the middle of a sequence: C3 00 "A" still gives "A".
                CHAR16 *r = xstrn8_to_16(copy.data(), c.n);
                size_t n = c.n == SIZE_MAX ? strlen(copy.data()) : c.n;
                // The block has one unit for each input byte and one for the NUL, since no
                // sequence gives more units than it has bytes. The three bytes of U+20AC thus get
                // 4 units although the text needs 2.
                EXPECT_EQ(pool_size(r), (n + 1) * sizeof(CHAR16)) << to_utf8(c.expected);
                // Read by length and not up to the first NUL, because C0 80 decodes to a NUL unit
                // with more text behind it. The extra unit is the terminator.
                std::u16string got(r, r + c.expected.size() + 1);
                EXPECT_EQ(got, c.expected + u'\0') << "bytes of length " << c.bytes.size();
                pool_free(r);
        }

        // Null is allowed only together with a length of 0; any other length, SIZE_MAX included,
        // halts below.
        EXPECT_EQ(take(xstrn8_to_16(nullptr, 0)), u"");
        EXPECT_EQ(take(xstr8_to_16("plain")), u"plain");

        allow_leaks = true;
        EXPECT_TRUE(halts_with_assertion([] { pool_free(xstrn8_to_16(nullptr, SIZE_MAX)); },
                                         "str8 || n == 0", efi_string_cc, "xstrn8_to_16"));
        EXPECT_TRUE(halts_with_assertion([] { pool_free(xstrn8_to_16(nullptr, 1)); },
                                         "str8 || n == 0", efi_string_cc, "xstrn8_to_16"));
}

TEST_F(EfiStringTest, Utf16ToAscii) {
        const struct {
                // A unit above 0x7F refuses the whole text, but only if it is reached: it does no
                // harm behind n or behind a NUL, as the last two rows show.
                std::u16string s;
                size_t n;
                const char *expected; /* NULL: refused */
        } cases[] = {
                { u"abc", SIZE_MAX, "abc" },   { u"abc", 2, "ab" },        { u"abc", 0, "" },
                { u"", SIZE_MAX, "" },         { u"a\x7f", SIZE_MAX, "a\x7f" },
                { u"a\u0080", SIZE_MAX, nullptr }, { u"\u00e9", SIZE_MAX, nullptr },
                { u"ab\u20ac", 2, "ab" },      { std::u16string(u"ab\0\u00e9", 4), 4, "ab" },
        };
        for (auto &c : cases) {
                char *r = xstrn16_to_ascii(c.s.c_str(), c.n);
                if (!c.expected)
                        EXPECT_EQ(r, nullptr) << to_utf8(c.s);
                else
                        EXPECT_EQ(take8(r), c.expected);
                // Checked for refused rows too, so a buffer taken before the bad unit was found
                // must have been freed.
                EXPECT_EQ(fw.live_pool_blocks(), 0u);
        }
        EXPECT_EQ(take8(xstrn16_to_ascii(nullptr, 0)), "");

        allow_leaks = true;
        EXPECT_TRUE(halts_with_assertion([] { pool_free(xstrn16_to_ascii(nullptr, SIZE_MAX)); },
                                         "str16 || n == 0", efi_string_cc, "xstrn16_to_ascii"));
}

TEST_F(EfiStringTest, Startswith8) {
        const char *oem = "io.zelmora.boot.loglevel=debug";
        // The result points just behind the prefix, which is 25 characters long, and so directly
        // at the value "debug".
        EXPECT_EQ(startswith8(oem, "io.zelmora.boot.loglevel="), oem + 25);
        EXPECT_EQ(startswith8(oem, ""), oem);
        EXPECT_EQ(startswith8(oem, oem), oem + strlen(oem));
        EXPECT_EQ(startswith8("io", "io.zelmora"), nullptr);
        EXPECT_EQ(startswith8("IO.x", "io."), nullptr);
        // A null string merely does not match, but a null prefix is a caller's mistake and halts.
        EXPECT_EQ(startswith8(nullptr, "a"), nullptr);

        allow_leaks = true;
        EXPECT_TRUE(halts_with_assertion([] { startswith8("a", nullptr); }, "prefix",
                                         efi_string_cc, "startswith8"));
}

/* ---- Matching ---- */

TEST_F(EfiStringTest, Fnmatch) {
        // The pattern has to cover the whole haystack, so "*a" does not match "ab". Matching is
        // case-sensitive, and '*' also matches nothing at all. A pattern that ends in a lone
        // backslash or inside an open set matches nothing, not even its own text.
        const struct {
                // In sets '!' and '^' are ordinary members and do not negate. A ']' in first place
                // is a member, so "[]" is an open set. After a range a '-' stands for itself:
                // "[a-c-e]" holds a to c, '-' and e, but not d. A reversed range such as "[c-a]"
                // is empty. An escaped character can end a range: "[A-\]]" runs from 0x41 to 0x5D
                // and so includes the backslash, 0x5C, but not '^', 0x5E.
                const CHAR16 *pattern, *haystack;
                bool match;
        } cases[] = {
                { u"console=*", u"console=hvc0", true },
                { u"console=*", u"console=", true },
                { u"console=*", u"quiet console=hvc0", false },
                { u"* console=*", u"quiet console=hvc0", true },
                { u"* console=*", u"console=hvc0", false },
                { u"*", u"", true },
                { u"*", u"anything", true },
                { u"", u"", true },
                { u"", u"a", false },
                { u"a", u"", false },
                { u"a*b*c", u"aXbYbZc", true },
                { u"a*b*c", u"aXbYbZ", false },
                { u"a*b*c", u"abc", true },
                { u"**a**", u"a", true },
                { u"*a", u"ba", true },
                { u"*a", u"ab", false },
                { u"*ab", u"aab", true },
                { u"*aab", u"aaab", true },
                { u"a*a", u"a", false },
                { u"*.efi", u"x.EFI", false },
                { u"*.efi", u"a.b.efi", true },
                { u"a/b", u"a/b", true },
                { u"?", u"", false },
                { u"?", u"x", true },
                { u"??", u"x", false },
                { u"a?c", u"abc", true },
                { u"*?", u"", false },
                { u"*?", u"a", true },
                /* escapes */
                { u"\\*", u"*", true },
                { u"\\*", u"a", false },
                { u"\\*", u"", false },
                { u"\\[a]", u"[a]", true },
                { u"a\\", u"a\\", false },
                { u"a\\", u"a", false },
                { u"\\\\", u"\\", true },
                /* sets */
                { u"[a-c]x", u"bx", true },
                { u"[a-c]x", u"dx", false },
                { u"[a-c]", u"c", true },
                { u"[]]", u"]", true },
                { u"[]a]", u"a", true },
                { u"[]", u"]", false },
                { u"[!a]", u"!", true },
                { u"[!a]", u"a", true },
                { u"[!a]", u"b", false },
                { u"[^a]", u"^", true },
                { u"[ab", u"a", false },
                { u"[ab", u"[ab", false },
                { u"[a\\", u"a", false },
                { u"*[", u"x", false },
                { u"x[a]", u"x", false },
                { u"[a-]", u"-", true },
                { u"[a-]", u"a", true },
                { u"[-a]", u"-", true },
                { u"[a-c-e]", u"-", true },
                { u"[a-c-e]", u"d", false },
                { u"[a-c-e]", u"e", true },
                { u"[c-a]", u"b", false },
                { u"[c-a]", u"c", false },
                { u"[\\]]", u"]", true },
                { u"[\\]]x", u"]x", true },
                { u"[a\\-z]", u"b", false },
                { u"[a\\-z]", u"-", true },
                { u"[A-\\]]", u"\\", true },
                { u"[A-\\]]", u"^", false },
                { u"[\\\\]", u"\\", true },
                { u"[*]", u"*", true },
                { u"[*]x*", u"*xyz", true },
                { u"[*]x*", u"axyz", false },
                { u"*[0-9]", u"abc7", true },
                { u"*[0-9]", u"abc", false },
                { u"[\u20ac-\uffff]", u"\u4e2d", true },
        };
        for (auto &c : cases)
                EXPECT_EQ(efi_fnmatch(c.pattern, c.haystack), c.match)
                        << to_utf8(c.pattern) << " ~ " << to_utf8(c.haystack);

        allow_leaks = true;
        // The two null checks sit in different functions: the haystack is checked in efi_fnmatch()
        // itself, the pattern in efi_fnmatch_prefix().
        EXPECT_TRUE(halts_with_assertion([] { efi_fnmatch(u"*", nullptr); }, "haystack",
                                         efi_string_cc, "efi_fnmatch"));
        EXPECT_TRUE(halts_with_assertion([] { efi_fnmatch(nullptr, u"a"); }, "p", efi_string_cc,
                                         "efi_fnmatch_prefix"));
}

TEST_F(EfiStringTest, FnmatchCostStaysBounded) {
        /* Many stars against a long haystack that never matches: the last star is retried,
         * never the earlier ones. */
        std::u16string pattern;
        // Gives 50 pairs of a star and "a". If earlier stars were retried as well, the ways to
        // spread them over 5000 letters would multiply and the test would not end in reasonable
        // time.
        for (int i = 0; i < 50; i++)
                pattern += u"*a";
        pattern += u"b";
        std::u16string haystack(5000, u'a');
        EXPECT_FALSE(efi_fnmatch(pattern.c_str(), haystack.c_str()));
        // The one "b" at the very end forces the last star to move along nearly the whole haystack
        // before the match is found.
        EXPECT_TRUE(efi_fnmatch(pattern.c_str(), (haystack + u"b").c_str()));
}

/* ---- Parsing ---- */

TEST_F(EfiStringTest, ParseNumber) {
        const struct {
                // Without a tail pointer the whole string must be digits, so "42x" fails. With
                // one, parsing stops at the first other character and reports it, so "0x10" is 0
                // with the tail at "x". At least one digit is needed in both cases. Leading zeros
                // do not count towards the limit. The largest value is 18446744073709551615: a
                // last digit of 6 overflows in the addition, and ...620 already in the
                // multiplication by ten.
                const char *s;
                bool with_tail;
                bool ok;
                uint64_t value;
                size_t tail;
        } cases[] = {
                { "42", false, true, 42, 0 },
                { "42x", false, false, 0, 0 },
                { "42x", true, true, 42, 2 },
                { "42", true, true, 42, 2 },
                { "", false, false, 0, 0 },
                { "", true, false, 0, 0 },
                { "-1", false, false, 0, 0 },
                { "+1", true, false, 0, 0 },
                { " 1", false, false, 0, 0 },
                { "1 ", false, false, 0, 0 },
                { "1 ", true, true, 1, 1 },
                { "0x10", true, true, 0, 1 },
                { "007", false, true, 7, 0 },
                { "0", false, true, 0, 0 },
                { "18446744073709551615", false, true, UINT64_MAX, 0 },
                { "018446744073709551615", false, true, UINT64_MAX, 0 },
                { "18446744073709551616", false, false, 0, 0 },
                { "18446744073709551616", true, false, 0, 0 },
                { "18446744073709551620", false, false, 0, 0 },
                { "99999999999999999999", false, false, 0, 0 },
                { "\xd9\xa1", false, false, 0, 0 },
        };
        for (auto &c : cases) {
                // The start values are none of the expected results, so a failed parse that still
                // writes to its outputs is noticed.
                uint64_t u = 12345;
                const char *tail8 = "sentinel";
                EXPECT_EQ(parse_number8(c.s, &u, c.with_tail ? &tail8 : nullptr), c.ok) << c.s;
                EXPECT_EQ(u, c.ok ? c.value : 12345u) << c.s;
                if (c.with_tail)
                        EXPECT_EQ(std::string(tail8), c.ok ? std::string(c.s + c.tail) : "sentinel");

                std::u16string w = widen(c.s);
                const CHAR16 *tail16 = u"sentinel";
                u = 12345;
                EXPECT_EQ(parse_number16(w.c_str(), &u, c.with_tail ? &tail16 : nullptr), c.ok) << c.s;
                EXPECT_EQ(u, c.ok ? c.value : 12345u) << c.s;
                // Here the pointer itself is compared, which shows that the tail points into the
                // caller's string and is not a copy.
                if (c.with_tail && c.ok)
                        EXPECT_EQ(tail16, w.c_str() + c.tail) << c.s;
                else if (c.with_tail)
                        EXPECT_EQ(std::u16string(tail16), u"sentinel") << c.s;
        }

        uint64_t u = 5;
        // A null string is an ordinary failure that leaves the number alone, whereas a null result
        // pointer halts.
        EXPECT_FALSE(parse_number8(nullptr, &u, nullptr));
        EXPECT_FALSE(parse_number16(nullptr, &u, nullptr));
        EXPECT_FALSE(parse_number16(u"\u0661", &u, nullptr)); /* only ASCII digits */
        EXPECT_EQ(u, 5u);

        allow_leaks = true;
        EXPECT_TRUE(halts_with_assertion([] { parse_number8("1", nullptr, nullptr); }, "ret_u",
                                         efi_string_cc, "parse_number8"));
        EXPECT_TRUE(halts_with_assertion([] { parse_number16(u"1", nullptr, nullptr); }, "ret_u",
                                         efi_string_cc, "parse_number16"));
}

TEST_F(EfiStringTest, ParseBoolean) {
        const struct {
                // Only these exact lower-case spellings are accepted; other capitals, a trailing
                // blank or other numbers are refused, not taken as false.
                const char *v;
                bool ok, value;
        } cases[] = {
                { "1", true, true },    { "yes", true, true },    { "y", true, true },
                { "true", true, true }, { "t", true, true },      { "on", true, true },
                { "0", true, false },   { "no", true, false },    { "n", true, false },
                { "false", true, false }, { "f", true, false },   { "off", true, false },
                { "Yes", false, false }, { "TRUE", false, false }, { "", false, false },
                { "yes ", false, false }, { "of", false, false },  { "2", false, false },
                { nullptr, false, false },
        };
        for (auto &c : cases)
                for (bool sentinel : { false, true }) {
                        // Each row runs with both start values. With false alone, a refused text
                        // that wrongly stored false would go unnoticed.
                        bool r = sentinel;
                        EXPECT_EQ(parse_boolean(c.v, &r), c.ok) << (c.v ? c.v : "NULL");
                        EXPECT_EQ(r, c.ok ? c.value : sentinel) << (c.v ? c.v : "NULL");
                }

        allow_leaks = true;
        EXPECT_TRUE(halts_with_assertion([] { parse_boolean("1", nullptr); }, "ret",
                                         efi_string_cc, "parse_boolean"));
}

using KeyValue = std::pair<std::string, std::string>;

/* Walks the whole content; every call must return the key it stored. */
std::vector<KeyValue> all_key_values(std::string content, const char *sep) {
        std::vector<KeyValue> out;
        // The parser ends keys and values by writing NULs into the buffer, so it gets its own
        // writable copy with a terminator.
        std::vector<char> buf(content.begin(), content.end());
        buf.push_back(0);
        size_t pos = 0;
        // A content of n bytes cannot hold more than n pairs, so the limit is only reached if a
        // call returns a pair without moving pos forward.
        for (size_t calls = 0; calls <= buf.size(); calls++) {
                char *key = nullptr, *value = nullptr;
                char *r = line_get_key_value(buf.data(), sep, &pos, &key, &value);
                if (!r) {
                        // Both were set to null for this round, so this shows that a call finding
                        // nothing leaves them alone. The position must then be at the end of the
                        // content.
                        EXPECT_EQ(key, nullptr);
                        EXPECT_EQ(value, nullptr);
                        EXPECT_EQ(pos, content.size());
                        return out;
                }
                EXPECT_EQ(r, key);
                // The pointers lead into the buffer, which later calls go on changing, so the
                // texts are copied at once.
                out.push_back({ key, value });
        }
        ADD_FAILURE() << "no end";
        return out;
}

TEST_F(EfiStringTest, KeyValueLines) {
        const struct {
                // Blanks are cut from the ends of the line, not around the separator: "  K = V  "
                // gives "K " and " V". CR and LF each end a line. Empty lines, lines without a
                // separator and those whose first non-blank character is '#' are skipped.
                std::string content;
                // A set of characters, not one string. The key ends at the first of them and those
                // directly behind it are skipped, so "A=:=B" gives "B". Later ones belong to the
                // value, and an empty set finds no pairs at all.
                const char *sep;
                // One pair of equal quotes around the value is removed and blanks inside it stay.
                // Unequal or single quotes are kept, except that a value which is nothing but one
                // quote becomes empty, as it is both first and last character.
                std::vector<KeyValue> expected;
        } cases[] = {
                { "ID=demo\n# c\n\nNAME='x'\r\n", "=", { { "ID", "demo" }, { "NAME", "x" } } },
                { "  K = V  ", "=", { { "K ", " V" } } },
                { "\tK\t=\tV\t", "=", { { "K\t", "\tV" } } },
                { "A=B", "", {} },
                { "", "=", {} },
                { "\n\r\n\r", "=", {} },
                { "junk\nA=B", "=", { { "A", "B" } } },
                { "A=1\rB=2\n\nC=3", "=", { { "A", "1" }, { "B", "2" }, { "C", "3" } } },
                { "  # A=1\n#B=2\nC#=3", "=", { { "C#", "3" } } },
                { "A=:=B", "=:", { { "A", "B" } } },
                { "A:B=C", "=:", { { "A", "B=C" } } },
                { "=B", "=", { { "", "B" } } },
                { "A=", "=", { { "A", "" } } },
                { "A==", "=", { { "A", "" } } },
                { "A B=C D", "=", { { "A B", "C D" } } },
                { "A B=C", " =", { { "A", "B=C" } } },
                /* quotes */
                { "A=\"x\"", "=", { { "A", "x" } } },
                { "A=' x '", "=", { { "A", " x " } } },
                { "A=\"x'", "=", { { "A", "\"x'" } } },
                { "A='x", "=", { { "A", "'x" } } },
                { "A=x'", "=", { { "A", "x'" } } },
                { "A='", "=", { { "A", "" } } },
                { "A=\"", "=", { { "A", "" } } },
                { "A=''", "=", { { "A", "" } } },
                { "A='x'  ", "=", { { "A", "x" } } },
                { "A=`x`", "=", { { "A", "`x`" } } },
                { "A=\"a\"b\"", "=", { { "A", "a\"b" } } },
        };
        for (auto &c : cases)
                EXPECT_EQ(all_key_values(c.content, c.sep), c.expected) << c.content;
}

TEST_F(EfiStringTest, KeyValueLinesAdvanceThePosition) {
        // An array and not a pointer to a literal, because the parser writes into the text.
        char content[] = "ID=demo\n# c\n\nNAME='x'\r\n";
        size_t pos = 0;
        char *key = nullptr, *value = nullptr;
        EXPECT_STREQ(line_get_key_value(content, "=", &pos, &key, &value), "ID");
        EXPECT_EQ(pos, 8u);
        // Key and value are not copies but point into the content: the value starts behind "ID=",
        // at index 3. They are valid only as long as the buffer is.
        EXPECT_EQ(key, content);
        EXPECT_EQ(value, content + 3);
        EXPECT_STREQ(line_get_key_value(content, "=", &pos, &key, &value), "NAME");
        EXPECT_EQ(pos, 22u); /* past the CR; the LF is an empty line left for the next call */
        EXPECT_STREQ(value, "x");
        char *k = key, *v = value;
        EXPECT_EQ(line_get_key_value(content, "=", &pos, &key, &value), nullptr);
        EXPECT_EQ(pos, 23u);
        EXPECT_EQ(key, k); /* untouched at the end */
        EXPECT_EQ(value, v);
        // A call at the end can be repeated without effect; the position stays at 23, the length
        // of the content.
        EXPECT_EQ(line_get_key_value(content, "=", &pos, &key, &value), nullptr);
        EXPECT_EQ(pos, 23u);

        allow_leaks = true;
        // Static, so that the lambdas below can use them without capturing anything.
        static char s[] = "A=B";
        static size_t p;
        static char *rk, *rv;
        // Each call has exactly one null argument, and the expected expression is the name of that
        // parameter.
        const struct {
                const char *expr;
                std::function<void()> call;
        } bad[] = {
                { "s", [] { line_get_key_value(nullptr, "=", &p, &rk, &rv); } },
                { "sep", [] { line_get_key_value(s, nullptr, &p, &rk, &rv); } },
                { "pos", [] { line_get_key_value(s, "=", nullptr, &rk, &rv); } },
                { "ret_key", [] { line_get_key_value(s, "=", &p, nullptr, &rv); } },
                { "ret_value", [] { line_get_key_value(s, "=", &p, &rk, nullptr); } },
        };
        for (auto &b : bad)
                EXPECT_TRUE(halts_with_assertion(b.call, b.expr, efi_string_cc, "line_get_key_value"));
}

TEST_F(EfiStringTest, Hexdump) {
        const uint8_t bytes[] = { 0x00, 0xAB, 0xFF, 0x10, 0x09 };
        CHAR16 *r = hexdump(bytes, 3);
        // Three bytes give six digits and a NUL, so 7 units. Digits are lower case, and small
        // values keep their leading zero, as 0x09 becomes "09".
        EXPECT_EQ(pool_size(r), 7 * sizeof(CHAR16));
        EXPECT_EQ(take(r), u"00abff");
        EXPECT_EQ(take(hexdump(bytes + 3, 2)), u"1009");
        EXPECT_EQ(take(hexdump(bytes, 0)), u"");
        // Null data is fine when the size is 0, since nothing is read; the result is still an
        // allocated, empty string.
        EXPECT_EQ(take(hexdump(nullptr, 0)), u"");

        allow_leaks = true;
        EXPECT_TRUE(halts_with_assertion([] { pool_free(hexdump(nullptr, 1)); },
                                         "data || size == 0", efi_string_cc, "hexdump"));

        /* Sizes whose text of 2 x size + 1 units does not fit halt in the allocation's overflow
         * check, before anything is allocated or read; the first two would wrap round to a
         * block of one and of three units and be written past. */
        const size_t too_large[] = { SIZE_MAX / 2 + 1, SIZE_MAX / 2 + 2, SIZE_MAX / 4 + 1, SIZE_MAX };
        for (size_t size : too_large) {
                SCOPED_TRACE(size);
                EXPECT_TRUE(halts_with_assertion([&] { pool_free(hexdump(bytes, size)); },
                                                 "MUL_ASSIGN_SAFE(&size, n)", "src/boot/util.h",
                                                 "xmalloc_multiply"));
        }
}

} /* namespace */
