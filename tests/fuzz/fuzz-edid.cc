/* EDID base-block parsing and the panel ID over arbitrary bytes, in an exact-size copy. */
#include <cstdint>
#include <vector>

#include "fundamental/edid.h"
#include "fuzz-check.h"

using namespace zl;

// Feeds the input to edid_parse_blob() and, only when that returns 0, passes the filled header on
// to edid_get_panel_id(); an empty input goes in as a null pointer with size 0.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        std::vector<uint8_t> copy(data, data + size);
        EdidHeader h = {};
        int r = edid_parse_blob(copy.empty() ? nullptr : copy.data(), copy.size(), &h);
        check(r == 0 || r == -22);
        if (r != 0)
                return 0;
        CHAR16 panel[EDID_PANEL_ID_LENGTH];
        if (edid_get_panel_id(&h, panel) == 0) {
                check(panel[7] == 0);
                // The manufacturer letters must lie between '@' and 'Z'.
                for (size_t i = 0; i < 3; i++)
                        check(panel[i] >= 0x40 && panel[i] <= 0x5A);
        }
        return 0;
}
