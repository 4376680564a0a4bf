/* The console: key presses read with a timeout, and the text mode chosen by number or by
 * rule; and the console= words that the kernel command line gets on a machine with a single
 * VirtIO console. */
#pragma once

#include "efi.h"
#include "util.h"

namespace zl {

/* ---- Key input and text modes ---- */

/* A key press as one value: UnicodeChar in bits 0-15, ScanCode in bits 16-31 and the held
 * modifiers in bits 32-39, both bits of a pair set when either key of the pair is held. */
constexpr uint64_t KEYPRESS(uint32_t keys, uint32_t scan, uint32_t unicode) {
        return (uint64_t(keys) << 32) | (uint64_t(scan) << 16) | unicode;
}
constexpr uint64_t KEYPRESS_SHIFT_BITS = 0x03;
constexpr uint64_t KEYPRESS_CTRL_BITS = 0x0c;
constexpr uint64_t KEYPRESS_ALT_BITS = 0x30;
constexpr uint64_t KEYPRESS_LOGO_BITS = 0xc0;

/* The rules that console_set_mode() takes besides an explicit mode number. */
constexpr int64_t TEXT_MODE_KEEP = 0x80000000;
constexpr int64_t TEXT_MODE_NEXT = 0x80000001;
constexpr int64_t TEXT_MODE_AUTO = 0x80000002;
constexpr int64_t TEXT_MODE_LARGEST = 0x80000003;

/* The waits of one timer arming, and the watchdog that is set around each wait. */
constexpr uint64_t CONSOLE_KEY_WAIT_STEP_USEC = 150'000'000;
constexpr size_t CONSOLE_KEY_WATCHDOG_SEC = 300;
constexpr uint64_t CONSOLE_KEY_WATCHDOG_CODE = 0x10000;

/* The key-input state: the console-in handle's extended input, another extended input found
 * anywhere (never the same), and whether both were looked up. Set by the first
 * console_key_read(); visible so that host tests can start afresh. */
extern EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *console_input_ex;
extern EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *extra_input_ex;
extern bool input_ex_probed;

/* Waits up to timeout_usec (UINT64_MAX: without end) for one key press and stores it in
 * *ret_key when given. EFI_TIMEOUT when none came; the firmware's read status otherwise;
 * EFI_NOT_READY when the plain console input signalled but holds no key. A key from the
 * extra input device makes that device the only one read from then on. */
EFI_STATUS console_key_read(uint64_t *ret_key, uint64_t timeout_usec);

/* The pixel size of the graphics output's current mode; EFI_DEVICE_ERROR when it has no mode
 * record. Outputs are written only on success. */
EFI_STATUS query_screen_resolution(uint32_t *ret_w, uint32_t *ret_h);

/* The columns and rows of the current text mode. When the firmware cannot tell, the answer
 * is 80 x 25 (80 x 50 in mode 1) together with its error. */
EFI_STATUS console_query_mode(size_t *x_max, size_t *y_max);

/* Selects a text mode: an explicit number (0 to 0x7fffffff) or one of the TEXT_MODE_ rules,
 * trying further modes when the firmware refuses one, at most as many as it has; returns the
 * status of the last refused attempt when none took. */
EFI_STATUS console_set_mode(int64_t mode);

/* ---- The console= words of the kernel command line ---- */

/* Unless *cmdline already names a console (a word starting with "console="), appends
 * "console=hvc0" when the machine has exactly one VirtIO console PCI device, and then
 * "console=tty0" when it also has a graphics output, so that the kernel's console reaches
 * both. *cmdline may hold none; it may come to hold a new string (the old one is freed).
 * Logs only at debug level. */
void cmdline_append_console(PoolPtr<CHAR16> *cmdline);

/* Whether exactly one PCI device is a VirtIO console. */
bool has_virtio_console_pci_device(void);

/* Whether a graphics output protocol is installed. */
bool has_graphics_output(void);

} /* namespace zl */
