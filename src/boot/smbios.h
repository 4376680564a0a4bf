/* Read-only access to the firmware's SMBIOS data: the structure table, its structures and
 * their strings, OEM strings by key, and the machine's identity strings. Nothing here
 * allocates, logs or writes; every result points into the firmware's SMBIOS memory, which
 * stays valid for the whole run. Malformed or missing data gives NULL or an empty walk. */
#pragma once

#include "efi-smbios.h"

namespace zl {

/* The callback of smbios_foreach(): one structure and its full size (formatted area and
 * string set with its terminating zeros); false stops the walk. */
using SmbiosForeachFunc = bool (*)(const SmbiosHeader *header, size_t size, void *userdata);

/* The machine's identity strings; each points into the SMBIOS data or is NULL. */
struct SmbiosSystemStrings {
        const char *manufacturer;
        const char *product_name;
        const char *product_sku;
        const char *family;
        const char *baseboard_product;
        const char *baseboard_manufacturer;
};

/* ---- internal to the module, visible for tests ---- */

/* The structure table and its size, from the 3.x entry point or else the 2.x one; NULL and 0
 * without a usable one. */
const void *smbios_locate_table(size_t *ret_size);
/* The structure after p, which has left bytes to the table end; NULL when p's formatted area
 * or string set does not end within them. */
const SmbiosHeader *smbios_next_structure(const SmbiosHeader *p, size_t left);
/* The first structure of the type and the bytes from it to the table end; NULL (ret_left 0)
 * when there is none before End-of-Table or the first one is shorter than min_length. */
const SmbiosHeader *smbios_find_structure(uint8_t type, size_t min_length, size_t *ret_left);

/* ---- public ---- */

/* String number nr (from 1) of the structure, looked for within left bytes of it; NULL for 0,
 * a number beyond the set or a set cut off. left must cover the formatted area. */
const char *smbios_get_string(const SmbiosHeader *header, size_t nr, size_t left);
/* Calls func for every structure before End-of-Table, in table order. */
void smbios_foreach(SmbiosForeachFunc func, void *userdata);
/* The text after the key name in the first OEM string (of the first OEM Strings structure)
 * that starts with it and lies beyond after (NULL: anywhere); NULL when there is none. */
const char *smbios_find_oem_string(const char *name, const char *after);
/* Fills all six identity strings from the System and Baseboard Information structures. */
void smbios_raw_info_populate(SmbiosSystemStrings *ret_info);
/* The identity strings, read from SMBIOS on the first call only. */
void smbios_raw_info_get_cached(SmbiosSystemStrings *ret_info);
/* Whether BIOS Information says that the table describes a virtual machine. */
bool smbios_declares_virtual_machine(void);

/* The identity-string cache, visible so that host tests can reset it. */
extern SmbiosSystemStrings smbios_raw_info_cache;
extern bool smbios_raw_info_cached;

} /* namespace zl */
