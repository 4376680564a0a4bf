#include "stub.h"

#include "efi-log.h"
#include "efi-string.h"
#include "pe.h"
#include "util.h"

namespace zl {

/* Everything one run of the boot sequence holds. It starts zeroed and lives for the run. */
struct BootState {
        EFI_LOADED_IMAGE_PROTOCOL *loaded_image;
        uint32_t profile;
        CHAR16 *cmdline;
        CHAR16 *cmdline_addons;
        PeSectionLocation sections[_UKI_SECTION_MAX + 1];
};

/* Locates the running image's section table, its base sections and the chosen profile's
 * sections laid over them. */
static EFI_STATUS find_sections(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t profile,
                                PeSectionLocation sections[]) {
        assert(loaded_image);
        assert(sections);

        const PeSectionHeader *section_table;
        size_t n_section_table, size_of_image;
        EFI_STATUS err = pe_section_table_from_base(loaded_image->ImageBase,
                                                    loaded_image->ImageSize, &section_table,
                                                    &n_section_table, &size_of_image);
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Unable to locate PE section table: %m");

        size_t base = (size_t) loaded_image->ImageBase;
        err = pe_locate_profile_sections(section_table, n_section_table, uki_section_names,
                                         UINT32_MAX, base, size_of_image, sections);
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Unable to locate embedded base PE sections: %m");

        if (profile != UINT32_MAX) {
                err = pe_locate_profile_sections(section_table, n_section_table,
                                                 uki_section_names, profile, base,
                                                 size_of_image, sections);
                if (err != EFI_SUCCESS && !(err == EFI_NOT_FOUND && profile == 0))
                        return log_error_status(
                                        err, "Unable to locate embedded per-profile PE sections: %m");
        }

        if (sections[UKI_SECTION_LINUX].memory_size == 0)
                return log_error_status(EFI_NOT_FOUND, "Image lacks .linux section.");

        return EFI_SUCCESS;
}

/* Releases what the run holds; reached from every exit once the state exists. */
static void cleanup(BootState *s) {
        pool_free(s->cmdline_addons);
        s->cmdline_addons = nullptr;
        pool_free(s->cmdline);
        s->cmdline = nullptr;
}

EFI_STATUS run(EFI_HANDLE stub_image) {
        assert(stub_image);

        BootState s{};
        EFI_STATUS err;

        err = BS->HandleProtocol(stub_image, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                 (void **) &s.loaded_image);
        if (err != EFI_SUCCESS) {
                log_error_status(err, "Error getting a LoadedImageProtocol handle: %m");
                cleanup(&s);
                return err;
        }

        err = find_sections(s.loaded_image, s.profile, s.sections);
        if (err != EFI_SUCCESS) {
                cleanup(&s);
                return err;
        }

        /* The later steps of the boot arrive here as they are built. */
        cleanup(&s);
        return err;
}

/* Seeds the stack guard first, so neither this function nor stack_guard_init may be guarded. */
__attribute__((no_stack_protector)) EFI_STATUS stub_entry(EFI_HANDLE image,
                                                          EFI_SYSTEM_TABLE *system_table) {
        ST = system_table;
        BS = system_table->BootServices;
        RT = system_table->RuntimeServices;

        stack_guard_init();
        entry_hook("zelmora-stub", false);

        EFI_STATUS status = run(image);

        pause_after_log_messages();
        return status;
}

} /* namespace zl */
