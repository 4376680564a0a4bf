/*
 * Tests UTF-16 strings for a prefix or suffix and orders version strings. The prefix and suffix
 * functions return a pointer into the caller's string, not a copy, or NULL when there is no match.
 * version_compare16() walks both strings in step, one separator, number or run of letters at a
 * time, and returns at the first difference. Its character tests decide which units count at all;
 * the others are skipped.
 */
#include "string-util.h"

#include "assert-fundamental.h"

namespace zl {

CHAR16 *startswith_internal(const CHAR16 *s, const CHAR16 *prefix) {
        assert(s);
        assert(prefix);

        // The comparison is limited to the prefix's length, so whatever follows it in s is
        // ignored. The result points just behind the match, and an empty prefix gives s itself.
        size_t l = strnlen_generic(prefix, SIZE_MAX);
        if (strncmp_generic(s, prefix, l) != 0)
                return nullptr;
        return const_cast<CHAR16 *>(s) + l;
}

CHAR16 *startswith_no_case_internal(const CHAR16 *s, const CHAR16 *prefix) {
        assert(s);
        assert(prefix);

        size_t l = strnlen_generic(prefix, SIZE_MAX);
        if (strncasecmp_generic(s, prefix, l) != 0)
                return nullptr;
        return const_cast<CHAR16 *>(s) + l;
}

/* Where a suffix of length lx would begin in s, or NULL when it cannot fit. */
static const CHAR16 *suffix_start(const CHAR16 *s, size_t lx) {
        size_t ls = strnlen_generic(s, SIZE_MAX);
        if (lx > ls)
                return nullptr;
        // For "foo.efi" and a suffix of 4 units this is s + 3. An empty suffix gives the
        // terminator of s.
        return s + (ls - lx);
}

CHAR16 *endswith_internal(const CHAR16 *s, const CHAR16 *suffix) {
        assert(s);
        assert(suffix);

        const CHAR16 *p = suffix_start(s, strnlen_generic(suffix, SIZE_MAX));
        // Both strings have the same length from here, so no limit is needed and the comparison
        // runs to their ends.
        if (!p || strncmp_generic(p, suffix, SIZE_MAX) != 0)
                return nullptr;
        return const_cast<CHAR16 *>(p);
}

CHAR16 *endswith_no_case_internal(const CHAR16 *s, const CHAR16 *suffix) {
        assert(s);
        assert(suffix);

        const CHAR16 *p = suffix_start(s, strnlen_generic(suffix, SIZE_MAX));
        if (!p || strncasecmp_generic(p, suffix, SIZE_MAX) != 0)
                return nullptr;
        return const_cast<CHAR16 *>(p);
}

static bool version_char_is_digit(CHAR16 c) {
        return c >= '0' && c <= '9';
}

static bool version_char_is_letter(CHAR16 c) {
        // Clearing bit 0x20 maps a-z onto A-Z. Higher bits are kept, so units beyond ASCII do not
        // pass as letters.
        CHAR16 upper = c & ~CHAR16(0x20);
        return upper >= 'A' && upper <= 'Z';
}

bool version_char_is_valid(CHAR16 c) {
        return version_char_is_digit(c) || version_char_is_letter(c) || c == '~' || c == '-' ||
                c == '^' || c == '.';
}

/* The separators in the order they sort: "-" before "^" before ".". */
constexpr CHAR16 version_separators[] = { '-', '^', '.' };

/* Length of the run at s of units that pass test. */
template <typename F> static size_t run_length(const CHAR16 *s, F test) {
        size_t n = 0;
        // The test must fail for the terminator, or the run would go past the end of the string.
        while (test(s[n]))
                n++;
        return n;
}

// Returns a negative value, 0 or a positive value as a sorts before, with or after b; NULL counts
// as the empty string.
int version_compare16(const CHAR16 *a, const CHAR16 *b) {
        if (!a)
                a = u"";
        if (!b)
                b = u"";

        for (;;) {
                // Units outside the valid set are skipped, so "1_2" and "12" differ: the skip
                // happens only between runs, and "1" is compared with "12" first.
                while (*a != 0 && !version_char_is_valid(*a))
                        a++;
                while (*b != 0 && !version_char_is_valid(*b))
                        b++;

                /* A tilde sorts before everything, the end of the string included. */
                if (*a == '~' || *b == '~') {
                        if (*a != '~')
                                return 1;
                        if (*b != '~')
                                return -1;
                        /* Start over, so that a second tilde or ignored units after this
                         * one are judged like any other position. */
                        a++;
                        b++;
                        continue;
                }

                // With all before it equal, the string that ends first is the smaller: "1" sorts
                // before "1.0".
                if (*a == 0)
                        return *b == 0 ? 0 : -1;
                if (*b == 0)
                        return 1;

                // A separator on one side only makes that side the smaller, so "1-2" sorts before
                // "1.2" and "1.2" before "11". After a match the loop goes on with the later
                // separators at the next unit.
                for (CHAR16 sep : version_separators) {
                        if (*a == sep) {
                                if (*b != sep)
                                        return -1;
                                a++;
                                b++;
                        } else if (*b == sep)
                                return 1;
                }

                bool da = version_char_is_digit(*a), db = version_char_is_digit(*b);
                // A digit sorts after a letter or the end of the string, which can be reached here
                // behind a matched separator.
                if (da != db)
                        return da ? 1 : -1;

                if (da) {
                        /* Numeric value: without leading zeros the longer run is larger, runs of
                         * equal length compare unit by unit. */
                        while (*a == '0')
                                a++;
                        while (*b == '0')
                                b++;
                        size_t la = run_length(a, version_char_is_digit);
                        size_t lb = run_length(b, version_char_is_digit);
                        // "010" and "9" become runs of 2 and 1, so 10 is larger. No number is
                        // built, so long runs cannot overflow; a run of zeros has length 0 and
                        // equals any other such run.
                        if (la != lb)
                                return la < lb ? -1 : 1;
                        int r = strncmp_generic(a, b, la);
                        if (r != 0)
                                return r;
                        a += la;
                        b += lb;
                        continue;
                }

                size_t la = run_length(a, version_char_is_letter);
                size_t lb = run_length(b, version_char_is_letter);
                // The common part decides first, then the length: "rc" sorts before "rca". Both
                // runs are empty when a separator was just passed and no letter follows; the next
                // round then judges what is there.
                int r = strncmp_generic(a, b, la < lb ? la : lb);
                if (r != 0)
                        return r;
                if (la != lb)
                        return la < lb ? -1 : 1;
                a += la;
                b += lb;
        }
}

} /* namespace zl */
