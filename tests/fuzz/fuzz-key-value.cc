/* Key/value line walking over arbitrary content. The first input byte chooses how many of the
 * following bytes form the separator set; the rest is the content, walked in a NUL-terminated
 * mutable copy of exactly its size. */
#include <cstdint>
#include <cstring>
#include <vector>

#include "fake-firmware.h"

#include "boot/efi-string.h"
#include "fuzz-check.h"

using namespace zl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        fake::Firmware fw;
        fw.install_globals();
        if (size == 0)
                return 0;

        size_t n_sep = data[0] % 4;
        if (n_sep > size - 1)
                n_sep = size - 1;
        std::vector<char> sep(data + 1, data + 1 + n_sep);
        sep.push_back(0);

        std::vector<char> content(data + 1 + n_sep, data + size);
        content.push_back(0);
        char *s = content.data();
        size_t len = std::strlen(s);
        const char *end = s + len;

        size_t pos = 0;
        for (size_t calls = 0;; calls++) {
                check(calls <= len + 1);
                size_t before = pos;
                char *key = nullptr, *value = nullptr;
                char *r = line_get_key_value(s, sep.data(), &pos, &key, &value);
                if (!r) {
                        /* At the end, the outputs untouched and the position on the final NUL. */
                        check(!key && !value && pos == len);
                        break;
                }
                check(pos > before && pos <= len);
                check(r == key && key >= s && key <= end && value >= s && value <= end);
                /* Both are NUL-terminated inside the copy. The key holds no separator, and
                 * neither does the start of the value unless an opening quote was passed over. */
                size_t key_len = std::strlen(key), value_len = std::strlen(value);
                check(key + key_len <= end && value + value_len <= end);
                for (size_t i = 0; i < key_len; i++)
                        check(!std::strchr(sep.data(), key[i]));
                check(value_len == 0 || !std::strchr(sep.data(), value[0]) || value[-1] == '"' ||
                      value[-1] == '\'');
        }

        check(fw.pool.empty() && fw.memory_errors.empty());
        return 0;
}
