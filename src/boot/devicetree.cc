#include "devicetree.h"

#include "efi-platform.h"
#include "efi-string.h"
#include "util.h"

namespace zl {

/* The fix-ups the stub asks for: the firmware's own changes and its memory reservations. */
constexpr uint32_t DEVICETREE_FIXUP_FLAGS = EFI_DT_APPLY_FIXUPS | EFI_DT_RESERVE_MEMORY;

static uint32_t be32(const void *p) {
        const uint8_t *b = static_cast<const uint8_t *>(p);
        return (uint32_t) b[0] << 24 | (uint32_t) b[1] << 16 | (uint32_t) b[2] << 8 | b[3];
}

EFI_STATUS devicetree_allocate(DevicetreeState *state, size_t size) {
        assert(state);

        size_t n = EFI_SIZE_TO_PAGES(size);
        EFI_PHYSICAL_ADDRESS addr = 0;
        EFI_STATUS err = BS->AllocatePages(AllocateAnyPages, EfiACPIReclaimMemory, n, &addr);
        if (err != EFI_SUCCESS)
                return err;
        state->addr = addr;
        state->pages = n;
        return EFI_SUCCESS;
}

EFI_STATUS devicetree_fixup(DevicetreeState *state, size_t len) {
        assert(state);

        EFI_DT_FIXUP_PROTOCOL *fixup = nullptr;
        if (locate_protocol(&fixup) != EFI_SUCCESS || !fixup)
                return EFI_SUCCESS; /* no fix-ups: the tree is used as it is */

        /* The firmware may grow the tree up to the end of its pages. */
        size_t size = state->pages * EFI_PAGE_SIZE;
        EFI_STATUS err = fixup->Fixup(fixup, PHYSICAL_ADDRESS_TO_POINTER(state->addr), &size,
                                      DEVICETREE_FIXUP_FLAGS);
        if (err != EFI_BUFFER_TOO_SMALL)
                return err;

        /* It told the size it needs: move the tree once to pages of that size (never
         * smaller than the tree itself, whatever the firmware answered). */
        DevicetreeState old = *state;
        err = devicetree_allocate(state, size > len ? size : len);
        if (err != EFI_SUCCESS)
                return err;
        memcpy(PHYSICAL_ADDRESS_TO_POINTER(state->addr), PHYSICAL_ADDRESS_TO_POINTER<const void>(old.addr),
               len);
        err = BS->FreePages(old.addr, old.pages);
        if (err != EFI_SUCCESS)
                return err;

        size = state->pages * EFI_PAGE_SIZE;
        return fixup->Fixup(fixup, PHYSICAL_ADDRESS_TO_POINTER(state->addr), &size,
                            DEVICETREE_FIXUP_FLAGS);
}

EFI_STATUS devicetree_install_from_memory(DevicetreeState *state, const void *dtb_buffer,
                                          size_t dtb_length) {
        assert(state);
        assert(dtb_buffer && dtb_length > 0);

        /* The table to put back joins the state only with the pages it is put back for: a
         * failure before them leaves the state's earlier installation whole. */
        void *orig = get_configuration_table(&EFI_DTB_TABLE_GUID);

        EFI_STATUS err = devicetree_allocate(state, dtb_length);
        if (err != EFI_SUCCESS)
                return err;
        state->orig = orig;

        memcpy(PHYSICAL_ADDRESS_TO_POINTER(state->addr), dtb_buffer, dtb_length);

        err = devicetree_fixup(state, dtb_length);
        if (err != EFI_SUCCESS)
                return err;

        return BS->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, PHYSICAL_ADDRESS_TO_POINTER(state->addr));
}

EFI_STATUS devicetree_install(DevicetreeState *state, EFI_FILE_PROTOCOL *root_dir,
                              const CHAR16 *name) {
        assert(state);
        assert(root_dir);
        assert(name);

        /* As in devicetree_install_from_memory(): taken into the state with the pages. */
        void *orig = get_configuration_table(&EFI_DTB_TABLE_GUID);

        FileHandle handle;
        EFI_STATUS err = root_dir->Open(root_dir, handle.out(), name, EFI_FILE_MODE_READ,
                                        EFI_FILE_READ_ONLY);
        if (err != EFI_SUCCESS)
                return err;

        PoolPtr<EFI_FILE_INFO> info;
        err = get_file_info(handle, info.out(), nullptr);
        if (err != EFI_SUCCESS)
                return err;
        if (info->FileSize < DEVICETREE_FILE_SIZE_MIN || info->FileSize > DEVICETREE_FILE_SIZE_MAX)
                return EFI_INVALID_PARAMETER;

        size_t len = info->FileSize;
        err = devicetree_allocate(state, len);
        if (err != EFI_SUCCESS)
                return err;
        state->orig = orig;

        err = chunked_read(handle, &len, PHYSICAL_ADDRESS_TO_POINTER(state->addr));
        if (err != EFI_SUCCESS)
                return err;

        err = devicetree_fixup(state, len);
        if (err != EFI_SUCCESS)
                return err;

        return BS->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, PHYSICAL_ADDRESS_TO_POINTER(state->addr));
}

void devicetree_uninstall(DevicetreeState *state) {
        if (state->pages == 0)
                return;

        /* A NULL orig removes the entry. Only once the old table is back may the copy go.
         * A refused restore keeps the copy only while the firmware's table still points at
         * it: when the install itself failed there is no entry to remove (the firmware
         * answers EFI_NOT_FOUND) and nothing refers to the copy. */
        if (BS->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, state->orig) != EFI_SUCCESS &&
            get_configuration_table(&EFI_DTB_TABLE_GUID) == PHYSICAL_ADDRESS_TO_POINTER(state->addr))
                return;

        (void) BS->FreePages(state->addr, state->pages);
        state->pages = 0;
}

const char *devicetree_get_compatible(const void *dtb) {
        if ((uintptr_t) dtb % 4 != 0)
                return nullptr;
        assert(dtb);

        const FdtHeader *h = static_cast<const FdtHeader *>(dtb);
        if (be32(&h->magic) != FDT_MAGIC)
                return nullptr;

        uint32_t total_size = be32(&h->total_size);
        uintptr_t end;
        if (__builtin_add_overflow((uintptr_t) dtb, (uintptr_t) total_size, &end))
                return nullptr;

        uint32_t strings_off = be32(&h->off_dt_strings), strings_size = be32(&h->size_dt_strings);
        uint32_t struct_off = be32(&h->off_dt_struct), struct_size = be32(&h->size_dt_struct);
        uint32_t strings_end, struct_end;
        if (__builtin_add_overflow(strings_off, strings_size, &strings_end) ||
            strings_end > total_size)
                return nullptr;
        if (struct_off % 4 != 0 || struct_size % 4 != 0)
                return nullptr;
        if (__builtin_add_overflow(struct_off, struct_size, &struct_end) || struct_end > strings_off)
                return nullptr;

        size_t n = struct_size / 4;
        if (n == 0)
                return nullptr;

        const uint8_t *base = static_cast<const uint8_t *>(dtb);
        const uint32_t *words = reinterpret_cast<const uint32_t *>(base + struct_off);
        const char *strings = reinterpret_cast<const char *>(base + strings_off);

        /* Only the root node's own properties are looked at: the walk ends at its first
         * child. */
        for (size_t i = 0; i < n;) {
                switch (be32(words + i)) {
                case FDT_NOP:
                        i++;
                        break;

                case FDT_BEGIN_NODE:
                        /* The root node's name is empty: one word of zeros. */
                        if (i + 1 >= n || words[i + 1] != 0)
                                return nullptr;
                        i += 2;
                        break;

                case FDT_PROP: {
                        if (i + 3 >= n)
                                return nullptr;
                        uint32_t len = be32(words + i + 1), name_off = be32(words + i + 2);
                        size_t w = len / 4 + (len % 4 != 0);
                        /* The name is compared within the strings block: "compatible" and its
                         * NUL need 11 bytes. */
                        if ((uint64_t) name_off + 10 < strings_size &&
                            strncmp8(strings + name_off, "compatible", 11) == 0) {
                                if (len == 0 || i + 3 + w > n)
                                        return nullptr;
                                const char *value = reinterpret_cast<const char *>(words + i + 3);
                                if (value[len - 1] != '\0')
                                        return nullptr;
                                return value;
                        }
                        i += 3 + w;
                        break;
                }

                default:
                        return nullptr;
                }
        }
        return nullptr;
}

EFI_STATUS devicetree_match_by_compatible(const void *dtb, size_t len, const char *compat) {
        if ((uintptr_t) dtb % 4 != 0)
                return EFI_INVALID_PARAMETER;
        assert(dtb);

        if (len < sizeof(FdtHeader) || !compat)
                return EFI_INVALID_PARAMETER;
        if (be32(&static_cast<const FdtHeader *>(dtb)->total_size) > len)
                return EFI_INVALID_PARAMETER;

        const char *dt_compat = devicetree_get_compatible(dtb);
        if (!dt_compat)
                return EFI_INVALID_PARAMETER;

        return strncmp8(dt_compat, compat, SIZE_MAX) == 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS devicetree_match_firmware(const void *dtb, size_t len) {
        const void *fw_dtb = get_configuration_table(&EFI_DTB_TABLE_GUID);
        if (!fw_dtb)
                return EFI_UNSUPPORTED;

        /* The firmware's tree is trusted for its own totalsize. */
        const char *compat = devicetree_get_compatible(fw_dtb);
        if (!compat)
                return EFI_UNSUPPORTED;

        return devicetree_match_by_compatible(dtb, len, compat);
}

bool firmware_has_devicetree(void) {
        return get_configuration_table(&EFI_DTB_TABLE_GUID) != nullptr;
}

} /* namespace zl */
