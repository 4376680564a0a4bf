/* Typed access to EFI variables over GetVariable and SetVariable. Each setter fixes one value
 * encoding and writes with boot-service and runtime access added to the caller's flags; each
 * getter reads through one buffered two-call read. Nothing here logs: every failure is the
 * returned status, and outputs are written only on success. A null vendor or name halts. */
#pragma once

#include "efi.h"
#include "util.h"

namespace zl {

/* The attributes every setter adds to its flags. */
constexpr uint32_t EFIVAR_ACCESS_FLAGS = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

/* Writes exactly size bytes of buf (size 0 deletes the variable); returns SetVariable's status. */
EFI_STATUS efivar_set_raw(const EFI_GUID *vendor, const CHAR16 *name, const void *buf,
                          size_t size, uint32_t flags);
/* Writes value with its NUL unit; a null value deletes the variable. */
EFI_STATUS efivar_set_str16(const EFI_GUID *vendor, const CHAR16 *name, const CHAR16 *value,
                            uint32_t flags);
/* Writes the decimal text of value as a UTF-16 string. */
EFI_STATUS efivar_set_uint64_str16(const EFI_GUID *vendor, const CHAR16 *name, uint64_t value,
                                   uint32_t flags);
/* Write the value as 4 or 8 little-endian bytes. */
EFI_STATUS efivar_set_uint32_le(const EFI_GUID *vendor, const CHAR16 *name, uint32_t value,
                                uint32_t flags);
EFI_STATUS efivar_set_uint64_le(const EFI_GUID *vendor, const CHAR16 *name, uint64_t value,
                                uint32_t flags);
/* Deletes the variable when it can be read; otherwise returns the read's error (EFI_NOT_FOUND
 * for an absent one) and deletes nothing. */
EFI_STATUS efivar_unset(const EFI_GUID *vendor, const CHAR16 *name, uint32_t flags);
/* Writes usec (0: now, from timer_now_usec()) as decimal text, volatile; writes nothing when
 * no time is known. The status is dropped. */
void efivar_set_time_usec(const EFI_GUID *vendor, const CHAR16 *name, uint64_t usec);

/* Reads the whole variable: its attributes, a new buffer of exactly its size (empty for a
 * variable without data) and the size. Every output is optional. A variable may hold a
 * secret (a token, a key): the buffer is wiped when it goes, and so is what a failed read
 * left in it. A firmware that reports more data than the buffer it was given gives
 * EFI_DEVICE_ERROR. */
EFI_STATUS efivar_get_raw_full(const EFI_GUID *vendor, const CHAR16 *name, uint32_t *ret_attr,
                               SecretPool<char> *ret_data, size_t *ret_size);
/* A new NUL-terminated string; an odd size gives EFI_INVALID_PARAMETER. */
EFI_STATUS efivar_get_str16(const EFI_GUID *vendor, const CHAR16 *name, CHAR16 **ret);
/* The decimal text of a string variable; anything but digits up to the NUL, or an overflow,
 * gives EFI_INVALID_PARAMETER. */
EFI_STATUS efivar_get_uint64_str16(const EFI_GUID *vendor, const CHAR16 *name, uint64_t *ret);
/* Exactly 4 or 8 little-endian bytes; any other size gives EFI_BUFFER_TOO_SMALL. */
EFI_STATUS efivar_get_uint32_le(const EFI_GUID *vendor, const CHAR16 *name, uint32_t *ret);
EFI_STATUS efivar_get_uint64_le(const EFI_GUID *vendor, const CHAR16 *name, uint64_t *ret);
/* True when the first byte is not 0; an empty variable gives EFI_BUFFER_TOO_SMALL. */
EFI_STATUS efivar_get_boolean_u8(const EFI_GUID *vendor, const CHAR16 *name, bool *ret);
/* OsIndicationsSupported, or 0 when it cannot be read as 8 bytes. */
uint64_t efivar_get_os_indications_supported(void);

/* Microseconds since the generic counter started, or 0 when that cannot be told. */
uint64_t timer_now_usec(void);

/* The counter frequency in Hz that timer_now_usec() settled on (0 until then); visible so that
 * host tests can reset it. */
extern uint64_t timer_frequency_hz;

} /* namespace zl */
