/* What the fake measurement protocols share: real digests (OpenSSL), register extension and
 * the event-log record that tests read back. */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fake-firmware.h"

namespace fake {

using Digest = std::vector<uint8_t>;

Digest sha256(const void *data, size_t size);
Digest sha384(const void *data, size_t size);
inline Digest sha256(const std::vector<uint8_t> &b) { return sha256(b.data(), b.size()); }

/* new = H(old || digest), with the hash of the register's size (32: SHA-256, 48: SHA-384). */
Digest extend(const Digest &reg, const Digest &digest);

/* Lower-case hexadecimal text of bytes. */
std::string hex(const std::vector<uint8_t> &b);

/* Takes a fake protocol's interface off its handle again (the handle goes when it carries
 * nothing else), so that a fake that ends before the firmware leaves nothing dangling. */
void withdraw_protocol(Firmware &fw, EFI_HANDLE handle, const EFI_GUID &guid, void *iface);

/* One logged event, as the firmware received it. */
struct EventRecord {
        uint32_t index;       /* PCRIndex (TPM2) or MrIndex (confidential computing) */
        uint32_t event_type;
        Digest digest;        /* of the hashed data */
        std::vector<uint8_t> event; /* the event data behind the header */
        std::vector<uint8_t> raw;   /* the whole record, Size bytes */
        uint64_t data_address; /* DataToHash, to tell whether the data was copied */
        uint64_t data_size;
        uint64_t flags;
        uint64_t sequence; /* order among the events of every fake protocol */
};

/* The next sequence number for a logged event. */
uint64_t next_event_sequence();

/* Checks an event record of either protocol as the published protocols ask of the firmware
 * (Size covers the header, a well-formed header, a register that exists) and records it with
 * the digest of the data; EFI_INVALID_PARAMETER otherwise. */
template <typename E>
zl::EFI_STATUS take_event(const E *event, uint32_t index, uint32_t max_index, uint64_t flags,
                          zl::EFI_PHYSICAL_ADDRESS data, uint64_t size,
                          Digest (*hash)(const void *, size_t), EventRecord *ret) {
        if (!event || (data == 0 && size != 0))
                return zl::EFI_INVALID_PARAMETER;
        if (event->Size < event->Header.HeaderSize + sizeof(uint32_t) ||
            event->Header.HeaderSize != sizeof(event->Header) || event->Header.HeaderVersion != 1 ||
            index > max_index)
                return zl::EFI_INVALID_PARAMETER;
        const uint8_t *raw = (const uint8_t *) event;
        ret->index = index;
        ret->event_type = event->Header.EventType;
        ret->digest = hash((const void *) (uintptr_t) data, size);
        ret->raw.assign(raw, raw + event->Size);
        ret->event.assign(raw + offsetof(E, Event), raw + event->Size);
        ret->data_address = data;
        ret->data_size = size;
        ret->flags = flags;
        ret->sequence = next_event_sequence();
        return zl::EFI_SUCCESS;
}

/* The event data as UTF-16 text without its NUL (for EV_IPL descriptions). */
std::u16string event_text(const std::vector<uint8_t> &event);

} /* namespace fake */
