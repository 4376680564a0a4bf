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
/* With a single declaration, extern "C" also implies extern, so this form declares a variable and
   does not define it, just like the plain extern of the host build. */
#  define ZL_LIBC_DATA extern "C"
#else
#  define ZL_LIBC
/* The extern is needed for data. Without it each source file that includes such a declaration
   would define the variable itself, and the link would fail on duplicates. Functions need no such
   word, which is why ZL_LIBC is empty here. */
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
/* A BOOLEAN field of a record that the firmware fills, or a BOOLEAN argument that a caller
 * passes to one of the stub's own protocol members, kept as the byte the caller wrote: a C++
 * bool may hold only 0 or 1, and a firmware's byte may be anything, so such a value is read
 * as a byte, any value but 0 true. */
using BOOLEAN_BYTE = uint8_t;
using CHAR8 = char;
using CHAR16 = char16_t;

/* The offsets asserted throughout this header count a pointer as 8 bytes, and size_t stands in for
   the firmware's native-width integer. On a 32-bit target both would be wrong. */
static_assert(sizeof(void *) == 8, "only 64-bit targets are supported");
/* Firmware strings are arrays of 16-bit units, so byte counts passed to the firmware are twice the
   number of units. */
static_assert(sizeof(CHAR16) == 2);
static_assert(sizeof(BOOLEAN) == 1);
static_assert(sizeof(BOOLEAN_BYTE) == 1);

/* The first three fields are numbers in the machine's byte order and Data4 is plain bytes. On a
   little-endian machine a Data1 of 0x09576e91 therefore lies in memory as 91 6e 57 09, which
   matters when a GUID is compared with its printed form or read from a byte buffer. */
struct EFI_GUID {
        uint32_t Data1;
        uint16_t Data2;
        uint16_t Data3;
        uint8_t Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);

/* Compares field by field, which also works in constant expressions, where memcmp is not usable.
   The arguments are references, so a GUID pointer that may be NULL has to be tested before it is
   dereferenced for this call. */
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
/* Sets the top bit on a small code: efi_error(14) is 0x800000000000000E. */
constexpr EFI_STATUS efi_error(uint64_t code) { return EFI_ERROR_BIT | code; }
/* Looks at the top bit alone, so warnings count as success here. A test against EFI_SUCCESS is
   stricter: EFI_WARN_STALE_DATA, which is 5, differs from EFI_SUCCESS but is not an error. */
constexpr bool EFI_STATUS_IS_ERROR(EFI_STATUS s) { return (s & EFI_ERROR_BIT) != 0; }

constexpr EFI_STATUS EFI_SUCCESS = 0;
/* Warnings and errors reuse the same low numbers: 1 is this warning, while 0x8000000000000001 is
   EFI_LOAD_ERROR. Cutting a status to 32 bits would turn an error into a warning, so statuses must
   be kept at their full width. */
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
/* For calls that take a pointer to a size this is usually not a final failure: the firmware has
   stored the size it needs, and the caller allocates that much and calls again. */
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
/* The codes jump from 28 to 31, so a table of status texts that is indexed by code needs a gap for
   29 and 30. */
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
/* EFI_TEXT_ATTR(EFI_BLACK, EFI_LIGHTGRAY) is 0x00 | 0x70 = 0x70, black on light gray. The
   background has three bits, so bg must not exceed 7: EFI_YELLOW as background would give 0xE0 and
   spill into bit 7. Nothing here checks that. */
constexpr size_t EFI_TEXT_ATTR(size_t fg, size_t bg) { return fg | (bg << 4); }

/* Memory. */
enum EFI_ALLOCATE_TYPE : uint32_t {
        /* The type decides how AllocatePages reads the address passed in *Memory: it is ignored
           for AllocateAnyPages, the highest address allowed for AllocateMaxAddress, and the exact
           start wanted for AllocateAddress. */
        AllocateAnyPages,
        AllocateMaxAddress,
        AllocateAddress,
        MaxAllocateType,
};

/* The fixed 32-bit base gives the enum the size the firmware expects as an argument and as a
   field. It also lets the type hold numbers beyond the named ones, which firmware and OS vendors
   may use. The order of the names sets their values, so a new one can't be put in between. */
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

/* AllocatePages and FreePages count in these units, so a byte size is rounded up: 5000 bytes need
   (5000 + 4095) / 4096 = 2 pages. */
constexpr size_t EFI_PAGE_SIZE = 4096;

/* Selects which arguments of a handle search count: ByProtocol uses the protocol GUID,
   ByRegisterNotify the search key, and AllHandles neither. */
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

/* The device-path protocol's interface is the first node of the path. */
constexpr EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID = {
        0x09576e91, 0x6d3f, 0x11d2, { 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b } };

/* Length includes these 4 bytes, and the next node starts Length bytes after this one: after a
   6-byte PCI node it is at offset 6. A walk has to reject a Length below 4, since 0 would keep it
   on the same node for ever. The packed attribute gives the type an alignment of 1, so the 16-bit
   Length can be read at an odd address. */
struct EFI_DEVICE_PATH {
        static constexpr EFI_GUID guid = EFI_DEVICE_PATH_PROTOCOL_GUID;
        uint8_t Type;
        uint8_t SubType;
        uint16_t Length;
} __attribute__((packed));
static_assert(sizeof(EFI_DEVICE_PATH) == 4);

/* Console output. */
struct EFI_SIMPLE_TEXT_OUTPUT_MODE {
        /* Mode numbers run from 0 to MaxMode - 1. */
        int32_t MaxMode;
        int32_t Mode;
        int32_t Attribute;
        int32_t CursorColumn;
        int32_t CursorRow;
        /* This byte ends the fields at 21, and alignment pads the record to the 24 asserted below. */
        BOOLEAN_BYTE CursorVisible;
};
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_MODE) == 24);

/* As with the other firmware protocols here, the caller passes the protocol pointer itself as
   This. The nine functions and the Mode pointer make 10 × 8 = 80 bytes, and their order must not
   change. */
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
        EFI_STATUS (*Reset)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN ExtendedVerification);
        /* Takes a NUL-terminated string with no length, so text that isn't terminated has to be
           copied first. */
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
        /* Points to state that the firmware updates as the console is used. Callers read the
           current attribute and cursor from it and change them through the functions above. */
        EFI_SIMPLE_TEXT_OUTPUT_MODE *Mode;
};
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 80);

/* A key that yields a character has it in UnicodeChar and a ScanCode of 0; keys such as the arrows
   have a ScanCode and a UnicodeChar of 0. Both fields have to be looked at. */
struct EFI_INPUT_KEY {
        uint16_t ScanCode;
        CHAR16 UnicodeChar;
};

constexpr EFI_GUID EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID = {
        0x387477c1, 0x69c7, 0x11d2, { 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b } };

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
        static constexpr EFI_GUID guid = EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID;
        EFI_STATUS (*Reset)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, BOOLEAN ExtendedVerification);
        /* Does not wait: it returns EFI_NOT_READY when no key is pending. To block, pass
           WaitForKey to WaitForEvent first and then read. */
        EFI_STATUS (*ReadKeyStroke)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key);
        EFI_EVENT WaitForKey;
};
static_assert(sizeof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL) == 24);

/* One entry of the array at EFI_SYSTEM_TABLE.ConfigurationTable, which has NumberOfTableEntries
   entries and no end marker. A table is found by comparing VendorGuid entry by entry; the format
   of VendorTable depends on that GUID. */
struct EFI_CONFIGURATION_TABLE {
        EFI_GUID VendorGuid;
        void *VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24);

/* The pad bytes are spelled out: Pad1 brings Nanosecond to offset 8 and Pad2 fills the record to
   16, so that no hidden padding is left. Code that builds a record should clear them, because the
   bytes are part of what gets passed on. */
struct EFI_TIME {
        uint16_t Year;
        uint8_t Month;
        uint8_t Day;
        uint8_t Hour;
        uint8_t Minute;
        uint8_t Second;
        uint8_t Pad1;
        uint32_t Nanosecond;
        /* Offset from UTC in minutes, and signed; 2047 stands for an unspecified zone, in which
           case the time is local. */
        int16_t TimeZone;
        uint8_t Daylight;
        uint8_t Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);

struct EFI_TIME_CAPABILITIES {
        uint32_t Resolution;
        uint32_t Accuracy;
        BOOLEAN_BYTE SetsToZero;
};

enum EFI_RESET_TYPE : uint32_t {
        EfiResetCold,
        EfiResetWarm,
        EfiResetShutdown,
        EfiResetPlatformSpecific,
};

/* After the 24-byte header each member takes 8 bytes, so slot n, counted from 0, is at 24 + 8 × n.
   HandleProtocol is slot 16, hence 24 + 128 = 152. An opaque void pointer keeps its place in this
   count and may be given a real signature later, but never removed. */
struct EFI_BOOT_SERVICES {
        EFI_TABLE_HEADER Hdr;
        EFI_TPL (*RaiseTPL)(EFI_TPL NewTpl);
        void (*RestoreTPL)(EFI_TPL OldTpl);
        /* Memory is both input and output: its meaning on entry depends on Type, and on success it
           holds the physical address of the first page. The same page count has to be handed to
           FreePages. */
        EFI_STATUS (*AllocatePages)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                    size_t Pages, EFI_PHYSICAL_ADDRESS *Memory);
        EFI_STATUS (*FreePages)(EFI_PHYSICAL_ADDRESS Memory, size_t Pages);
        void *GetMemoryMap;
        /* Pool memory carries its own size, so FreePool needs the pointer alone. Memory from
           AllocatePages must not be given to FreePool, nor the other way round. */
        EFI_STATUS (*AllocatePool)(EFI_MEMORY_TYPE PoolType, size_t Size, void **Buffer);
        EFI_STATUS (*FreePool)(void *Buffer);
        EFI_STATUS (*CreateEvent)(uint32_t Type, EFI_TPL NotifyTpl,
                                  void (*NotifyFunction)(EFI_EVENT Event, void *Context),
                                  void *NotifyContext, EFI_EVENT *Event);
        /* TriggerTime counts in units of 100 ns: one second is 10,000,000. Type takes the
           EFI_TIMER_DELAY values, and the event must have been created with EVT_TIMER. */
        EFI_STATUS (*SetTimer)(EFI_EVENT Event, uint32_t Type, uint64_t TriggerTime);
        /* Blocks until one of the events is signaled and stores its position in the array in
           *Index, so the order of the array tells the caller which one fired. */
        EFI_STATUS (*WaitForEvent)(size_t NumberOfEvents, EFI_EVENT *Event, size_t *Index);
        EFI_STATUS (*SignalEvent)(EFI_EVENT Event);
        EFI_STATUS (*CloseEvent)(EFI_EVENT Event);
        EFI_STATUS (*CheckEvent)(EFI_EVENT Event);
        /* A *Handle of NULL on entry makes the firmware create a new handle and store it there.
           The interface is kept by pointer, so it must stay alive until it is uninstalled. */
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
        /* *BufferSize is in bytes, on entry the room and on return the size used or needed. For 3
           handles that is 24. LocateHandleBuffer reports a number of handles instead. */
        EFI_STATUS (*LocateHandle)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                   void *SearchKey, size_t *BufferSize, EFI_HANDLE *Buffer);
        /* Finds the handle whose path matches the longest leading part of *DevicePath and moves
           *DevicePath on to the part that is left. Pass a copy of the pointer when the start is
           still needed, for example to free it. */
        EFI_STATUS (*LocateDevicePath)(const EFI_GUID *Protocol, EFI_DEVICE_PATH **DevicePath,
                                       EFI_HANDLE *Device);
        EFI_STATUS (*InstallConfigurationTable)(const EFI_GUID *Guid, void *Table);
        /* With a SourceBuffer the image comes from memory, and DevicePath only describes where it
           came from; with NULL the firmware loads it through DevicePath. After
           EFI_SECURITY_VIOLATION an image handle may still exist, and it needs UnloadImage. */
        EFI_STATUS (*LoadImage)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                EFI_DEVICE_PATH *DevicePath, void *SourceBuffer,
                                size_t SourceSize, EFI_HANDLE *ImageHandle);
        /* Returns when the started image exits. ExitData may then point to a pool buffer, which
           the caller has to free. */
        EFI_STATUS (*StartImage)(EFI_HANDLE ImageHandle, size_t *ExitDataSize,
                                 CHAR16 **ExitData);
        EFI_STATUS (*Exit)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, size_t ExitDataSize,
                           CHAR16 *ExitData);
        EFI_STATUS (*UnloadImage)(EFI_HANDLE ImageHandle);
        void *ExitBootServices;
        EFI_STATUS (*GetNextMonotonicCount)(uint64_t *Count);
        /* Counts in microseconds, unlike SetTimer's 100 ns units and SetWatchdogTimer's seconds:
           one second is 1,000,000. */
        EFI_STATUS (*Stall)(size_t Microseconds);
        /* A Timeout of 0 turns the watchdog off. */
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
        /* Allocates the handle array from the pool, so the caller frees *Buffer after use.
           *NoHandles is a count of entries, not of bytes. */
        EFI_STATUS (*LocateHandleBuffer)(EFI_LOCATE_SEARCH_TYPE SearchType,
                                         const EFI_GUID *Protocol, void *SearchKey,
                                         size_t *NoHandles, EFI_HANDLE **Buffer);
        /* Gives the first instance found, on whichever handle it is. That suits protocols with one
           provider; where several may exist, search the handles instead. */
        EFI_STATUS (*LocateProtocol)(const EFI_GUID *Protocol, void *Registration,
                                     void **Interface);
        /* Variadic: (Handle *, GUID *, Interface *, ..., NULL). */
        EFI_STATUS (*InstallMultipleProtocolInterfaces)(EFI_HANDLE *Handle, ...);
        /* Takes the handle by value, while the installing call takes a pointer to it. The GUID and
           interface pairs must match what was installed, and the list ends with NULL. That end
           must be a pointer: a plain int 0 need not fill the 8 bytes that the firmware reads from
           a variadic argument. */
        EFI_STATUS (*UninstallMultipleProtocolInterfaces)(EFI_HANDLE Handle, ...);
        EFI_STATUS (*CalculateCrc32)(const void *Data, size_t DataSize, uint32_t *Crc32);
        void (*CopyMem)(void *Destination, const void *Source, size_t Length);
        /* The size comes before the value, the reverse of memset(p, c, n). Swapped arguments would
           still compile, since both are integers, so a call built from memset's has to reorder
           them. */
        void (*SetMem)(void *Buffer, size_t Size, uint8_t Value);
        void *CreateEventEx;
};
/* These checks sample slots along the table. One missing or extra slot moves those behind it by 8
   bytes, so the build stops before a call could reach the wrong service. */
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == 40);
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 152);
static_assert(offsetof(EFI_BOOT_SERVICES, Stall) == 248);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 320);
static_assert(offsetof(EFI_BOOT_SERVICES, CopyMem) == 352);
static_assert(sizeof(EFI_BOOT_SERVICES) == 376);

/* Laid out like the boot services: a 24-byte header and 14 slots, 24 + 14 × 8 = 136. GetVariable
   is slot 6 and so at 24 + 48 = 72. */
struct EFI_RUNTIME_SERVICES {
        EFI_TABLE_HEADER Hdr;
        EFI_STATUS (*GetTime)(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities);
        void *SetTime;
        void *GetWakeupTime;
        void *SetWakeupTime;
        void *SetVirtualAddressMap;
        void *ConvertPointer;
        /* *DataSize is in bytes, the room on entry and the size of the value on return. With too
           little room the call gives EFI_BUFFER_TOO_SMALL and the size needed, so a reader usually
           calls twice. The data is raw: a string in it need not end in a NUL. */
        EFI_STATUS (*GetVariable)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                  uint32_t *Attributes, size_t *DataSize, void *Data);
        /* An enumeration that keeps its place in the caller's buffers: start with an empty name,
           then pass the previous name and GUID back unchanged. EFI_NOT_FOUND marks the end. The
           name size is in bytes and includes the NUL. */
        EFI_STATUS (*GetNextVariableName)(size_t *VariableNameSize, CHAR16 *VariableName,
                                          EFI_GUID *VendorGuid);
        /* A DataSize of 0 deletes the variable, unless EFI_VARIABLE_APPEND_WRITE is set. Rewriting
           an existing variable needs the attributes it was created with. */
        EFI_STATUS (*SetVariable)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                  uint32_t Attributes, size_t DataSize, const void *Data);
        void *GetNextHighMonotonicCount;
        /* Has no status to return, since on success control does not come back. */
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
        /* Four bytes of padding follow this 32-bit field, from 36 to 40, so that the handle behind
           it is aligned. ConOut then lands on 64, as asserted below. */
        uint32_t FirmwareRevision;
        EFI_HANDLE ConsoleInHandle;
        EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;
        EFI_HANDLE ConsoleOutHandle;
        EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
        EFI_HANDLE StandardErrorHandle;
        EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
        EFI_RUNTIME_SERVICES *RuntimeServices;
        EFI_BOOT_SERVICES *BootServices;
        /* The number of entries, not bytes, in the array that the next member points to. */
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
        static constexpr EFI_GUID guid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
        uint32_t Revision;
        EFI_HANDLE ParentHandle;
        EFI_SYSTEM_TABLE *SystemTable;
        /* The device the image was loaded from. It may be NULL for an image that was loaded from a
           memory buffer. */
        EFI_HANDLE DeviceHandle;
        EFI_DEVICE_PATH *FilePath;
        void *Reserved;
        /* In bytes, not characters: the UTF-16 text "quiet" with its NUL takes 12. The options are
           raw data and may lack a NUL, so this size has to bound a read of them. */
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
        static constexpr EFI_GUID guid = EFI_RNG_PROTOCOL_GUID;
        EFI_STATUS (*GetInfo)(EFI_RNG_PROTOCOL *This, size_t *RNGAlgorithmListSize,
                              EFI_GUID *RNGAlgorithmList);
        /* A NULL RNGAlgorithm asks for the firmware's default algorithm. RNGValueLength is the
           exact number of bytes wanted, and the output counts as filled only when the status is a
           success. */
        EFI_STATUS (*GetRNG)(EFI_RNG_PROTOCOL *This, const EFI_GUID *RNGAlgorithm,
                             size_t RNGValueLength, uint8_t *RNGValue);
};

/* ---- Variables, device paths, files and shell parameters ---- */

/* Variable attributes. */
constexpr uint32_t EFI_VARIABLE_NON_VOLATILE = 0x01;
/* The attributes are bits to be combined. EFI_VARIABLE_RUNTIME_ACCESS is valid only together with
   this one, so a lasting variable that the OS can read too has 0x01 | 0x02 | 0x04 = 0x07. */
constexpr uint32_t EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x02;
constexpr uint32_t EFI_VARIABLE_RUNTIME_ACCESS = 0x04;
constexpr uint32_t EFI_VARIABLE_HARDWARE_ERROR_RECORD = 0x08;
/* A write with this attribute must begin with an EFI_VARIABLE_AUTHENTICATION_2 record in front of
   the value. */
constexpr uint32_t EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS = 0x20;
/* A modifier of one SetVariable call, not a lasting property of the variable: the data is added to
   the existing value instead of replacing it. */
constexpr uint32_t EFI_VARIABLE_APPEND_WRITE = 0x40;

constexpr EFI_GUID EFI_GLOBAL_VARIABLE = {
        0x8be4df61, 0x93ca, 0x11d2, { 0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c } };
/* The vendor of the variables that the stub shares with the boot manager and the OS. */
constexpr EFI_GUID LOADER_VENDOR_GUID = {
        0x4a67b082, 0x0a4c, 0x41cf, { 0xb6, 0xc7, 0x44, 0x0b, 0x29, 0xbb, 0x8c, 0x4f } };

/* Device paths: node types and the subtypes the stub reads or writes. A node is an
 * EFI_DEVICE_PATH header followed by Length - 4 bytes of payload; nodes are not aligned. */
constexpr uint8_t HARDWARE_DEVICE_PATH = 0x01;
constexpr uint8_t ACPI_DEVICE_PATH = 0x02;
constexpr uint8_t MESSAGING_DEVICE_PATH = 0x03;
constexpr uint8_t MEDIA_DEVICE_PATH = 0x04;
constexpr uint8_t BBS_DEVICE_PATH = 0x05;
constexpr uint8_t END_DEVICE_PATH_TYPE = 0x7f;

/* Subtypes have a meaning only together with their type: 0x01 is a PCI node under
   HARDWARE_DEVICE_PATH, an ACPI node under ACPI_DEVICE_PATH and a hard-drive node under
   MEDIA_DEVICE_PATH. A check has to compare both bytes. */
constexpr uint8_t HW_PCI_DP = 0x01;
constexpr uint8_t HW_VENDOR_DP = 0x04;
constexpr uint8_t ACPI_DP = 0x01;
constexpr uint8_t MSG_VENDOR_DP = 0x0a;
constexpr uint8_t MSG_URI_DP = 0x18;
constexpr uint8_t MEDIA_HARDDRIVE_DP = 0x01;
constexpr uint8_t MEDIA_CDROM_DP = 0x02;
constexpr uint8_t MEDIA_VENDOR_DP = 0x03;
constexpr uint8_t MEDIA_FILEPATH_DP = 0x04;
constexpr uint8_t MEDIA_PROTOCOL_DP = 0x05;
constexpr uint8_t MEDIA_PIWG_FW_FILE_DP = 0x06;
constexpr uint8_t MEDIA_PIWG_FW_VOL_DP = 0x07;
/* Ends one instance of a multi-instance path, with another instance following. Only the 0xff
   subtype below ends the whole path, so code that measures or copies a path must not stop here. */
constexpr uint8_t END_INSTANCE_DEVICE_PATH_SUBTYPE = 0x01;
constexpr uint8_t END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xff;

/* Function comes before Device, the reverse of the usual device.function notation. */
struct PCI_DEVICE_PATH {
        EFI_DEVICE_PATH Header;
        uint8_t Function;
        uint8_t Device;
} __attribute__((packed));
static_assert(sizeof(PCI_DEVICE_PATH) == 6);

struct ACPI_HID_DEVICE_PATH {
        EFI_DEVICE_PATH Header;
        uint32_t HID;
        uint32_t UID;
} __attribute__((packed));
static_assert(sizeof(ACPI_HID_DEVICE_PATH) == 12);

/* Hardware, messaging and media vendor nodes share this layout; vendor data may follow. */
struct VENDOR_DEVICE_PATH {
        EFI_DEVICE_PATH Header;
        EFI_GUID Guid;
} __attribute__((packed));
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20);

/* For a Length of 30 the text has 26 characters, and that number must bound the read, for instance
   as the n of xstrn8_to_16. A Length below 4 has to be rejected first, or the subtraction gives a
   wrong bound. */
struct URI_DEVICE_PATH {
        EFI_DEVICE_PATH Header;
        char Uri[]; /* Length - 4 bytes, not NUL-terminated */
} __attribute__((packed));
static_assert(sizeof(URI_DEVICE_PATH) == 4);

constexpr uint8_t MBR_TYPE_PCAT = 0x01;
constexpr uint8_t MBR_TYPE_EFI_PARTITION_TABLE_HEADER = 0x02;
constexpr uint8_t SIGNATURE_TYPE_MBR = 0x01;
constexpr uint8_t SIGNATURE_TYPE_GUID = 0x02;

/* The fields add up to 4 + 4 + 8 + 8 + 16 + 1 + 1 = 42. Without the packed attribute the 8-byte
   alignment would round that to 48, and the record would no longer match the Length of 42 in such
   a node. PartitionStart and PartitionSize count blocks, not bytes. */
struct HARDDRIVE_DEVICE_PATH {
        EFI_DEVICE_PATH Header;
        uint32_t PartitionNumber;
        uint64_t PartitionStart;
        uint64_t PartitionSize;
        /* SignatureType tells how to read these bytes: for SIGNATURE_TYPE_GUID they are the
           partition's GUID in the memory layout of EFI_GUID, for SIGNATURE_TYPE_MBR just the first
           four count. */
        uint8_t Signature[16];
        uint8_t MBRType;
        uint8_t SignatureType;
} __attribute__((packed));
static_assert(offsetof(HARDDRIVE_DEVICE_PATH, PartitionStart) == 8);
static_assert(offsetof(HARDDRIVE_DEVICE_PATH, Signature) == 24);
static_assert(sizeof(HARDDRIVE_DEVICE_PATH) == 42);

/* The path "\a" is 2 units and a NUL, so its node has a Length of 4 + 6 = 10. As the name can
   start at an odd address, copy it to aligned memory before using it as an ordinary CHAR16 string. */
struct FILEPATH_DEVICE_PATH {
        EFI_DEVICE_PATH Header;
        CHAR16 PathName[]; /* NUL-terminated, possibly unaligned */
} __attribute__((packed));
static_assert(sizeof(FILEPATH_DEVICE_PATH) == 4);

constexpr EFI_GUID EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID = {
        0x8b843e20, 0x8132, 0x4852, { 0x90, 0xcc, 0x55, 0x1a, 0x4e, 0x4a, 0x7f, 0x1c } };

/* Both members return a new pool string, or NULL when out of resources. */
struct EFI_DEVICE_PATH_TO_TEXT_PROTOCOL {
        static constexpr EFI_GUID guid = EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID;
        CHAR16 *(*ConvertDeviceNodeToText)(const EFI_DEVICE_PATH *DeviceNode,
                                           BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
        CHAR16 *(*ConvertDevicePathToText)(const EFI_DEVICE_PATH *DevicePath,
                                           BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
};
static_assert(sizeof(EFI_DEVICE_PATH_TO_TEXT_PROTOCOL) == 16);

/* Files. */
constexpr uint64_t EFI_FILE_MODE_READ = UINT64_C(0x0000000000000001);
constexpr uint64_t EFI_FILE_MODE_WRITE = UINT64_C(0x0000000000000002);
/* Open accepts this bit only together with read and write, so creating a file takes
   0x8000000000000003. The Attributes argument of Open matters in that case alone. */
constexpr uint64_t EFI_FILE_MODE_CREATE = UINT64_C(0x8000000000000000);

constexpr uint64_t EFI_FILE_READ_ONLY = 0x01;
constexpr uint64_t EFI_FILE_HIDDEN = 0x02;
constexpr uint64_t EFI_FILE_SYSTEM = 0x04;
constexpr uint64_t EFI_FILE_RESERVED = 0x08;
constexpr uint64_t EFI_FILE_DIRECTORY = 0x10;
constexpr uint64_t EFI_FILE_ARCHIVE = 0x20;
/* The OR of the attribute bits above without EFI_FILE_RESERVED: 0x01 + 0x02 + 0x04 + 0x10 + 0x20 =
   0x37. */
constexpr uint64_t EFI_FILE_VALID_ATTR = 0x37;

/* Passed as InformationType to GetInfo and SetInfo, this GUID selects an EFI_FILE_INFO record; the
   next one selects EFI_FILE_SYSTEM_INFO. A mismatch between GUID and record would not be caught by
   the compiler, because the buffer is a void pointer. */
constexpr EFI_GUID EFI_FILE_INFO_ID = {
        0x09576e92, 0x6d3f, 0x11d2, { 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b } };
constexpr EFI_GUID EFI_FILE_SYSTEM_INFO_ID = {
        0x09576e93, 0x6d3f, 0x11d2, { 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b } };

/* The name makes the record variable in size. The fixed part is 3 × 8 + 3 × 16 + 8 = 80 bytes, so
   a file called "a.efi" gives 80 + 6 × 2 = 92. A buffer of just sizeof has no room for a name. */
struct EFI_FILE_INFO {
        uint64_t Size; /* of the whole record, FileName and its NUL included */
        uint64_t FileSize;
        uint64_t PhysicalSize;
        EFI_TIME CreateTime;
        EFI_TIME LastAccessTime;
        EFI_TIME ModificationTime;
        uint64_t Attribute;
        CHAR16 FileName[];
};
static_assert(offsetof(EFI_FILE_INFO, FileSize) == 8);
static_assert(offsetof(EFI_FILE_INFO, Attribute) == 72);
static_assert(offsetof(EFI_FILE_INFO, FileName) == 80);

/* The label starts at offset 36, but sizeof gives 40, since the 8-byte alignment rounds the record
   up. Sizes must therefore be worked out from offsetof(EFI_FILE_SYSTEM_INFO, VolumeLabel). */
struct EFI_FILE_SYSTEM_INFO {
        uint64_t Size; /* of the whole record, VolumeLabel and its NUL included */
        BOOLEAN_BYTE ReadOnly;
        uint64_t VolumeSize;
        uint64_t FreeSpace;
        uint32_t BlockSize;
        CHAR16 VolumeLabel[];
};
static_assert(offsetof(EFI_FILE_SYSTEM_INFO, ReadOnly) == 8);
static_assert(offsetof(EFI_FILE_SYSTEM_INFO, VolumeSize) == 16);
static_assert(offsetof(EFI_FILE_SYSTEM_INFO, BlockSize) == 32);
static_assert(offsetof(EFI_FILE_SYSTEM_INFO, VolumeLabel) == 36);

struct EFI_FILE_PROTOCOL {
        uint64_t Revision;
        /* FileName is relative to This when This is a directory, or starts at the volume's root
           with a leading backslash. Separators are backslashes. The new handle is separate from
           This, and each needs its own Close. */
        EFI_STATUS (*Open)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                           const CHAR16 *FileName, uint64_t OpenMode, uint64_t Attributes);
        EFI_STATUS (*Close)(EFI_FILE_PROTOCOL *This);
        /* Closes the handle in any case, even when the file could not be deleted. That failure is
           the warning EFI_WARN_DELETE_FAILURE, which EFI_STATUS_IS_ERROR does not report. */
        EFI_STATUS (*Delete)(EFI_FILE_PROTOCOL *This);
        /* *BufferSize is the room on entry and the bytes read on return. At the end of a file the
           call succeeds with 0. On a directory each call returns one EFI_FILE_INFO record, and 0
           means that there are no more entries. */
        EFI_STATUS (*Read)(EFI_FILE_PROTOCOL *This, size_t *BufferSize, void *Buffer);
        EFI_STATUS (*Write)(EFI_FILE_PROTOCOL *This, size_t *BufferSize, const void *Buffer);
        EFI_STATUS (*GetPosition)(EFI_FILE_PROTOCOL *This, uint64_t *Position);
        /* A Position with all 64 bits set moves to the end of the file instead of to that offset. */
        EFI_STATUS (*SetPosition)(EFI_FILE_PROTOCOL *This, uint64_t Position);
        /* Works in two steps like GetVariable: too small a buffer gives EFI_BUFFER_TOO_SMALL and
           the size needed in *BufferSize. SetInfo takes its size by value. */
        EFI_STATUS (*GetInfo)(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType,
                              size_t *BufferSize, void *Buffer);
        EFI_STATUS (*SetInfo)(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType,
                              size_t BufferSize, const void *Buffer);
        EFI_STATUS (*Flush)(EFI_FILE_PROTOCOL *This);
        /* Revision 2 asynchronous members, not used. */
        void *OpenEx;
        void *ReadEx;
        void *WriteEx;
        void *FlushEx;
};
static_assert(offsetof(EFI_FILE_PROTOCOL, Read) == 32);
static_assert(offsetof(EFI_FILE_PROTOCOL, GetInfo) == 64);
static_assert(offsetof(EFI_FILE_PROTOCOL, Flush) == 80);
static_assert(sizeof(EFI_FILE_PROTOCOL) == 120);

constexpr EFI_GUID EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = {
        0x964e5b22, 0x6459, 0x11d2, { 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b } };

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
        static constexpr EFI_GUID guid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
        uint64_t Revision;
        /* Each call opens the root directory as a new file handle, which the caller closes. */
        EFI_STATUS (*OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);
};
static_assert(sizeof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL) == 16);

/* Shell parameters: the arguments the UEFI shell passes to an application it starts. */
constexpr EFI_GUID EFI_SHELL_PARAMETERS_PROTOCOL_GUID = {
        0x752f3136, 0x4e16, 0x4fdc, { 0xa2, 0x2a, 0xe5, 0xf4, 0x68, 0x12, 0xf4, 0xca } };

struct EFI_SHELL_PARAMETERS_PROTOCOL {
        static constexpr EFI_GUID guid = EFI_SHELL_PARAMETERS_PROTOCOL_GUID;
        /* Argv[0] is the name the application was started by, so the real arguments begin at index
           1 and Argc is at least 1 when it is present. The strings belong to the shell. */
        CHAR16 **Argv;
        size_t Argc;
        void *StdIn;
        void *StdOut;
        void *StdErr;
};
static_assert(offsetof(EFI_SHELL_PARAMETERS_PROTOCOL, Argc) == 8);
static_assert(sizeof(EFI_SHELL_PARAMETERS_PROTOCOL) == 40);

/* ---- Kernel hand-off: memory-mapped paths, LoadFile2, memory attributes, image security ---- */

constexpr uint8_t HW_MEMMAP_DP = 0x03;

/* A range of memory as a device: the kernel image that is loaded from a buffer. */
struct MEMMAP_DEVICE_PATH {
        EFI_DEVICE_PATH Header;
        uint32_t MemoryType;
        EFI_PHYSICAL_ADDRESS StartingAddress;
        /* The last byte of the range, so it is start + size - 1: 0x2000 bytes from 0x100000 end at
           0x101FFF. */
        EFI_PHYSICAL_ADDRESS EndingAddress; /* inclusive */
} __attribute__((packed));
static_assert(offsetof(MEMMAP_DEVICE_PATH, MemoryType) == 4);
static_assert(offsetof(MEMMAP_DEVICE_PATH, StartingAddress) == 8);
static_assert(offsetof(MEMMAP_DEVICE_PATH, EndingAddress) == 16);
static_assert(sizeof(MEMMAP_DEVICE_PATH) == 24);

using EFI_IMAGE_ENTRY_POINT = EFI_STATUS (*)(EFI_HANDLE ImageHandle,
                                             EFI_SYSTEM_TABLE *SystemTable);

constexpr EFI_GUID EFI_LOAD_FILE2_PROTOCOL_GUID = {
        0x4006c0c1, 0xfcb3, 0x403e, { 0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d } };

/* A caller first asks with no buffer or one that is too small and gets EFI_BUFFER_TOO_SMALL with
   the size in *BufferSize, then calls again with enough room. An implementation has to store that
   size before it returns the error. BootPolicy is a byte because the value comes from outside C++
   code. */
struct EFI_LOAD_FILE2_PROTOCOL {
        static constexpr EFI_GUID guid = EFI_LOAD_FILE2_PROTOCOL_GUID;
        EFI_STATUS (*LoadFile)(EFI_LOAD_FILE2_PROTOCOL *This, EFI_DEVICE_PATH *FilePath,
                               BOOLEAN_BYTE BootPolicy, size_t *BufferSize, void *Buffer);
};
static_assert(sizeof(EFI_LOAD_FILE2_PROTOCOL) == 8);

/* The vendor GUID of the media device path under which Linux looks for its initrd. */
constexpr EFI_GUID LINUX_INITRD_MEDIA_GUID = {
        0x5568e427, 0x68fc, 0x4f3d, { 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68 } };

/* Memory attributes (UEFI memory descriptor bits). */
constexpr uint64_t EFI_MEMORY_RP = UINT64_C(0x0000000000002000);
/* Each of the three bits takes a right away: RP reading, XP execution, RO writing. Writable data
   that must not run thus has XP, and code that must not change has RO. */
constexpr uint64_t EFI_MEMORY_XP = UINT64_C(0x0000000000004000);
constexpr uint64_t EFI_MEMORY_RO = UINT64_C(0x0000000000020000);

constexpr EFI_GUID EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID = {
        0xf4560cf6, 0x40ec, 0x4b4a, { 0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89 } };

/* Set adds the given bits and Clear removes them; neither replaces the whole set. Turning a
   writable data range into code therefore takes two calls, one to set RO and one to clear XP. The
   address and length must be multiples of the 4096-byte page. */
struct EFI_MEMORY_ATTRIBUTE_PROTOCOL {
        static constexpr EFI_GUID guid = EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID;
        EFI_STATUS (*GetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This,
                                          EFI_PHYSICAL_ADDRESS BaseAddress, uint64_t Length,
                                          uint64_t *Attributes);
        EFI_STATUS (*SetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This,
                                          EFI_PHYSICAL_ADDRESS BaseAddress, uint64_t Length,
                                          uint64_t Attributes);
        EFI_STATUS (*ClearMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This,
                                            EFI_PHYSICAL_ADDRESS BaseAddress, uint64_t Length,
                                            uint64_t Attributes);
};
static_assert(offsetof(EFI_MEMORY_ATTRIBUTE_PROTOCOL, ClearMemoryAttributes) == 16);
static_assert(sizeof(EFI_MEMORY_ATTRIBUTE_PROTOCOL) == 24);

/* The image authentication hooks of the PI security architectural protocols, which the
 * firmware's LoadImage consults. */
constexpr EFI_GUID EFI_SECURITY_ARCH_PROTOCOL_GUID = {
        0xa46423e3, 0x4617, 0x49f1, { 0xb9, 0xff, 0xd1, 0xbf, 0xa9, 0x11, 0x58, 0x39 } };
constexpr EFI_GUID EFI_SECURITY2_ARCH_PROTOCOL_GUID = {
        0x94ab2f58, 0x1438, 0x4ef1, { 0x91, 0x52, 0x18, 0x94, 0x1a, 0x3a, 0x0e, 0x68 } };

/* Declared ahead because the function type below takes a pointer to the record that in turn holds
   such a function. */
struct EFI_SECURITY_ARCH_PROTOCOL;
using EFI_SECURITY_FILE_AUTHENTICATION_STATE = EFI_STATUS (*)(
                const EFI_SECURITY_ARCH_PROTOCOL *This, uint32_t AuthenticationStatus,
                const EFI_DEVICE_PATH *File);
struct EFI_SECURITY_ARCH_PROTOCOL {
        static constexpr EFI_GUID guid = EFI_SECURITY_ARCH_PROTOCOL_GUID;
        EFI_SECURITY_FILE_AUTHENTICATION_STATE FileAuthenticationState;
};
static_assert(sizeof(EFI_SECURITY_ARCH_PROTOCOL) == 8);

struct EFI_SECURITY2_ARCH_PROTOCOL;
using EFI_SECURITY2_FILE_AUTHENTICATION = EFI_STATUS (*)(
                const EFI_SECURITY2_ARCH_PROTOCOL *This, const EFI_DEVICE_PATH *DevicePath,
                void *FileBuffer, size_t FileSize, BOOLEAN_BYTE BootPolicy);
/* Unlike the older hook, which gets just a status word and a path, this one is given the file's
   contents and size as well. Code that wraps either hook must keep its exact signature, since the
   firmware calls through the stored pointer. */
struct EFI_SECURITY2_ARCH_PROTOCOL {
        static constexpr EFI_GUID guid = EFI_SECURITY2_ARCH_PROTOCOL_GUID;
        EFI_SECURITY2_FILE_AUTHENTICATION FileAuthentication;
};
static_assert(sizeof(EFI_SECURITY2_ARCH_PROTOCOL) == 8);

/* Shim's protocols. Only the lock protocol's first member, Verify, is called; the rest of
 * the record is shim's. The image-loader protocol is only looked for. */
constexpr EFI_GUID SHIM_LOCK_GUID = {
        0x605dab50, 0xe046, 0x4300, { 0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23 } };
constexpr EFI_GUID SHIM_IMAGE_LOADER_GUID = {
        0x1f492041, 0xfadb, 0x4e59, { 0x9e, 0x57, 0x7c, 0xaf, 0xe7, 0x3a, 0x55, 0xab } };

/* Shim's image loader is only looked for: its presence means shim verifies what LoadImage
 * loads. Its members are never called. */
struct SHIM_IMAGE_LOADER_PROTOCOL {
        /* There is no data member: the type exists to give a lookup by type its GUID, and nothing
           may be read through the resulting pointer. */
        static constexpr EFI_GUID guid = SHIM_IMAGE_LOADER_GUID;
};

struct SHIM_LOCK_PROTOCOL {
        static constexpr EFI_GUID guid = SHIM_LOCK_GUID;
        /* Takes no This pointer, unlike the UEFI protocols above. The size has 32 bits, so a
           size_t length must be checked before the call: 4 GiB + 1 would be cut to 1. */
        EFI_STATUS (*Verify)(void *buffer, uint32_t size);
        void *Hash;
        void *ReadHeader;
};
static_assert(offsetof(SHIM_LOCK_PROTOCOL, Verify) == 0);

/* ---- Facilities outside the boot flow: key input, events, the screen's resolution and the
 * Secure Boot key variables ---- */

/* Events and timers. */
constexpr uint32_t EVT_TIMER = 0x80000000;
constexpr uint32_t EVT_RUNTIME = 0x40000000;
/* Says when the notify function runs: for this bit when someone waits on or checks the event, for
   EVT_NOTIFY_SIGNAL when the event is signaled. The two exclude each other. A timer that is just
   waited for needs neither. */
constexpr uint32_t EVT_NOTIFY_WAIT = 0x00000100;
constexpr uint32_t EVT_NOTIFY_SIGNAL = 0x00000200;

/* The Type argument of SetTimer: TimerCancel stops a pending timer, TimerPeriodic fires again
   after every TriggerTime, and TimerRelative fires once. */
enum EFI_TIMER_DELAY : uint32_t {
        TimerCancel,
        TimerPeriodic,
        TimerRelative,
};

/* Key input with shift and toggle states. */
constexpr uint32_t EFI_SHIFT_STATE_VALID = 0x80000000;
/* Left and right keys have separate bits, so a test for a modifier joins them: either Control key
   is 0x04 | 0x08 = 0x0C. The bits mean something only when EFI_SHIFT_STATE_VALID is set in the
   same word. */
constexpr uint32_t EFI_RIGHT_SHIFT_PRESSED = 0x00000001;
constexpr uint32_t EFI_LEFT_SHIFT_PRESSED = 0x00000002;
constexpr uint32_t EFI_RIGHT_CONTROL_PRESSED = 0x00000004;
constexpr uint32_t EFI_LEFT_CONTROL_PRESSED = 0x00000008;
constexpr uint32_t EFI_RIGHT_ALT_PRESSED = 0x00000010;
constexpr uint32_t EFI_LEFT_ALT_PRESSED = 0x00000020;
constexpr uint32_t EFI_RIGHT_LOGO_PRESSED = 0x00000040;
constexpr uint32_t EFI_LEFT_LOGO_PRESSED = 0x00000080;
constexpr uint32_t EFI_MENU_KEY_PRESSED = 0x00000100;
constexpr uint32_t EFI_SYS_REQ_PRESSED = 0x00000200;

/* The fields end at 5 and are padded to 8, which with the 4 bytes of EFI_INPUT_KEY gives the 12
   asserted for EFI_KEY_DATA. */
struct EFI_KEY_STATE {
        uint32_t KeyShiftState;
        uint8_t KeyToggleState;
};

struct EFI_KEY_DATA {
        EFI_INPUT_KEY Key;
        EFI_KEY_STATE KeyState;
};
static_assert(offsetof(EFI_KEY_DATA, KeyState) == 4);
static_assert(sizeof(EFI_KEY_DATA) == 12);

constexpr EFI_GUID EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID = {
        0xdd9e7534, 0x7762, 0x4698, { 0x8c, 0x14, 0xf5, 0x85, 0x17, 0xa6, 0x25, 0xaa } };

struct EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL {
        static constexpr EFI_GUID guid = EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID;
        EFI_STATUS (*Reset)(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, BOOLEAN ExtendedVerification);
        /* Like ReadKeyStroke it returns EFI_NOT_READY at once when no key is pending; WaitForKeyEx
           is the event to wait on. */
        EFI_STATUS (*ReadKeyStrokeEx)(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, EFI_KEY_DATA *KeyData);
        EFI_EVENT WaitForKeyEx;
        EFI_STATUS (*SetState)(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, uint8_t *KeyToggleState);
        void *RegisterKeyNotify;
        void *UnregisterKeyNotify;
};
static_assert(offsetof(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL, WaitForKeyEx) == 16);
static_assert(sizeof(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL) == 48);

/* The graphics output protocol: the current mode's resolution and Blt, which draws on the
 * screen and reads from it. */
constexpr EFI_GUID EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID = {
        0x9042a9de, 0x23dc, 0x4a38, { 0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a } };

/* Used when the pixel format is PixelBitMask: each mask marks the bits of one color in a 32-bit
   pixel. For the other formats the contents have no meaning. */
struct EFI_PIXEL_BITMASK {
        uint32_t RedMask;
        uint32_t GreenMask;
        uint32_t BlueMask;
        uint32_t ReservedMask;
};
static_assert(sizeof(EFI_PIXEL_BITMASK) == 16);

enum EFI_GRAPHICS_PIXEL_FORMAT : uint32_t {
        PixelRedGreenBlueReserved8BitPerColor,
        PixelBlueGreenRedReserved8BitPerColor,
        PixelBitMask,
        /* The mode has no frame buffer that can be written directly, so drawing has to go through
           Blt. */
        PixelBltOnly,
        PixelFormatMax,
};

struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
        uint32_t Version;
        uint32_t HorizontalResolution;
        uint32_t VerticalResolution;
        EFI_GRAPHICS_PIXEL_FORMAT PixelFormat;
        EFI_PIXEL_BITMASK PixelInformation;
        /* The distance between rows in the frame buffer, which may be more than
           HorizontalResolution. With 1366 visible pixels and 1376 per line, pixel (x, y) is at
           index y × 1376 + x; using 1366 would slant the picture. */
        uint32_t PixelsPerScanLine;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, HorizontalResolution) == 4);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, VerticalResolution) == 8);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelInformation) == 16);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelsPerScanLine) == 32);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
        uint32_t MaxMode;
        uint32_t Mode;
        /* Belongs to the firmware and describes the current mode, so read it again after SetMode
           instead of keeping old values. */
        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info;
        size_t SizeOfInfo;
        EFI_PHYSICAL_ADDRESS FrameBufferBase;
        size_t FrameBufferSize;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Info) == 8);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase) == 24);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE) == 40);

/* One pixel of a Blt buffer. */
struct EFI_GRAPHICS_OUTPUT_BLT_PIXEL {
        /* Blue comes first in memory, so pure red is the bytes 00 00 FF 00. This order is fixed
           for Blt buffers whatever PixelFormat the screen has; Blt converts. */
        uint8_t Blue;
        uint8_t Green;
        uint8_t Red;
        uint8_t Reserved;
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL) == 4);

enum EFI_GRAPHICS_OUTPUT_BLT_OPERATION : uint32_t {
        /* Fills the rectangle with the first pixel of the buffer, so one pixel is enough as
           BltBuffer. The two operations below copy between screen and buffer, and the last one
           moves a screen area without a buffer. */
        EfiBltVideoFill,
        EfiBltVideoToBltBuffer,
        EfiBltBufferToVideo,
        EfiBltVideoToVideo,
        EfiGraphicsOutputBltOperationMax,
};

struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
        static constexpr EFI_GUID guid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
        /* *Info is allocated by the firmware from the pool, and the caller frees it. The Info
           inside Mode is the firmware's own and must not be freed. */
        EFI_STATUS (*QueryMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, uint32_t ModeNumber,
                                size_t *SizeOfInfo, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info);
        EFI_STATUS (*SetMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, uint32_t ModeNumber);
        /* Delta is the buffer's row length in bytes; 0 means Width pixels. */
        EFI_STATUS (*Blt)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This,
                          EFI_GRAPHICS_OUTPUT_BLT_PIXEL *BltBuffer,
                          EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation, size_t SourceX,
                          size_t SourceY, size_t DestinationX, size_t DestinationY,
                          size_t Width, size_t Height, size_t Delta);
        EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Blt) == 16);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode) == 24);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL) == 32);

/* Secure Boot key variables: the signature databases and custom mode, in which the platform
 * owner may write them without signatures. */
constexpr EFI_GUID EFI_IMAGE_SECURITY_DATABASE_GUID = {
        0xd719b2cb, 0x3d3a, 0x4596, { 0xa3, 0xbc, 0xda, 0xd0, 0x0e, 0x67, 0x65, 0x6f } };
constexpr EFI_GUID EFI_CUSTOM_MODE_ENABLE_GUID = {
        0xc076ec0c, 0x7028, 0x4399, { 0xa0, 0x72, 0x71, 0xee, 0x5c, 0x44, 0x8b, 0x9f } };

/* The header in front of the data of a time-based authenticated variable write. */
struct WIN_CERTIFICATE {
        uint32_t dwLength; /* of the whole certificate, this header included */
        uint16_t wRevision;
        uint16_t wCertificateType;
};
static_assert(sizeof(WIN_CERTIFICATE) == 8);

/* dwLength in Hdr counts 8 bytes of header, 16 of CertType and the certificate data. Both parts
   are naturally aligned, so CertData is at 24 without a packed attribute. */
struct WIN_CERTIFICATE_UEFI_GUID {
        WIN_CERTIFICATE Hdr;
        EFI_GUID CertType;
        uint8_t CertData[];
};
static_assert(offsetof(WIN_CERTIFICATE_UEFI_GUID, CertData) == 24);

/* The new value of the variable follows the certificate. As dwLength does not count the 16 bytes
   of TimeStamp, the value starts at 16 + dwLength: with empty CertData dwLength is 24 and the
   value begins at 40. With certificate data it starts later, so sizeof alone must not be used to
   find it. */
struct EFI_VARIABLE_AUTHENTICATION_2 {
        EFI_TIME TimeStamp;
        WIN_CERTIFICATE_UEFI_GUID AuthInfo;
};
static_assert(offsetof(EFI_VARIABLE_AUTHENTICATION_2, AuthInfo) == 16);
static_assert(sizeof(EFI_VARIABLE_AUTHENTICATION_2) == 40);

/* The virtual machine's boot order: VMMBootOrder%04x variables, each holding a device path. */
constexpr EFI_GUID VMM_BOOT_ORDER_GUID = {
        0x668f4529, 0x63d0, 0x4bb5, { 0xb6, 0x5d, 0x6f, 0xbb, 0x9d, 0x36, 0xa4, 0x4a } };

} /* namespace zl */
