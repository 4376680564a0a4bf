/* Arbitrary bytes as the HII database's keyboard layouts: either a package list that the fake
 * database walks for its layouts (the first one it finds becomes the current layout), or the
 * current layout's bytes as a broken firmware hands them out. The language tag, when there is
 * one, holds no space and lies inside the layout (it may read as empty: a NUL does not end
 * the scan for the space); nothing is left allocated. The read may answer a length of its own,
 * as a firmware whose second answer differs from its first.
 * Input: a byte of flags, with bit 1 two bytes of that length (little-endian), then the bytes. */
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fake-firmware.h"
#include "fake-hii-database.h"

#include "boot/efi-log.h"
#include "boot/hii.h"
#include "boot/util.h"
#include "fuzz-check.h"

using namespace zl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        static fake::Firmware *fw = [] {
                auto *f = new fake::Firmware();
                f->install_globals();
                fake::hii_database(*f).install();
                return f;
        }();
        if (size < 1 || size > 0x10000)
                return 0;
        log_max_level = LOG_DEBUG;
        fake::HiiDatabase &db = fake::hii_database(*fw);
        db.package_lists.clear();
        db.current.reset();
        db.current_bytes.reset();
        db.read_length.reset();
        size_t skip = 1;
        if (data[0] & 2) {
                if (size < 3)
                        return 0;
                db.read_length = uint16_t(data[1] | data[2] << 8);
                skip = 3;
        }
        std::vector<uint8_t> bytes(data + skip, data + size);
        size_t layout_size = 0;
        if (data[0] & 1) {
                db.current_bytes = bytes;
                layout_size = bytes.size();
        } else {
                db.add_package_list(bytes);
                auto layouts = db.layouts();
                if (!layouts.empty()) {
                        EFI_GUID g;
                        memcpy(&g, layouts[0].data() + 2, sizeof(g));
                        db.current = g;
                        layout_size = layouts[0].size();
                }
        }

        size_t blocks = fw->live_pool_blocks();
        CHAR16 *tag = hii_query_keyboard_layout_language();
        if (tag) {
                size_t n = 0;
                for (; tag[n]; n++)
                        check(tag[n] != u' ');
                check(n * 2 < layout_size);
                pool_free(tag);
        }
        check(fw->live_pool_blocks() == blocks);
        fw->clear_console();
        return 0;
}
