/* The SMBIOS entry points, structure walk, string and OEM-string lookups and the PCR 1
 * measurement over arbitrary bytes. The first byte picks the entry point (bit 0: 3.x, else 2.x)
 * and whether its anchor and length are right (bits 1 and 2, so that broken ones are tried
 * too); the rest is the structure table, in an exact-size copy so that any read beyond it
 * shows. The entry point always states the table's true size: a firmware that misstates it is
 * trusted, as on real machines. */
#include <cstdint>
#include <cstring>
#include <vector>

#include "fake-firmware.h"
#include "fake-smbios.h"
#include "fake-tcg2.h"

#include "boot/efi-log.h"
#include "boot/measure-smbios.h"
#include "boot/smbios.h"
#include "fuzz-check.h"

using namespace zl;

struct Bounds {
        const uint8_t *begin, *end;
        size_t structures;
};

static bool in_table(const Bounds *b, const void *p, size_t n) {
        const uint8_t *q = (const uint8_t *) p;
        return q >= b->begin && q <= b->end && n <= size_t(b->end - q);
}

/* A string from the table: it and its NUL lie inside. */
static void check_string(const Bounds *b, const char *s) {
        if (!s)
                return;
        check(in_table(b, s, 1));
        size_t n = strnlen(s, b->end - (const uint8_t *) s);
        check(n < size_t(b->end - (const uint8_t *) s));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size < 1)
                return 0;
        fake::Firmware fw;
        fw.install_globals();
        log_max_level = LOG_INFO;
        assertion_in_progress = false;
        smbios_raw_info_cache = {};
        smbios_raw_info_cached = false;

        uint8_t mode = data[0];
        std::vector<uint8_t> table(data + 1, data + size);
        {
                fake::Smbios smbios(fw);
                const uint8_t *t;
                bool usable = !(mode & 2) && !(mode & 4);
                if (mode & 1)
                        t = smbios.install3(table, { mode & 2 ? "_SM2_" : "_SM3_", uint8_t(mode & 4 ? 25 : 24) });
                else
                        t = smbios.install2(table.size() > 0xFFFF ? std::vector<uint8_t>(table.begin(), table.begin() + 0xFFFF) : table,
                                            { mode & 2 ? "_SN_" : "_SM_", uint8_t(mode & 4 ? 32 : 31) });
                size_t n = (mode & 1) ? table.size() : std::min<size_t>(table.size(), 0xFFFF);
                Bounds b{ t, t + n, 0 };

                size_t got;
                const void *located = smbios_locate_table(&got);
                check(usable ? located == t && got == n : !located && got == 0);

                smbios_foreach(
                        [](const SmbiosHeader *h, size_t s, void *u) {
                                Bounds *bb = (Bounds *) u;
                                check(in_table(bb, h, s));
                                check(s >= size_t(h->length) + 2);
                                check(h->type != SMBIOS_TYPE_END_OF_TABLE);
                                /* The string set ends with two zero bytes within the size. */
                                const uint8_t *e = (const uint8_t *) h + s;
                                check(e[-1] == 0 && e[-2] == 0);
                                bb->structures++;
                                return true;
                        },
                        &b);

                for (unsigned type : { 0u, 1u, 2u, 11u, 127u, unsigned(mode) }) {
                        size_t left = 1;
                        const SmbiosHeader *h = smbios_find_structure(uint8_t(type), 0, &left);
                        if (!h) {
                                check(left == 0);
                                continue;
                        }
                        check(type != 127);
                        check(in_table(&b, h, left) && (const uint8_t *) h + left == b.end);
                        check(h->length <= left && h->type == type);
                        for (size_t k = 0; k < 6; k++)
                                check_string(&b, smbios_get_string(h, k, left));
                }

                for (const char *key : { "io.zelmora.boot.loglevel=", "", "a" }) {
                        const char *v = nullptr;
                        for (int i = 0; i < 4; i++) {
                                const char *next = smbios_find_oem_string(key, v);
                                check(!next || !v || next > v);
                                check_string(&b, next);
                                v = next;
                                if (!v)
                                        break;
                        }
                }

                SmbiosSystemStrings info;
                smbios_raw_info_get_cached(&info);
                for (const char *s : { info.manufacturer, info.product_name, info.product_sku,
                                       info.family, info.baseboard_product, info.baseboard_manufacturer })
                        check_string(&b, s);
                (void) smbios_declares_virtual_machine();

                /* The OEM log level and the PCR 1 measurement as the boot runs them. */
                log_set_max_level_from_smbios();
                fake::Tcg2 &tpm = fake::tcg2(fw);
                tpm.install();
                measure_smbios_structures();
                for (const fake::EventRecord &r : tpm.log)
                        check(r.index == 1 && r.event_type == EV_EVENT_TAG);
                check(fw.pool.empty() && fw.memory_errors.empty());
        }
        return 0;
}
