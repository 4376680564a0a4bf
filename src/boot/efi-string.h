/* Strings and memory in 8-bit and UTF-16 forms, the formatting engine, and text decoding,
 * matching and parsing. NULL is accepted wherever the results below say what it gives;
 * comparisons return exactly -1, 0 or 1; a bound of SIZE_MAX means the whole string. New
 * strings come from the pool (never NULL unless said so) and belong to the caller. */
#pragma once

#include "efi.h"

namespace zl {

/* Elements before the first NUL, at most n; NULL gives 0. */
size_t strnlen8(const char *s, size_t n);
size_t strnlen16(const CHAR16 *s, size_t n);

/* ASCII "A" to "Z" become "a" to "z" in place; returns s (NULL for NULL). */
char *strtolower8(char *s);
CHAR16 *strtolower16(CHAR16 *s);

/* Compare at most n elements as unsigned numbers; NULL sorts before every string and two
 * NULLs are equal, whatever n is. The case-insensitive forms fold ASCII letters first. */
int strncmp8(const char *a, const char *b, size_t n);
int strncmp16(const CHAR16 *a, const CHAR16 *b, size_t n);
int strncasecmp8(const char *a, const char *b, size_t n);
int strncasecmp16(const CHAR16 *a, const CHAR16 *b, size_t n);
inline int strcmp16(const CHAR16 *a, const CHAR16 *b) { return strncmp16(a, b, SIZE_MAX); }

/* Copies src with its NUL to dest (NULL src: an empty string); dest must be given. */
char *strcpy8(char *dest, const char *src);
CHAR16 *strcpy16(CHAR16 *dest, const CHAR16 *src);

/* The first element equal to c (c = 0 finds the NUL), or NULL; NULL s gives NULL. */
char *strchr8(const char *s, char c);
CHAR16 *strchr16(const CHAR16 *s, CHAR16 c);

/* A new string of at most n elements of s and a NUL; NULL s gives NULL. Reads no further
 * than the first NUL or n elements. */
char *xstrndup8(const char *s, size_t n);
CHAR16 *xstrndup16(const CHAR16 *s, size_t n);

inline char *xstrdup8(const char *s) { return xstrndup8(s, SIZE_MAX); }
inline CHAR16 *xstrdup16(const CHAR16 *s) { return xstrndup16(s, SIZE_MAX); }

/* The first of n bytes equal to c cut to 8 bits, or NULL (also for NULL p). */
ZL_LIBC void *memchr(const void *p, int c, size_t n);
/* -1, 0 or 1 by the first differing byte; NULL sorts first, also for n = 0. */
ZL_LIBC int memcmp(const void *a, const void *b, size_t n);
/* Copy and fill go through the firmware's CopyMem and SetMem while boot services exist, byte by
 * byte otherwise; NULL pointers or n = 0 do nothing. Both return their first argument. */
ZL_LIBC void *memcpy(void *dest, const void *src, size_t n);
ZL_LIBC void *memset(void *p, int c, size_t n);

/* Number of leading units of p that are in good, or that are not in bad. Both strings must be
 * given. */
size_t strspn16(const CHAR16 *p, const CHAR16 *good);
size_t strcspn16(const CHAR16 *p, const CHAR16 *bad);

/* Formatting: a printf-like 8-bit format to UTF-16, with "%m" printing the text of status and
 * "%ls" taking UTF-16 text; "\n" in the format becomes CR LF. A malformed format halts.
 * printf_internal returns a new string when allocate is set, else writes to the console and
 * returns NULL. */
CHAR16 *printf_internal(EFI_STATUS status, const char *format, va_list ap, bool allocate);
/* A new string, never NULL. Callers without a status pass 0. */
CHAR16 *xformat(EFI_STATUS status, const char *format, ...);
CHAR16 *xvformat(EFI_STATUS status, const char *format, va_list ap);
/* Writes to the console, one OutputString per line, forcing the text attribute again after
 * every line break. */
void console_printf(EFI_STATUS status, const char *format, ...);
void console_vprintf(EFI_STATUS status, const char *format, va_list ap);
/* Sets the console attribute even on consoles that skip a change to the attribute they think
 * is current. */
void set_text_attribute_forced(size_t attr);

/* A new UTF-16 string from UTF-8 (n = SIZE_MAX: up to the NUL). Invalid, surrogate and
 * non-BMP sequences are dropped; a sequence cut off by n ends the text. Never NULL. */
CHAR16 *xstrn8_to_16(const char *str8, size_t n);
inline CHAR16 *xstr8_to_16(const char *str8) { return xstrn8_to_16(str8, SIZE_MAX); }
/* A new 8-bit string, or NULL when a unit is above 0x7F. */
char *xstrn16_to_ascii(const CHAR16 *str16, size_t n);
/* s just after prefix when s begins with it, else NULL (also for NULL s). */
const char *startswith8(const char *s, const char *prefix);
/* Whether the whole haystack matches the glob pattern ("?", "*", "[...]" sets with ranges,
 * backslash escapes; no negation, case matters). */
bool efi_fnmatch(const CHAR16 *pattern, const CHAR16 *haystack);
/* A plain decimal number (no sign, no blanks) that fits 64 bits. Without ret_tail it must make
 * up the whole string; with it, the rest is returned. Outputs are written only on success. */
bool parse_number8(const char *s, uint64_t *ret_u, const char **ret_tail);
bool parse_number16(const CHAR16 *s, uint64_t *ret_u, const CHAR16 **ret_tail);
/* "1 yes y true t on" and "0 no n false f off", exactly; *ret is written only on success. */
bool parse_boolean(const char *v, bool *ret);
/* The key of the next "key<sep>value" line of s from *pos on, or NULL at the end. Changes s in
 * place (the results point into it) and advances *pos; blank, "#" and separator-less lines
 * are skipped, the line is trimmed and matching quotes around the value are dropped. */
char *line_get_key_value(char *s, const char *sep, size_t *pos, char **ret_key,
                         char **ret_value);
/* A new string of 2 × size lower-case hexadecimal digits. */
CHAR16 *hexdump(const void *data, size_t size);

} /* namespace zl */
