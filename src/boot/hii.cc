/*
 * Extracts a language tag from a binary keyboard layout that the firmware supplies. The data is
 * fetched in two calls, one for the size and one for the contents. Its lengths and string offset
 * are then checked before the description text is scanned. The checks build on each other, so
 * their order matters: later arithmetic relies on bounds proved earlier. Every rejection returns
 * NULL, and the temporary layout buffer is released on each path.
 */
#include "hii.h"

#include "efi-hii.h"
#include "efi-log.h"
#include "efi-string.h"
#include "util.h"

namespace zl {

CHAR16 *hii_query_keyboard_layout_language(void) {
        EFI_HII_DATABASE_PROTOCOL *hii;
        EFI_STATUS err = locate_protocol(&hii);
        if (err != EFI_SUCCESS) {
                log_debug_status(err, "HII database protocol not available, ignoring: %m");
                return nullptr;
        }

        uint16_t length = 0;
        // With a zero length and no buffer, the expected answer is EFI_BUFFER_TOO_SMALL with the
        // needed size in length. Even success is rejected here, since it supplies no layout.
        err = hii->GetKeyboardLayout(hii, nullptr, &length, nullptr);
        if (err != EFI_BUFFER_TOO_SMALL) {
                log_debug_status(err, "Initial GetKeyboardLayout did not report required buffer size, ignoring: %m");
                return nullptr;
        }

        /* The fixed part ends with DescriptorCount, which the layout must hold. */
        if (length < sizeof(EFI_HII_KEYBOARD_LAYOUT)) {
                log_debug("Reported keyboard layout size %u is smaller than the header, ignoring.", length);
                return nullptr;
        }

        // The second call can overwrite length, so the real buffer size is kept separately for the
        // bounds check below.
        uint16_t allocated = length;
        PoolPtr<EFI_HII_KEYBOARD_LAYOUT> layout((EFI_HII_KEYBOARD_LAYOUT *) xmalloc(allocated));
        err = hii->GetKeyboardLayout(hii, nullptr, &length, layout);
        if (err != EFI_SUCCESS) {
                log_debug_status(err, "Failed to retrieve current keyboard layout, ignoring: %m");
                return nullptr;
        }

        /* The second answer counts from here on; it may only have shrunk the layout. */
        if (length < sizeof(EFI_HII_KEYBOARD_LAYOUT)) {
                log_debug("Reported keyboard layout size %u shrank below the header, ignoring.", length);
                return nullptr;
        }
        // Reading this field before length is compared with allocated stays in bounds, because the
        // buffer was allocated with at least the header's size.
        if (layout->LayoutLength != length) {
                log_debug("Keyboard layout reports inconsistent LayoutLength %u vs %u, ignoring.",
                          layout->LayoutLength, length);
                return nullptr;
        }
        /* Nothing past the buffer counts, whatever the firmware and the layout agree on. */
        if (length > allocated) {
                log_debug("Reported keyboard layout size %u exceeds the %u bytes asked for, ignoring.",
                          length, allocated);
                return nullptr;
        }

        uint32_t o = layout->LayoutDescriptorStringOffset;
        // The first test keeps length - o from wrapping. With length 100, offset 98 leaves just
        // enough room for the count, while 99 is rejected.
        if (o > length || length - o < sizeof(uint16_t)) {
                log_debug("Keyboard layout descriptor string offset %u out of bounds (length %u), ignoring.",
                          o, length);
                return nullptr;
        }

        /* The strings need not be aligned in the firmware's buffer: read them byte-wise. */
        const uint8_t *strings = (const uint8_t *) layout.get() + o;
        uint16_t count;
        memcpy(&count, strings, sizeof(count));
        if (count == 0) {
                log_debug("Keyboard layout has no description strings, ignoring.");
                return nullptr;
        }

        /* The first description: a language tag ended by a space, then the text. */
        size_t n = (length - o) / sizeof(CHAR16) - 1, space = n;
        // n excludes the count's two bytes and a trailing odd byte: 15 bytes from the offset give
        // 15 / 2 - 1 = 6 units. The offset check guarantees at least two bytes, so n cannot wrap
        // below zero. A space still equal to n afterwards means none was found.
        for (size_t i = 0; i < n; i++) {
                CHAR16 c;
                memcpy(&c, strings + sizeof(count) + i * sizeof(CHAR16), sizeof(c));
                if (c == u' ') {
                        space = i;
                        break;
                }
        }
        if (space == n) {
                log_debug("Keyboard layout language tag is not terminated by a space, ignoring.");
                return nullptr;
        }
        if (space == 0) {
                log_debug("Keyboard layout language tag is empty, ignoring.");
                return nullptr;
        }

        // For "en-US English" space is 5: six units are allocated, ten bytes copied, and the last
        // unit becomes the terminator.
        CHAR16 *tag = xnew_array<CHAR16>(space + 1);
        memcpy(tag, strings + sizeof(count), space * sizeof(CHAR16));
        tag[space] = 0;
        return tag;
}

} /* namespace zl */
