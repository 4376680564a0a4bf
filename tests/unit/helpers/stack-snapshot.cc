#include "helpers/stack-snapshot.h"

#include <algorithm>

namespace testhelp {

/* Reads memory no live frame owns, so the sanitizer's stack bookkeeping must not look. */
__attribute__((no_sanitize("address"), noinline)) static void
copy_below(const volatile uint8_t *top, size_t size, uint8_t *out) {
        for (size_t i = 0; i < size; i++)
                out[i] = top[-(ptrdiff_t) size + (ptrdiff_t) i];
}

__attribute__((noinline)) std::vector<uint8_t> stack_left_by(const std::function<void()> &fn,
                                                              size_t size) {
        /* Allocated first: after fn only the small copy runs, whose own frame covers just the
         * top of what fn left. */
        std::vector<uint8_t> snapshot(size);
        const volatile uint8_t *top = static_cast<const uint8_t *>(__builtin_frame_address(0));
        fn();
        copy_below(top, size, snapshot.data());
        return snapshot;
}

bool holds(const std::vector<uint8_t> &memory, const std::vector<uint8_t> &pattern) {
        return !pattern.empty() &&
               std::search(memory.begin(), memory.end(), pattern.begin(), pattern.end()) != memory.end();
}

} /* namespace testhelp */
