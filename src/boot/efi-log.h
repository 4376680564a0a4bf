/* Logging, assertions, halting and the stack guard. Every console message of the stub goes
 * through log_internal(); every assertion ends in efi_assert(). */
#pragma once

#include "efi.h"

namespace zl {

enum LogLevel : int {
        LOG_EMERG = 0,
        LOG_ALERT = 1,
        LOG_CRIT = 2,
        LOG_ERR = 3,
        LOG_WARNING = 4,
        LOG_NOTICE = 5,
        LOG_INFO = 6,
        LOG_DEBUG = 7,
        _LOG_MAX = 8,
};

extern const char *const log_level_table[_LOG_MAX];
extern const uint8_t log_level_colors[_LOG_MAX];

/* Module state, visible so that host tests can set up and inspect it. */
extern int32_t log_max_level;
extern uint32_t log_message_count;
extern bool assertion_in_progress;

/* The stack-protector guard word. The compiler references it by this exact name. */
ZL_LIBC_DATA uint64_t __stack_chk_guard;
ZL_LIBC [[noreturn]] void __stack_chk_fail(void);
[[noreturn]] void stack_chk_fail_alias(void);

/* Writes one message at the given level to the console when the level is shown, and returns
 * status unchanged. The format's "%m" prints the text of status. */
EFI_STATUS log_internal(EFI_STATUS status, LogLevel level, const char *format, ...);

[[noreturn]] void efi_assert(const char *expr, const char *file, unsigned line,
                             const char *function);
[[noreturn]] void halt_with_message(const CHAR16 *message);
[[noreturn]] void halt_forever(void);
[[noreturn]] void halt_unknown_error(void);

/* Stalls 2.5 s per message shown since the last pause (at most four), then resets the count. */
void pause_after_log_messages(void);

/* Seeds __stack_chk_guard from the firmware RNG, or from the built-in default mixed with the
 * image's load address. */
void stack_guard_init(void);

/* Applies the SMBIOS OEM string "io.zelmora.boot.loglevel=NAME" (not in a confidential VM);
 * a NAME that is not exactly a level name gives a warning and changes nothing. */
void log_set_max_level_from_smbios(void);
/* Sets the maximum level by its exact name: 0, or -1 (unchanged) for any other text. */
int log_set_max_level_from_string(const char *e);
int log_level_from_string(const char *e);
const char *log_level_to_string(LogLevel i);
LogLevel log_set_max_level(LogLevel level);
LogLevel log_get_max_level(void);

} /* namespace zl */

/* Every message is prefixed "path:line@function: ". */
#define log_full(status, level, fmt, ...)                                                     \
        ::zl::log_internal((status), (level), "%s:%i@%s: " fmt, __FILE__, __LINE__, __func__ \
                           __VA_OPT__(, ) __VA_ARGS__)
#define log_error_status(status, fmt, ...) log_full(status, ::zl::LOG_ERR, fmt __VA_OPT__(, ) __VA_ARGS__)
#define log_warning_status(status, fmt, ...) log_full(status, ::zl::LOG_WARNING, fmt __VA_OPT__(, ) __VA_ARGS__)
#define log_debug_status(status, fmt, ...) log_full(status, ::zl::LOG_DEBUG, fmt __VA_OPT__(, ) __VA_ARGS__)
#define log_error(fmt, ...) log_error_status(::zl::EFI_SUCCESS, fmt __VA_OPT__(, ) __VA_ARGS__)
#define log_warning(fmt, ...) log_warning_status(::zl::EFI_SUCCESS, fmt __VA_OPT__(, ) __VA_ARGS__)
#define log_debug(fmt, ...) log_debug_status(::zl::EFI_SUCCESS, fmt __VA_OPT__(, ) __VA_ARGS__)

/* Assertions guard arguments and invariants, never input. The text of the expression is part
 * of the halt message. */
#undef assert
#define assert(expr) ((expr) ? (void) 0 : ::zl::efi_assert(#expr, __FILE__, __LINE__, __func__))
#define assert_not_reached() ::zl::efi_assert("Code should not be reached", __FILE__, __LINE__, __func__)
