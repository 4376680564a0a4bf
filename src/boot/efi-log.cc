/*
 * Prints levelled, coloured messages on the firmware console and stops the machine on fatal
 * errors. A message passes the log_max_level filter, is printed on a line of its own and is
 * counted, so that pause_after_log_messages() can later hold the screen long enough to read it.
 * Failed assertions go through the same logger, while stack check and unknown errors write a fixed
 * string directly; both routes end in halt_forever(). The level can be set by number, by name or
 * from an SMBIOS string.
 */
#include "efi-log.h"

#include "arch.h"
#include "efi-string.h"
#include "smbios.h"
#include "util.h"
#include "vmm.h"

namespace zl {

// Indexed by level, and log_level_from_string() returns the index of a match, so the order must
// follow the LogLevel values.
const char *const log_level_table[_LOG_MAX] = {
        "emerg", "alert", "crit", "err", "warning", "notice", "info", "debug",
};

const uint8_t log_level_colors[_LOG_MAX] = {
        EFI_TEXT_ATTR(EFI_LIGHTRED, EFI_BLACK), /* emerg */
        EFI_TEXT_ATTR(EFI_LIGHTRED, EFI_BLACK), /* alert */
        EFI_TEXT_ATTR(EFI_LIGHTRED, EFI_BLACK), /* crit */
        EFI_TEXT_ATTR(EFI_LIGHTRED, EFI_BLACK), /* err */
        EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLACK),   /* warning */
        EFI_TEXT_ATTR(EFI_WHITE, EFI_BLACK),    /* notice */
        EFI_TEXT_ATTR(EFI_WHITE, EFI_BLACK),    /* info */
        EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK), /* debug */
};

// Higher numbers are less urgent; a message above this value is dropped.
int32_t log_max_level = LOG_INFO;
// Messages printed since the last pause; filtered ones do not count.
uint32_t log_message_count = 0;
// Set by the first failed assertion and not cleared, because efi_assert() does not return.
bool assertion_in_progress = false;

/* Used only when the firmware has no RNG protocol: mixed with the image's load address. The
 * value is a build setting. */
#ifndef ZL_STACK_GUARD_DEFAULT
#  error "ZL_STACK_GUARD_DEFAULT must be set by the build"
#endif
constexpr uint64_t stack_guard_default = (uint64_t) ZL_STACK_GUARD_DEFAULT;

uint64_t __stack_chk_guard = stack_guard_default;

static void start_fresh_line(void) {
        if (ST->ConOut->Mode->CursorColumn > 0)
                (void) ST->ConOut->OutputString(ST->ConOut, u"\r\n");
}

// Returns status unchanged whether or not the message is shown, so a caller can log and return an
// error in one statement.
EFI_STATUS log_internal(EFI_STATUS status, LogLevel log_level, const char *format, ...) {
        assert(format);
        assert(log_level >= 0 && log_level < _LOG_MAX);

        if (log_level > log_max_level)
                return status;

        // Saved before the level's colour is set and put back at the end, so that later console
        // output keeps its own colours.
        int32_t attr = ST->ConOut->Mode->Attribute;
        start_fresh_line();
        (void) ST->ConOut->SetAttribute(ST->ConOut, log_level_colors[log_level]);

        va_list ap;
        va_start(ap, format);
        console_vprintf(status, format, ap);
        va_end(ap);

        (void) ST->ConOut->OutputString(ST->ConOut, u"\r\n");
        (void) ST->ConOut->SetAttribute(ST->ConOut, attr);

        log_message_count++;
        return status;
}

void halt_forever(void) {
        // Stall() counts in microseconds, so each round waits 60 seconds.
        for (;;)
                (void) BS->Stall(60 * 1000 * 1000);
}

void halt_with_message(const CHAR16 *message) {
        start_fresh_line();
        (void) ST->ConOut->SetAttribute(ST->ConOut, EFI_TEXT_ATTR(EFI_LIGHTRED, EFI_BLACK));
        (void) ST->ConOut->OutputString(ST->ConOut, message);
        halt_forever();
}

void efi_assert(const char *expr, const char *file, unsigned line, const char *function) {
        // The logger used below contains assertions itself. If one fails there, control comes back
        // here, and the fixed message ends the recursion without any formatting.
        if (assertion_in_progress)
                halt_with_message(u"zelmora-boot: Nested assertion failure, halting.");
        assertion_in_progress = true;

        log_internal(EFI_SUCCESS, LOG_ERR,
                     "%s:%i@%s: zelmora-boot: Assertion '%s' failed at %s:%u@%s, halting.",
                     __FILE__, __LINE__, "efi_assert", expr, file, line, function);
        halt_forever();
}

void __stack_chk_fail(void) {
        halt_with_message(u"zelmora-boot: Stack check failed, halting.");
}

void stack_chk_fail_alias(void) {
        __stack_chk_fail();
}

void halt_unknown_error(void) {
        halt_with_message(u"zelmora-boot: Unknown error, halting.");
}

void pause_after_log_messages(void) {
        if (log_message_count == 0)
                return;
        // 2.5 seconds for each message, capped at four: 3 messages wait 7.5 seconds, 20 wait 10.
        uint32_t n = log_message_count < 4 ? log_message_count : 4;
        (void) BS->Stall(n * UINT32_C(2500000));
        log_message_count = 0;
}

/* Changes the guard while it runs, so it must not be guarded itself. */
__attribute__((no_stack_protector)) void stack_guard_init(void) {
        // A guarded function that is already running when the value changes would fail its check
        // on return, so callers that return must be unguarded too.
        EFI_RNG_PROTOCOL *rng = nullptr;
        if (locate_protocol(&rng) == EFI_SUCCESS) {
                (void) rng->GetRNG(rng, nullptr, sizeof(__stack_chk_guard),
                                   (uint8_t *) &__stack_chk_guard);
                return;
        }
        __stack_chk_guard = stack_guard_default ^ (uint64_t) image_load_address();
}

int log_level_from_string(const char *e) {
        if (!e)
                return -1;
        // The whole name must match, and case counts: "info" gives 6, "INFO" gives -1.
        for (int i = 0; i < _LOG_MAX; i++)
                if (strncmp8(e, log_level_table[i], SIZE_MAX) == 0)
                        return i;
        return -1;
}

int log_set_max_level_from_string(const char *e) {
        assert(e);
        int level = log_level_from_string(e);
        if (level < 0)
                return -1;
        log_max_level = level;
        return 0;
}

void log_set_max_level_from_smbios(void) {
        /* A confidential guest does not trust what its host put into SMBIOS. */
        if (running_in_confidential_vm())
                return;

        const char *level = smbios_find_oem_string("io.zelmora.boot.loglevel=", nullptr);
        if (!level)
                return;
        // An unknown name leaves the level as it was.
        if (log_set_max_level_from_string(level) < 0)
                log_warning("Failed to parse log level '%s', ignoring.", level);
}

const char *log_level_to_string(LogLevel i) {
        assert(i >= 0 && i < (LogLevel) ELEMENTSOF(log_level_table));
        return log_level_table[i];
}

// Returns the previous level so that a caller can restore it later.
LogLevel log_set_max_level(LogLevel level) {
        assert(level >= 0 && level < _LOG_MAX);
        LogLevel old = (LogLevel) log_max_level;
        log_max_level = level;
        return old;
}

LogLevel log_get_max_level(void) {
        return (LogLevel) log_max_level;
}

} /* namespace zl */
