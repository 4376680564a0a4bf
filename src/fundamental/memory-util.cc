#include "memory-util.h"

#include "assert-fundamental.h"

namespace zl {

bool memeqbyte(uint8_t byte, const void *data, size_t length) {
        assert(data || length == 0);

        /* Check the first 16 bytes one by one; the rest then equals the data shifted by 16 bytes
         * exactly when every byte does. */
        const uint8_t *p = static_cast<const uint8_t *>(data);
        size_t head = length < 16 ? length : 16;
        for (size_t i = 0; i < head; i++)
                if (p[i] != byte)
                        return false;
        if (length <= 16)
                return true;
        return memcmp_generic(p, p + 16, length - 16) == 0;
}

} /* namespace zl */
