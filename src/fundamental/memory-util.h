/* Memory helpers that need no firmware. */
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace zl {

/* Copy and fill come from the firmware library (efi-string), which every build of these
 * modules links. In the image they are the C symbols the compiler itself calls. */
#if defined(ZL_IMAGE)
extern "C" void *memcpy(void *dest, const void *src, size_t n);
extern "C" void *memset(void *p, int c, size_t n);
#else
void *memcpy(void *dest, const void *src, size_t n);
void *memset(void *p, int c, size_t n);
#endif

/* Overwrites n bytes with zeros through memset() in a way the compiler must not drop as a dead
 * store: for secrets, seeds and hash contexts just before they go out of scope or are freed. */
inline void explicit_memzero(void *p, size_t n) {
        memset(p, 0, n);
        __asm__ __volatile__("" : : "r"(p) : "memory");
}

/* -1, 0 or 1: the first differing byte decides, as an unsigned value. NULL sorts before every
 * other pointer (also for n = 0); two NULLs are equal. */
inline int memcmp_generic(const void *a, const void *b, size_t n) {
        if (!a || !b)
                return (a != nullptr) - (b != nullptr);
        const uint8_t *x = static_cast<const uint8_t *>(a), *y = static_cast<const uint8_t *>(b);
        for (size_t i = 0; i < n; i++)
                if (x[i] != y[i])
                        return x[i] < y[i] ? -1 : 1;
        return 0;
}

/* True when every one of the length bytes equals byte (length 0: true). NULL data with a
 * length other than 0 is an assertion failure. */
bool memeqbyte(uint8_t byte, const void *data, size_t length);

} /* namespace zl */
