/*
 * Supplies string and memory primitives, a printf-style formatter, and matching and parsing
 * helpers for 8-bit text and for CHAR16, the firmware's 16-bit text. In the formatter,
 * printf_internal() walks the format and shares one PrintContext with handle_format_specifier(),
 * which fills a FormatSpec and ends in push_str() or push_num(). Those two reserve space through
 * grow_buf() before they push single units, and that order keeps the buffer in bounds. The
 * finished text is either handed to the caller as a pool block or written to the console line by
 * line. The parsers report bad input through their return value, while broken preconditions and
 * malformed formats end in an assertion.
 */
#include "efi-string.h"

#include "efi-log.h"
#include "fundamental/memory-util.h"
#include "fundamental/string-util.h"
#include "util.h"

namespace zl {

/* ---- Strings ---- */

size_t strnlen8(const char *s, size_t n) {
        return strnlen_generic(s, n);
}

size_t strnlen16(const CHAR16 *s, size_t n) {
        return strnlen_generic(s, n);
}

// Changes the string in place and returns its start, so a call can be nested in an expression;
// NULL passes through as NULL.
template <typename C> static C *strtolower_generic(C *s) {
        if (!s)
                return nullptr;
        for (C *p = s; *p != 0; p++)
                *p = char_to_lower(*p);
        return s;
}

char *strtolower8(char *s) {
        return strtolower_generic(s);
}

CHAR16 *strtolower16(CHAR16 *s) {
        return strtolower_generic(s);
}

int strncmp8(const char *a, const char *b, size_t n) {
        return strncmp_generic(a, b, n);
}

int strncmp16(const CHAR16 *a, const CHAR16 *b, size_t n) {
        return strncmp_generic(a, b, n);
}

int strncasecmp8(const char *a, const char *b, size_t n) {
        return strncasecmp_generic(a, b, n);
}

int strncasecmp16(const CHAR16 *a, const CHAR16 *b, size_t n) {
        return strncasecmp_generic(a, b, n);
}

// A NULL src counts as an empty string, so dest always ends up terminated. No size is passed: dest
// must have room for the text and its NUL.
template <typename C> static C *strcpy_generic(C *dest, const C *src) {
        size_t i = 0;
        if (src)
                for (; src[i] != 0; i++)
                        dest[i] = src[i];
        dest[i] = 0;
        return dest;
}

char *strcpy8(char *dest, const char *src) {
        assert(dest);
        return strcpy_generic(dest, src);
}

CHAR16 *strcpy16(CHAR16 *dest, const CHAR16 *src) {
        assert(dest);
        return strcpy_generic(dest, src);
}

template <typename C> static C *strchr_generic(const C *s, C c) {
        if (!s)
                return nullptr;
        // The match is tested before the end of the string, so searching for 0 finds the
        // terminator instead of returning NULL. char_in_set8() has to rule out 0 itself for that
        // reason.
        for (;; s++) {
                if (*s == c)
                        return const_cast<C *>(s);
                if (*s == 0)
                        return nullptr;
        }
}

char *strchr8(const char *s, char c) {
        return strchr_generic(s, c);
}

CHAR16 *strchr16(const CHAR16 *s, CHAR16 c) {
        return strchr_generic(s, c);
}

// Copies at most n units and always adds a NUL, so s need not be terminated within those n units.
// The copy is a separate pool block that the caller has to free.
template <typename C> static C *xstrndup_generic(const C *s, size_t n) {
        if (!s)
                return nullptr;
        size_t len = strnlen_generic(s, n);
        C *d = static_cast<C *>(xmalloc_multiply(len + 1, sizeof(C)));
        memcpy(d, s, len * sizeof(C));
        d[len] = 0;
        return d;
}

char *xstrndup8(const char *s, size_t n) {
        return xstrndup_generic(s, n);
}

CHAR16 *xstrndup16(const CHAR16 *s, size_t n) {
        return xstrndup_generic(s, n);
}

// The loop ends at the set's own NUL before comparing it, so a NUL unit is never a member of a
// set.
static bool unit_in_set(CHAR16 c, const CHAR16 *set) {
        for (; *set != 0; set++)
                if (*set == c)
                        return true;
        return false;
}

// Length of the leading run made up of units from good: for "aab" and the set "a" it is 2. An
// empty set gives 0.
size_t strspn16(const CHAR16 *p, const CHAR16 *good) {
        assert(p);
        assert(good);

        size_t n = 0;
        while (p[n] != 0 && unit_in_set(p[n], good))
                n++;
        return n;
}

size_t strcspn16(const CHAR16 *p, const CHAR16 *bad) {
        assert(p);
        assert(bad);

        size_t n = 0;
        // The NUL test is what ends this loop when no unit matches. unit_in_set() is false for
        // NUL, so the negated test alone would run past the end of p.
        while (p[n] != 0 && !unit_in_set(p[n], bad))
                n++;
        return n;
}

/* ---- Memory ---- */

void *memchr(const void *p, int c, size_t n) {
        if (!p)
                return nullptr;
        const uint8_t *q = static_cast<const uint8_t *>(p);
        // c is narrowed to a byte before the comparison, so -1 finds 0xFF.
        for (size_t i = 0; i < n; i++)
                if (q[i] == (uint8_t) c)
                        return const_cast<uint8_t *>(q + i);
        return nullptr;
}

int memcmp(const void *a, const void *b, size_t n) {
        return memcmp_generic(a, b, n);
}

void *memcpy(void *dest, const void *src, size_t n) {
        // NULL pointers and empty copies return here, before the firmware sees them. Copying an
        // empty string in xstrndup_generic() ends here as well.
        if (!dest || !src || n == 0)
                return dest;

        /* The firmware's copy is fast and handles overlap; without boot services copy by hand. */
        if (BS) {
                BS->CopyMem(dest, src, n);
                return dest;
        }
        uint8_t *d = static_cast<uint8_t *>(dest);
        const uint8_t *s = static_cast<const uint8_t *>(src);
        // Bytes are copied in ascending order, so on this path overlapping blocks come out right
        // only when dest lies below src.
        for (size_t i = 0; i < n; i++)
                d[i] = s[i];
        return dest;
}

void *memset(void *p, int c, size_t n) {
        if (!p || n == 0)
                return p;

        // As in memcpy(), the firmware does the work while boot services are there, and the byte
        // loop below takes over when BS is null.
        if (BS) {
                BS->SetMem(p, n, (uint8_t) c);
                return p;
        }
        uint8_t *d = static_cast<uint8_t *>(p);
        for (size_t i = 0; i < n; i++)
                d[i] = (uint8_t) c;
        return p;
}

/* ---- Formatting ---- */

namespace {

/* The state of one formatting run. */
struct PrintContext {
        CHAR16 stack_buf[128]; /* the first output buffer; enough for most lines */
        CHAR16 *heap_buf;      /* the pool buffer after the first growth */
        CHAR16 *buf;           /* stack_buf or heap_buf */
        size_t n_buf;          /* capacity of buf in units */
        size_t n;              /* units written; always less than n_buf */
        EFI_STATUS status;     /* what "%m" prints */
        // The next character to read. printf_internal() and handle_format_specifier() both advance
        // it, so each must leave it just behind what it has consumed.
        const char *format;
        // A private copy of the caller's list. It lives in the context so that an argument fetched
        // inside handle_format_specifier() stays consumed for the next specification.
        va_list args;
};

/* The state of one step through the format: a run of text, a line break or a conversion. */
struct FormatSpec {
        size_t width = 0;
        // Starts as the user's limit or minimum digit count. By the time push_str() runs it must
        // hold the exact number of units to push.
        size_t precision = SIZE_MAX; /* SIZE_MAX: not given */
        bool zero_fill = false;
        bool left_align = false;
        bool alt_prefix = false;
        // Set by "l", "j", "t" and "z". Numbers are then read as 64 bits, and "%ls" takes a CHAR16
        // string.
        bool long_flag = false;
        bool long_long_flag = false;
        // Set by "." and makes the digits or "*" that follow count as the precision instead of the
        // width.
        bool precision_next = false;
        // The text to push, not necessarily NUL-terminated: for plain runs it points straight into
        // the format, and precision bounds it. wstr takes priority when both are set.
        const char *str = nullptr;
        const CHAR16 *wstr = nullptr;
        bool signed_conv = false;
        bool lower_case = false;
        uint8_t base = 0;
        // 0 for no sign. "+" or " " comes from the flags, and push_num() replaces it with "-" for
        // a negative value.
        char sign_char = 0;
};

} /* namespace */

// Indexed by digit value, 0 to 15. hexdump() uses the lower-case table too.
constexpr char digits_lower[] = "0123456789abcdef";
constexpr char digits_upper[] = "0123456789ABCDEF";

/* Statuses 0 to 7. */
constexpr const char *status_warning_texts[] = {
        "Success",          "Unknown glyph", "Delete failure", "Write failure",
        "Buffer too small", "Stale data",    "File system",    "Reset required",
};

/* Error statuses, indexed by the code without the top bit. */
constexpr const char *status_error_texts[] = {
        "Error",
        "Load error",
        "Invalid parameter",
        "Unsupported",
        "Bad buffer size",
        "Buffer too small",
        "Not ready",
        "Device error",
        "Write protected",
        "Out of resources",
        "Volume corrupt",
        "Volume full",
        "No media",
        "Media changed",
        "Not found",
        "Access denied",
        "No response",
        "No mapping",
        "Time out",
        "Not started",
        "Already started",
        "Aborted",
        "ICMP error",
        "TFTP error",
        "Protocol error",
        "Incompatible version",
        "Security violation",
        "CRC error",
        "End of media",
        "Reserved (29)",
        "Reserved (30)",
        "End of file",
        "Invalid language",
        "Compromised data",
        "IP address conflict",
        "HTTP error",
};

/* The text "%m" prints, or NULL when the status has none (it is then printed in hex). */
static const char *status_text(EFI_STATUS status) {
        if (status < ELEMENTSOF(status_warning_texts))
                return status_warning_texts[status];
        // Masking off the error bit gives the table index: error code 14 yields "Not found". Codes
        // past the end of the table fall through to NULL.
        if (EFI_STATUS_IS_ERROR(status) && (status & ~EFI_ERROR_BIT) < ELEMENTSOF(status_error_texts))
                return status_error_texts[status & ~EFI_ERROR_BIT];
        return nullptr;
}

/* Makes room for need more units (and the terminating NUL) in the buffer. */
static void grow_buf(PrintContext *ctx, size_t need) {
        // From here on need is the total, that is, the new units plus those already written. This
        // assert() always evaluates its expression, so the addition inside it is carried out in
        // every build.
        assert(INC_SAFE(&need, ctx->n));
        // The comparison is strict because one unit must stay free for the NUL. With 100 units
        // written, asking for 27 more fits into 128, but asking for 28 grows the buffer.
        if (need < ctx->n_buf)
                return;

        /* Twice what is needed now, so that a long text grows only a few times. */
        CHAR16 *new_buf = static_cast<CHAR16 *>(xmalloc_multiply(need, 2 * sizeof(CHAR16)));
        // Capacity counts units, not bytes: 100 written plus 40 more makes need 140 and the new
        // capacity 280.
        ctx->n_buf = 2 * need;
        // The old text must be copied before the old heap buffer is freed, since after the first
        // growth ctx->buf is that buffer.
        memcpy(new_buf, ctx->buf, ctx->n * sizeof(CHAR16));
        pool_free(ctx->heap_buf);
        ctx->buf = ctx->heap_buf = new_buf;
}

// Does no bounds check. The caller must have reserved the unit with grow_buf() first.
static void push_unit(PrintContext *ctx, CHAR16 c) {
        ctx->buf[ctx->n++] = c;
}

static void push_fill(PrintContext *ctx, CHAR16 c, size_t count) {
        for (size_t i = 0; i < count; i++)
                push_unit(ctx, c);
}

/* Pushes sp->str or sp->wstr, sp->precision units long, padded with blanks to sp->width. */
static void push_str(PrintContext *ctx, FormatSpec *sp) {
        assert(sp->str || sp->wstr);

        size_t len = sp->precision;
        // Reserves the larger of width and text once, which covers the text and its padding
        // together.
        grow_buf(ctx, sp->width > len ? sp->width : len);
        // From here width holds the number of padding blanks. "%5s" with "ab" has len 2, so it
        // becomes 3, pushed before the text or, when left-aligned, after it.
        sp->width = sp->width > len ? sp->width - len : 0;

        if (!sp->left_align)
                push_fill(ctx, ' ', sp->width);
        // The cast through uint8_t keeps a byte above 0x7F from being sign-extended: 0xE9 becomes
        // the unit 0x00E9, not 0xFFE9.
        for (size_t i = 0; i < len; i++)
                push_unit(ctx, sp->wstr ? sp->wstr[i] : (CHAR16) (uint8_t) sp->str[i]);
        if (sp->left_align)
                push_fill(ctx, ' ', sp->width);

        assert(ctx->n < ctx->n_buf);
}

// Collects the digits in reverse in tmp, works out sign, prefix, zeros and blanks from their
// count, reserves the space, then pushes everything in reading order.
static void push_num(PrintContext *ctx, FormatSpec *sp, uint64_t u) {
        assert(IN_SET(sp->base, 10, 16));

        /* A zero with precision 0 prints nothing at all. */
        if (u == 0 && sp->precision == 0)
                return;

        const char *digits = sp->lower_case ? digits_lower : digits_upper;
        // Large enough for any 64-bit value: at most 20 digits in base 10 and 16 in base 16.
        char tmp[32];
        size_t n_digits = 0;

        if (sp->signed_conv && (int64_t) u < 0) {
                /* The lowest digit from the signed remainder and the rest from the negated
                 * quotient, so that the most negative value needs no wider type. */
                int64_t s = (int64_t) u;
                sp->sign_char = '-';
                // For -128 the remainder is -8, which gives the digit 8, and the quotient -12 is
                // negated to 12 for the loop below. The sign is kept apart in sign_char.
                tmp[n_digits++] = digits[-(s % sp->base)];
                u = (uint64_t) -(s / sp->base);
        } else {
                // At least one digit is produced before the loop, so a zero that gets this far
                // prints as "0".
                tmp[n_digits++] = digits[u % sp->base];
                u /= sp->base;
        }
        for (; u != 0; u /= sp->base)
                tmp[n_digits++] = digits[u % sp->base];

        size_t prefix = (sp->sign_char ? 1 : 0) + (sp->alt_prefix ? 2 : 0);
        // The precision is a minimum number of digits, so it can only lengthen the number and
        // never cuts it.
        size_t body = sp->precision > n_digits ? sp->precision : n_digits;
        size_t len = prefix + body;
        grow_buf(ctx, sp->width > len ? sp->width : len);

        size_t zeros, fill = 0;
        if (sp->zero_fill) {
                /* Zeros fill up to the width; never any blanks, also when left-aligned. */
                size_t total = sp->width > len ? sp->width : len;
                // "%#06x" with 0x1f has a prefix of 2 and 2 digits; the total of 6 leaves 2 zeros,
                // giving "0x001f".
                zeros = total - prefix - n_digits;
        } else {
                // "%5.3d" with -7 has a body of 3 and a len of 4, so there is 1 blank and 2 zeros:
                // " -007".
                fill = sp->width > len ? sp->width - len : 0;
                zeros = body - n_digits;
        }

        if (!sp->zero_fill && !sp->left_align)
                push_fill(ctx, ' ', fill);
        if (sp->sign_char)
                push_unit(ctx, sp->sign_char);
        if (sp->alt_prefix) {
                push_unit(ctx, '0');
                push_unit(ctx, sp->lower_case ? 'x' : 'X');
        }
        // Zeros go between the sign or "0x" and the digits. Pushed any earlier, they would split
        // the prefix from the number.
        push_fill(ctx, '0', zeros);
        while (n_digits > 0)
                push_unit(ctx, tmp[--n_digits]);
        if (!sp->zero_fill && sp->left_align)
                push_fill(ctx, ' ', fill);

        assert(ctx->n < ctx->n_buf);
}

/* Parses one specification after its "%" and pushes the conversion. */
static void handle_format_specifier(PrintContext *ctx, FormatSpec *sp) {
        // Flags, width, precision and length modifiers only update sp and loop again. A conversion
        // character consumes itself, pushes its output and returns, leaving ctx->format at the
        // first character after the specification.
        for (;;) {
                char c = *ctx->format;
                switch (c) {
                case '-':
                        sp->left_align = true;
                        break;
                case '+':
                case ' ':
                        sp->sign_char = c;
                        break;
                case '#':
                        sp->alt_prefix = true;
                        break;
                case '0':
                        // A "0" ahead of the width is the zero-fill flag, but after "." it is a
                        // digit, as in "%.0d". Zeros inside a number such as 10 are consumed by
                        // the digit loop and do not get here.
                        if (!sp->precision_next) {
                                sp->zero_fill = true;
                                break;
                        }
                        [[fallthrough]];
                case '1':
                case '2':
                case '3':
                case '4':
                case '5':
                case '6':
                case '7':
                case '8':
                case '9': {
                        /* The whole number; no width or precision may exceed INT_MAX. */
                        size_t v = 0;
                        for (; *ctx->format >= '0' && *ctx->format <= '9'; ctx->format++) {
                                v = v * 10 + (size_t) (*ctx->format - '0');
                                // Checked after every digit, so v is at most INT32_MAX when it is
                                // multiplied by 10 and cannot wrap.
                                if (v > INT32_MAX)
                                        assert_not_reached();
                        }
                        if (sp->precision_next)
                                sp->precision = v;
                        else
                                sp->width = v;
                        continue; /* already past the digits */
                }
                case '*': {
                        int i = va_arg(ctx->args, int);
                        if (sp->precision_next) {
                                // A negative precision argument leaves SIZE_MAX in place and so
                                // counts as not given: "%.*s" with -1 prints the whole string.
                                if (i >= 0)
                                        sp->precision = (size_t) i;
                        } else if (i < 0) {
                                sp->left_align = true;
                                // Widened before the negation, because the most negative int has
                                // no positive counterpart in int. A width of -8 means 8,
                                // left-aligned.
                                sp->width = (size_t) -(int64_t) i;
                        } else
                                sp->width = (size_t) i;
                        break;
                }
                case '.':
                        sp->precision_next = true;
                        break;
                case 'h':
                        /* char and short arrive promoted to int. */
                        break;
                case 'l':
                        // Only the first "l" is skipped here. The increment at the end of the loop
                        // moves past the second.
                        if (ctx->format[1] == 'l') {
                                ctx->format++;
                                sp->long_long_flag = true;
                        } else
                                sp->long_flag = true;
                        break;
                case 'j':
                case 't':
                case 'z':
                        sp->long_flag = true;
                        sp->long_long_flag = false;
                        break;
                case 'd':
                case 'i':
                case 'u':
                case 'x':
                case 'X': {
                        // The conversion character is consumed here because the return bypasses
                        // the increment at the end of the loop.
                        ctx->format++;
                        // Every length modifier that widens a number leads to a 64-bit read. The
                        // modifier in the format must therefore match the argument type, or the
                        // arguments after it are read from the wrong place.
                        bool wide = sp->long_flag || sp->long_long_flag;
                        sp->signed_conv = c == 'd' || c == 'i';
                        sp->base = (c == 'x' || c == 'X') ? 16 : 10;
                        sp->lower_case = c == 'x';
                        // With no precision given at least one digit is printed. This keeps a
                        // plain "%d" of 0 from reaching push_num() with precision 0, which prints
                        // nothing.
                        if (sp->precision == SIZE_MAX)
                                sp->precision = 1;
                        uint64_t v;
                        // A narrow signed argument is sign-extended to 64 bits, so an int of -1
                        // still tests as negative in push_num(). A narrow unsigned one is
                        // zero-extended.
                        if (sp->signed_conv)
                                v = wide ? (uint64_t) va_arg(ctx->args, int64_t)
                                         : (uint64_t) (int64_t) va_arg(ctx->args, int);
                        else
                                v = wide ? va_arg(ctx->args, uint64_t) : va_arg(ctx->args, unsigned);
                        return push_num(ctx, sp, v);
                }
                case 'c': {
                        ctx->format++;
                        CHAR16 unit = (CHAR16) va_arg(ctx->args, int);
                        // unit lives only in this block. That is enough because push_str() copies
                        // it before the case returns.
                        sp->wstr = &unit;
                        sp->precision = 1;
                        return push_str(ctx, sp);
                }
                case 's':
                        ctx->format++;
                        if (sp->long_flag)
                                sp->wstr = va_arg(ctx->args, const CHAR16 *);
                        else
                                sp->str = va_arg(ctx->args, const char *);
                        if (!sp->wstr && !sp->str)
                                sp->str = "(null)";
                        // The precision limits how far the string is read, so "%.4s" works on four
                        // characters without a NUL. When it was not given, the SIZE_MAX default
                        // reads up to the NUL.
                        sp->precision = sp->wstr ? strnlen16(sp->wstr, sp->precision)
                                                 : strnlen8(sp->str, sp->precision);
                        return push_str(ctx, sp);
                case 'p': {
                        ctx->format++;
                        const void *p = va_arg(ctx->args, const void *);
                        if (!p) {
                                sp->str = "(null)";
                                sp->precision = strnlen8(sp->str, sp->precision);
                                return push_str(ctx, sp);
                        }
                        sp->alt_prefix = sp->lower_case = true;
                        sp->base = 16;
                        // Precision 0 makes push_num() print nothing for zero, but NULL has
                        // already been handled above.
                        sp->precision = 0;
                        return push_num(ctx, sp, (uint64_t) (uintptr_t) p);
                }
                case 'm': {
                        ctx->format++;
                        sp->str = status_text(ctx->status);
                        if (sp->str) {
                                /* Pushed whole: the precision does not cut it. */
                                sp->precision = strnlen8(sp->str, SIZE_MAX);
                                return push_str(ctx, sp);
                        }
                        // Status 0 has a text in the table, so the value printed here is never
                        // zero and precision 0 cannot suppress it.
                        sp->alt_prefix = sp->lower_case = true;
                        sp->base = 16;
                        sp->precision = 0;
                        return push_num(ctx, sp, ctx->status);
                }
                case '%':
                        ctx->format++;
                        sp->str = "%";
                        sp->precision = 1;
                        return push_str(ctx, sp);
                default:
                        /* Also the NUL of a format that ends inside a specification. */
                        assert_not_reached();
                }
                ctx->format++;
        }
}

/* Bit 3 of a text attribute: the bright form of the foreground colour. */
constexpr size_t attribute_bright_bit = 0x08;

// The XOR always yields an attribute that differs from attr: for 0x07 the console is set to 0x0F
// and then back to 0x07.
void set_text_attribute_forced(size_t attr) {
        /* Some consoles skip a SetAttribute to the attribute they believe is set already; going
         * through a different one first makes the change stick. */
        (void) ST->ConOut->SetAttribute(ST->ConOut, attr ^ attribute_bright_bit);
        (void) ST->ConOut->SetAttribute(ST->ConOut, attr);
}

/* Writes s to the console one line at a time, forcing the attribute again after each line
 * break. */
static void output_string_safe(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *con, const CHAR16 *s) {
        if (!con)
                efi_assert("this", __FILE__, __LINE__, __func__);
        assert(s);

        // Read once before any output, so each line break restores the colours that were in effect
        // when the call began.
        size_t attr = (size_t) con->Mode->Attribute;
        for (;;) {
                const CHAR16 *nl = strchr16(s, '\n');
                if (!nl) {
                        (void) con->OutputString(con, s);
                        return;
                }
                // The last line needs no copy because its line break is already followed by the
                // NUL.
                if (nl[1] == 0) {
                        (void) con->OutputString(con, s);
                        set_text_attribute_forced(attr);
                        return;
                }
                // The copy includes the line break. In "ab\r\ncd" the "\n" is at index 3, so 4
                // units are copied and s moves on to "cd".
                CHAR16 *line = xstrndup16(s, (size_t) (nl - s) + 1);
                (void) con->OutputString(con, line);
                set_text_attribute_forced(attr);
                pool_free(line);
                s = nl + 1;
        }
}

// With allocate set, returns the text as a pool block that the caller frees. Otherwise it prints
// the text to the console and returns NULL.
CHAR16 *printf_internal(EFI_STATUS status, const char *format, va_list ap, bool allocate) {
        assert(format);

        PrintContext ctx;
        ctx.heap_buf = nullptr;
        ctx.buf = ctx.stack_buf;
        ctx.n_buf = ELEMENTSOF(ctx.stack_buf);
        ctx.n = 0;
        ctx.status = status;
        ctx.format = format;
        va_copy(ctx.args, ap);

        while (*ctx.format != 0) {
                // A fresh spec for every step, so flags, width and precision of one conversion do
                // not leak into the next.
                FormatSpec sp{};
                switch (*ctx.format) {
                case '\n':
                        ctx.format++;
                        // The console needs a carriage return as well to go back to the first
                        // column. Only line breaks in the format are expanded, not those inside
                        // string arguments.
                        sp.str = "\r\n";
                        sp.precision = 2;
                        break;
                case '%':
                        ctx.format++;
                        handle_format_specifier(&ctx, &sp);
                        continue;
                default:
                        sp.str = ctx.format;
                        while (!IN_SET(*ctx.format, '\0', '\n', '%'))
                                ctx.format++;
                        // The run is not NUL-terminated where it ends, so its length has to be
                        // passed as the precision.
                        sp.precision = (size_t) (ctx.format - sp.str);
                }
                push_str(&ctx, &sp);
        }
        va_end(ctx.args);

        assert(ctx.n < ctx.n_buf);
        // grow_buf() always leaves one unit free, so the NUL needs no further growth. From here n
        // includes the NUL, and the copy below relies on that.
        ctx.buf[ctx.n++] = 0;

        if (allocate) {
                // A heap buffer goes to the caller as it is, with its spare capacity. Text still
                // in stack_buf has to be copied, because that buffer ends with this function.
                if (ctx.heap_buf)
                        return ctx.heap_buf;
                CHAR16 *ret = static_cast<CHAR16 *>(xmalloc_multiply(ctx.n, sizeof(CHAR16)));
                memcpy(ret, ctx.buf, ctx.n * sizeof(CHAR16));
                return ret;
        }

        output_string_safe(ST->ConOut, ctx.buf);
        pool_free(ctx.heap_buf);
        return nullptr;
}

CHAR16 *xformat(EFI_STATUS status, const char *format, ...) {
        va_list ap;
        va_start(ap, format);
        CHAR16 *ret = printf_internal(status, format, ap, true);
        va_end(ap);
        return ret;
}

CHAR16 *xvformat(EFI_STATUS status, const char *format, va_list ap) {
        return printf_internal(status, format, ap, true);
}

void console_printf(EFI_STATUS status, const char *format, ...) {
        va_list ap;
        va_start(ap, format);
        printf_internal(status, format, ap, false);
        va_end(ap);
}

void console_vprintf(EFI_STATUS status, const char *format, va_list ap) {
        printf_internal(status, format, ap, false);
}

/* ---- Decoding, matching and parsing ---- */

/* UTF-8 lead bytes: the range, the sequence length and the payload bits of the lead byte. */
struct Utf8Lead {
        uint8_t first, last;
        uint8_t length;
        uint8_t mask;
};
// The five- and six-byte forms are listed so that their length is known and the sequence is
// skipped as a unit; a character beyond the basic plane is dropped.
constexpr Utf8Lead utf8_leads[] = {
        { 0xC0, 0xDF, 2, 0x1F }, { 0xE0, 0xEF, 3, 0x0F }, { 0xF0, 0xF7, 4, 0x07 },
        { 0xF8, 0xFB, 5, 0x03 }, { 0xFC, 0xFD, 6, 0x01 },
};

static const Utf8Lead *utf8_lead(uint8_t c) {
        for (const Utf8Lead &l : utf8_leads)
                if (c >= l.first && c <= l.last)
                        return &l;
        return nullptr;
}

// n limits the input in bytes, and SIZE_MAX means up to the NUL. Input that cannot be converted is
// left out rather than reported, so the result may be shorter than the input.
CHAR16 *xstrn8_to_16(const char *str8, size_t n) {
        assert(str8 || n == 0);

        if (n == SIZE_MAX)
                n = strnlen8(str8, SIZE_MAX);

        /* Every input byte yields at most one unit. */
        CHAR16 *str16 = static_cast<CHAR16 *>(xmalloc_multiply(n + 1, sizeof(CHAR16)));
        const uint8_t *s = reinterpret_cast<const uint8_t *>(str8);
        size_t i = 0, j = 0;

        while (i < n && s[i] != 0) {
                if (s[i] < 0x80) {
                        str16[j++] = s[i++];
                        continue;
                }

                const Utf8Lead *lead = utf8_lead(s[i]);
                if (!lead) {
                        /* A stray continuation byte, 0xFE or 0xFF. */
                        i++;
                        continue;
                }
                // i is below n here, so the subtraction cannot wrap. The check also keeps the
                // continuation loop within the n input bytes.
                if (lead->length > n - i)
                        break; /* the sequence is cut off: drop it and end the text */

                uint32_t cp = s[i] & lead->mask;
                bool valid = true;
                for (size_t k = 1; k < lead->length; k++) {
                        if ((s[i + k] & 0xC0) != 0x80) {
                                valid = false;
                                break;
                        }
                        // Each continuation byte adds six bits. E2 82 AC starts with 0x2, becomes
                        // 0x82 and ends as 0x20AC, the euro sign.
                        cp = (cp << 6) | (s[i + k] & 0x3F);
                }
                // Moves past the full announced length for a malformed sequence too, so no part of
                // one is decoded on its own.
                i += lead->length;

                /* Surrogates and anything beyond the basic plane do not fit one unit. */
                if (valid && (cp <= 0xD7FF || (cp >= 0xE000 && cp <= 0xFFFF)))
                        str16[j++] = (CHAR16) cp;
        }

        str16[j] = 0;
        return str16;
}

// All or nothing: one unit above 0x7F makes the whole result NULL, so a caller never sees partly
// converted text.
char *xstrn16_to_ascii(const CHAR16 *str16, size_t n) {
        assert(str16 || n == 0);

        if (n == SIZE_MAX)
                n = strnlen16(str16, SIZE_MAX);

        PoolPtr<char> ascii(static_cast<char *>(xmalloc_multiply(n + 1, 1)));
        size_t i = 0;
        for (; i < n && str16[i] != 0; i++) {
                if (str16[i] > 0x7F)
                        return nullptr;
                ascii[i] = (char) str16[i];
        }
        ascii[i] = 0;
        // Gives the block up to the caller. Until this point PoolPtr owns it, which is why the
        // early return above needs no explicit free.
        return ascii.take();
}

// Returns a pointer into s just behind the prefix, not a copy: "abc=1" with the prefix "abc="
// gives "1". An empty prefix matches and returns s itself.
const char *startswith8(const char *s, const char *prefix) {
        assert(prefix);

        if (!s)
                return nullptr;
        size_t l = strnlen8(prefix, SIZE_MAX);
        if (strncmp8(s, prefix, l) != 0)
                return nullptr;
        return s + l;
}

/* Reads one member of a set at *p (a backslash makes the next unit literal) and moves past it.
 * False when the pattern ends inside the member. */
static bool fnmatch_set_unit(const CHAR16 **p, CHAR16 *ret) {
        if (**p == '\\')
                (*p)++;
        if (**p == 0)
                return false;
        *ret = *(*p)++;
        return true;
}

/* Matches h against the set that starts at the "[" at *p. On a match *p is left at the
 * closing "]". A set that is not closed matches nothing. */
static bool fnmatch_set(const CHAR16 **p, CHAR16 h) {
        const CHAR16 *q = *p + 1;
        bool match = false;

        /* A "]" as the first member is literal; any later one closes the set. */
        for (bool first = true; first || *q != ']'; first = false) {
                CHAR16 lo, hi;
                if (!fnmatch_set_unit(&q, &lo))
                        return false;
                // A single member is treated as a range of one unit, so both forms share the
                // comparison below.
                hi = lo;
                /* A "-" before the closing "]" (or the end) is literal, not a range. */
                if (q[0] == '-' && q[1] != ']' && q[1] != 0) {
                        q++;
                        if (!fnmatch_set_unit(&q, &hi))
                                return false;
                }
                // The scan goes on after a match because it must still find the closing "]". A set
                // that is never closed has to fail even if an early member matched.
                if (h >= lo && h <= hi)
                        match = true;
        }

        *p = q;
        // The terminator of the haystack is never taken by a set, so the caller cannot step past
        // its end.
        return match && h != 0;
}

/* Matches one segment of the pattern (up to the next "*" or its end) at the start of h. On a
 * match *ret_p is at that "*" or the NUL, and *ret_h just after the units it took. */
static bool efi_fnmatch_prefix(const CHAR16 *p, const CHAR16 *h, const CHAR16 **ret_p,
                               const CHAR16 **ret_h) {
        assert(p);
        assert(h);

        // Each element takes one unit, so both pointers advance together. The escape and set cases
        // leave p on their last unit for this increment to pass.
        for (;; p++, h++)
                switch (*p) {
                case 0:
                case '*':
                        *ret_p = p;
                        *ret_h = h;
                        return true;
                case '?':
                        if (*h == 0)
                                return false;
                        break;
                case '\\':
                        p++;
                        if (*p == 0 || *p != *h)
                                return false;
                        break;
                case '[':
                        if (!fnmatch_set(&p, *h))
                                return false;
                        break;
                // p is not at a NUL here, so a haystack that has ended always differs and h never
                // runs beyond its terminator.
                default:
                        if (*p != *h)
                                return false;
                }
}

bool efi_fnmatch(const CHAR16 *pattern, const CHAR16 *haystack) {
        assert(haystack);

        const CHAR16 *p, *h;
        // The text before the first star is anchored at the start of the haystack. Only the
        // segments after a star may slide.
        if (!efi_fnmatch_prefix(pattern, haystack, &p, &h))
                return false;

        /* Every element but "*" takes exactly one unit, so retrying the segment after the last
         * star at each later position finds every match there is. */
        while (*p == '*') {
                // Adjacent stars mean the same as one, and skipping them leaves p at the start of
                // a real segment or at the end of the pattern.
                while (*p == '*')
                        p++;
                const CHAR16 *segment = p, *anchor = h;
                for (;;) {
                        // A segment followed by another star may stop anywhere, but the last one
                        // must reach the end. For "a*bc" and "abcbc", "bc" first matches at index
                        // 1 with text left over, so it is retried until index 3.
                        if (efi_fnmatch_prefix(segment, anchor, &p, &h) && (*p == '*' || *h == 0))
                                break;
                        // Tested after the attempt, so the empty segment behind a trailing star
                        // still gets its chance to match at the very end.
                        if (*anchor == 0)
                                return false;
                        anchor++;
                }
        }

        // Decides patterns without a star, which must use up the whole haystack. Once the loop has
        // run, h is already at the end.
        return *h == 0;
}

// With ret_tail, text may follow the digits: "12ab" gives 12 and a tail of "ab". Without it the
// same input fails. The result is written only on success.
template <typename C> static bool parse_number_generic(const C *s, uint64_t *ret_u, const C **ret_tail) {
        // At least one digit is required, so an empty string, a sign or a leading blank is
        // refused.
        if (!s || *s < '0' || *s > '9')
                return false;

        uint64_t u = 0;
        // Both the multiplication and the addition are checked: 18446744073709551615 is accepted,
        // and one more fails instead of wrapping to 0.
        for (; *s >= '0' && *s <= '9'; s++)
                if (__builtin_mul_overflow(u, 10, &u) || __builtin_add_overflow(u, (uint64_t) (*s - '0'), &u))
                        return false;

        if (ret_tail)
                *ret_tail = s;
        else if (*s != 0)
                return false;
        *ret_u = u;
        return true;
}

bool parse_number8(const char *s, uint64_t *ret_u, const char **ret_tail) {
        assert(ret_u);
        return parse_number_generic(s, ret_u, ret_tail);
}

bool parse_number16(const CHAR16 *s, uint64_t *ret_u, const CHAR16 **ret_tail) {
        assert(ret_u);
        return parse_number_generic(s, ret_u, ret_tail);
}

struct BooleanWord {
        const char *word;
        bool value;
};
constexpr BooleanWord boolean_words[] = {
        { "1", true },   { "yes", true }, { "y", true },     { "true", true },
        { "t", true },   { "on", true },  { "0", false },    { "no", false },
        { "n", false },  { "false", false }, { "f", false }, { "off", false },
};

bool parse_boolean(const char *v, bool *ret) {
        assert(ret);

        if (!v)
                return false;
        // The SIZE_MAX length makes this an exact, case-sensitive comparison of the whole word, so
        // "Yes" or "yes " is not recognised and *ret keeps its value.
        for (const BooleanWord &w : boolean_words)
                if (strncmp8(v, w.word, SIZE_MAX) == 0) {
                        *ret = w.value;
                        return true;
                }
        return false;
}

static bool char_in_set8(char c, const char *set) {
        // The test for 0 is needed because strchr8() would find the set's terminator, and the
        // loops that skip separators would then run past the end of the line.
        return c != 0 && strchr8(set, c);
}

// Returns the next key and value, or NULL at the end of the text. s is cut up in place and the
// results point into it, so it must be writable and outlive them. *pos carries the position
// between calls, with the same s each time.
char *line_get_key_value(char *s, const char *sep, size_t *pos, char **ret_key,
                         char **ret_value) {
        assert(s);
        assert(sep);
        assert(pos);
        assert(ret_key);
        assert(ret_value);

        for (;;) {
                char *line = s + *pos;
                if (*line == 0)
                        return nullptr;

                size_t len = 0;
                // "\r" ends a line too, so "\r\n" yields an extra empty line, which is skipped
                // below.
                while (!IN_SET(line[len], '\0', '\n', '\r'))
                        len++;
                *pos += len;
                // At the final NUL *pos stays put, so the next call finds the end of the text
                // again. Moving on here, before the line is examined, also lets every continue
                // below go to the next line.
                if (line[len] != 0)
                        (*pos)++;
                if (len == 0)
                        continue;
                // Terminates the line before the trimming, so the loops that follow cannot run
                // into the next one.
                line[len] = 0;

                while (IN_SET(*line, ' ', '\t')) {
                        line++;
                        len--;
                }
                while (len > 0 && IN_SET(line[len - 1], ' ', '\t'))
                        line[--len] = 0;
                if (len == 0 || *line == '#')
                        continue;

                char *value = line;
                while (*value != 0 && !char_in_set8(*value, sep))
                        value++;
                // A line without any separator is not an entry and is skipped silently.
                if (*value == 0)
                        continue;
                *value++ = 0;
                // A run of separators counts as one. With the set "= ", the line "a = b" gives the
                // key "a" and the value "b".
                while (char_in_set8(*value, sep))
                        value++;

                /* Matching quotes around the value are dropped. */
                char *last = line + len - 1;
                // Only the same quote at both ends is removed; a value that opens with one kind
                // and ends with the other keeps both. A value that is a lone quote becomes empty,
                // since value then moves onto the line's NUL.
                if (IN_SET(*value, '"', '\'') && *last == *value) {
                        *last = 0;
                        value++;
                }

                *ret_key = line;
                *ret_value = value;
                return line;
        }
}

CHAR16 *hexdump(const void *data, size_t size) {
        assert(data || size == 0);

        /* Two digits a byte and the NUL. A count that does not fit becomes SIZE_MAX, which
         * the allocation's own overflow check refuses, instead of wrapping round to a short
         * block. */
        size_t n = size <= (SIZE_MAX - 1) / 2 ? 2 * size + 1 : SIZE_MAX;
        const uint8_t *d = static_cast<const uint8_t *>(data);
        CHAR16 *ret = static_cast<CHAR16 *>(xmalloc_multiply(n, sizeof(CHAR16)));
        for (size_t i = 0; i < size; i++) {
                // The high half of the byte comes first, so 0x3A becomes "3a". With size 0 the
                // loop does not run and the result is an empty string.
                ret[2 * i] = digits_lower[d[i] >> 4];
                ret[2 * i + 1] = digits_lower[d[i] & 0xF];
        }
        ret[2 * size] = 0;
        return ret;
}

} /* namespace zl */
