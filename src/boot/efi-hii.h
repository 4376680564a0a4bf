/* The HII database protocol and the keyboard-layout records, written from the UEFI
 * specification (Human Interface Infrastructure). The package and layout records are packed
 * and little-endian, as the firmware hands them out. */
#pragma once

#include "efi.h"

namespace zl {

using EFI_HII_HANDLE = void *;

constexpr EFI_GUID EFI_HII_DATABASE_PROTOCOL_GUID = {
        0xef9fc172, 0xa1b2, 0x4693, { 0xb3, 0x27, 0x6d, 0x32, 0xfc, 0x41, 0x60, 0x42 } };

/* Package types. */
constexpr uint8_t EFI_HII_PACKAGE_KEYBOARD_LAYOUT = 0x0B;
constexpr uint8_t EFI_HII_PACKAGE_END = 0xDF;

/* Heads a package list: its GUID and its whole length, this header included. */
struct __attribute__((packed)) EFI_HII_PACKAGE_LIST_HEADER {
        EFI_GUID PackageListGuid;
        uint32_t PackageLength;
};
static_assert(sizeof(EFI_HII_PACKAGE_LIST_HEADER) == 20);

/* Heads each package: 24 bits of length (this header included) and 8 bits of type. */
struct __attribute__((packed)) EFI_HII_PACKAGE_HEADER {
        uint32_t LengthAndType;
};
static_assert(sizeof(EFI_HII_PACKAGE_HEADER) == 4);

/* One keyboard layout; its descriptors and then, at LayoutDescriptorStringOffset from its
 * start, a u16 count of description strings, each a language tag, a space and the text. */
struct __attribute__((packed)) EFI_HII_KEYBOARD_LAYOUT {
        uint16_t LayoutLength;
        EFI_GUID Guid;
        uint32_t LayoutDescriptorStringOffset;
        uint8_t DescriptorCount;
        /* EFI_KEY_DESCRIPTOR Descriptors[DescriptorCount] follow */
};
static_assert(sizeof(EFI_HII_KEYBOARD_LAYOUT) == 23);
static_assert(offsetof(EFI_HII_KEYBOARD_LAYOUT, LayoutDescriptorStringOffset) == 18);
static_assert(offsetof(EFI_HII_KEYBOARD_LAYOUT, DescriptorCount) == 22);

struct EFI_HII_DATABASE_PROTOCOL {
        static constexpr EFI_GUID guid = EFI_HII_DATABASE_PROTOCOL_GUID;
        EFI_STATUS (*NewPackageList)(const EFI_HII_DATABASE_PROTOCOL *This,
                                     const EFI_HII_PACKAGE_LIST_HEADER *PackageList,
                                     EFI_HANDLE DriverHandle, EFI_HII_HANDLE *Handle);
        void *RemovePackageList;
        void *UpdatePackageList;
        void *ListPackageLists;
        void *ExportPackageLists;
        void *RegisterPackageNotify;
        void *UnregisterPackageNotify;
        EFI_STATUS (*FindKeyboardLayouts)(const EFI_HII_DATABASE_PROTOCOL *This,
                                          uint16_t *KeyGuidBufferLength, EFI_GUID *KeyGuidBuffer);
        /* A NULL KeyGuid asks for the current layout. */
        EFI_STATUS (*GetKeyboardLayout)(const EFI_HII_DATABASE_PROTOCOL *This, const EFI_GUID *KeyGuid,
                                        uint16_t *KeyboardLayoutLength,
                                        EFI_HII_KEYBOARD_LAYOUT *KeyboardLayout);
        EFI_STATUS (*SetKeyboardLayout)(const EFI_HII_DATABASE_PROTOCOL *This, const EFI_GUID *KeyGuid);
        void *GetPackageListHandle;
};
static_assert(sizeof(EFI_HII_DATABASE_PROTOCOL) == 88);
static_assert(offsetof(EFI_HII_DATABASE_PROTOCOL, GetKeyboardLayout) == 64);

} /* namespace zl */
