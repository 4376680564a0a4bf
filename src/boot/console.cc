#include "console.h"

#include "efi-log.h"
#include "efi-pci.h"
#include "efi-string.h"
#include "util.h"

namespace zl {

/* ---- Key input and text modes ---- */

constinit EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *console_input_ex = nullptr;
constinit EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *extra_input_ex = nullptr;
constinit bool input_ex_probed = false;

static EFI_STATUS event_close(EFI_EVENT event) {
        return BS->CloseEvent(event);
}
using EventHandle = Owner<EFI_EVENT, event_close>;

/* An extended input whose key event is not a wait event (CheckEvent refuses it) cannot be
 * waited on; it counts as missing. */
static EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *usable_input_ex(EFI_STATUS lookup,
                                                          EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *p) {
        if (lookup != EFI_SUCCESS || !p)
                return nullptr;
        if (BS->CheckEvent(p->WaitForKeyEx) == EFI_INVALID_PARAMETER)
                return nullptr;
        return p;
}

static void probe_input_ex(void) {
        if (input_ex_probed)
                return;

        EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *extra = nullptr;
        extra_input_ex = usable_input_ex(locate_protocol(&extra), extra);

        EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *conin = nullptr;
        console_input_ex = usable_input_ex(handle_protocol(ST->ConsoleInHandle, &conin), conin);

        /* The console-in device is waited on anyway; a second device only when it is another. */
        if (extra_input_ex == console_input_ex)
                extra_input_ex = nullptr;

        input_ex_probed = true;
}

/* The modifier bits of a key code from the firmware's shift state. Shift counts only for a
 * key without a character: the character already tells it. */
static uint32_t key_modifiers(const EFI_KEY_DATA &key) {
        uint32_t state = key.KeyState.KeyShiftState;
        if (!(state & EFI_SHIFT_STATE_VALID))
                return 0;

        uint32_t bits = 0;
        if (key.Key.UnicodeChar == 0 && (state & (EFI_RIGHT_SHIFT_PRESSED | EFI_LEFT_SHIFT_PRESSED)))
                bits |= KEYPRESS_SHIFT_BITS;
        if (state & (EFI_RIGHT_CONTROL_PRESSED | EFI_LEFT_CONTROL_PRESSED))
                bits |= KEYPRESS_CTRL_BITS;
        if (state & (EFI_RIGHT_ALT_PRESSED | EFI_LEFT_ALT_PRESSED))
                bits |= KEYPRESS_ALT_BITS;
        if (state & (EFI_RIGHT_LOGO_PRESSED | EFI_LEFT_LOGO_PRESSED))
                bits |= KEYPRESS_LOGO_BITS;
        return bits;
}

EFI_STATUS console_key_read(uint64_t *ret_key, uint64_t timeout_usec) {
        probe_input_ex();

        EventHandle timer;
        EFI_STATUS err = BS->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, timer.out());
        if (err != EFI_SUCCESS)
                return log_error_status(err, "Error creating timer event: %m");

        EFI_EVENT events[3] = {
                timer.get(),
                console_input_ex ? console_input_ex->WaitForKeyEx : ST->ConIn->WaitForKey,
        };
        size_t n_events = 2;
        if (extra_input_ex)
                events[n_events++] = extra_input_ex->WaitForKeyEx;

        /* The timer is armed for at most 150 s at a time, and the watchdog set to 300 s around
         * every wait, so that the firmware's watchdog never resets the machine under a waiting
         * user. */
        uint64_t remaining = timeout_usec;
        for (;;) {
                uint64_t wait = remaining < CONSOLE_KEY_WAIT_STEP_USEC ? remaining
                                                                       : CONSOLE_KEY_WAIT_STEP_USEC;
                /* The trigger time is in units of 100 ns. */
                err = BS->SetTimer(timer.get(), TimerRelative, wait * 10);
                if (err != EFI_SUCCESS)
                        return log_error_status(err, "Error arming timer event: %m");

                (void) BS->SetWatchdogTimer(CONSOLE_KEY_WATCHDOG_SEC, CONSOLE_KEY_WATCHDOG_CODE, 0,
                                            nullptr);
                size_t index = 0;
                err = BS->WaitForEvent(n_events, events, &index);
                (void) BS->SetWatchdogTimer(CONSOLE_KEY_WATCHDOG_SEC, CONSOLE_KEY_WATCHDOG_CODE, 0,
                                            nullptr);
                if (err != EFI_SUCCESS)
                        return log_error_status(err, "Error waiting for events: %m");

                if (index != 0)
                        break;
                if (timeout_usec == UINT64_MAX)
                        continue;
                if (remaining <= CONSOLE_KEY_WAIT_STEP_USEC)
                        return EFI_TIMEOUT;
                remaining -= CONSOLE_KEY_WAIT_STEP_USEC;
        }

        /* A key on the other device makes it the one device from now on. */
        if (extra_input_ex && BS->CheckEvent(extra_input_ex->WaitForKeyEx) == EFI_SUCCESS) {
                console_input_ex = extra_input_ex;
                extra_input_ex = nullptr;
        }

        if (console_input_ex) {
                EFI_KEY_DATA key = {};
                err = console_input_ex->ReadKeyStrokeEx(console_input_ex, &key);
                if (err != EFI_SUCCESS)
                        return err;
                if (ret_key)
                        *ret_key = KEYPRESS(key_modifiers(key), key.Key.ScanCode, key.Key.UnicodeChar);
                return EFI_SUCCESS;
        }

        if (BS->CheckEvent(ST->ConIn->WaitForKey) != EFI_SUCCESS)
                return EFI_NOT_READY;

        EFI_INPUT_KEY key = {};
        err = ST->ConIn->ReadKeyStroke(ST->ConIn, &key);
        if (err == EFI_SUCCESS && ret_key)
                *ret_key = KEYPRESS(0, key.ScanCode, key.UnicodeChar);
        return err;
}

EFI_STATUS query_screen_resolution(uint32_t *ret_w, uint32_t *ret_h) {
        assert(ret_w);
        assert(ret_h);

        EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = nullptr;
        EFI_STATUS err = locate_protocol(&gop);
        if (err != EFI_SUCCESS)
                return err;
        if (!gop->Mode || !gop->Mode->Info)
                return EFI_DEVICE_ERROR;

        *ret_w = gop->Mode->Info->HorizontalResolution;
        *ret_h = gop->Mode->Info->VerticalResolution;
        return EFI_SUCCESS;
}

EFI_STATUS console_query_mode(size_t *x_max, size_t *y_max) {
        assert(x_max);
        assert(y_max);

        int32_t mode = ST->ConOut->Mode->Mode;
        EFI_STATUS err = ST->ConOut->QueryMode(ST->ConOut, size_t(mode), x_max, y_max);
        if (err != EFI_SUCCESS) {
                /* The sizes that modes 0 and 1 must have, so a caller can still lay out text. */
                *x_max = 80;
                *y_max = mode == 1 ? 50 : 25;
        }
        return err;
}

/* The automatic choice: the current mode, unless a large screen would show a small text grid
 * (under a tenth of the screen in 8 x 19 pixel cells); then the third, second or first mode. */
static int64_t text_mode_auto(int64_t current, int64_t max_mode) {
        uint32_t w, h;
        if (query_screen_resolution(&w, &h) == EFI_SUCCESS) {
                if (w <= 1920 && h <= 1080)
                        return current;

                size_t columns, rows;
                (void) console_query_mode(&columns, &rows);
                uint64_t cells;
                if (__builtin_mul_overflow(uint64_t(columns), uint64_t(rows), &cells) ||
                    __builtin_mul_overflow(cells, uint64_t(8 * 19), &cells))
                        return current; /* a grid that large fills any screen */
                if (cells != 0 && uint64_t(w) * h / cells <= 9)
                        return current;
        }
        return max_mode >= 3 ? 2 : max_mode == 2 ? 1 : 0;
}

EFI_STATUS console_set_mode(int64_t mode) {
        EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = ST->ConOut;
        int64_t max_mode = out->Mode->MaxMode;
        if (max_mode <= 0)
                return mode == TEXT_MODE_KEEP ? EFI_SUCCESS : EFI_UNSUPPORTED;

        int64_t current = out->Mode->Mode;
        int64_t candidate;
        bool downwards = false;
        if (mode >= 0 && mode <= INT32_MAX)
                /* Not compared with MaxMode: the firmware refuses a number it lacks. */
                candidate = mode;
        else
                switch (mode) {
                case TEXT_MODE_KEEP:
                        if (current >= 0 && current < max_mode)
                                return EFI_SUCCESS;
                        candidate = 0;
                        break;
                case TEXT_MODE_NEXT:
                        candidate = current < 0 || current >= max_mode - 1 ? 0 : current + 1;
                        break;
                case TEXT_MODE_LARGEST:
                        candidate = max_mode - 1;
                        downwards = true;
                        break;
                case TEXT_MODE_AUTO:
                        candidate = text_mode_auto(current, max_mode);
                        break;
                default:
                        assert_not_reached();
                }

        int64_t fallback = current;
        for (int64_t attempt = 0;; attempt++) {
                /* The mode switch clears the screen: let unread messages be read first. */
                pause_after_log_messages();

                EFI_STATUS err = out->SetMode(out, size_t(candidate < 0 ? 0 : candidate));
                if (err == EFI_SUCCESS)
                        return EFI_SUCCESS;

                /* Leave the console in a working mode whatever happens next. */
                if (out->SetMode(out, size_t(fallback < 0 ? 0 : fallback)) != EFI_SUCCESS) {
                        (void) out->Reset(out, true);
                        (void) out->SetMode(out, 0);
                }

                max_mode = out->Mode->MaxMode;
                if (attempt >= max_mode - 1)
                        return err;

                if (!downwards)
                        candidate = candidate >= 0 && candidate < max_mode - 1 ? candidate + 1 : 0;
                else
                        candidate = candidate > 0 && candidate <= max_mode - 1 ? candidate - 1
                                                                               : max_mode - 1;
                fallback = out->Mode->Mode;
        }
}

/* ---- The console= words of the kernel command line ---- */

bool has_virtio_console_pci_device(void) {
        PoolPtr<EFI_HANDLE> handles;
        size_t n_handles = 0;
        EFI_STATUS err = BS->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr,
                                                &n_handles, handles.out());
        if (err != EFI_SUCCESS) {
                log_debug_status(err, "Failed to locate PCI I/O protocol handles, assuming no VirtIO console: %m");
                return false;
        }
        if (n_handles == 0) {
                log_debug("No PCI devices found, not scanning for VirtIO console.");
                return false;
        }

        log_debug("Found %zu PCI devices, scanning for VirtIO console...", n_handles);

        size_t n_found = 0;
        for (size_t i = 0; i < n_handles; i++) {
                EFI_PCI_IO_PROTOCOL *pci_io;
                if (handle_protocol(handles[i], &pci_io) != EFI_SUCCESS)
                        continue;

                /* Vendor ID at offset 0, device ID at offset 2 of configuration space. */
                uint16_t id[2] = {};
                if (pci_io->Pci.Read(pci_io, EfiPciIoWidthUint16, 0, ELEMENTSOF(id), id) !=
                    EFI_SUCCESS)
                        continue;

                log_debug("PCI device %zu: vendor=%04x device=%04x", i, id[0], id[1]);
                if (id[0] != PCI_VENDOR_ID_REDHAT_QUMRANET || id[1] != PCI_DEVICE_ID_VIRTIO_CONSOLE)
                        continue;

                if (++n_found > 1) {
                        log_debug("There is more than one VirtIO console PCI device, cannot determine which one is the console.");
                        return false;
                }
        }

        if (n_found == 0) {
                log_debug("No VirtIO console PCI device found.");
                return false;
        }
        log_debug("Found exactly one VirtIO console PCI device.");
        return true;
}

bool has_graphics_output(void) {
        EFI_GRAPHICS_OUTPUT_PROTOCOL *gop;
        EFI_STATUS err = locate_protocol(&gop);
        if (err != EFI_SUCCESS) {
                log_debug_status(err, "No EFI Graphics Output Protocol found: %m");
                return false;
        }
        log_debug("EFI Graphics Output Protocol found.");
        return true;
}

void cmdline_append_console(PoolPtr<CHAR16> *cmdline) {
        assert(cmdline);

        const CHAR16 *text = cmdline->get();
        if (text && (efi_fnmatch(u"console=*", text) || efi_fnmatch(u"* console=*", text))) {
                log_debug("Kernel command line already contains console=, not adding one.");
                return;
        }

        if (!has_virtio_console_pci_device()) {
                log_debug("No serial or VirtIO console found, not adding console= to kernel command line.");
                return;
        }

        /* hvc0 first: the kernel's last console= is the one /dev/console points to, so with
         * a screen the login console is tty0 while the kernel messages reach both. */
        const CHAR16 *words[2] = { u"console=hvc0", nullptr };
        if (has_graphics_output())
                words[1] = u"console=tty0";

        for (const CHAR16 *word : words) {
                if (!word)
                        continue;
                log_debug("Appending %ls to kernel command line.", word);
                CHAR16 *old = cmdline->get();
                cmdline->reset(old && *old ? xformat(EFI_SUCCESS, "%ls %ls", old, word) : xstrdup16(word));
        }
}

} /* namespace zl */
