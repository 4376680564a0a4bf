/*
 * Hashes data into TPM2 PCRs and confidential-computing registers and has the firmware log a
 * record for each measurement. The public calls check their arguments and meet in tpm_log_event(),
 * which looks up both protocols and hands the data to one helper per protocol. Each helper builds
 * a temporary record whose event data carries the description, while the hash is taken over the
 * caller's data. No state is kept between calls, so they may come in any order.
 */
#include "measure.h"

#include "efi-log.h"
#include "efi-string.h"
#include "efi-tcg.h"
#include "util.h"

namespace zl {

/* Bytes of a description with its NUL. */
static size_t description_size(const CHAR16 *description) {
        // The NUL is part of the logged text: u"smbios:type1" has 12 characters and gives (12 + 1)
        // * 2 = 26 bytes. The description must not be NULL here.
        return (strnlen16(description, SIZE_MAX) + 1) * sizeof(CHAR16);
}

/* The TPM2 protocol when it reports a present TPM, else NULL; the protocol version when asked. */
static EFI_TCG2_PROTOCOL *tcg2_interface_check(EFI_TCG2_VERSION *ret_version) {
        EFI_TCG2_PROTOCOL *tcg;
        if (locate_protocol(&tcg) != EFI_SUCCESS)
                return nullptr;

        EFI_TCG2_BOOT_SERVICE_CAPABILITY capability{};
        // Size goes in as the room the caller offers and comes back as what the firmware filled
        // in, which the check below relies on.
        capability.Size = sizeof(capability);
        if (tcg->GetCapability(tcg, &capability) != EFI_SUCCESS)
                return nullptr;

        /* Firmware of an older revision returns a shorter record: it must at least reach past
         * TPMPresentFlag. */
        if (capability.Size < offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, TPMPresentFlag) + 1)
                return nullptr;
        // The protocol can be installed on a machine whose TPM is absent or switched off, so
        // finding it does not settle the matter.
        if (!(capability.TPMPresentFlag & 1))
                return nullptr;

        // Written only once every check has passed; a caller that gets NULL finds its version
        // unchanged.
        if (ret_version)
                *ret_version = capability.ProtocolVersion;
        return tcg;
}

/* The confidential-computing protocol when it keeps a TCG2-format log, else NULL. */
static EFI_CC_MEASUREMENT_PROTOCOL *cc_protocol_check(void) {
        EFI_CC_MEASUREMENT_PROTOCOL *cc;
        if (locate_protocol(&cc) != EFI_SUCCESS)
                return nullptr;

        EFI_CC_BOOT_SERVICE_CAPABILITY capability{};
        capability.Size = sizeof(capability);
        if (cc->GetCapability(cc, &capability) != EFI_SUCCESS)
                return nullptr;
        // The records built here follow the TCG2 layout, so a protocol that does not list that log
        // format counts as absent.
        if (!(capability.SupportedEventLogs & EFI_CC_EVENT_LOG_FORMAT_TCG_2))
                return nullptr;
        return cc;
}

/* A new record of either protocol: both share one layout (Size, the 14-byte header, the event
 * data). The caller fills in the register index and the event data. */
static_assert(EFI_TCG2_EVENT_HEADER_VERSION == EFI_CC_EVENT_HEADER_VERSION);
template <typename E> static E *xnew_event(uint32_t event_type, size_t event_size) {
        // The size counts from the start of Event, not from sizeof(E), so no structure padding
        // gets into the record. A 26-byte description gives 4 + 14 + 26 = 44 bytes.
        size_t total = offsetof(E, Event) + event_size;
        E *event = (E *) xmalloc(total);
        event->Size = total;
        // HeaderSize covers the header alone, without the Size field before it and the event data
        // after it.
        event->Header.HeaderSize = sizeof(event->Header);
        event->Header.HeaderVersion = EFI_TCG2_EVENT_HEADER_VERSION;
        event->Header.EventType = event_type;
        return event;
}

// Extends the register that stands for pcrindex. The firmware chooses the mapping, so the index is
// asked for on each call and goes into the record in place of the PCR number.
static EFI_STATUS cc_measure_to_mr_and_ipl_event_log(EFI_CC_MEASUREMENT_PROTOCOL *cc,
                                                     uint32_t pcrindex, const void *data,
                                                     size_t size, const CHAR16 *description) {
        uint32_t mr;
        // Every mapping failure becomes EFI_NOT_FOUND, before anything is allocated or extended.
        if (cc->MapPcrToMrIndex(cc, pcrindex, &mr) != EFI_SUCCESS)
                return EFI_NOT_FOUND;

        size_t l = description_size(description);
        PoolPtr<EFI_CC_EVENT> event(xnew_event<EFI_CC_EVENT>(EV_IPL, l));
        event->Header.MrIndex = mr;
        memcpy(event->Event, description, l);

        // The flags are 0, so the firmware both extends the register and logs the record. The hash
        // covers size bytes at data; the description is only logged. The record is freed on
        // return.
        return cc->HashLogExtendEvent(cc, 0, POINTER_TO_PHYSICAL_ADDRESS(data), size,
                                      event.get());
}

// The TPM2 counterpart of the helper above: the PCR number goes into the header directly, with no
// mapping step that could fail.
static EFI_STATUS tpm2_measure_to_pcr_and_ipl_event_log(EFI_TCG2_PROTOCOL *tcg,
                                                        uint32_t pcrindex, const void *data,
                                                        size_t size,
                                                        const CHAR16 *description) {
        size_t l = description_size(description);
        PoolPtr<EFI_TCG2_EVENT> event(xnew_event<EFI_TCG2_EVENT>(EV_IPL, l));
        event->Header.PCRIndex = pcrindex;
        memcpy(event->Event, description, l);

        return tcg->HashLogExtendEvent(tcg, 0, POINTER_TO_PHYSICAL_ADDRESS(data), size,
                                       event.get());
}

// Nests a tagged event inside the record's event data: id, length of the text, then the text. The
// verifier can thus tell events apart by number and need not parse the description.
static EFI_STATUS tpm2_measure_to_pcr_and_tagged_event_log(EFI_TCG2_PROTOCOL *tcg,
                                                           uint32_t pcrindex,
                                                           const void *data, size_t size,
                                                           uint32_t event_id,
                                                           const CHAR16 *description) {
        size_t l = description_size(description);
        // Room for both the tagged event's fixed part and the text: with a 26-byte description the
        // record is 18 + 8 + 26 = 52 bytes.
        PoolPtr<EFI_TCG2_EVENT> event(
                        xnew_event<EFI_TCG2_EVENT>(EV_EVENT_TAG, sizeof(TCG_PCClientTaggedEvent) + l));
        event->Header.PCRIndex = pcrindex;
        TCG_PCClientTaggedEvent *tagged = (TCG_PCClientTaggedEvent *) event->Event;
        tagged->taggedEventID = event_id;
        // Counts the text only, not the id and length fields in front of it.
        tagged->taggedEventDataSize = l;
        memcpy(tagged->taggedEventData, description, l);

        return tcg->HashLogExtendEvent(tcg, 0, POINTER_TO_PHYSICAL_ADDRESS(data), size,
                                       event.get());
}

bool tcg2_available(void) {
        return tcg2_interface_check(nullptr);
}

bool measurement_available(void) {
        return tcg2_interface_check(nullptr) || cc_protocol_check();
}

/* Both measuring calls: event_id 0 asks for an EV_IPL record from the TPM2 too. */
static EFI_STATUS tpm_log_event(uint32_t pcrindex, const void *data, size_t size,
                                uint32_t event_id, const CHAR16 *description,
                                bool *ret_measured) {
        // This comes before any protocol lookup or use of description, which is why the callers'
        // asserts let description be NULL for this index.
        if (pcrindex == UINT32_MAX) {
                if (ret_measured)
                        *ret_measured = false;
                return EFI_SUCCESS;
        }

        bool measured = false;
        // A guest may offer both protocols. The order matters on failure: an error here returns
        // before the TPM2 is touched, so the PCR is not extended either.
        EFI_CC_MEASUREMENT_PROTOCOL *cc = cc_protocol_check();
        if (cc) {
                EFI_STATUS err = cc_measure_to_mr_and_ipl_event_log(cc, pcrindex, data, size,
                                                                    description);
                if (err != EFI_SUCCESS)
                        return err;
                measured = true;
        }

        EFI_TCG2_PROTOCOL *tcg = tcg2_interface_check(nullptr);
        if (tcg) {
                // Only the TPM2 record depends on event_id; the helper used above takes no id and
                // writes EV_IPL in both cases.
                EFI_STATUS err = event_id == 0 ?
                                tpm2_measure_to_pcr_and_ipl_event_log(tcg, pcrindex, data,
                                                                      size, description) :
                                tpm2_measure_to_pcr_and_tagged_event_log(
                                                tcg, pcrindex, data, size, event_id, description);
                if (err != EFI_SUCCESS)
                        return err;
                measured = true;
        }

        // Still false when neither protocol was usable, which counts as success: a machine without
        // a TPM boots on, and the caller learns from the flag that nothing was logged.
        if (ret_measured)
                *ret_measured = measured;
        return EFI_SUCCESS;
}

EFI_STATUS tpm_log_ipl_event(uint32_t pcrindex, const void *data, size_t size,
                             const CHAR16 *description, bool *ret_measured) {
        assert(description || pcrindex == UINT32_MAX);
        return tpm_log_event(pcrindex, data, size, 0, description, ret_measured);
}

EFI_STATUS tpm_log_tagged_event(uint32_t pcrindex, const void *data, size_t size,
                                uint32_t event_id, const CHAR16 *description,
                                bool *ret_measured) {
        assert(description || pcrindex == UINT32_MAX);
        // 0 is how tpm_log_event() recognises a request for an EV_IPL record, so a zero id would
        // silently lose the tag.
        assert(event_id > 0);
        return tpm_log_event(pcrindex, data, size, event_id, description, ret_measured);
}

EFI_STATUS tpm_log_ipl_event_str8(uint32_t pcrindex, const void *data, size_t size,
                                  const char *description, bool *ret_measured) {
        // A NULL description is passed on as NULL, leaving it to the assert in tpm_log_ipl_event()
        // to decide whether the PCR allows that. The converted text is needed only during the
        // call, since the record takes a copy.
        PoolPtr<CHAR16> c(description ? xstrn8_to_16(description, SIZE_MAX) : nullptr);
        return tpm_log_ipl_event(pcrindex, data, size, c.get(), ret_measured);
}

EFI_STATUS tpm_log_load_options(const CHAR16 *load_options, bool *ret_measured) {
        assert(load_options);

        // The same text is both the hashed data and the logged description, so the log shows
        // exactly what was measured. For u"quiet" that is (5 + 1) * 2 = 12 bytes, NUL included.
        EFI_STATUS err = tpm_log_ipl_event(TPM2_PCR_KERNEL_CONFIG, load_options,
                                           description_size(load_options), load_options,
                                           ret_measured);
        if (err != EFI_SUCCESS)
                return log_error_status(
                                err,
                                "Unable to add load options (i.e. kernel command) line measurement to PCR %i: %m",
                                (int) TPM2_PCR_KERNEL_CONFIG);
        return EFI_SUCCESS;
}

uint32_t tpm_get_active_pcr_banks(void) {
        EFI_TCG2_VERSION version{};
        // One capability query answers both whether a TPM is present and which protocol version it
        // speaks; version is read only when tcg is not NULL.
        EFI_TCG2_PROTOCOL *tcg = tcg2_interface_check(&version);
        if (!tcg)
                return 0;

        /* GetActivePcrBanks came with revision 1.1 of the protocol. */
        if (version.Major == 0 || (version.Major == 1 && version.Minor == 0)) {
                // Versions 0.x and 1.0 end here without calling the missing function; 1.1 and
                // later go on to ask the firmware.
                log_debug("TCG protocol too old for GetActivePcrBanks(), returning wildcard bank information.");
                return UINT32_MAX;
        }

        uint32_t banks;
        EFI_STATUS err = tcg->GetActivePcrBanks(tcg, &banks);
        if (err != EFI_SUCCESS) {
                log_warning_status(err, "Failed to get TPM2 active PCR banks, assuming none: %m");
                return 0;
        }
        return banks;
}

} /* namespace zl */
