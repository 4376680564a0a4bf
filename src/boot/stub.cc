#include "stub.h"

#include "boot-secret.h"
#include "console.h"
#include "cpio.h"
#include "device-path-util.h"
#include "devicetree.h"
#include "efi-efivars.h"
#include "efi-log.h"
#include "efi-string.h"
#include "export-vars.h"
#include "fundamental/memory-util.h"
#include "fundamental/string-util.h"
#include "initrd.h"
#include "linux.h"
#include "measure-smbios.h"
#include "measure.h"
#include "part-discovery.h"
#include "pe.h"
#include "random-seed.h"
#include "secure-boot.h"
#include "shim.h"
#include "smbios.h"
#include "splash.h"
#include "util.h"
#include "vmm.h"

namespace zl {

void initrd_slots_free(iovec slots[_INITRD_SLOT_MAX]) {
        for (const InitrdSlotInfo &info : initrd_slot_table) {
                if (!info.owned)
                        continue;
                iovec *slot = &slots[info.slot];
                if (info.secret)
                        SecretPool<char>(static_cast<char *>(slot->iov_base), slot->iov_len).reset();
                else
                        pool_free(slot->iov_base);
                *slot = iovec{};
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
                                CHAR16 **cmdline, uint32_t *ret_profile) {
        assert(cmdline);
        assert(ret_profile);

        *cmdline = nullptr;
        *ret_profile = 0;

        if (load_options_size < sizeof(CHAR16) || !load_options)
                return;

        size_t n = load_options_size / sizeof(CHAR16);
        for (size_t i = 0; i < n && load_options[i] != 0; i++)
                if (load_options[i] <= 0x1F)
                        return; /* control characters: the options are not a command line */

        /* The copy is made in the caller's output and worked on there; a copy of options
         * that are not NULL is never NULL. */
        *cmdline = xstrndup16(load_options, n);
        assert(*cmdline);

        if ((*cmdline)[0] == u'@') {
                uint64_t u;
                const CHAR16 *tail;
                if (parse_number16(*cmdline + 1, &u, &tail) && u <= UINT32_MAX &&
                    IN_SET(*tail, u'\0', u' ')) {
                        *ret_profile = (uint32_t) u;
                        if (*tail == u' ')
                                tail++;
                        free_and_xstrdup16(cmdline, tail);
                }
        }

        normalize_command_line(*cmdline);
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

        /* Sections may only lie where the firmware loaded bytes: headers that claim a larger
         * image than it loaded do not widen that. */
        if (size_of_image > loaded_image->ImageSize)
                size_of_image = loaded_image->ImageSize;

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

/* Measures the profile number (unless 0) into PCR 12, and the name and then the contents of
 * every present section but .pcrsig into PCR 11, in the fixed name order, so that PCR 11 can be
 * predicted from the image file. The contents are handed to the firmware in place. Failures
 * only count as not measured. */
static void measure_sections(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t profile,
                             const PeSectionLocation sections[], int *sections_measured,
                             int *parameters_measured) {
        assert(loaded_image);
        assert(sections);

        if (profile != 0) {
                PoolPtr<CHAR16> s(xformat(EFI_SUCCESS, "%u", profile));
                bool m = false;
                (void) tpm_log_tagged_event(TPM2_PCR_KERNEL_CONFIG, s.get(),
                                            (strnlen16(s, SIZE_MAX) + 1) * sizeof(CHAR16),
                                            TAG_PROFILE_ID, s.get(), &m);
                combine_measured_flag(parameters_measured, m);
        }

        for (size_t i = 0; i < _UKI_SECTION_MAX; i++) {
                /* The signature covers this PCR's value, so it cannot be part of it. */
                if (i == UKI_SECTION_PCRSIG || sections[i].memory_size == 0)
                        continue;

                const char *name = uki_section_names[i];
                bool m1 = false, m2 = false;
                (void) tpm_log_ipl_event_str8(TPM2_PCR_KERNEL_BOOT, name, strnlen8(name, SIZE_MAX) + 1,
                                              name, &m1);
                (void) tpm_log_ipl_event_str8(
                                TPM2_PCR_KERNEL_BOOT,
                                (const uint8_t *) loaded_image->ImageBase + sections[i].memory_offset,
                                sections[i].memory_size, name, &m2);
                combine_measured_flag(sections_measured, m1);
                combine_measured_flag(sections_measured, m2);
        }
}

/* Refreshes the seed on the EFI system partition of the disk the image came from, unless the
 * boot loader did that already. Best effort: nothing here stops the boot or logs. */
static void refresh_random_seed(EFI_LOADED_IMAGE_PROTOCOL *loaded_image) {
        assert(loaded_image);

        if (!loaded_image->DeviceHandle)
                return;

        uint64_t loader_features = 0;
        if (efivar_get_uint64_le(&LOADER_VENDOR_GUID, u"LoaderFeatures", &loader_features) != EFI_SUCCESS)
                loader_features = 0;
        if (loader_features & EFI_LOADER_FEATURE_RANDOM_SEED)
                return;

        FileHandle esp_dir;
        if (partition_open(&EFI_SYSTEM_PARTITION_GUID, loaded_image->DeviceHandle, nullptr,
                           esp_dir.out()) == EFI_SUCCESS)
                (void) process_random_seed(esp_dir);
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

/* The features this stub offers the operating system, one bit each (bits 0 to 12). */
constexpr uint64_t STUB_FEATURES = 0x1fff;

/* The stub's own facts for the operating system, written whatever was there; every write's
 * status is ignored. */
static void export_stub_variables(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t profile) {
        assert(loaded_image);

        (void) efivar_set_str16(&LOADER_VENDOR_GUID, u"StubInfo", u"zelmora-stub " ZL_VERSION, 0);
        (void) efivar_set_uint64_le(&LOADER_VENDOR_GUID, u"StubFeatures", STUB_FEATURES, 0);
        (void) efivar_set_uint64_str16(&LOADER_VENDOR_GUID, u"StubProfile", profile, 0);

        if (loaded_image->DeviceHandle) {
                efivar_set_loader_str16_and_free(u"StubDevicePartUUID",
                                                 disk_get_part_uuid(loaded_image->DeviceHandle));
                efivar_set_loader_str16_and_free(u"StubDeviceURL",
                                                 device_url_from_handle(loaded_image->DeviceHandle));
        }

        if (loaded_image->FilePath) {
                PoolPtr<CHAR16> s;
                if (device_path_to_str(loaded_image->FilePath, s.out()) == EFI_SUCCESS)
                        (void) efivar_set_str16(&LOADER_VENDOR_GUID, u"StubImageIdentifier", s, 0);
        }
}

/* An initrd that an earlier loader published on the initrd media device, kept in its slot so
 * that the kernel still gets it; the stub does not measure it. */
static void acquire_previous_initrd(iovec *slot) {
        EFI_STATUS err = initrd_read_previous(slot);
        if (err == EFI_NOT_FOUND)
                log_debug("No previous initrd registered.");
        else if (err != EFI_SUCCESS)
                log_warning("Failed to read previously registered initrd, ignoring.");
        else
                log_debug("Successfully loaded previously registered initrd (%zu bytes).", slot->iov_len);
}

/* The archives of the drop-in directories, in the order they are built; a NULL directory is
 * the image's own sidecar directory. Each folds whether it was measured into one flag. */
enum SidecarFlag { SIDECAR_PARAMETERS, SIDECAR_SYSEXT, SIDECAR_CONFEXT };
struct SidecarArchive {
        const CHAR16 *dir;
        const CHAR16 *match_suffix;
        const CHAR16 *exclude_suffix;
        CpioTargetIndex target;
        const CHAR16 *description;
        InitrdSlot slot;
        SidecarFlag flag;
};
static const SidecarArchive sidecar_archives[] = {
        { nullptr, u".cred", nullptr, CPIO_TARGET_CREDENTIALS, u"Credentials initrd", SLOT_CREDENTIALS,
          SIDECAR_PARAMETERS },
        { u"\\loader\\credentials", u".cred", nullptr, CPIO_TARGET_GLOBAL_CREDENTIALS,
          u"Global credentials initrd", SLOT_GLOBAL_CREDENTIALS, SIDECAR_PARAMETERS },
        { nullptr, u".raw", u".confext.raw", CPIO_TARGET_SYSEXT, u"System extension initrd", SLOT_SYSEXT,
          SIDECAR_SYSEXT },
        { u"\\loader\\extensions", u".raw", u".confext.raw", CPIO_TARGET_GLOBAL_SYSEXT,
          u"Global system extension initrd", SLOT_GLOBAL_SYSEXT, SIDECAR_SYSEXT },
        { nullptr, u".confext.raw", nullptr, CPIO_TARGET_CONFEXT, u"Configuration extension initrd",
          SLOT_CONFEXT, SIDECAR_CONFEXT },
        { u"\\loader\\extensions", u".confext.raw", nullptr, CPIO_TARGET_GLOBAL_CONFEXT,
          u"Global configuration extension initrd", SLOT_GLOBAL_CONFEXT, SIDECAR_CONFEXT },
};

/* A failed archive has logged its error and leaves its flag as it was; an empty one counts
 * as not measured. */
static void generate_sidecar_initrds(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, iovec slots[_INITRD_SLOT_MAX],
                                     int *parameters_measured, int *sysext_measured,
                                     int *confext_measured) {
        assert(loaded_image);

        int *flags[] = { parameters_measured, sysext_measured, confext_measured };
        for (const SidecarArchive &a : sidecar_archives) {
                bool m = false;
                if (pack_cpio(loaded_image, a.dir, a.match_suffix, a.exclude_suffix, &cpio_targets[a.target],
                              a.description, &slots[a.slot], &m) == EFI_SUCCESS)
                        combine_measured_flag(flags[a.flag], m);
        }
}

/* The image's sections that the operating system reads as files under /.extra. */
struct EmbeddedSidecarFile {
        UkiSectionIndex section;
        InitrdSlot slot;
        const CHAR16 *filename;
};
static const EmbeddedSidecarFile embedded_sidecar_files[] = {
        { UKI_SECTION_PCRSIG, SLOT_PCR_SIGNATURE, u"tpm2-pcr-signature.json" },
        { UKI_SECTION_PCRPKEY, SLOT_PCR_PUBLIC_KEY, u"tpm2-pcr-public-key.pem" },
        { UKI_SECTION_PROFILE, SLOT_PROFILE, u"profile" },
        { UKI_SECTION_OSREL, SLOT_OS_RELEASE, u"os-release" },
};

/* Archives of the embedded sidecar files and of the boot secret, unmeasured: the sections
 * were measured as they were found, and the secret must never be. A failed archive leaves
 * its slot empty. */
static void generate_embedded_initrds(EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                                      const PeSectionLocation sections[],
                                      const uint8_t boot_secret[BOOT_SECRET_SIZE],
                                      iovec slots[_INITRD_SLOT_MAX]) {
        assert(loaded_image);

        for (const EmbeddedSidecarFile &f : embedded_sidecar_files) {
                if (sections[f.section].memory_size == 0)
                        continue;
                iovec section = section_span(loaded_image, &sections[f.section]);
                (void) pack_cpio_literal(section.iov_base, section.iov_len,
                                         &cpio_targets[CPIO_TARGET_SIDECAR_FILES], f.filename, nullptr,
                                         &slots[f.slot], nullptr);
        }

        if (!memeqbyte(0, boot_secret, BOOT_SECRET_SIZE))
                (void) pack_cpio_literal(boot_secret, BOOT_SECRET_SIZE, &cpio_targets[CPIO_TARGET_BOOT_SECRET],
                                         u"boot-secret", nullptr, &slots[SLOT_BOOT_SECRET], nullptr);
}

/* Which PCRs the stub extended, for whoever predicts them: each only when every item it
 * counts was measured. Nothing is deleted. */
static void export_stub_pcr_variables(int sections_measured, int parameters_measured,
                                      int sysext_measured, int confext_measured) {
        const struct {
                const CHAR16 *name;
                int measured;
                uint32_t pcr;
        } pcr_variables[] = {
                { u"StubPcrKernelImage", sections_measured, TPM2_PCR_KERNEL_BOOT },
                { u"StubPcrKernelParameters", parameters_measured, TPM2_PCR_KERNEL_CONFIG },
                { u"StubPcrInitRDSysExts", sysext_measured, TPM2_PCR_SYSEXTS },
                { u"StubPcrInitRDConfExts", confext_measured, TPM2_PCR_KERNEL_CONFIG },
        };
        for (const auto &v : pcr_variables)
                if (v.measured > 0)
                        (void) efivar_set_uint64_str16(&LOADER_VENDOR_GUID, v.name, v.pcr, 0);
}

char *pe_section_to_str8(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                         const PeSectionLocation *section) {
        assert(loaded_image);
        assert(section);
        if (section->memory_size == 0)
                return nullptr;
        return xstrndup8((const char *) loaded_image->ImageBase + section->memory_offset,
                         section->memory_size);
}

CHAR16 *pe_section_to_str16(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                            const PeSectionLocation *section) {
        assert(loaded_image);
        assert(section);
        return xstrn8_to_16((const char *) loaded_image->ImageBase + section->memory_offset,
                            section->memory_size);
}

static bool str16_is_empty(const CHAR16 *s) {
        return !s || s[0] == 0;
}

void settle_command_line(EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                         const PeSectionLocation sections[], PoolPtr<CHAR16> *cmdline,
                         int *parameters_measured) {
        assert(loaded_image);
        assert(sections);
        assert(cmdline);

        bool embedded = sections[UKI_SECTION_CMDLINE].memory_size > 0;

        if (!str16_is_empty(*cmdline)) {
                /* Under Secure Boot a signed embedded command line must not be overridden
                 * from outside; without one, a confidential VM's host is not trusted with
                 * it either. */
                if (secure_boot_is_enabled() && (embedded || running_in_confidential_vm()))
                        cmdline->reset();
                else {
                        /* Measured as it was passed: the load options normalised, shell
                         * words as they came. */
                        bool m = false;
                        (void) tpm_log_load_options(*cmdline, &m);
                        combine_measured_flag(parameters_measured, m);
                        return;
                }
        }

        /* None passed, an empty one, or one dropped above: the embedded text, if any. As a
         * section it is in PCR 11 already. */
        cmdline->reset();
        if (embedded)
                cmdline->reset(normalize_command_line(
                                pe_section_to_str16(loaded_image, &sections[UKI_SECTION_CMDLINE])));
}

void cmdline_append_measured(PoolPtr<CHAR16> text, PoolPtr<CHAR16> *cmdline,
                             int *parameters_measured) {
        assert(cmdline);

        if (str16_is_empty(text))
                return;

        bool m = false;
        (void) tpm_log_load_options(text, &m);
        combine_measured_flag(parameters_measured, m);

        if (str16_is_empty(*cmdline))
                cmdline->reset(text.take());
        else
                cmdline->reset(xformat(EFI_SUCCESS, "%ls %ls", cmdline->get(), text.get()));
}

void cmdline_append_addons_and_smbios_extra(const CHAR16 *cmdline_addons,
                                            PoolPtr<CHAR16> *cmdline, int *parameters_measured) {
        assert(cmdline);

        if (!str16_is_empty(cmdline_addons))
                cmdline_append_measured(
                                PoolPtr<CHAR16>(normalize_command_line(xstrdup16(cmdline_addons))),
                                cmdline, parameters_measured);

        /* A confidential VM's host provides SMBIOS: it does not get to extend the command
         * line. */
        if (running_in_confidential_vm())
                return;
        const char *extra = smbios_find_oem_string("io.zelmora.stub.kernel-cmdline-extra=", nullptr);
        if (extra)
                cmdline_append_measured(PoolPtr<CHAR16>(normalize_command_line(xstr8_to_16(extra))),
                                        cmdline, parameters_measured);
}

/* ---- Addons ---- */

void named_addon_release(NamedAddon *addon) {
        pool_free(addon->filename);
        pool_free(addon->blob);
        *addon = NamedAddon{};
}

/* Adds a record of one section of a loaded addon: its name and a copy of the section's bytes,
 * taken before the addon is unloaded. */
static void named_addons_push(NamedAddons *addons, const CHAR16 *filename,
                              const EFI_LOADED_IMAGE_PROTOCOL *addon_image,
                              const PeSectionLocation *section) {
        iovec span = section_span(addon_image, section);
        NamedAddon &record = addons->push(NamedAddon{
                .filename = xstrdup16(filename),
                .blob = xmalloc(span.iov_len),
                .blob_size = span.iov_len,
        });
        memcpy(record.blob, span.iov_base, span.iov_len);
}

/* Whether a directory entry is taken as an addon, tested in this order: not hidden, not a
 * directory, an ASCII name of at most 255 units, ending in ".addon.efi" in any case. */
static bool addon_entry_taken(const EFI_FILE_INFO *info) {
        const CHAR16 *name = info->FileName;
        return name[0] != u'.' && !(info->Attribute & EFI_FILE_DIRECTORY) && is_ascii16(name) &&
               strnlen16(name, 256) <= 255 && endswith_no_case_internal(name, u".addon.efi");
}

/* Orders names by UTF-16 code unit. */
static int compare_names(const void *a, const void *b) {
        return strcmp16((const CHAR16 *) a, (const CHAR16 *) b);
}

EFI_STATUS load_addons_from_dir(EFI_FILE_PROTOCOL *root, const CHAR16 *path, StringList *ret_names) {
        assert(root);
        assert(path);
        assert(ret_names);

        FileHandle dir;
        EFI_STATUS err = open_directory(root, path, dir.out());
        if (err == EFI_NOT_FOUND) {
                ret_names->reset();
                return EFI_SUCCESS;
        }
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Failed to open addons directory '%ls': %m", path);

        /* What was listed when a read fails is released here, before the directory closes. */
        StringList names;
        PoolPtr<EFI_FILE_INFO> info;
        size_t info_size = 0;
        for (;;) {
                err = readdir(dir, &info.p, &info_size);
                if (err != EFI_SUCCESS)
                        return log_error_status(err, "Failed to read addons directory of loaded image: %m");
                if (!info)
                        break;
                if (!addon_entry_taken(info))
                        continue;
                if (!names.make_room())
                        return log_error_status(EFI_OUT_OF_RESOURCES, "Out of memory.");
                names.push(xstrdup16(info->FileName));
        }

        dir.reset();
        sort_pointer_array((void **) names.get(), names.size(), compare_names);
        *ret_names = move(names);
        return EFI_SUCCESS;
}

/* The sections an addon may contribute; an addon with none of them is passed over. */
static constexpr UkiSectionIndex addon_applicable_sections[] = {
        UKI_SECTION_CMDLINE, UKI_SECTION_DTB, UKI_SECTION_DTBAUTO, UKI_SECTION_INITRD,
        UKI_SECTION_UCODE,
};

/* Whether a loaded addon with these sections is taken, tested in this order: EFI_NOT_FOUND
 * when it has no section it may contribute, EFI_UNSUPPORTED when it carries a kernel (a UKI),
 * EFI_INCOMPATIBLE_VERSION when its .uname names another kernel release than uname (NULL:
 * any), else EFI_SUCCESS. */
static EFI_STATUS addon_is_usable(const EFI_LOADED_IMAGE_PROTOCOL *addon_image,
                                  const PeSectionLocation sections[], const char *uname) {
        bool applicable = false;
        for (UkiSectionIndex k : addon_applicable_sections)
                applicable = applicable || sections[k].memory_size > 0;
        if (!applicable)
                return EFI_NOT_FOUND;

        if (sections[UKI_SECTION_LINUX].memory_size > 0)
                return EFI_UNSUPPORTED;

        /* An addon built for one kernel release is for that kernel only. The comparison stops
         * after the addon's .uname, which need not end in a NUL. */
        const PeSectionLocation *addon_uname = &sections[UKI_SECTION_UNAME];
        if (uname && addon_uname->memory_size > 0 &&
            strncmp8(uname, (const char *) addon_image->ImageBase + addon_uname->memory_offset,
                     addon_uname->memory_size) != 0)
                return EFI_INCOMPATIBLE_VERSION;
        return EFI_SUCCESS;
}

/* Takes what a usable addon contributes: its .cmdline text (normalised, after a space) onto
 * *cmdline_addons and a record of its .dtbauto (else .dtb), .initrd and .ucode. */
static void collect_addon(const CHAR16 *name, const EFI_LOADED_IMAGE_PROTOCOL *addon_image,
                          const PeSectionLocation sections[], PoolPtr<CHAR16> *cmdline_addons,
                          AddonRecords *addons) {
        if (sections[UKI_SECTION_CMDLINE].memory_size > 0) {
                PoolPtr<CHAR16> old(cmdline_addons->take());
                PoolPtr<CHAR16> text(normalize_command_line(
                                pe_section_to_str16(addon_image, &sections[UKI_SECTION_CMDLINE])));
                cmdline_addons->reset(xformat(EFI_SUCCESS, "%ls%ls%ls", old ? old.get() : u"",
                                              str16_is_empty(old) ? u"" : u" ", text.get()));
        }

        if (sections[UKI_SECTION_DTBAUTO].memory_size > 0)
                named_addons_push(&addons->devicetree, name, addon_image, &sections[UKI_SECTION_DTBAUTO]);
        else if (sections[UKI_SECTION_DTB].memory_size > 0)
                named_addons_push(&addons->devicetree, name, addon_image, &sections[UKI_SECTION_DTB]);
        if (sections[UKI_SECTION_INITRD].memory_size > 0)
                named_addons_push(&addons->initrd, name, addon_image, &sections[UKI_SECTION_INITRD]);
        if (sections[UKI_SECTION_UCODE].memory_size > 0)
                named_addons_push(&addons->ucode, name, addon_image, &sections[UKI_SECTION_UCODE]);
}

EFI_STATUS load_addons(EFI_HANDLE stub_image, EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                       const CHAR16 *path, const char *uname, PoolPtr<CHAR16> *cmdline_addons,
                       AddonRecords *addons) {
        assert(stub_image);
        assert(loaded_image);
        assert(path);
        assert(cmdline_addons);
        assert(addons);

        if (!loaded_image->DeviceHandle)
                return EFI_SUCCESS;

        FileHandle root;
        EFI_STATUS err = open_volume(loaded_image->DeviceHandle, root.out());
        if (err == EFI_UNSUPPORTED)
                return EFI_SUCCESS; /* a boot without a file system */
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Unable to open root directory: %m");

        StringList names;
        err = load_addons_from_dir(root, path, &names);
        if (err != EFI_SUCCESS)
                return err;

        /* Each addon is loaded, read, copied from and unloaded within one turn. A skipped
         * addon is logged and passed over; the errors that end the directory return. */
        for (const CHAR16 *name : names) {
                /* Released in the reverse order: the path, the addon image, the device path. */
                PoolPtr<EFI_DEVICE_PATH> device_path;
                ImageHandle addon;
                PoolPtr<CHAR16> addon_path(xformat(EFI_SUCCESS, "%ls\\%ls", path, name));

                err = make_file_device_path(loaded_image->DeviceHandle, addon_path, device_path.out());
                if (err != EFI_SUCCESS)
                        return log_error_status(err, "Error making device path for %ls: %m", addon_path.get());

                /* Verified like any image under Secure Boot (by shim when it is there). A refused
                 * image may still come back loaded: the owner unloads it all the same. */
                err = shim_load_image(stub_image, device_path, /* boot_policy= */ false, addon.out());
                if (err != EFI_SUCCESS) {
                        log_error_status(err, "Failed to read '%ls' from '%ls', ignoring: %m", name,
                                         addon_path.get());
                        continue;
                }

                EFI_LOADED_IMAGE_PROTOCOL *addon_image;
                err = handle_protocol(addon.get(), &addon_image);
                if (err != EFI_SUCCESS)
                        return log_error_status(err, "Failed to find protocol in %ls: %m", name);

                PeSectionLocation sections[_UKI_SECTION_MAX + 1] = {};
                err = pe_memory_locate_sections(addon_image->ImageBase, addon_image->ImageSize,
                                                uki_section_names, sections);
                if (err != EFI_SUCCESS) {
                        log_error_status(err, "Unable to locate embedded .cmdline/.dtb/.dtbauto/.efifw/.initrd/.ucode sections in %ls, ignoring: %m", name);
                        continue;
                }

                err = addon_is_usable(addon_image, sections, uname);
                if (err == EFI_NOT_FOUND)
                        log_debug("No applicable .cmdline/.dtb/.dtbauto/.initrd/.ucode sections found in %ls, ignoring.", name);
                else if (err == EFI_UNSUPPORTED)
                        log_error("%ls is a UKI, not an addon, ignoring.", name);
                else if (err == EFI_INCOMPATIBLE_VERSION)
                        log_error(".uname mismatch between %ls and UKI, ignoring", name);
                else
                        collect_addon(name, addon_image, sections, cmdline_addons, addons);
        }
        return EFI_SUCCESS;
}

void load_all_addons(EFI_HANDLE stub_image, EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                     const char *uname, PoolPtr<CHAR16> *cmdline_addons, AddonRecords *addons) {
        assert(loaded_image);

        EFI_STATUS err = load_addons(stub_image, loaded_image, u"\\loader\\addons", uname,
                                     cmdline_addons, addons);
        if (err != EFI_SUCCESS)
                log_error_status(err, "Error loading global addons, ignoring: %m");

        PoolPtr<CHAR16> dir(extra_dir_from_image_path(loaded_image->FilePath));
        if (!dir)
                return;
        err = load_addons(stub_image, loaded_image, dir, uname, cmdline_addons, addons);
        if (err != EFI_SUCCESS)
                log_error_status(err, "Error loading UKI-specific addons, ignoring: %m");
}

/* ---- The initrd list ---- */

/* Measures one addon record into PCR 12 as a tagged event described by its file name and
 * folds the result into *parameters_measured. */
static EFI_STATUS measure_addon(const NamedAddon *addon, uint32_t event_id,
                                int *parameters_measured) {
        bool m = false;
        EFI_STATUS err = tpm_log_tagged_event(TPM2_PCR_KERNEL_CONFIG, addon->blob, addon->blob_size,
                                              event_id, addon->filename, &m);
        if (err != EFI_SUCCESS)
                return err;
        combine_measured_flag(parameters_measured, m);
        return EFI_SUCCESS;
}

/* Measures one addon record and, once measured, appends it when it holds data. */
static EFI_STATUS measure_and_append_addon(const NamedAddon *addon, uint32_t event_id,
                                           InitrdList *initrds, int *parameters_measured) {
        EFI_STATUS err = measure_addon(addon, event_id, parameters_measured);
        if (err != EFI_SUCCESS)
                return err;
        if (addon->blob && addon->blob_size > 0)
                initrds->push(iovec{ addon->blob, addon->blob_size });
        return EFI_SUCCESS;
}

void measure_and_append_ucode_addons(const NamedAddons &ucode_addons, InitrdList *initrds,
                                     int *parameters_measured) {
        /* Last to first: the addon read last, the most specific one (the image's own
         * directory is read after the global one), becomes the first archive of the initrd. */
        for (size_t i = ucode_addons.size(); i > 0; i--) {
                const NamedAddon *addon = &ucode_addons[i - 1];
                EFI_STATUS err = measure_and_append_addon(addon, TAG_UCODE_ADDON, initrds,
                                                          parameters_measured);
                if (err != EFI_SUCCESS) {
                        log_error_status(err, "Unable to extend PCR %i with UCODE addon '%ls': %m",
                                         (int) TPM2_PCR_KERNEL_CONFIG, addon->filename);
                        return;
                }
        }
}

void measure_and_append_initrd_addons(const NamedAddons &initrd_addons, InitrdList *initrds,
                                      int *parameters_measured) {
        for (const NamedAddon &addon : initrd_addons) {
                EFI_STATUS err = measure_and_append_addon(&addon, TAG_INITRD_ADDON, initrds,
                                                          parameters_measured);
                if (err != EFI_SUCCESS) {
                        log_error_status(err, "Unable to extend PCR %i with INITRD addon '%ls': %m",
                                         (int) TPM2_PCR_KERNEL_CONFIG, addon.filename);
                        return;
                }
        }
}

/* Installs the image's device tree: the .dtbauto chosen for this machine, else .dtb. */
static void install_embedded_devicetree(EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                                        const PeSectionLocation sections[],
                                        DevicetreeState *state) {
        assert(loaded_image);
        assert(state);

        const PeSectionLocation *dtb = nullptr;
        if (sections[UKI_SECTION_DTBAUTO].memory_size > 0)
                dtb = &sections[UKI_SECTION_DTBAUTO];
        else if (sections[UKI_SECTION_DTB].memory_size > 0)
                dtb = &sections[UKI_SECTION_DTB];
        else
                return;

        iovec span = section_span(loaded_image, dtb);
        EFI_STATUS err = devicetree_install_from_memory(state, span.iov_base, span.iov_len);
        if (err != EFI_SUCCESS) {
                /* Undone at once, so that the state is empty for the addons' trees. */
                devicetree_uninstall(state);
                log_error_status(err, "Error loading embedded devicetree, ignoring: %m");
        }
}

void install_addon_devicetrees(DevicetreeState *state, const NamedAddon *addons, size_t n_addons,
                               int *parameters_measured) {
        assert(addons || n_addons == 0);

        for (size_t i = 0; i < n_addons; i++) {
                const NamedAddon *addon = &addons[i];
                /* Each tree goes over the one installed before it; the state keeps only this
                 * last installation, which a failed boot undoes. A failed install is undone
                 * at once and leaves the state as it was: installing into the state itself
                 * would overwrite the earlier installation's record halfway. */
                DevicetreeState next = {};
                EFI_STATUS err = devicetree_install_from_memory(&next, addon->blob,
                                                                addon->blob_size);
                if (err != EFI_SUCCESS) {
                        devicetree_uninstall(&next);
                        log_error_status(err, "Error loading addon devicetree, ignoring: %m");
                        continue;
                }
                *state = next;
                err = measure_addon(addon, TAG_DEVICETREE_ADDON, parameters_measured);
                if (err != EFI_SUCCESS) {
                        /* The tree stays installed but is not in PCR 12. */
                        combine_measured_flag(parameters_measured, false);
                        log_error_status(err, "Unable to extend PCR %i with DTB addon '%ls': %m",
                                         (int) TPM2_PCR_KERNEL_CONFIG, addon->filename);
                        return;
                }
        }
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

/* The fourteen initrd slots; the owned ones are released when the owner goes. */
struct InitrdSlots {
        iovec slots[_INITRD_SLOT_MAX] = {};
        /* Set when the initrd device may still hand out a slot: then nothing is released. */
        bool kept = false;
        InitrdSlots() = default;
        InitrdSlots(const InitrdSlots &) = delete;
        InitrdSlots &operator=(const InitrdSlots &) = delete;
        ~InitrdSlots() {
                if (!kept)
                        initrd_slots_free(slots);
        }
        operator iovec *() { return slots; }
};

/* Everything one run of the boot sequence holds. It starts empty and lives for the run.
 *
 * The owning members release their buffers when run() returns, the LAST DECLARED FIRST: first
 * what the release after the kernel's return gives back, then what the cleanup gives back. A
 * new buffer joins as one owning member at the place of its release, so the full order, top
 * down, reads: the device-tree state (put back last), cmdline, cmdline_addons, the slots, the
 * kernel release text, the list; then the boot secret (wiped), the devicetree, initrd and
 * microcode addon arrays, and the joined pages (released first). A new step only fills
 * members; plain values such as the measured flags go above the owners. */
struct BootState {
        EFI_LOADED_IMAGE_PROTOCOL *loaded_image = nullptr; /* the firmware's */
        uint32_t profile = 0;
        /* The located sections; they point into the image. */
        PeSectionLocation sections[_UKI_SECTION_MAX + 1] = {};
        /* What the kernel gets: nothing, the single list entry or the joined pages. */
        iovec initrd = {};
        /* Set by linux_exec() when the initrd device could not be withdrawn. */
        bool initrd_device_kept = false;
        /* The measured flags: -1 nothing counted yet, 0 something not measured, 1 all. */
        int sections_measured = -1;
        int parameters_measured = -1;
        int sysext_measured = -1;
        int confext_measured = -1;

        /* ---- the cleanup, released from the bottom up ---- */
        /* The last device-tree installation, undone last of all. */
        DevicetreeInstallation devicetree;
        PoolPtr<CHAR16> cmdline;
        /* The addons' command-line text, joined. */
        PoolPtr<CHAR16> cmdline_addons;
        InitrdSlots initrd_slots;
        /* The kernel release: a copy of .uname, which addons must match. */
        PoolPtr<char> uname;
        /* The list handed to the join; its entries only point at slots, addon records or
         * into the image. */
        InitrdList initrds;

        /* ---- the release after the kernel came back, released from the bottom up ---- */
        Secret<uint8_t[BOOT_SECRET_SIZE]> boot_secret; /* all zero when none was derived */
        /* The addons' devicetree, initrd and microcode records (released microcode first). */
        AddonRecords addons;
        /* The joined initrd, wiped as it goes: it holds the credentials and the boot secret
         * too. */
        SecretPages initrd_pages;

        BootState() = default;
        BootState(const BootState &) = delete;
        BootState &operator=(const BootState &) = delete;
        ~BootState();
};

/* The initrd device may still hand out the initrd to whoever asks next: leave its memory to
 * it, whether the joined pages or the slot it came from. An owner that joins later and that
 * the initrd may point into (the initrd addon array) is to be kept here as well. */
static void keep_initrd_memory(BootState *s) {
        log_error("Initrd device could not be withdrawn, keeping its memory.");
        bool joined = s->initrd_pages.pages.n_pages != 0;
        (void) s->initrd_pages.take();
        s->initrd_slots.kept = true;
        /* Without a join the initrd is the single list entry, which may be an addon's
         * initrd or microcode record, handed over uncopied. */
        if (!joined) {
                (void) s->addons.initrd.take();
                (void) s->addons.ucode.take();
        }
}

BootState::~BootState() {
        if (initrd_device_kept)
                keep_initrd_memory(this);
}

/* The list handed to the join: the non-empty slots, in slot order, which is the order in
 * which the kernel unpacks them. */
static void initrds_append_slots(iovec slots[_INITRD_SLOT_MAX], InitrdList *initrds) {
        for (size_t i = 0; i < _INITRD_SLOT_MAX; i++)
                if (iovec_is_set(&slots[i]))
                        initrds->push(slots[i]);
}

/* The initrd for the kernel: none, the single list entry uncopied, or two and more joined
 * into new pages; the slots are released as soon as they were copied. Only the join can
 * fail. */
static EFI_STATUS choose_initrd(const InitrdList &initrds, iovec slots[_INITRD_SLOT_MAX],
                                SecretPages *ret_pages, iovec *ret_initrd) {
        if (initrds.size() == 1) {
                *ret_initrd = initrds[0];
                return EFI_SUCCESS;
        }
        if (initrds.empty())
                return EFI_SUCCESS;

        size_t size;
        EFI_STATUS err = combine_initrds(initrds.get(), initrds.size(), ret_pages->out(), &size);
        if (err != EFI_SUCCESS)
                return err;
        *ret_initrd = iovec{ PHYSICAL_ADDRESS_TO_POINTER(ret_pages->pages.addr), size };
        initrd_slots_free(slots);
        return EFI_SUCCESS;
}

EFI_STATUS run(EFI_HANDLE stub_image) {
        assert(stub_image);

        /* Whatever the state holds is released when run() returns, on every exit. */
        BootState s;
        EFI_STATUS err;

        /* SMBIOS may change the log level before anything is logged. */
        log_set_max_level_from_smbios();

        /* The stub's own record: where the image lies and what it was passed. */
        err = handle_protocol(stub_image, &s.loaded_image);
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Error getting a LoadedImageProtocol handle: %m");

        /* The passed command line and the profile number. */
        process_arguments(stub_image, s.loaded_image, s.cmdline.out(), &s.profile);

        /* The image's sections: the base ones with the chosen profile's laid over them. */
        err = find_sections(s.loaded_image, s.profile, s.sections);
        if (err != EFI_SUCCESS)
                return err;

        /* The profile number into PCR 12, the sections' names and contents into PCR 11. */
        measure_sections(s.loaded_image, s.profile, s.sections, &s.sections_measured,
                         &s.parameters_measured);

        /* The splash, when the image has one. */
        display_splash(s.loaded_image, s.sections);

        /* A fresh seed for the kernel and one kept on the ESP for the next boot. */
        refresh_random_seed(s.loaded_image);

        /* The boot secret; without one the boot goes on without it. */
        memset(s.boot_secret.value, 0, sizeof(s.boot_secret.value));
        (void) prepare_boot_secret(s.loaded_image, &s.sections[UKI_SECTION_OSREL], s.boot_secret.value);

        /* The kernel release, which addons are checked against. */
        s.uname.reset(pe_section_to_str8(s.loaded_image, &s.sections[UKI_SECTION_UNAME]));

        /* The passed command line (measured) or the embedded one. */
        settle_command_line(s.loaded_image, s.sections, &s.cmdline, &s.parameters_measured);

        /* Addons from the boot volume: their text and their devicetree, initrd and
         * microcode records. */
        load_all_addons(stub_image, s.loaded_image, s.uname, &s.cmdline_addons, &s.addons);

        /* The addon text and then the SMBIOS extra, each measured, onto the command line. */
        cmdline_append_addons_and_smbios_extra(s.cmdline_addons, &s.cmdline,
                                               &s.parameters_measured);

        /* console= words for a single VirtIO console, after every measurement: unmeasured. */
        cmdline_append_console(&s.cmdline);

        /* The Loader variables a boot manager did not set, then the stub's own. */
        export_common_variables(s.loaded_image);
        export_stub_variables(s.loaded_image, s.profile);

        /* The machine's SMBIOS identity into PCR 1, once per boot. */
        measure_smbios_structures();

        /* The image's device tree replaces the firmware's; a failed boot puts it back. */
        install_embedded_devicetree(s.loaded_image, s.sections, s.devicetree.get());
        /* The addons' trees in reading order, each over the one before and measured. */
        install_addon_devicetrees(s.devicetree.get(), s.addons.devicetree.get(),
                                  s.addons.devicetree.size(), &s.parameters_measured);

        /* An initrd an earlier loader published, kept for the kernel. */
        acquire_previous_initrd(&s.initrd_slots[SLOT_PREVIOUS_INITRD]);

        /* Credentials and extensions from the drop-in directories, measured. */
        generate_sidecar_initrds(s.loaded_image, s.initrd_slots, &s.parameters_measured,
                                 &s.sysext_measured, &s.confext_measured);

        /* The embedded sidecar files and the boot secret as files under /.extra. */
        generate_embedded_initrds(s.loaded_image, s.sections, s.boot_secret.value, s.initrd_slots);

        /* The image's own .ucode and .initrd, uncopied, into their slots. */
        lookup_embedded_initrds(s.loaded_image, s.sections, s.initrd_slots);

        /* The list of initrds, in the order the kernel receives them: the microcode addons
         * (each measured), the slots, the initrd addons (each measured). */
        measure_and_append_ucode_addons(s.addons.ucode, &s.initrds, &s.parameters_measured);
        initrds_append_slots(s.initrd_slots, &s.initrds);
        measure_and_append_initrd_addons(s.addons.initrd, &s.initrds, &s.parameters_measured);

        /* Which PCRs the stub extended. */
        export_stub_pcr_variables(s.sections_measured, s.parameters_measured, s.sysext_measured,
                                  s.confext_measured);

        /* The initrd for the kernel; a failed join ends the boot here. */
        err = choose_initrd(s.initrds, s.initrd_slots, &s.initrd_pages, &s.initrd);
        if (err != EFI_SUCCESS)
                return err;

        /* The kernel, with the command line and the initrd; back here only when it could not
         * be started or returned. */
        iovec kernel = section_span(s.loaded_image, &s.sections[UKI_SECTION_LINUX]);
        err = linux_exec(stub_image, s.cmdline, &kernel, &s.initrd, &s.initrd_device_kept);

        /* The kernel did not start or came back: the console shows text again. */
        (void) set_graphics_mode(false);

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
