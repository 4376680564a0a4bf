/* Prefix and suffix tests, the shared comparison loops and version ordering. */
#include <gtest/gtest.h>

#include "fake-firmware.h"
#include "helpers/firmware-test.h"
#include "helpers/expect-assertion.h"

#include "boot/efi-log.h"
#include "fundamental/string-util.h"

using namespace zl;
using fake::to_utf8;
using testhelp::halts_with_assertion;

namespace {

// Source path that NullArgumentsHalt passes with each case as the place of the failed assertion;
// it has to agree with the path the assertion reports.
constexpr const char *string_util_cc = "src/fundamental/string-util.cc";

/* The loops need no firmware and work at compile time. */
static_assert(strnlen_generic("abc", SIZE_MAX) == 3);
static_assert(strnlen_generic(u"abc", 2) == 2);
// Null counts as length 0 whatever the limit. The cast supplies the character type, which a bare
// nullptr would leave open.
static_assert(strnlen_generic((const char *) nullptr, 9) == 0);
static_assert(strncmp_generic("a", "b", SIZE_MAX) == -1);
static_assert(strncmp_generic(u"b", u"a", SIZE_MAX) == 1);
// Units compare as unsigned: 0xff is 255 and sorts after 'a' (97), where a signed char would be -1
// and sort before it. The result is the plain sign 1, not the difference 158.
static_assert(strncmp_generic("\xff", "a", 1) == 1);
static_assert(strncasecmp_generic(u"ADDON", u"addon", SIZE_MAX) == 0);
// Case is folded downwards: '[' (0x5b) is above 'A' (0x41) but below 'a' (0x61), so -1 can only
// come from comparing in lower case.
static_assert(strncasecmp_generic("[", "A", SIZE_MAX) == -1);
static_assert(char_to_lower(u'Z') == u'z' && char_to_lower('@') == '@');

struct StringUtilTest : testhelp::FirmwareTest {};

TEST_F(StringUtilTest, Startswith) {
        // A match points just past the prefix, so the offset equals the prefix's length: abc with
        // ab gives 2, and an empty prefix gives 0. Folding stops at ASCII: U+00C9 against U+00E9
        // misses in both columns.
        const struct {
                const CHAR16 *s, *prefix;
                ptrdiff_t exact, no_case; /* offset of the result, -1 for NULL */
        } cases[] = {
                { u"abc", u"ab", 2, 2 },    { u"abc", u"", 0, 0 },     { u"", u"", 0, 0 },
                { u"abc", u"abc", 3, 3 },   { u"ab", u"abc", -1, -1 }, { u"abc", u"AB", -1, 2 },
                { u"ABC", u"ab", -1, 2 },   { u"abc", u"b", -1, -1 },  { u"\u00c9x", u"\u00e9", -1, -1 },
        };
        for (auto &c : cases) {
                std::string what = to_utf8(c.s) + " / " + to_utf8(c.prefix);
                CHAR16 *r = startswith_internal(c.s, c.prefix);
                EXPECT_EQ(r ? r - c.s : -1, c.exact) << what;
                r = startswith_no_case_internal(c.s, c.prefix);
                EXPECT_EQ(r ? r - c.s : -1, c.no_case) << what;
        }
}

TEST_F(StringUtilTest, Endswith) {
        // Here the result points at the start of the suffix, so the offset is the difference of
        // the lengths: x.confext.raw has 13 units and .raw has 4, giving 9. An empty suffix yields
        // the terminator, 3 for abc. A suffix longer than the string has to miss, since its start
        // would lie before the string.
        const struct {
                const CHAR16 *s, *suffix;
                ptrdiff_t exact, no_case;
        } cases[] = {
                { u"x.ADDON.EFI", u".addon.efi", -1, 1 },
                { u"x.addon.efi", u".addon.efi", 1, 1 },
                { u"abc", u"", 3, 3 },
                { u"", u"", 0, 0 },
                { u"ab", u"abc", -1, -1 },
                { u"abc", u"bc", 1, 1 },
                { u"abc", u"abc", 0, 0 },
                { u"abc", u"ab", -1, -1 },
                { u"a.raw", u".confext.raw", -1, -1 },
                { u"x.confext.raw", u".raw", 9, 9 },
        };
        for (auto &c : cases) {
                std::string what = to_utf8(c.s) + " / " + to_utf8(c.suffix);
                CHAR16 *r = endswith_internal(c.s, c.suffix);
                EXPECT_EQ(r ? r - c.s : -1, c.exact) << what;
                r = endswith_no_case_internal(c.s, c.suffix);
                EXPECT_EQ(r ? r - c.s : -1, c.no_case) << what;
        }
}

TEST_F(StringUtilTest, NullArgumentsHalt) {
        // Each of the four functions appears twice, with one argument null at a time; the other is
        // a valid string, so expr tells which argument's check must fire.
        const struct {
                const char *expr, *function;
                CHAR16 *(*call)(const CHAR16 *, const CHAR16 *);
                bool null_first;
        } cases[] = {
                { "s", "startswith_internal", startswith_internal, true },
                { "prefix", "startswith_internal", startswith_internal, false },
                { "s", "startswith_no_case_internal", startswith_no_case_internal, true },
                { "prefix", "startswith_no_case_internal", startswith_no_case_internal, false },
                { "s", "endswith_internal", endswith_internal, true },
                { "suffix", "endswith_internal", endswith_internal, false },
                { "s", "endswith_no_case_internal", endswith_no_case_internal, true },
                { "suffix", "endswith_no_case_internal", endswith_no_case_internal, false },
        };
        for (auto &c : cases)
                EXPECT_TRUE(halts_with_assertion(
                        [&] { c.call(c.null_first ? nullptr : u"a", c.null_first ? u"a" : nullptr); },
                        c.expr, string_util_cc, c.function));
}

// Digits, ASCII letters and the four marks ~ - ^ . are valid. The whole 16-bit unit counts: U+0141
// ends in 0x41, the code of 'A', yet is rejected.
TEST_F(StringUtilTest, VersionCharIsValid) {
        for (CHAR16 c : std::u16string(u"0123456789abcxyzABCXYZ~-^."))
                EXPECT_TRUE(version_char_is_valid(c)) << char(c);
        /* the neighbours of the valid ranges, and units whose low byte would be a letter */
        for (CHAR16 c : std::u16string(u"/:@[`{_ +,!\t\u00e1\u00c1\u0141\u0161\u4e2d"))
                EXPECT_FALSE(version_char_is_valid(c)) << unsigned(c);
        // Checked by itself, because iterating a u16string stops before the terminator.
        EXPECT_FALSE(version_char_is_valid(0));
}

TEST_F(StringUtilTest, VersionCompare) {
        // Digit runs compare by value: leading zeros drop out, so 1.010 equals 1.10, and 2.0 is
        // below 10.0. 18446744073709551616 is 2^64, one more than 64 bits hold, so runs cannot be
        // compared by converting them to an integer of that size. An ignored unit still ends a
        // run: 1_2 starts with 1 and sorts below 12.
        const struct {
                const CHAR16 *a, *b;
                int expected;
        } cases[] = {
                { nullptr, nullptr, 0 },
                { nullptr, u"", 0 },
                { u"", u"", 0 },
                { nullptr, u"1", -1 },
                { u"1.2.10", u"1.2.9", 1 },
                { u"1.0", u"1.0.0", -1 },
                { u"1", u"1.0", -1 },
                { u"252~rc1", u"252", -1 },
                { u"~", u"", -1 },
                { u"~", u"~", 0 },
                { u"~1", u"~2", -1 },
                { u"1~rc1", u"1~rc2", -1 },
                { u"1~~a", u"1~", -1 }, /* a second tilde still sorts before the end */
                { u"1~_~", u"1~", -1 },  /* ignored units after a shared tilde are skipped */
                { u"1-2", u"1^2", -1 },
                { u"1^2", u"1.2", -1 },
                { u"1.2", u"1a", -1 },
                { u"1.a", u"1.1", -1 },
                { u"1", u"1-1", -1 },
                { u"1.010", u"1.10", 0 },
                { u"007", u"7", 0 },
                { u"0", u"00", 0 },
                { u"1.B", u"1.a", -1 },
                { u"1_2", u"12", -1 },
                { u"1_2", u"1.2", 1 },
                { u"2.0", u"10.0", -1 },
                { u"abc", u"abd", -1 },
                { u"ab", u"abc", -1 },
                { u"a1", u"ab", -1 }, /* the letter runs "a" and "ab" */
                { u"1.2.3", u"1.2.3", 0 },
                { u"6.1-3", u"6.1-10", -1 },
                { u"6.1-3", u"6.1", 1 },
                { u"18446744073709551616", u"18446744073709551615", 1 },
                { u"99999999999999999999999", u"99999999999999999999998", 1 },
                { u"1:2", u"1/2", 0 },
                { u"1..2", u"1.2", -1 },
                { u"v1", u"1", -1 },
                { u"1\u00e9", u"1", 0 },
        };
        for (auto &c : cases) {
                std::string what = (c.a ? to_utf8(c.a) : "NULL") + " vs " + (c.b ? to_utf8(c.b) : "NULL");
                EXPECT_EQ(version_compare16(c.a, c.b), c.expected) << what;
                // Swapping the arguments must flip the sign; the equal pairs stay at 0.
                EXPECT_EQ(version_compare16(c.b, c.a), -c.expected) << what << " (swapped)";
        }
}

TEST_F(StringUtilTest, VersionOrderIsConsistent) {
        /* The order of what can stand at a position: "~" < end < "-" < "^" < "." < letters <
         * digits; a sorted list compares as such pair by pair. */
        const CHAR16 *sorted[] = { u"1~", u"1", u"1-", u"1^", u"1.", u"1A", u"1Z", u"1a", u"1z", u"10" };
        // All 100 ordered pairs are compared, each entry with itself too, so the order also holds
        // between entries that are not neighbours. 10 comes last because its digit run is 10
        // against 1, which decides before anything after the 1 in the others matters.
        for (size_t i = 0; i < std::size(sorted); i++)
                for (size_t j = 0; j < std::size(sorted); j++)
                        EXPECT_EQ(version_compare16(sorted[i], sorted[j]), i < j ? -1 : i > j ? 1 : 0)
                                << to_utf8(sorted[i]) << " vs " << to_utf8(sorted[j]);
}

} /* namespace */
