/* The fake confidential-computing measurement protocol. */
#include "fake-cc-measurement.h"

#include <cstring>

namespace fake {

using namespace zl;

// Keeps four measurement registers and an event log in the current Firmware's CcMeasurement unit
// and serves them through a protocol table. CC_ENTER opens the protocol routines, so an injected
// status returns before arguments are checked or state changes. HashLogExtendEvent has
// take_event() fill a record, then updates one register and the log. The constructor fills the
// table, but callers can find it only after install().
#define CC_ENTER(member)                                                                      \
        do {                                                                                  \
                EFI_STATUS _inj = Firmware::current().injected("CcMeasurement." member);      \
                if (_inj != EFI_SUCCESS)                                                      \
                        return _inj;                                                          \
        } while (0)

static EFI_STATUS get_capability(EFI_CC_MEASUREMENT_PROTOCOL *self,
                                 EFI_CC_BOOT_SERVICE_CAPABILITY *cap) {
        CC_ENTER("GetCapability");
        if (!self || !cap)
                return EFI_INVALID_PARAMETER;
        // The caller sets Size beforehand; one that is too small gets the needed size back and can
        // call again.
        if (cap->Size < sizeof(EFI_CC_BOOT_SERVICE_CAPABILITY)) {
                cap->Size = sizeof(EFI_CC_BOOT_SERVICE_CAPABILITY);
                return EFI_BUFFER_TOO_SMALL;
        }
        EFI_CC_BOOT_SERVICE_CAPABILITY c{};
        c.Size = sizeof(c);
        c.StructureVersion = { 1, 0 };
        c.ProtocolVersion = { 1, 0 };
        c.HashAlgorithmBitmap = EFI_TCG2_BOOT_HASH_ALG_SHA384;
        c.SupportedEventLogs = cc_measurement(Firmware::current()).supported_event_logs;
        c.CcType = { 2, 0 }; /* TDX */
        std::memcpy(cap, &c, sizeof(c));
        return EFI_SUCCESS;
}

// Tests read the log from the unit's log field instead.
static EFI_STATUS get_event_log(EFI_CC_MEASUREMENT_PROTOCOL *, uint32_t, EFI_PHYSICAL_ADDRESS *,
                                EFI_PHYSICAL_ADDRESS *, BOOLEAN *) {
        CC_ENTER("GetEventLog");
        return EFI_UNSUPPORTED;
}

// For an unmapped PCR, such as 16, *mr stays untouched.
static bool map_pcr(uint32_t pcr, uint32_t *mr) {
        if (pcr == 0)
                *mr = 0;
        else if (pcr == 1 || pcr == 7)
                *mr = 1;
        else if (pcr >= 2 && pcr <= 6)
                *mr = 2;
        else if (pcr >= 8 && pcr <= 15)
                *mr = 3;
        else
                return false;
        return true;
}

static EFI_STATUS hash_log_extend_event(EFI_CC_MEASUREMENT_PROTOCOL *self, uint64_t flags,
                                        EFI_PHYSICAL_ADDRESS data, uint64_t size,
                                        EFI_CC_EVENT *event) {
        CC_ENTER("HashLogExtendEvent");
        if (!self)
                return EFI_INVALID_PARAMETER;
        CcMeasurement &c = cc_measurement(Firmware::current());
        EventRecord r;
        // The index is read only when there is an event; a NULL event is passed on with index 0.
        // On an error neither register nor log changes.
        EFI_STATUS err = take_event(event, event ? event->Header.MrIndex : 0, 3, flags, data,
                                    size, sha384, &r);
        if (err != EFI_SUCCESS)
                return err;
        // The new value builds on the old one, so the order of events matters. This comes before
        // the push because that moves r away.
        c.mrs[r.index] = extend(c.mrs[r.index], r.digest);
        c.log.push_back(std::move(r));
        return EFI_SUCCESS;
}

static EFI_STATUS map_pcr_to_mr_index(EFI_CC_MEASUREMENT_PROTOCOL *self, uint32_t pcr,
                                      uint32_t *mr) {
        CC_ENTER("MapPcrToMrIndex");
        if (!self || !mr)
                return EFI_INVALID_PARAMETER;
        // Noted before the mapping, so PCRs that turn out to be unmapped are listed too.
        cc_measurement(Firmware::current()).mapped_pcrs.push_back(pcr);
        return map_pcr(pcr, mr) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

CcMeasurement::CcMeasurement() {
        clear();
        protocol.GetCapability = get_capability;
        protocol.GetEventLog = get_event_log;
        protocol.HashLogExtendEvent = hash_log_extend_event;
        protocol.MapPcrToMrIndex = map_pcr_to_mr_index;
}

void CcMeasurement::clear() {
        // 48 bytes is the length of a SHA-384 digest.
        for (Digest &m : mrs)
                m.assign(48, 0);
        log.clear();
        mapped_pcrs.clear();
}

// The published interface is the unit's own member, so the unit must live as long as it is
// installed. remove() needs the handle kept here, and a further install() overwrites it.
void CcMeasurement::install() {
        Firmware &f = Firmware::current();
        handle = f.new_handle();
        f.install_protocol(handle, EFI_CC_MEASUREMENT_PROTOCOL_GUID, &protocol);
}

void CcMeasurement::remove() {
        withdraw_protocol(Firmware::current(), handle, EFI_CC_MEASUREMENT_PROTOCOL_GUID, &protocol);
        handle = nullptr;
}

} /* namespace fake */
