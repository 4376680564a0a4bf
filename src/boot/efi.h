/* The UEFI types, tables and protocols the stub uses, written from the published UEFI
 * specification. Only what the stub calls is spelled out; unused table slots are kept as
 * opaque pointers so that every offset stays right. */
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

/* Symbols that the compiler itself references (memcpy, memset, the stack protector) must
 * have C linkage in the image. In the host build they stay inside the namespace so that they
 * never collide with the host C library. */
#if defined(ZL_IMAGE)
#  define ZL_LIBC extern "C"
#  define ZL_LIBC_DATA extern "C"
#else
#  define ZL_LIBC
#  define ZL_LIBC_DATA extern
#endif

namespace zl {

using EFI_STATUS = uint64_t;
using EFI_HANDLE = void *;
using EFI_EVENT = void *;
using EFI_PHYSICAL_ADDRESS = uint64_t;
using EFI_VIRTUAL_ADDRESS = uint64_t;
using EFI_TPL = size_t;
using BOOLEAN = bool;
using CHAR8 = char;
using CHAR16 = char16_t;

static_assert(sizeof(void *) == 8, "only 64-bit targets are supported");
static_assert(sizeof(CHAR16) == 2);
static_assert(sizeof(BOOLEAN) == 1);

struct EFI_GUID {
        uint32_t Data1;
        uint16_t Data2;
        uint16_t Data3;
        uint8_t Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);

constexpr bool efi_guid_equal(const EFI_GUID &a, const EFI_GUID &b) {
        if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3)
                return false;
        for (int i = 0; i < 8; i++)
                if (a.Data4[i] != b.Data4[i])
                        return false;
        return true;
}

/* Status codes. Errors have the top bit set. */
constexpr EFI_STATUS EFI_ERROR_BIT = UINT64_C(0x8000000000000000);
constexpr EFI_STATUS efi_error(uint64_t code) { return EFI_ERROR_BIT | code; }
constexpr bool EFI_STATUS_IS_ERROR(EFI_STATUS s) { return (s & EFI_ERROR_BIT) != 0; }

constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = 1;
constexpr EFI_STATUS EFI_WARN_DELETE_FAILURE = 2;
constexpr EFI_STATUS EFI_WARN_WRITE_FAILURE = 3;
constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = 4;
constexpr EFI_STATUS EFI_WARN_STALE_DATA = 5;
constexpr EFI_STATUS EFI_WARN_FILE_SYSTEM = 6;
constexpr EFI_STATUS EFI_WARN_RESET_REQUIRED = 7;
constexpr EFI_STATUS EFI_LOAD_ERROR = efi_error(1);
constexpr EFI_STATUS EFI_INVALID_PARAMETER = efi_error(2);
constexpr EFI_STATUS EFI_UNSUPPORTED = efi_error(3);
constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = efi_error(4);
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = efi_error(5);
constexpr EFI_STATUS EFI_NOT_READY = efi_error(6);
constexpr EFI_STATUS EFI_DEVICE_ERROR = efi_error(7);
constexpr EFI_STATUS EFI_WRITE_PROTECTED = efi_error(8);
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = efi_error(9);
constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = efi_error(10);
constexpr EFI_STATUS EFI_VOLUME_FULL = efi_error(11);
constexpr EFI_STATUS EFI_NO_MEDIA = efi_error(12);
constexpr EFI_STATUS EFI_MEDIA_CHANGED = efi_error(13);
constexpr EFI_STATUS EFI_NOT_FOUND = efi_error(14);
constexpr EFI_STATUS EFI_ACCESS_DENIED = efi_error(15);
constexpr EFI_STATUS EFI_NO_RESPONSE = efi_error(16);
constexpr EFI_STATUS EFI_NO_MAPPING = efi_error(17);
constexpr EFI_STATUS EFI_TIMEOUT = efi_error(18);
constexpr EFI_STATUS EFI_NOT_STARTED = efi_error(19);
constexpr EFI_STATUS EFI_ALREADY_STARTED = efi_error(20);
constexpr EFI_STATUS EFI_ABORTED = efi_error(21);
constexpr EFI_STATUS EFI_ICMP_ERROR = efi_error(22);
constexpr EFI_STATUS EFI_TFTP_ERROR = efi_error(23);
constexpr EFI_STATUS EFI_PROTOCOL_ERROR = efi_error(24);
constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = efi_error(25);
constexpr EFI_STATUS EFI_SECURITY_VIOLATION = efi_error(26);
constexpr EFI_STATUS EFI_CRC_ERROR = efi_error(27);
constexpr EFI_STATUS EFI_END_OF_MEDIA = efi_error(28);
constexpr EFI_STATUS EFI_END_OF_FILE = efi_error(31);
constexpr EFI_STATUS EFI_INVALID_LANGUAGE = efi_error(32);
constexpr EFI_STATUS EFI_COMPROMISED_DATA = efi_error(33);
constexpr EFI_STATUS EFI_IP_ADDRESS_CONFLICT = efi_error(34);
constexpr EFI_STATUS EFI_HTTP_ERROR = efi_error(35);

/* Text attributes: foreground in bits 0-3, background in bits 4-6. */
constexpr size_t EFI_BLACK = 0x00;
constexpr size_t EFI_LIGHTGRAY = 0x07;
constexpr size_t EFI_LIGHTRED = 0x0C;
constexpr size_t EFI_YELLOW = 0x0E;
constexpr size_t EFI_WHITE = 0x0F;
constexpr size_t EFI_TEXT_ATTR(size_t fg, size_t bg) { return fg | (bg << 4); }

/* Memory. */
enum EFI_ALLOCATE_TYPE : uint32_t {
        AllocateAnyPages,
        AllocateMaxAddress,
        AllocateAddress,
        MaxAllocateType,
};

enum EFI_MEMORY_TYPE : uint32_t {
        EfiReservedMemoryType,
        EfiLoaderCode,
        EfiLoaderData,
        EfiBootServicesCode,
        EfiBootServicesData,
        EfiRuntimeServicesCode,
        EfiRuntimeServicesData,
        EfiConventionalMemory,
        EfiUnusableMemory,
        EfiACPIReclaimMemory,
        EfiACPIMemoryNVS,
        EfiMemoryMappedIO,
        EfiMemoryMappedIOPortSpace,
        EfiPalCode,
        EfiPersistentMemory,
        EfiUnacceptedMemoryType,
        EfiMaxMemoryType,
};

constexpr size_t EFI_PAGE_SIZE = 4096;

enum EFI_LOCATE_SEARCH_TYPE : uint32_t {
        AllHandles,
        ByRegisterNotify,
        ByProtocol,
};

enum EFI_INTERFACE_TYPE : uint32_t {
        EFI_NATIVE_INTERFACE,
};

struct EFI_TABLE_HEADER {
        uint64_t Signature;
        uint32_t Revision;
        uint32_t HeaderSize;
        uint32_t CRC32;
        uint32_t Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

struct EFI_DEVICE_PATH {
        uint8_t Type;
        uint8_t SubType;
        uint16_t Length;
} __attribute__((packed));
static_assert(sizeof(EFI_DEVICE_PATH) == 4);

/* Console output. */
struct EFI_SIMPLE_TEXT_OUTPUT_MODE {
        int32_t MaxMode;
        int32_t Mode;
        int32_t Attribute;
        int32_t CursorColumn;
        int32_t CursorRow;
        BOOLEAN CursorVisible;
};
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_MODE) == 24);

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
        EFI_STATUS (*Reset)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN ExtendedVerification);
        EFI_STATUS (*OutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String);
        EFI_STATUS (*TestString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String);
        EFI_STATUS (*QueryMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, size_t ModeNumber,
                                size_t *Columns, size_t *Rows);
        EFI_STATUS (*SetMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, size_t ModeNumber);
        EFI_STATUS (*SetAttribute)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, size_t Attribute);
        EFI_STATUS (*ClearScreen)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This);
        EFI_STATUS (*SetCursorPosition)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, size_t Column,
                                        size_t Row);
        EFI_STATUS (*EnableCursor)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible);
        EFI_SIMPLE_TEXT_OUTPUT_MODE *Mode;
};
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 80);

struct EFI_INPUT_KEY {
        uint16_t ScanCode;
        CHAR16 UnicodeChar;
};

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
        EFI_STATUS (*Reset)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, BOOLEAN ExtendedVerification);
        EFI_STATUS (*ReadKeyStroke)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key);
        EFI_EVENT WaitForKey;
};

struct EFI_CONFIGURATION_TABLE {
        EFI_GUID VendorGuid;
        void *VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24);

struct EFI_TIME {
        uint16_t Year;
        uint8_t Month;
        uint8_t Day;
        uint8_t Hour;
        uint8_t Minute;
        uint8_t Second;
        uint8_t Pad1;
        uint32_t Nanosecond;
        int16_t TimeZone;
        uint8_t Daylight;
        uint8_t Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);

struct EFI_TIME_CAPABILITIES {
        uint32_t Resolution;
        uint32_t Accuracy;
        BOOLEAN SetsToZero;
};

enum EFI_RESET_TYPE : uint32_t {
        EfiResetCold,
        EfiResetWarm,
        EfiResetShutdown,
        EfiResetPlatformSpecific,
};

struct EFI_BOOT_SERVICES {
        EFI_TABLE_HEADER Hdr;
        EFI_TPL (*RaiseTPL)(EFI_TPL NewTpl);
        void (*RestoreTPL)(EFI_TPL OldTpl);
        EFI_STATUS (*AllocatePages)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                    size_t Pages, EFI_PHYSICAL_ADDRESS *Memory);
        EFI_STATUS (*FreePages)(EFI_PHYSICAL_ADDRESS Memory, size_t Pages);
        void *GetMemoryMap;
        EFI_STATUS (*AllocatePool)(EFI_MEMORY_TYPE PoolType, size_t Size, void **Buffer);
        EFI_STATUS (*FreePool)(void *Buffer);
        EFI_STATUS (*CreateEvent)(uint32_t Type, EFI_TPL NotifyTpl,
                                  void (*NotifyFunction)(EFI_EVENT Event, void *Context),
                                  void *NotifyContext, EFI_EVENT *Event);
        EFI_STATUS (*SetTimer)(EFI_EVENT Event, uint32_t Type, uint64_t TriggerTime);
        EFI_STATUS (*WaitForEvent)(size_t NumberOfEvents, EFI_EVENT *Event, size_t *Index);
        EFI_STATUS (*SignalEvent)(EFI_EVENT Event);
        EFI_STATUS (*CloseEvent)(EFI_EVENT Event);
        EFI_STATUS (*CheckEvent)(EFI_EVENT Event);
        EFI_STATUS (*InstallProtocolInterface)(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                               EFI_INTERFACE_TYPE InterfaceType,
                                               void *Interface);
        EFI_STATUS (*ReinstallProtocolInterface)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                 void *OldInterface, void *NewInterface);
        EFI_STATUS (*UninstallProtocolInterface)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                 void *Interface);
        EFI_STATUS (*HandleProtocol)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                     void **Interface);
        void *Reserved;
        void *RegisterProtocolNotify;
        EFI_STATUS (*LocateHandle)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                   void *SearchKey, size_t *BufferSize, EFI_HANDLE *Buffer);
        EFI_STATUS (*LocateDevicePath)(const EFI_GUID *Protocol, EFI_DEVICE_PATH **DevicePath,
                                       EFI_HANDLE *Device);
        EFI_STATUS (*InstallConfigurationTable)(const EFI_GUID *Guid, void *Table);
        EFI_STATUS (*LoadImage)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                EFI_DEVICE_PATH *DevicePath, void *SourceBuffer,
                                size_t SourceSize, EFI_HANDLE *ImageHandle);
        EFI_STATUS (*StartImage)(EFI_HANDLE ImageHandle, size_t *ExitDataSize,
                                 CHAR16 **ExitData);
        EFI_STATUS (*Exit)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, size_t ExitDataSize,
                           CHAR16 *ExitData);
        EFI_STATUS (*UnloadImage)(EFI_HANDLE ImageHandle);
        void *ExitBootServices;
        EFI_STATUS (*GetNextMonotonicCount)(uint64_t *Count);
        EFI_STATUS (*Stall)(size_t Microseconds);
        EFI_STATUS (*SetWatchdogTimer)(size_t Timeout, uint64_t WatchdogCode, size_t DataSize,
                                       CHAR16 *WatchdogData);
        EFI_STATUS (*ConnectController)(EFI_HANDLE ControllerHandle,
                                        EFI_HANDLE *DriverImageHandle,
                                        EFI_DEVICE_PATH *RemainingDevicePath,
                                        BOOLEAN Recursive);
        EFI_STATUS (*DisconnectController)(EFI_HANDLE ControllerHandle,
                                           EFI_HANDLE DriverImageHandle,
                                           EFI_HANDLE ChildHandle);
        EFI_STATUS (*OpenProtocol)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                   void **Interface, EFI_HANDLE AgentHandle,
                                   EFI_HANDLE ControllerHandle, uint32_t Attributes);
        EFI_STATUS (*CloseProtocol)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                    EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle);
        void *OpenProtocolInformation;
        EFI_STATUS (*ProtocolsPerHandle)(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer,
                                         size_t *ProtocolBufferCount);
        EFI_STATUS (*LocateHandleBuffer)(EFI_LOCATE_SEARCH_TYPE SearchType,
                                         const EFI_GUID *Protocol, void *SearchKey,
                                         size_t *NoHandles, EFI_HANDLE **Buffer);
        EFI_STATUS (*LocateProtocol)(const EFI_GUID *Protocol, void *Registration,
                                     void **Interface);
        /* Variadic: (Handle *, GUID *, Interface *, ..., NULL). */
        EFI_STATUS (*InstallMultipleProtocolInterfaces)(EFI_HANDLE *Handle, ...);
        EFI_STATUS (*UninstallMultipleProtocolInterfaces)(EFI_HANDLE Handle, ...);
        EFI_STATUS (*CalculateCrc32)(const void *Data, size_t DataSize, uint32_t *Crc32);
        void (*CopyMem)(void *Destination, const void *Source, size_t Length);
        void (*SetMem)(void *Buffer, size_t Size, uint8_t Value);
        void *CreateEventEx;
};
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == 40);
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 152);
static_assert(offsetof(EFI_BOOT_SERVICES, Stall) == 248);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 320);
static_assert(offsetof(EFI_BOOT_SERVICES, CopyMem) == 352);
static_assert(sizeof(EFI_BOOT_SERVICES) == 376);

struct EFI_RUNTIME_SERVICES {
        EFI_TABLE_HEADER Hdr;
        EFI_STATUS (*GetTime)(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities);
        void *SetTime;
        void *GetWakeupTime;
        void *SetWakeupTime;
        void *SetVirtualAddressMap;
        void *ConvertPointer;
        EFI_STATUS (*GetVariable)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                  uint32_t *Attributes, size_t *DataSize, void *Data);
        EFI_STATUS (*GetNextVariableName)(size_t *VariableNameSize, CHAR16 *VariableName,
                                          EFI_GUID *VendorGuid);
        EFI_STATUS (*SetVariable)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                  uint32_t Attributes, size_t DataSize, const void *Data);
        void *GetNextHighMonotonicCount;
        void (*ResetSystem)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, size_t DataSize,
                            void *ResetData);
        void *UpdateCapsule;
        void *QueryCapsuleCapabilities;
        void *QueryVariableInfo;
};
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 72);
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 136);

struct EFI_SYSTEM_TABLE {
        EFI_TABLE_HEADER Hdr;
        CHAR16 *FirmwareVendor;
        uint32_t FirmwareRevision;
        EFI_HANDLE ConsoleInHandle;
        EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;
        EFI_HANDLE ConsoleOutHandle;
        EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
        EFI_HANDLE StandardErrorHandle;
        EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
        EFI_RUNTIME_SERVICES *RuntimeServices;
        EFI_BOOT_SERVICES *BootServices;
        size_t NumberOfTableEntries;
        EFI_CONFIGURATION_TABLE *ConfigurationTable;
};
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 64);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 96);
static_assert(sizeof(EFI_SYSTEM_TABLE) == 120);

/* Protocols. */
constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID = {
        0x5b1b31a1, 0x9562, 0x11d2, { 0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b } };

struct EFI_LOADED_IMAGE_PROTOCOL {
        uint32_t Revision;
        EFI_HANDLE ParentHandle;
        EFI_SYSTEM_TABLE *SystemTable;
        EFI_HANDLE DeviceHandle;
        EFI_DEVICE_PATH *FilePath;
        void *Reserved;
        uint32_t LoadOptionsSize;
        void *LoadOptions;
        void *ImageBase;
        uint64_t ImageSize;
        EFI_MEMORY_TYPE ImageCodeType;
        EFI_MEMORY_TYPE ImageDataType;
        EFI_STATUS (*Unload)(EFI_HANDLE ImageHandle);
};
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 48);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 64);
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 96);

constexpr EFI_GUID EFI_RNG_PROTOCOL_GUID = {
        0x3152bca5, 0xeade, 0x433d, { 0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44 } };

struct EFI_RNG_PROTOCOL {
        EFI_STATUS (*GetInfo)(EFI_RNG_PROTOCOL *This, size_t *RNGAlgorithmListSize,
                              EFI_GUID *RNGAlgorithmList);
        EFI_STATUS (*GetRNG)(EFI_RNG_PROTOCOL *This, const EFI_GUID *RNGAlgorithm,
                             size_t RNGValueLength, uint8_t *RNGValue);
};

} /* namespace zl */
