/*
 * Finds the firmware's SMBIOS table through the UEFI configuration tables and walks its
 * variable-length structures, handing out pointers into that memory rather than copies. Each walk
 * starts at smbios_locate_table() and carries a count of the bytes left to the table end, which
 * bounds the reads of headers and string sets. Structures have no stored total size, so
 * smbios_next_structure() has to scan the strings to reach the following one. The typed lookups
 * build on smbios_find_structure() and pass its remaining byte count on to the string readers. The
 * only state kept between calls is the identity-string cache and its flag.
 */
#include "smbios.h"

#include "efi-string.h"
#include "util.h"

namespace zl {

SmbiosSystemStrings smbios_raw_info_cache = {};
// A separate flag is needed because a filled cache may hold nothing but NULL pointers, which looks
// the same as one never filled.
bool smbios_raw_info_cached = false;

const void *smbios_locate_table(size_t *ret_size) {
        assert(ret_size);

        const Smbios3EntryPoint *ep3 =
                        (const Smbios3EntryPoint *) get_configuration_table(&SMBIOS3_TABLE_GUID);
        // A 3.x entry point that fails these tests is not an error: control falls through to the
        // 2.x one. The size given here is a maximum, not an exact length, so walks also have to
        // stop at End-of-Table.
        if (ep3 && memcmp(ep3->anchor_string, "_SM3_", 5) == 0 &&
            ep3->entry_point_length <= sizeof(*ep3)) {
                *ret_size = ep3->table_maximum_size;
                /* Boot services map memory one to one: the physical address is the pointer. */
                return PHYSICAL_ADDRESS_TO_POINTER<const void>(ep3->table_address);
        }

        const SmbiosEntryPoint *ep =
                        (const SmbiosEntryPoint *) get_configuration_table(&SMBIOS_TABLE_GUID);
        if (ep && memcmp(ep->anchor_string, "_SM_", 4) == 0 &&
            ep->entry_point_length <= sizeof(*ep)) {
                *ret_size = ep->table_length;
                return PHYSICAL_ADDRESS_TO_POINTER<const void>(ep->table_address);
        }

        *ret_size = 0;
        return nullptr;
}

const SmbiosHeader *smbios_next_structure(const SmbiosHeader *p, size_t left) {
        assert(p);
        // The order matters: length may be read only once a whole header is known to fit. It also
        // keeps the subtraction below from wrapping.
        if (left < sizeof(SmbiosHeader) || p->length > left)
                return nullptr;

        /* The string set ends with the first pair of zero bytes behind the formatted area. */
        const uint8_t *s = (const uint8_t *) p + p->length;
        size_t n = left - p->length;
        // Writing i + 1 < n rather than i < n - 1 keeps the loop from running when n is 0. With a
        // length of 8 and the strings "AB", the zeros are at s[2] and s[3], so the next structure
        // starts at p + 12. Without strings the two zeros come at once and it starts at p + 10.
        for (size_t i = 0; i + 1 < n; i++)
                if (s[i] == 0 && s[i + 1] == 0)
                        return (const SmbiosHeader *) (s + i + 2);
        return nullptr;
}

const SmbiosHeader *smbios_find_structure(uint8_t type, size_t min_length, size_t *ret_left) {
        size_t left;
        const SmbiosHeader *p = (const SmbiosHeader *) smbios_locate_table(&left);

        while (p) {
                // The remaining size is tested first because the previous step may have ended
                // exactly at the table end, where even the type must not be read.
                if (left < sizeof(SmbiosHeader) || p->type == SMBIOS_TYPE_END_OF_TABLE ||
                    p->length > left)
                        break;
                if (p->type == type) {
                        // Callers cast the result to a structure of min_length bytes, so a shorter
                        // one would let them read fields that are really string data.
                        if (p->length < min_length)
                                break; /* later structures of the type are not looked at */
                        if (ret_left)
                                *ret_left = left;
                        return p;
                }
                const SmbiosHeader *next = smbios_next_structure(p, left);
                if (!next)
                        break;
                // Must happen before p moves, since the step is measured from the old p: with 100
                // bytes left and a step of 30, 70 remain.
                left -= (const uint8_t *) next - (const uint8_t *) p;
                p = next;
        }

        if (ret_left)
                *ret_left = 0;
        return nullptr;
}

const char *smbios_get_string(const SmbiosHeader *header, size_t nr, size_t left) {
        assert(header);
        assert(left >= header->length);

        if (nr == 0)
                return nullptr;

        const char *s = (const char *) header + header->length;
        size_t n = left - header->length;
        // For the set "A", "BC" and nr 2, the first turn skips two bytes and the second returns
        // "BC"; nr 3 meets the empty string and gives NULL.
        for (size_t i = 1;; i++) {
                size_t l = strnlen8(s, n);
                if (l == 0 || l == n)
                        return nullptr; /* the set's end, or a string without its NUL */
                if (i == nr)
                        return s;
                s += l + 1;
                n -= l + 1;
        }
}

void smbios_foreach(SmbiosForeachFunc func, void *userdata) {
        assert(func);

        size_t left;
        const SmbiosHeader *p = (const SmbiosHeader *) smbios_locate_table(&left);
        if (!p || left < sizeof(SmbiosHeader))
                return;

        for (;;) {
                if (p->type == SMBIOS_TYPE_END_OF_TABLE)
                        return;
                // Found before the callback runs, so func sees only structures whose string set
                // ends inside the table; a truncated one ends the walk unreported.
                const SmbiosHeader *next = smbios_next_structure(p, left);
                if (!next)
                        return;
                size_t size = (const uint8_t *) next - (const uint8_t *) p;
                if (!func(p, size, userdata))
                        return;
                left -= size;
                if (left < sizeof(SmbiosHeader))
                        return;
                p = next;
        }
}

const char *smbios_find_oem_string(const char *name, const char *after) {
        assert(name);

        size_t left;
        const SmbiosTableType11 *type11 = (const SmbiosTableType11 *) smbios_find_structure(
                        SMBIOS_TYPE_OEM_STRINGS, sizeof(SmbiosTableType11), &left);
        if (!type11)
                return nullptr;

        // Holds because smbios_find_structure() returns only structures whose formatted area fits
        // in the remaining bytes.
        assert(left >= type11->header.length);

        /* The strings are read right after Count; the scan stops as far before the table end
         * as the formatted area reaches beyond Count. */
        const char *s = type11->contents;
        const char *end = s + (left - type11->header.length);
        for (const char *p = s; p < end;) {
                const char *e = (const char *) memchr(p, 0, end - p);
                if (!e || e == p)
                        return nullptr; /* a string cut off, or the end of the set */
                const char *v = startswith8(p, name);
                // Passing an earlier result as after continues the search, as later strings lie at
                // higher addresses. With "k=a" and "k=b" and the name "k=", the first call returns
                // "a", and passing that pointer back returns "b".
                if (v && (!after || v > after))
                        return v;
                p = e + 1;
        }
        return nullptr;
}

void smbios_raw_info_populate(SmbiosSystemStrings *ret_info) {
        assert(ret_info);

        size_t left;
        const SmbiosTableType1 *type1 = (const SmbiosTableType1 *) smbios_find_structure(
                        SMBIOS_TYPE_SYSTEM_INFORMATION, sizeof(SmbiosTableType1), &left);
        if (type1) {
                ret_info->manufacturer = smbios_get_string(&type1->header, type1->manufacturer, left);
                ret_info->product_name = smbios_get_string(&type1->header, type1->product_name, left);
                ret_info->product_sku = smbios_get_string(&type1->header, type1->sku_number, left);
                ret_info->family = smbios_get_string(&type1->header, type1->family, left);
        } else {
                ret_info->manufacturer = nullptr;
                ret_info->product_name = nullptr;
                ret_info->product_sku = nullptr;
                ret_info->family = nullptr;
        }

        // This lookup overwrites left, which counts from the structure found, so the System
        // Information strings must be read before it.
        const SmbiosTableType2 *type2 = (const SmbiosTableType2 *) smbios_find_structure(
                        SMBIOS_TYPE_BASEBOARD_INFORMATION, sizeof(SmbiosTableType2), &left);
        if (type2) {
                ret_info->baseboard_manufacturer =
                                smbios_get_string(&type2->header, type2->manufacturer, left);
                ret_info->baseboard_product =
                                smbios_get_string(&type2->header, type2->product_name, left);
        } else {
                ret_info->baseboard_manufacturer = nullptr;
                ret_info->baseboard_product = nullptr;
        }
}

void smbios_raw_info_get_cached(SmbiosSystemStrings *ret_info) {
        assert(ret_info);

        if (!smbios_raw_info_cached) {
                // The cache stores pointers only, so callers get copies of the struct that share
                // the same firmware strings.
                smbios_raw_info_populate(&smbios_raw_info_cache);
                smbios_raw_info_cached = true;
        }
        *ret_info = smbios_raw_info_cache;
}

bool smbios_declares_virtual_machine(void) {
        const SmbiosTableType0 *type0 = (const SmbiosTableType0 *) smbios_find_structure(
                        SMBIOS_TYPE_BIOS_INFORMATION, sizeof(SmbiosTableType0), nullptr);
        // The minimum length passed above puts the second extension byte inside the formatted
        // area; a missing or shorter structure answers false.
        return type0 && (type0->bios_characteristics_ext[1] & SMBIOS_BIOS_EXT2_VIRTUAL_MACHINE);
}

} /* namespace zl */
