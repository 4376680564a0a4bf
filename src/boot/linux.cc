#include "linux.h"

#include "arch.h"
#include "efi-log.h"
#include "efi-string.h"
#include "initrd.h"
#include "pe.h"
#include "secure-boot.h"
#include "shim.h"

namespace zl {

/* The kernel buffer as a device: the path under which the firmware loader sees the kernel and
 * the file path that the own loader shows it. */
struct KernelDevicePath {
        MEMMAP_DEVICE_PATH memmap;
        EFI_DEVICE_PATH end;
} __attribute__((packed));
static_assert(sizeof(KernelDevicePath) == 28);

/* One code section that the own loader made read-only and executable, and the protocol that
 * did it. */
struct NxSection {
        EFI_MEMORY_ATTRIBUTE_PROTOCOL *memory_proto;
        EFI_PHYSICAL_ADDRESS addr;
        uint64_t size;
};

static void memory_mark_rw_nx(NxSection *section);

/* The protected sections, each unprotected again, in order, when the array goes. */
using NxSections = PoolArray<NxSection, memory_mark_rw_nx>;

static EFI_DEVICE_PATH *make_kernel_device_path(const iovec *kernel) {
        KernelDevicePath *dp = xnew_array<KernelDevicePath>(1);
        EFI_PHYSICAL_ADDRESS start = POINTER_TO_PHYSICAL_ADDRESS(kernel->iov_base);
        *dp = KernelDevicePath{
                .memmap = {
                        .Header = { HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, sizeof(MEMMAP_DEVICE_PATH) },
                        .MemoryType = EfiLoaderData,
                        .StartingAddress = start,
                        .EndingAddress = start + kernel->iov_len - 1,
                },
                .end = { END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, sizeof(EFI_DEVICE_PATH) },
        };
        return &dp->memmap.Header;
}

/* Makes cmdline the record's load options (NULL: they are left as they are); the buffer stays
 * the caller's. LoadOptionsSize counts its units and the NUL, in bytes, in 32 bits. */
static void set_load_options(EFI_LOADED_IMAGE_PROTOCOL *record, const CHAR16 *cmdline) {
        if (!cmdline)
                return;
        size_t n = strnlen16(cmdline, UINT32_MAX / sizeof(CHAR16) - 1);
        record->LoadOptions = const_cast<CHAR16 *>(cmdline);
        record->LoadOptionsSize = (uint32_t) ((n + 1) * sizeof(CHAR16));
}

bool validate_payload(const void *ctx, const EFI_DEVICE_PATH *device_path,
                      const void *file_buffer, size_t file_size) {
        assert(ctx);
        const PayloadContext *payload = static_cast<const PayloadContext *>(ctx);

        /* Paths are compared by identity: only the path that linux_exec() handed to LoadImage
         * names this buffer. */
        if (device_path != payload->device_path)
                return false;
        return !file_buffer || (file_buffer == payload->addr && file_size == payload->len);
}

/* Whether the kernel goes through the firmware's loader: under Secure Boot, when shim's image
 * loader verifies it (*ret_shim_verifies) or shim's lock protocol and the security protocols
 * are there. Shim's image loader is asked once: the road and the override both go by this
 * answer, so that an override is never installed without being removed. */
static bool firmware_road_taken(bool *ret_shim_verifies) {
        *ret_shim_verifies = false;
        if (!secure_boot_is_enabled())
                return false;
        *ret_shim_verifies = shim_image_loader_present();
        return *ret_shim_verifies || (shim_lock_present() && security_protocols_present());
}

/* The firmware road. shim_verifies is the one answer to whether shim's image loader is
 * installed: it then verifies inside LoadImage, and no override is needed. */
static EFI_STATUS load_via_boot_services(EFI_HANDLE parent_image, const CHAR16 *cmdline,
                                         const iovec *kernel, const iovec *initrd,
                                         EFI_DEVICE_PATH *kernel_device_path,
                                         uint32_t compat_entry_point, bool shim_verifies,
                                         bool *ret_initrd_kept) {
        /* Also a refused load may hand back a handle: it is unloaded all the same. */
        ImageHandle kernel_image;

        EFI_STATUS err;
        {
                /* The kernel sits inside the stub's own, already verified image: vouch for
                 * exactly this buffer, and only for this one LoadImage call (the override goes
                 * at the end of this block, before its context does). */
                PayloadContext payload = {
                        .addr = kernel->iov_base,
                        .len = kernel->iov_len,
                        .device_path = kernel_device_path,
                };
                SecurityOverrideScope override;
                if (!shim_verifies)
                        override.install(validate_payload, &payload);
                err = BS->LoadImage(/* BootPolicy= */ false, parent_image, kernel_device_path,
                                    kernel->iov_base, kernel->iov_len, kernel_image.out());
        }
        if (err != EFI_SUCCESS)
                return log_error_status(EFI_LOAD_ERROR, "Error loading inner kernel with shim: %m");

        EFI_LOADED_IMAGE_PROTOCOL *loaded_kernel;
        err = handle_protocol(kernel_image, &loaded_kernel);
        if (err != EFI_SUCCESS)
                return log_error_status(EFI_LOAD_ERROR,
                                        "Error getting kernel image from protocol from shim: %m");

        /* The kernel reads its command line from its own record. */
        set_load_options(loaded_kernel, cmdline);

        /* Withdrawn before the image is unloaded (this owner is declared after that one). */
        InitrdRegistration initrd_device(ret_initrd_kept);
        err = initrd_register(initrd, &initrd_device.handle);
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Error registering initrd: %m");

        /* The last chance to read what was logged: the kernel takes the console over. */
        pause_after_log_messages();
        err = BS->StartImage(kernel_image, nullptr, nullptr);
        /* A firmware that cannot start the kernel's machine: enter it through the ARM64 entry
         * point its .compat section lists. */
        if (err == EFI_UNSUPPORTED && compat_entry_point != 0)
                err = arch_call_image_entry((uintptr_t) loaded_kernel->ImageBase + compat_entry_point,
                                            kernel_image, ST);
        return log_error_status(err, "Error starting kernel image with shim: %m");
}

/* Read-only first, executable second (and the reverse on the way back): the pages are never
 * writable and executable at the same time. */
static EFI_STATUS memory_mark_ro_x(const NxSection *section) {
        EFI_MEMORY_ATTRIBUTE_PROTOCOL *memory_proto = section->memory_proto;
        EFI_STATUS err = memory_proto->SetMemoryAttributes(memory_proto, section->addr,
                                                           section->size, EFI_MEMORY_RO);
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Cannot make kernel image read-only: %m");

        err = memory_proto->ClearMemoryAttributes(memory_proto, section->addr, section->size,
                                                  EFI_MEMORY_XP);
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Cannot make kernel image executable: %m");

        return EFI_SUCCESS;
}

static void memory_mark_rw_nx(NxSection *section) {
        EFI_MEMORY_ATTRIBUTE_PROTOCOL *memory_proto = section->memory_proto;
        EFI_STATUS err = memory_proto->SetMemoryAttributes(memory_proto, section->addr,
                                                           section->size, EFI_MEMORY_XP);
        if (err != EFI_SUCCESS) {
                log_error_status(err, "Cannot make kernel image non-executable: %m");
                return;
        }

        err = memory_proto->ClearMemoryAttributes(memory_proto, section->addr, section->size,
                                                  EFI_MEMORY_RO);
        if (err != EFI_SUCCESS)
                log_error_status(err, "Cannot make kernel image writable: %m");
}

/* The message of the first rule that a section with raw data breaks, or NULL. The sums are
 * taken in 32 bits, as the header fields are. */
static const char *kernel_section_error(const PeSectionHeader *h, size_t size_in_memory,
                                        size_t file_size) {
        uint32_t end;
        if (__builtin_add_overflow(h->VirtualAddress, h->SizeOfRawData, &end))
                return "Invalid PE section, SizeOfRawData + VirtualAddress, overflows";
        if (end > size_in_memory)
                return "Section would write outside of memory";
        if (h->SizeOfRawData > h->VirtualSize)
                return "Invalid PE section, raw data size is greater than virtual size";
        if (__builtin_add_overflow(h->VirtualAddress, h->VirtualSize, &end))
                return "Invalid PE section, VirtualSize + VirtualAddress overflows";
        if (end > size_in_memory)
                return "Section virtual size would write outside of memory";
        if (__builtin_add_overflow(h->PointerToRawData, h->SizeOfRawData, &end))
                return "Invalid PE section, PointerToRawData + SizeOfRawData overflows";
        if (end > file_size)
                return "Invalid PE section, raw data extends outside of file";
        return nullptr;
}

/* The own loader's copy of the kernel in *ret_pages: new pages of loader code (so that a
 * firmware that keeps data pages non-executable lets the kernel run from them) for
 * size_in_memory bytes, aligned as the kernel's sections ask. Each section with raw data is
 * copied to its place and zero-filled up to its virtual size; with memory_proto each code
 * section is then made read-only and executable and recorded in *nx_sections (also when that
 * failed half-way). A section that breaks a rule gives EFI_LOAD_ERROR and the rule's message
 * in *ret_error; a failed protection gives memory_mark_ro_x()'s status. */
static EFI_STATUS load_kernel_image(const iovec *kernel, const PeSectionHeader *headers,
                                    size_t n_headers, size_t size_in_memory,
                                    uint32_t section_alignment,
                                    EFI_MEMORY_ATTRIBUTE_PROTOCOL *memory_proto,
                                    PagesHolder *ret_pages, NxSections *nx_sections,
                                    const char **ret_error) {
        *ret_error = nullptr;
        *ret_pages->out() = xmalloc_aligned_pages(AllocateAnyPages, EfiLoaderCode,
                                                  EFI_SIZE_TO_PAGES(size_in_memory),
                                                  section_alignment, 0);
        uint8_t *loaded_kernel = PHYSICAL_ADDRESS_TO_POINTER<uint8_t>(ret_pages->pages.addr);
        for (size_t i = 0; i < n_headers; i++) {
                const PeSectionHeader *h = headers + i;

                if (h->PointerToRelocations != 0) {
                        *ret_error = "Inner kernel image contains sections with relocations, which we do not support.";
                        return EFI_LOAD_ERROR;
                }
                if (h->SizeOfRawData == 0)
                        continue;
                *ret_error = kernel_section_error(h, size_in_memory, kernel->iov_len);
                if (*ret_error)
                        return EFI_LOAD_ERROR;

                uint8_t *dest = loaded_kernel + h->VirtualAddress;
                memcpy(dest, static_cast<const uint8_t *>(kernel->iov_base) + h->PointerToRawData,
                       h->SizeOfRawData);
                if (h->VirtualSize > h->SizeOfRawData)
                        memset(dest + h->SizeOfRawData, 0, h->VirtualSize - h->SizeOfRawData);

                if (memory_proto && (h->Characteristics & (IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE))) {
                        const NxSection &section = nx_sections->push(NxSection{
                                .memory_proto = memory_proto,
                                .addr = POINTER_TO_PHYSICAL_ADDRESS(dest),
                                .size = h->VirtualSize,
                        });
                        EFI_STATUS err = memory_mark_ro_x(&section);
                        if (err != EFI_SUCCESS)
                                return err;
                }
        }

        /* The code was written through the data cache; instruction fetch must see it. */
        arch_sync_icache(loaded_kernel, size_in_memory);
        return EFI_SUCCESS;
}

/* Points the stub's loaded-image record at the kernel: its file path, its copy at base with
 * size_in_memory bytes (the kernel's SizeOfImage, not the pages' size), and cmdline as its
 * load options (NULL: left as they are). */
static void point_record_at_kernel(EFI_LOADED_IMAGE_PROTOCOL *record, EFI_DEVICE_PATH *file_path,
                                   void *base, size_t size_in_memory, const CHAR16 *cmdline) {
        record->FilePath = file_path;
        record->ImageBase = base;
        record->ImageSize = size_in_memory;
        set_load_options(record, cmdline);
}

EFI_STATUS linux_exec(EFI_HANDLE parent_image, const CHAR16 *cmdline, const iovec *kernel,
                      const iovec *initrd, bool *ret_initrd_kept) {
        assert(parent_image);
        assert(iovec_is_set(kernel));
        assert(iovec_is_valid(initrd));

        if (ret_initrd_kept)
                *ret_initrd_kept = false;

        uint32_t entry_point, compat_entry_point, section_alignment;
        size_t size_in_memory;
        EFI_STATUS err = pe_kernel_info(kernel->iov_base, kernel->iov_len, &entry_point,
                                        &compat_entry_point, &size_in_memory, &section_alignment);
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Bad kernel image: %m");

        EFI_LOADED_IMAGE_PROTOCOL *parent_loaded_image;
        err = handle_protocol(parent_image, &parent_loaded_image);
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Cannot get parent loaded image: %m");

        PoolPtr<EFI_DEVICE_PATH> kernel_device_path(make_kernel_device_path(kernel));

        bool shim_verifies;
        if (firmware_road_taken(&shim_verifies))
                return load_via_boot_services(parent_image, cmdline, kernel, initrd,
                                              kernel_device_path.get(), compat_entry_point,
                                              shim_verifies, ret_initrd_kept);

        /* The own loader applies no relocations. */
        err = pe_kernel_check_no_relocation(kernel->iov_base);
        if (err != EFI_SUCCESS)
                return err;

        EFI_MEMORY_ATTRIBUTE_PROTOCOL *memory_proto = nullptr;
        if (pe_kernel_check_nx_compat(kernel->iov_base) && locate_protocol(&memory_proto) != EFI_SUCCESS)
                log_debug("No EFI_MEMORY_ATTRIBUTE_PROTOCOL found, skipping NX_COMPAT support.");

        const PeSectionHeader *headers;
        size_t n_headers;
        err = pe_section_table_from_base(kernel->iov_base, kernel->iov_len, &headers, &n_headers,
                                         nullptr);
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Cannot read sections: %m");

        /* Every protected section is unprotected again before the pages go back. */
        PagesHolder kernel_pages;
        NxSections nx_sections;
        const char *error;
        err = load_kernel_image(kernel, headers, n_headers, size_in_memory, section_alignment,
                                memory_proto, &kernel_pages, &nx_sections, &error);
        if (error)
                return log_error_status(err, "%s", error);
        if (err != EFI_SUCCESS)
                return err;
        void *loaded_kernel = PHYSICAL_ADDRESS_TO_POINTER(kernel_pages.pages.addr);

        /* The kernel runs under the stub's own image handle, and its EFI entry finds itself
         * and its command line in that handle's loaded-image record: lend it the record. */
        Lent<EFI_LOADED_IMAGE_PROTOCOL> lent_record(parent_loaded_image);
        point_record_at_kernel(parent_loaded_image, kernel_device_path.get(), loaded_kernel,
                               size_in_memory, cmdline);

        /* Withdrawn first on the way out, before the protection is undone and the pages go. */
        InitrdRegistration initrd_device(ret_initrd_kept);
        err = initrd_register(initrd, &initrd_device.handle);
        if (err != EFI_SUCCESS) {
                lent_record.restore();
                return log_error_status(err, "Error registering initrd: %m");
        }

        /* The last chance to read what was logged: the kernel takes the console over. */
        pause_after_log_messages();
        uint32_t entry = entry_point != 0 ? entry_point : compat_entry_point;
        if (entry != 0)
                err = arch_call_image_entry((uintptr_t) loaded_kernel + entry, parent_image, ST);
        /* The record is the stub's again before anything else runs. */
        lent_record.restore();
        return log_error_status(err, "Error starting kernel image: %m");
}

} /* namespace zl */
