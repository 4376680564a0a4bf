#include "stub.h"

#include "efi-log.h"
#include "efi-string.h"
#include "initrd.h"
#include "linux.h"
#include "pe.h"
#include "splash.h"
#include "util.h"

namespace zl {

/* Everything one run of the boot sequence holds. It starts zeroed and lives for the run. */
struct BootState {
        EFI_LOADED_IMAGE_PROTOCOL *loaded_image;
        uint32_t profile;
        CHAR16 *cmdline;
        CHAR16 *cmdline_addons;
        PeSectionLocation sections[_UKI_SECTION_MAX + 1];
        iovec initrd_slots[_INITRD_SLOT_MAX];
        iovec *initrds;
        size_t n_initrds;
        iovec initrd;
        PageAllocation initrd_pages;
};

void initrd_slots_free(iovec slots[_INITRD_SLOT_MAX]) {
        for (size_t i = 0; i < _INITRD_SLOT_MAX; i++) {
                /* These two point into the image. */
                if (i == SLOT_UCODE_SECTION || i == SLOT_INITRD_SECTION)
                        continue;
                pool_free(slots[i].iov_base);
                slots[i] = iovec{};
        }
}

void combine_measured_flag(int *flag, bool measured) {
        assert(flag);
        if (*flag < 0)
                *flag = measured;
        else
                *flag = *flag && measured;
}

void parse_profile_from_argument(const EFI_SHELL_PARAMETERS_PROTOCOL *shell,
                                 CHAR16 **ret_cmdline, uint32_t *ret_profile) {
        assert(shell);
        assert(ret_cmdline);
        assert(ret_profile);

        *ret_cmdline = nullptr;
        *ret_profile = 0;

        /* A vector that claims words but holds none is treated as no arguments. */
        if (shell->Argc <= 1 || !shell->Argv || !shell->Argv[1])
                return;

        size_t first = 1;
        if (shell->Argv[1][0] == u'@') {
                uint64_t u;
                if (parse_number16(shell->Argv[1] + 1, &u, nullptr) && u <= UINT32_MAX) {
                        *ret_profile = (uint32_t) u;
                        first = 2;
                }
        }

        CHAR16 *cmdline = nullptr;
        for (size_t i = first; i < shell->Argc; i++) {
                if (!shell->Argv[i])
                        break;
                if (!cmdline) {
                        cmdline = xstrdup16(shell->Argv[i]);
                        continue;
                }
                CHAR16 *joined = xformat(EFI_SUCCESS, "%ls %ls", cmdline, shell->Argv[i]);
                pool_free(cmdline);
                cmdline = joined;
        }
        *ret_cmdline = cmdline;
}

void parse_profile_from_cmdline(const CHAR16 *load_options, size_t load_options_size,
                                CHAR16 **ret_cmdline, uint32_t *ret_profile) {
        assert(ret_cmdline);
        assert(ret_profile);

        *ret_cmdline = nullptr;
        *ret_profile = 0;

        if (load_options_size < sizeof(CHAR16) || !load_options)
                return;

        size_t n = load_options_size / sizeof(CHAR16);
        for (size_t i = 0; i < n && load_options[i] != 0; i++)
                if (load_options[i] <= 0x1F)
                        return; /* control characters: the options are not a command line */

        CHAR16 *cmdline = xstrndup16(load_options, n);
        assert(cmdline);

        if (cmdline[0] == u'@') {
                uint64_t u;
                const CHAR16 *tail;
                if (parse_number16(cmdline + 1, &u, &tail) && u <= UINT32_MAX &&
                    IN_SET(*tail, u'\0', u' ')) {
                        *ret_profile = (uint32_t) u;
                        if (*tail == u' ')
                                tail++;
                        free_and_xstrdup16(&cmdline, tail);
                }
        }

        *ret_cmdline = normalize_command_line(cmdline);
}

void process_arguments(EFI_HANDLE stub_image, EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                       CHAR16 **ret_cmdline, uint32_t *ret_profile) {
        assert(stub_image);
        assert(loaded_image);

        EFI_SHELL_PARAMETERS_PROTOCOL *shell;
        if (handle_protocol(stub_image, &shell) == EFI_SUCCESS) {
                parse_profile_from_argument(shell, ret_cmdline, ret_profile);
                return;
        }

        parse_profile_from_cmdline((const CHAR16 *) loaded_image->LoadOptions,
                                   loaded_image->LoadOptionsSize, ret_cmdline, ret_profile);
}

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

/* A located section as a span of the loaded image. */
static iovec section_span(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                          const PeSectionLocation *section) {
        return iovec{ (uint8_t *) loaded_image->ImageBase + section->memory_offset,
                      section->memory_size };
}

/* Shows the image's .splash bitmap when it has one; a splash that cannot be shown changes
 * nothing else. */
static void display_splash(EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                           const PeSectionLocation sections[]) {
        assert(loaded_image);
        const PeSectionLocation *splash = &sections[UKI_SECTION_SPLASH];
        if (splash->memory_size == 0)
                return;
        iovec data = section_span(loaded_image, splash);
        (void) graphics_splash((const uint8_t *) data.iov_base, data.iov_len);
}

/* The image's own .initrd and .ucode sections go into their slots uncopied. */
static void lookup_embedded_initrds(EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                                    const PeSectionLocation sections[],
                                    iovec slots[_INITRD_SLOT_MAX]) {
        assert(loaded_image);
        if (sections[UKI_SECTION_INITRD].memory_size > 0)
                slots[SLOT_INITRD_SECTION] = section_span(loaded_image, &sections[UKI_SECTION_INITRD]);
        if (sections[UKI_SECTION_UCODE].memory_size > 0)
                slots[SLOT_UCODE_SECTION] = section_span(loaded_image, &sections[UKI_SECTION_UCODE]);
}

/* Appends one borrowed span to the list handed to the join. */
static void initrds_append(iovec **initrds, size_t *n_initrds, iovec entry) {
        *initrds = (iovec *) xrealloc(*initrds, *n_initrds * sizeof(iovec),
                                      (*n_initrds + 1) * sizeof(iovec));
        (*initrds)[(*n_initrds)++] = entry;
}

/* Releases what the run holds; reached from every exit once the state exists. */
static void cleanup(BootState *s) {
        pool_free(s->initrds);
        s->initrds = nullptr;
        s->n_initrds = 0;
        initrd_slots_free(s->initrd_slots);
        pool_free(s->cmdline_addons);
        s->cmdline_addons = nullptr;
        pool_free(s->cmdline);
        s->cmdline = nullptr;
}

EFI_STATUS run(EFI_HANDLE stub_image) {
        assert(stub_image);

        BootState s{};
        EFI_STATUS err;

        err = handle_protocol(stub_image, &s.loaded_image);
        if (err != EFI_SUCCESS) {
                log_error_status(err, "Error getting a LoadedImageProtocol handle: %m");
                cleanup(&s);
                return err;
        }

        process_arguments(stub_image, s.loaded_image, &s.cmdline, &s.profile);

        err = find_sections(s.loaded_image, s.profile, s.sections);
        if (err != EFI_SUCCESS) {
                cleanup(&s);
                return err;
        }

        display_splash(s.loaded_image, s.sections);

        lookup_embedded_initrds(s.loaded_image, s.sections, s.initrd_slots);

        for (size_t i = 0; i < _INITRD_SLOT_MAX; i++)
                if (iovec_is_set(&s.initrd_slots[i]))
                        initrds_append(&s.initrds, &s.n_initrds, s.initrd_slots[i]);

        if (s.n_initrds >= 2) {
                size_t size;
                err = combine_initrds(s.initrds, s.n_initrds, &s.initrd_pages, &size);
                if (err == EFI_SUCCESS) {
                        s.initrd = iovec{ (void *) (uintptr_t) s.initrd_pages.addr, size };
                        initrd_slots_free(s.initrd_slots);
                }
        } else if (s.n_initrds == 1)
                s.initrd = s.initrds[0];

        if (err == EFI_SUCCESS) {
                iovec kernel = section_span(s.loaded_image, &s.sections[UKI_SECTION_LINUX]);
                err = linux_exec(stub_image, s.cmdline, &kernel, &s.initrd);
                /* The kernel did not start or came back: the console shows text again. */
                (void) set_graphics_mode(false);
        }

        page_allocation_free(&s.initrd_pages);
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
