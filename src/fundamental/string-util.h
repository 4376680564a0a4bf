/* Prefix and suffix tests on UTF-16 strings, version ordering, and the length and comparison
 * loops shared by the 8-bit and UTF-16 string routines; no firmware needed. */
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace zl {

using CHAR16 = char16_t;

/* The value of one element, as an unsigned number. */
constexpr uint32_t char_value(char c) { return (uint8_t) c; }
constexpr uint32_t char_value(CHAR16 c) { return c; }

/* ASCII "A" to "Z" become "a" to "z"; every other value stays. */
template <typename C> constexpr C char_to_lower(C c) {
        return (c >= 'A' && c <= 'Z') ? C(c + ('a' - 'A')) : c;
}

/* Number of elements before the first NUL, at most n; NULL gives 0. */
template <typename C> constexpr size_t strnlen_generic(const C *s, size_t n) {
        if (!s)
                return 0;
        size_t len = 0;
        while (len < n && s[len] != 0)
                len++;
        return len;
}

/* -1, 0 or 1 over at most n elements, elements compared as unsigned numbers after fold().
 * NULL sorts before every string; two NULLs are equal. */
template <typename C, typename F>
constexpr int strncmp_folded(const C *a, const C *b, size_t n, F fold) {
        if (!a || !b)
                return (a != nullptr) - (b != nullptr);
        for (size_t i = 0; i < n; i++) {
                uint32_t x = char_value(fold(a[i])), y = char_value(fold(b[i]));
                if (x != y)
                        return x < y ? -1 : 1;
                if (x == 0)
                        return 0;
        }
        return 0;
}

template <typename C> constexpr int strncmp_generic(const C *a, const C *b, size_t n) {
        return strncmp_folded(a, b, n, [](C c) { return c; });
}

template <typename C> constexpr int strncasecmp_generic(const C *a, const C *b, size_t n) {
        return strncmp_folded(a, b, n, [](C c) { return char_to_lower(c); });
}

/* Pointer just after the prefix when s begins with it (s itself for an empty prefix), else
 * NULL. Both strings must be given. */
CHAR16 *startswith_internal(const CHAR16 *s, const CHAR16 *prefix);
/* As startswith_internal, with ASCII letters compared without case. */
CHAR16 *startswith_no_case_internal(const CHAR16 *s, const CHAR16 *prefix);
/* Pointer to where the suffix begins when s ends with it (the NUL of s for an empty suffix),
 * else NULL. Both strings must be given. */
CHAR16 *endswith_internal(const CHAR16 *s, const CHAR16 *suffix);
/* As endswith_internal, with ASCII letters compared without case. */
CHAR16 *endswith_no_case_internal(const CHAR16 *s, const CHAR16 *suffix);

/* True for the units that take part in version ordering: ASCII digits and letters and
 * "~", "-", "^", ".". */
bool version_char_is_valid(CHAR16 c);
/* -1 when version a is older than b, 0 when equal, 1 when newer. Digit runs compare by value;
 * "~" sorts before the end of the string, which sorts before "-", "^", ".", letters and
 * digits. NULL counts as the empty string. */
int version_compare16(const CHAR16 *a, const CHAR16 *b);

} /* namespace zl */
