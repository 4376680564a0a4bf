/* UTF-8 decoding of arbitrary bytes, with an explicit length over an exact copy (so that any
 * read beyond it shows) and with SIZE_MAX over a NUL-terminated copy. */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fake-firmware.h"

#include "boot/efi-string.h"
#include "boot/util.h"
#include "fuzz-check.h"

using namespace zl;

/* The decoded units: none is a surrogate, and a NUL unit can only come from an overlong form,
 * so only the length up to the first NUL is checked here. */
static size_t checked_length(const CHAR16 *s, size_t n) {
        size_t len = strnlen16(s, n + 1);
        check(len <= n);
        for (size_t i = 0; i < len; i++)
                check(s[i] < 0xD800 || s[i] > 0xDFFF);
        return len;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        fake::Firmware fw;
        fw.install_globals();

        {
                std::vector<char> exact(data, data + size);
                const char *bytes = size > 0 ? exact.data() : nullptr;
                CHAR16 *full = xstrn8_to_16(bytes, size);
                check(fw.pool.at(full).size == (size + 1) * sizeof(CHAR16));
                size_t full_len = checked_length(full, size);

                /* A shorter bound ends the text where the cut falls: its result is the start of
                 * the full one. */
                size_t half = size / 2;
                CHAR16 *part = xstrn8_to_16(bytes, half);
                size_t part_len = checked_length(part, half);
                check(part_len <= full_len);
                check(std::memcmp(part, full, part_len * sizeof(CHAR16)) == 0);

                std::vector<char> terminated(data, data + size);
                terminated.push_back(0);
                size_t n = std::strlen(terminated.data());
                CHAR16 *whole = xstrn8_to_16(terminated.data(), SIZE_MAX);
                check(fw.pool.at(whole).size == (n + 1) * sizeof(CHAR16));
                size_t whole_len = checked_length(whole, n);
                check(std::memcmp(whole, full, whole_len * sizeof(CHAR16)) == 0);

                pool_free(full);
                pool_free(part);
                pool_free(whole);
        }

        check(fw.pool.empty() && fw.memory_errors.empty());
        return 0;
}
