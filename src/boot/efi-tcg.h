/* The measurement protocols, written from the published TCG EFI Protocol Specification (TPM
 * 2.0) and the UEFI specification (confidential-computing measurement), with the TCG event
 * types and the records the stub hands them. Records that the firmware reads byte by byte are
 * packed; the capability records keep their natural alignment, as the firmware expects. */
#pragma once

#include "efi.h"

namespace zl {

/* TCG PC client event types. */
constexpr uint32_t EV_EVENT_TAG = 0x00000006;
constexpr uint32_t EV_IPL = 0x0000000d;

/* TCG hash-algorithm bitmap bits, as GetActivePcrBanks reports them. */
constexpr uint32_t EFI_TCG2_BOOT_HASH_ALG_SHA1 = 0x00000001;
/* The values are single bits, so banks combine by OR: a firmware with SHA-1 and SHA-256 active
   reports 0x03. Test for one bank with a bitwise AND, not by equality. */
constexpr uint32_t EFI_TCG2_BOOT_HASH_ALG_SHA256 = 0x00000002;
constexpr uint32_t EFI_TCG2_BOOT_HASH_ALG_SHA384 = 0x00000004;
constexpr uint32_t EFI_TCG2_BOOT_HASH_ALG_SHA512 = 0x00000008;
constexpr uint32_t EFI_TCG2_BOOT_HASH_ALG_SM3_256 = 0x00000010;

/* Event-log formats (SupportedEventLogs bits). */
constexpr uint32_t EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 0x00000001;
constexpr uint32_t EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 0x00000002;
/* The same number as the TCG 2 format above, but it is passed to the confidential-computing
   protocol, for which no TCG 1.2 format is defined here. */
constexpr uint32_t EFI_CC_EVENT_LOG_FORMAT_TCG_2 = 0x00000002;

constexpr uint16_t EFI_TCG2_EVENT_HEADER_VERSION = 1;
constexpr uint16_t EFI_CC_EVENT_HEADER_VERSION = 1;

struct EFI_TCG2_VERSION {
        uint8_t Major;
        uint8_t Minor;
};

/* Size is an input too: the caller stores the size of its record there before GetCapability, which
   tells the firmware how much it may fill. The record must stay unpacked: the leading bytes end at
   offset 5 and padding carries HashAlgorithmBitmap to 8, and one more byte of padding follows
   TPMPresentFlag. Packing it would shift the fields that the firmware writes. */
struct EFI_TCG2_BOOT_SERVICE_CAPABILITY {
        uint8_t Size;
        EFI_TCG2_VERSION StructureVersion;
        EFI_TCG2_VERSION ProtocolVersion;
        uint32_t HashAlgorithmBitmap;
        uint32_t SupportedEventLogs;
        BOOLEAN_BYTE TPMPresentFlag;
        uint16_t MaxCommandSize;
        uint16_t MaxResponseSize;
        uint32_t ManufacturerID;
        uint32_t NumberOfPCRBanks;
        uint32_t ActivePcrBanks;
};
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, StructureVersion) == 1);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, ProtocolVersion) == 3);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, HashAlgorithmBitmap) == 8);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, SupportedEventLogs) == 12);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, TPMPresentFlag) == 16);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, MaxCommandSize) == 18);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, MaxResponseSize) == 20);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, ManufacturerID) == 24);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, NumberOfPCRBanks) == 28);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, ActivePcrBanks) == 32);
static_assert(sizeof(EFI_TCG2_BOOT_SERVICE_CAPABILITY) == 36);

/* The header of every event the stub logs: HeaderSize counts from itself to EventType. */
struct EFI_TCG2_EVENT_HEADER {
        /* For this layout the value is 4 + 2 + 4 + 4 = 14. It covers neither the Size field in
           front of the header nor the event data. Without the packed attribute PCRIndex would move
           from offset 6 to 8. */
        uint32_t HeaderSize;
        uint16_t HeaderVersion;
        uint32_t PCRIndex;
        uint32_t EventType;
} __attribute__((packed));
static_assert(sizeof(EFI_TCG2_EVENT_HEADER) == 14);

struct EFI_TCG2_EVENT {
        /* Size and HeaderSize must agree, because the length of the data is known only by
           subtraction: with 5 bytes of data Size is 4 + 14 + 5 = 23, while HeaderSize stays 14. */
        uint32_t Size; /* of the whole record */
        EFI_TCG2_EVENT_HEADER Header;
        /* A flexible array that sizeof does not count, so a buffer for the record needs
           offsetof(EFI_TCG2_EVENT, Event) plus the length of the data. */
        uint8_t Event[];
} __attribute__((packed));
static_assert(offsetof(EFI_TCG2_EVENT, Header) == 4);
static_assert(offsetof(EFI_TCG2_EVENT, Event) == 18);

/* The event data of an EV_EVENT_TAG event. */
struct TCG_PCClientTaggedEvent {
        uint32_t taggedEventID;
        /* Counts taggedEventData alone, without these 8 bytes of header. 10 bytes of tagged data
           make 18 bytes of event data and so an EFI_TCG2_EVENT Size of 36. */
        uint32_t taggedEventDataSize;
        uint8_t taggedEventData[];
} __attribute__((packed));
static_assert(sizeof(TCG_PCClientTaggedEvent) == 8);

constexpr EFI_GUID EFI_TCG2_PROTOCOL_GUID = {
        0x607f766c, 0x7455, 0x42be, { 0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f } };

/* The order of the members is the binary interface: seven pointers of 8 bytes give the 56 asserted
   below, and the static guid takes no room in the record. A member added, dropped or moved would
   send calls to the wrong firmware function. */
struct EFI_TCG2_PROTOCOL {
        static constexpr EFI_GUID guid = EFI_TCG2_PROTOCOL_GUID;
        EFI_STATUS (*GetCapability)(EFI_TCG2_PROTOCOL *This,
                                    EFI_TCG2_BOOT_SERVICE_CAPABILITY *ProtocolCapability);
        EFI_STATUS (*GetEventLog)(EFI_TCG2_PROTOCOL *This, uint32_t EventLogFormat,
                                  EFI_PHYSICAL_ADDRESS *EventLogLocation,
                                  EFI_PHYSICAL_ADDRESS *EventLogLastEntry,
                                  BOOLEAN *EventLogTruncated);
        /* Flags 0: hash DataToHash, extend the PCR and log the event. */
        EFI_STATUS (*HashLogExtendEvent)(EFI_TCG2_PROTOCOL *This, uint64_t Flags,
                                         EFI_PHYSICAL_ADDRESS DataToHash,
                                         uint64_t DataToHashLen, EFI_TCG2_EVENT *EfiTcgEvent);
        /* Sends a raw TPM command. The two block sizes are limited by MaxCommandSize and
           MaxResponseSize of the capability record. */
        EFI_STATUS (*SubmitCommand)(EFI_TCG2_PROTOCOL *This, uint32_t InputParameterBlockSize,
                                    uint8_t *InputParameterBlock,
                                    uint32_t OutputParameterBlockSize,
                                    uint8_t *OutputParameterBlock);
        EFI_STATUS (*GetActivePcrBanks)(EFI_TCG2_PROTOCOL *This, uint32_t *ActivePcrBanks);
        /* A request for the next restart, not a change to the running boot;
           GetResultOfSetActivePcrBanks reports the outcome afterwards. */
        EFI_STATUS (*SetActivePcrBanks)(EFI_TCG2_PROTOCOL *This, uint32_t ActivePcrBanks);
        EFI_STATUS (*GetResultOfSetActivePcrBanks)(EFI_TCG2_PROTOCOL *This,
                                                   uint32_t *OperationPresent,
                                                   uint32_t *Response);
};
static_assert(offsetof(EFI_TCG2_PROTOCOL, HashLogExtendEvent) == 16);
static_assert(offsetof(EFI_TCG2_PROTOCOL, GetActivePcrBanks) == 32);
static_assert(sizeof(EFI_TCG2_PROTOCOL) == 56);

/* Confidential computing. */
struct EFI_CC_VERSION {
        uint8_t Major;
        uint8_t Minor;
};

struct EFI_CC_TYPE {
        uint8_t Type;
        uint8_t SubType;
};

/* Laid out like the TCG2 capability record up to offset 16, where CcType stands instead of the TPM
   fields. CcType ends at 18, and the 4-byte alignment of the record rounds its size up to 20. */
struct EFI_CC_BOOT_SERVICE_CAPABILITY {
        uint8_t Size;
        EFI_CC_VERSION StructureVersion;
        EFI_CC_VERSION ProtocolVersion;
        uint32_t HashAlgorithmBitmap;
        uint32_t SupportedEventLogs;
        EFI_CC_TYPE CcType;
};
static_assert(offsetof(EFI_CC_BOOT_SERVICE_CAPABILITY, StructureVersion) == 1);
static_assert(offsetof(EFI_CC_BOOT_SERVICE_CAPABILITY, ProtocolVersion) == 3);
static_assert(offsetof(EFI_CC_BOOT_SERVICE_CAPABILITY, HashAlgorithmBitmap) == 8);
static_assert(offsetof(EFI_CC_BOOT_SERVICE_CAPABILITY, SupportedEventLogs) == 12);
static_assert(offsetof(EFI_CC_BOOT_SERVICE_CAPABILITY, CcType) == 16);
static_assert(sizeof(EFI_CC_BOOT_SERVICE_CAPABILITY) == 20);

struct EFI_CC_EVENT_HEADER {
        uint32_t HeaderSize;
        uint16_t HeaderVersion;
        /* A measurement register index, not a PCR number. The two number spaces differ, so a PCR
           goes through MapPcrToMrIndex before its result is stored here. */
        uint32_t MrIndex;
        uint32_t EventType;
} __attribute__((packed));
static_assert(sizeof(EFI_CC_EVENT_HEADER) == 14);

/* The same byte layout as EFI_TCG2_EVENT, kept as a type of its own because the index at offset 10
   counts in another number space. */
struct EFI_CC_EVENT {
        uint32_t Size;
        EFI_CC_EVENT_HEADER Header;
        uint8_t Event[];
} __attribute__((packed));
static_assert(offsetof(EFI_CC_EVENT, Header) == 4);
static_assert(offsetof(EFI_CC_EVENT, Event) == 18);

constexpr EFI_GUID EFI_CC_MEASUREMENT_PROTOCOL_GUID = {
        0x96751a3d, 0x72f4, 0x41a6, { 0xa7, 0x94, 0xed, 0x5d, 0x0e, 0x67, 0xae, 0x6b } };

struct EFI_CC_MEASUREMENT_PROTOCOL {
        static constexpr EFI_GUID guid = EFI_CC_MEASUREMENT_PROTOCOL_GUID;
        EFI_STATUS (*GetCapability)(EFI_CC_MEASUREMENT_PROTOCOL *This,
                                    EFI_CC_BOOT_SERVICE_CAPABILITY *ProtocolCapability);
        EFI_STATUS (*GetEventLog)(EFI_CC_MEASUREMENT_PROTOCOL *This, uint32_t EventLogFormat,
                                  EFI_PHYSICAL_ADDRESS *EventLogLocation,
                                  EFI_PHYSICAL_ADDRESS *EventLogLastEntry,
                                  BOOLEAN *EventLogTruncated);
        EFI_STATUS (*HashLogExtendEvent)(EFI_CC_MEASUREMENT_PROTOCOL *This, uint64_t Flags,
                                         EFI_PHYSICAL_ADDRESS DataToHash,
                                         uint64_t DataToHashLen, EFI_CC_EVENT *EfiCcEvent);
        EFI_STATUS (*MapPcrToMrIndex)(EFI_CC_MEASUREMENT_PROTOCOL *This, uint32_t PcrIndex,
                                      uint32_t *MrIndex);
};
static_assert(offsetof(EFI_CC_MEASUREMENT_PROTOCOL, HashLogExtendEvent) == 16);
static_assert(offsetof(EFI_CC_MEASUREMENT_PROTOCOL, MapPcrToMrIndex) == 24);
static_assert(sizeof(EFI_CC_MEASUREMENT_PROTOCOL) == 32);

} /* namespace zl */
