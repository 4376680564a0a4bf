/*
 * Hashes the SMBIOS structures of three types into PCR 1, each as a tagged event of its own. The
 * entry point first makes sure that something can measure and that no earlier stage did, then
 * hands a callback to the walker; the callback picks tag and description by structure type and
 * passes the bytes on to the TPM helper. One context lives for the whole walk, and its two flags
 * decide at the end whether LoaderPcrSMBIOS is set.
 */
#include "measure-smbios.h"

#include "efi-efivars.h"
#include "efi-log.h"
#include "efi-string.h"
#include "measure.h"
#include "util.h"

namespace zl {

void measure_smbios_raw(const void *data, size_t size, uint32_t event_id,
                        const CHAR16 *description, SmbiosMeasurementContext *ctx) {
        assert(data);
        assert(ctx);

        bool measured = false;
        EFI_STATUS err = tpm_log_tagged_event(TPM2_PCR_PLATFORM_CONFIG, data, size, event_id,
                                              description, &measured);
        if (err != EFI_SUCCESS) {
                log_error_status(err, "Unable to measure SMBIOS structure (%ls): %m", description);
                // Nothing clears this flag again, so one failed structure keeps LoaderPcrSMBIOS
                // unset even when all the others were logged.
                ctx->failed = true;
                return;
        }
        // Success alone is not enough: the call also succeeds when no usable protocol took the
        // event.
        if (measured)
                ctx->measured = true;
}

bool measure_smbios_object(const SmbiosHeader *header, size_t size, void *userdata) {
        SmbiosMeasurementContext *ctx = (SmbiosMeasurementContext *) userdata;
        assert(header);
        assert(ctx);

        switch (header->type) {
        case SMBIOS_TYPE_SYSTEM_INFORMATION:
                /* Wake-up Type tells how this boot started, not what the machine is: it is
                 * measured as 0 so that the PCR stays predictable. */
                if (header->length > offsetof(SmbiosTableType1, wake_up_type)) {
                        // The byte is cleared in a copy, so the firmware's own table stays as it
                        // is. A structure too short to hold the field takes the other branch,
                        // since the write would land outside its formatted area.
                        PoolPtr<uint8_t> copy((uint8_t *) xmalloc(size));
                        memcpy(copy.get(), header, size);
                        copy[offsetof(SmbiosTableType1, wake_up_type)] = 0;
                        measure_smbios_raw(copy.get(), size, TAG_SMBIOS_TYPE1, u"smbios:type1", ctx);
                } else
                        measure_smbios_raw(header, size, TAG_SMBIOS_TYPE1, u"smbios:type1", ctx);
                break;
        case SMBIOS_TYPE_BASEBOARD_INFORMATION:
                measure_smbios_raw(header, size, TAG_SMBIOS_TYPE2, u"smbios:type2", ctx);
                break;
        case SMBIOS_TYPE_OEM_STRINGS:
                measure_smbios_raw(header, size, TAG_SMBIOS_TYPE11, u"smbios:type11", ctx);
                break;
        default:
                break;
        }
        return true;
}

void measure_smbios_structures(void) {
        if (!measurement_available())
                return;

        /* An earlier stage of this boot measured them already. */
        if (efivar_get_raw_full(&LOADER_VENDOR_GUID, u"LoaderPcrSMBIOS", nullptr, nullptr,
                                nullptr) == EFI_SUCCESS)
                return;

        SmbiosMeasurementContext ctx = {};
        smbios_foreach(measure_smbios_object, &ctx);

        if (ctx.measured && !ctx.failed)
                (void) efivar_set_uint64_str16(&LOADER_VENDOR_GUID, u"LoaderPcrSMBIOS", 1, 0);
}

} /* namespace zl */
