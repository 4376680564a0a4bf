/* The fake TCG2 protocol. */
#include "fake-tcg2.h"

#include <cstring>

namespace fake {

using namespace zl;

// Returns from the calling function itself and comes first in each, so an injected status wins
// over the argument checks and leaves no trace in the unit. member must be a string literal, since
// it is joined to "Tcg2." at compile time.
#define TCG2_ENTER(member)                                                                    \
        do {                                                                                  \
                EFI_STATUS _inj = Firmware::current().injected("Tcg2." member);               \
                if (_inj != EFI_SUCCESS)                                                      \
                        return _inj;                                                          \
        } while (0)

static EFI_STATUS get_capability(EFI_TCG2_PROTOCOL *self, EFI_TCG2_BOOT_SERVICE_CAPABILITY *cap) {
        TCG2_ENTER("GetCapability");
        if (!self || !cap)
                return EFI_INVALID_PARAMETER;
        Firmware &f = Firmware::current();
        Tcg2 &t = tcg2(f);
        // Recorded before the size check, so sizes that are turned away show up too.
        t.capability_sizes_asked.push_back(cap->Size);
        // Only Size is written here: a caller with a short record learns how much to allocate and
        // can ask again.
        if (cap->Size < sizeof(EFI_TCG2_BOOT_SERVICE_CAPABILITY)) {
                cap->Size = sizeof(EFI_TCG2_BOOT_SERVICE_CAPABILITY);
                return EFI_BUFFER_TOO_SMALL;
        }
        EFI_TCG2_BOOT_SERVICE_CAPABILITY c{};
        // Capped because Size is one byte: 300 would otherwise wrap to 44. cap->Size must be read
        // here, before the copy below overwrites it.
        c.Size = uint8_t(std::min<size_t>(0xFF, f.reported_size(t.reported_size, cap->Size)));
        c.StructureVersion = { 1, 1 };
        c.ProtocolVersion = t.protocol_version;
        c.HashAlgorithmBitmap = EFI_TCG2_BOOT_HASH_ALG_SHA256;
        c.SupportedEventLogs = t.supported_event_logs;
        c.MaxCommandSize = 4096;
        c.MaxResponseSize = 4096;
        c.ManufacturerID = 0x5a4c4d52; /* "ZLMR" */
        c.NumberOfPCRBanks = 1;
        c.ActivePcrBanks = t.active_banks;
        std::memcpy(cap, &c, sizeof(c));
        /* The present flag is a byte; a firmware may put any value in it. */
        std::memcpy((uint8_t *) cap + offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, TPMPresentFlag),
                    &t.present_flag, 1);
        return EFI_SUCCESS;
}

static EFI_STATUS get_event_log(EFI_TCG2_PROTOCOL *, uint32_t, EFI_PHYSICAL_ADDRESS *,
                                EFI_PHYSICAL_ADDRESS *, BOOLEAN *) {
        TCG2_ENTER("GetEventLog");
        return EFI_UNSUPPORTED;
}

static EFI_STATUS hash_log_extend_event(EFI_TCG2_PROTOCOL *self, uint64_t flags,
                                        EFI_PHYSICAL_ADDRESS data, uint64_t size,
                                        EFI_TCG2_EVENT *event) {
        TCG2_ENTER("HashLogExtendEvent");
        if (!self)
                return EFI_INVALID_PARAMETER;
        Tcg2 &t = tcg2(Firmware::current());
        EventRecord r;
        // A null event can't be read for its PCR index, so 0 stands in and take_event() gets the
        // null pointer itself. 23 is the last index of pcrs.
        EFI_STATUS err = take_event(event, event ? event->Header.PCRIndex : 0, 23, flags, data,
                                    size, sha256, &r);
        if (err != EFI_SUCCESS)
                return err;
        // Extends before storing, because std::move() gives r's digest away. A failure above
        // leaves both the PCRs and the log as they were.
        t.pcrs[r.index] = extend(t.pcrs[r.index], r.digest);
        t.log.push_back(std::move(r));
        return EFI_SUCCESS;
}

static EFI_STATUS submit_command(EFI_TCG2_PROTOCOL *, uint32_t, uint8_t *, uint32_t, uint8_t *) {
        TCG2_ENTER("SubmitCommand");
        return EFI_UNSUPPORTED;
}

// Answers from the same active_banks as GetCapability, so the two agree whatever a test sets.
static EFI_STATUS get_active_pcr_banks(EFI_TCG2_PROTOCOL *self, uint32_t *banks) {
        TCG2_ENTER("GetActivePcrBanks");
        if (!self || !banks)
                return EFI_INVALID_PARAMETER;
        *banks = tcg2(Firmware::current()).active_banks;
        return EFI_SUCCESS;
}

static EFI_STATUS set_active_pcr_banks(EFI_TCG2_PROTOCOL *, uint32_t) {
        TCG2_ENTER("SetActivePcrBanks");
        return EFI_UNSUPPORTED;
}

static EFI_STATUS get_result_of_set_active_pcr_banks(EFI_TCG2_PROTOCOL *, uint32_t *,
                                                     uint32_t *) {
        TCG2_ENTER("GetResultOfSetActivePcrBanks");
        return EFI_UNSUPPORTED;
}

Tcg2::Tcg2() {
        // Gives each PCR its 32 zero bytes before the first extend.
        clear();
        protocol.GetCapability = get_capability;
        protocol.GetEventLog = get_event_log;
        protocol.HashLogExtendEvent = hash_log_extend_event;
        protocol.SubmitCommand = submit_command;
        protocol.GetActivePcrBanks = get_active_pcr_banks;
        protocol.SetActivePcrBanks = set_active_pcr_banks;
        protocol.GetResultOfSetActivePcrBanks = get_result_of_set_active_pcr_banks;
}

// Leaves the reported capability settings and the installed protocol alone, so a test can start a
// fresh log without setting up again.
void Tcg2::clear() {
        for (Digest &p : pcrs)
                p.assign(32, 0);
        log.clear();
        capability_sizes_asked.clear();
}

void Tcg2::install() {
        Firmware &f = Firmware::current();
        // handle holds just the latest installation, so call remove() before installing again; an
        // earlier one would stay published.
        handle = f.new_handle();
        f.install_protocol(handle, EFI_TCG2_PROTOCOL_GUID, &protocol);
}

void Tcg2::remove() {
        // The unit itself stays, so PCRs and log can still be read afterwards.
        withdraw_protocol(Firmware::current(), handle, EFI_TCG2_PROTOCOL_GUID, &protocol);
        handle = nullptr;
}

std::vector<EventRecord> Tcg2::events_of(uint32_t pcr) const {
        // Copies the records, so the result survives a later clear().
        std::vector<EventRecord> out;
        for (const EventRecord &r : log)
                if (r.index == pcr)
                        out.push_back(r);
        return out;
}

} /* namespace fake */
