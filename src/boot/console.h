/* The console: the console= words that the kernel command line gets on a machine with a
 * single VirtIO console. */
#pragma once

#include "efi.h"

namespace zl {

/* ---- The console= words of the kernel command line ---- */

/* Unless *cmdline already names a console (a word starting with "console="), appends
 * "console=hvc0" when the machine has exactly one VirtIO console PCI device, and then
 * "console=tty0" when it also has a graphics output, so that the kernel's console reaches
 * both. *cmdline may be NULL; it may be replaced by a new string (the old one is freed).
 * Logs only at debug level. */
void cmdline_append_console(CHAR16 **cmdline);

/* Whether exactly one PCI device is a VirtIO console. */
bool has_virtio_console_pci_device(void);

/* Whether a graphics output protocol is installed. */
bool has_graphics_output(void);

} /* namespace zl */
