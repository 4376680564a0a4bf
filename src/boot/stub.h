/* The stub's entry point and boot sequence. */
#pragma once

#include "efi.h"

namespace zl {

/* The image's entry point, called by the firmware. */
ZL_LIBC EFI_STATUS stub_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table);

/* The boot sequence; returns only when the kernel could not be started or came back. */
EFI_STATUS run(EFI_HANDLE stub_image);

} /* namespace zl */
