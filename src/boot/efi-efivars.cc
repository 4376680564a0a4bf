/*
 * Stores and fetches firmware variables as strings, numbers, booleans and raw bytes. The setters
 * encode a value and end in SetVariable with the access flags added; the typed getters decode what
 * efivar_get_raw_full() read and check its size or form first. Time stamps join the two halves of
 * the code: timer_now_usec() converts the hardware counter to microseconds and
 * efivar_set_time_usec() stores the result as text. The only state kept between calls is the
 * counter frequency, found on first need and reused afterwards.
 */
#include "efi-efivars.h"

#include "fundamental/memory-util.h"

#include "arch.h"
#include "efi-string.h"
#include "util.h"

namespace zl {

// 0 means not yet known; timer_now_usec() fills it once and later calls skip the lookup and the
// calibration.
uint64_t timer_frequency_hz = 0;

EFI_STATUS efivar_set_raw(const EFI_GUID *vendor, const CHAR16 *name, const void *buf,
                          size_t size, uint32_t flags) {
        assert(vendor);
        assert(name);
        assert(buf || size == 0);

        return RT->SetVariable(name, vendor, flags | EFIVAR_ACCESS_FLAGS, size, buf);
}

EFI_STATUS efivar_set_str16(const EFI_GUID *vendor, const CHAR16 *name, const CHAR16 *value,
                            uint32_t flags) {
        assert(vendor);
        assert(name);

        // Null and empty differ: null sends size 0, which deletes the variable, while an empty
        // string still stores its 2-byte NUL unit.
        if (!value)
                return efivar_set_raw(vendor, name, nullptr, 0, flags);
        // The size is in bytes and counts the NUL: "ab" gives (2 + 1) * 2 = 6.
        return efivar_set_raw(vendor, name, value,
                              (strnlen16(value, SIZE_MAX) + 1) * sizeof(CHAR16), flags);
}

EFI_STATUS efivar_set_uint64_str16(const EFI_GUID *vendor, const CHAR16 *name, uint64_t value,
                                   uint32_t flags) {
        assert(vendor);
        assert(name);

        PoolPtr<CHAR16> text(xformat(EFI_SUCCESS, "%lu", value));
        return efivar_set_str16(vendor, name, text, flags);
}

/* Writes the low n bytes of value, least significant first. */
static EFI_STATUS set_le(const EFI_GUID *vendor, const CHAR16 *name, uint64_t value, size_t n,
                         uint32_t flags) {
        // Room for the widest value, so n must not exceed 8; the callers pass 4 or 8. With n = 4,
        // 0x01020304 is stored as 04 03 02 01, whatever the byte order of the CPU.
        uint8_t buf[8];
        for (size_t i = 0; i < n; i++)
                buf[i] = (uint8_t) (value >> (8 * i));
        return RT->SetVariable(name, vendor, flags | EFIVAR_ACCESS_FLAGS, n, buf);
}

EFI_STATUS efivar_set_uint32_le(const EFI_GUID *vendor, const CHAR16 *name, uint32_t value,
                                uint32_t flags) {
        assert(vendor);
        assert(name);
        return set_le(vendor, name, value, sizeof(value), flags);
}

EFI_STATUS efivar_set_uint64_le(const EFI_GUID *vendor, const CHAR16 *name, uint64_t value,
                                uint32_t flags) {
        assert(vendor);
        assert(name);
        return set_le(vendor, name, value, sizeof(value), flags);
}

EFI_STATUS efivar_unset(const EFI_GUID *vendor, const CHAR16 *name, uint32_t flags) {
        assert(vendor);
        assert(name);

        // Reads the variable without asking for any output, just to learn whether it is there; a
        // failed read ends the call before anything is deleted.
        EFI_STATUS err = efivar_get_raw_full(vendor, name, nullptr, nullptr, nullptr);
        if (err != EFI_SUCCESS)
                return err;
        return RT->SetVariable(name, vendor, flags | EFIVAR_ACCESS_FLAGS, 0, nullptr);
}

void efivar_set_time_usec(const EFI_GUID *vendor, const CHAR16 *name, uint64_t usec) {
        assert(vendor);
        assert(name);

        if (usec == 0)
                usec = timer_now_usec();
        // Still 0 means the counter gave no usable time; an existing variable then keeps its old
        // value.
        if (usec == 0)
                return;

        PoolPtr<CHAR16> text(xformat(EFI_SUCCESS, "%lu", usec));
        (void) efivar_set_str16(vendor, name, text, 0);
}

EFI_STATUS efivar_get_raw_full(const EFI_GUID *vendor, const CHAR16 *name, uint32_t *ret_attr,
                               SecretPool<char> *ret_data, size_t *ret_size) {
        assert(vendor);
        assert(name);

        /* First ask for the size only. */
        size_t size = 0;
        // With no buffer and size 0, a variable that holds data answers EFI_BUFFER_TOO_SMALL and
        // puts the needed byte count into size. That status is therefore the normal way on, and
        // other errors, such as EFI_NOT_FOUND, go back to the caller.
        EFI_STATUS err = RT->GetVariable(name, vendor, nullptr, &size, nullptr);
        if (err == EFI_SUCCESS) {
                /* A variable without data. */
                if (ret_attr)
                        *ret_attr = 0;
                if (ret_data)
                        ret_data->reset();
                if (ret_size)
                        *ret_size = 0;
                return EFI_SUCCESS;
        }
        if (err != EFI_BUFFER_TOO_SMALL)
                return err;

        SecretPool<char> buf = SecretPool<char>::xalloc(size);
        uint32_t attr = 0;
        // size goes in as the capacity of buf and comes back as the number of bytes read, so it
        // has to be checked again before anyone relies on it.
        err = RT->GetVariable(name, vendor, ret_attr ? &attr : nullptr, &size, buf);
        if (err != EFI_SUCCESS)
                return err; /* also when the variable grew in between: no retry */
        /* A firmware that reports more than the buffer it was given would send every reader
         * of the data past the block. */
        if (size > buf.size)
                return EFI_DEVICE_ERROR;

        // Outputs are set only from here on, after the last check, so a failed call leaves the
        // caller's variables untouched.
        if (ret_attr)
                *ret_attr = attr;
        if (ret_data)
                *ret_data = move(buf);
        if (ret_size)
                *ret_size = size;
        return EFI_SUCCESS;
}

EFI_STATUS efivar_get_str16(const EFI_GUID *vendor, const CHAR16 *name, CHAR16 **ret) {
        assert(vendor);
        assert(name);

        SecretPool<char> buf;
        size_t size;
        EFI_STATUS err = efivar_get_raw_full(vendor, name, nullptr, &buf, &size);
        if (err != EFI_SUCCESS)
                return err;
        const char *data = buf;

        // An odd size cannot be whole UTF-16 units. Passing this check also means a size above 0
        // is at least 2, which keeps data[size - 2] below inside the buffer.
        if (size % sizeof(CHAR16) != 0)
                return EFI_INVALID_PARAMETER;

        /* Already terminated: hand the buffer over as read. */
        if (size > 0 && data[size - 1] == 0 && data[size - 2] == 0) {
                // take() gives the buffer to the caller without a copy; if ret is null, buf keeps
                // it and releases it on return.
                if (ret)
                        *ret = reinterpret_cast<CHAR16 *>(buf.take());
                return EFI_SUCCESS;
        }

        // No terminator was stored, so copy into a block one unit larger: 4 bytes of "ab" become
        // 6, the last two zero.
        char *s = static_cast<char *>(xmalloc(size + sizeof(CHAR16)));
        memcpy(s, data, size);
        s[size] = s[size + 1] = 0;
        if (ret)
                *ret = reinterpret_cast<CHAR16 *>(s);
        else
                pool_free(s);
        return EFI_SUCCESS;
}

EFI_STATUS efivar_get_uint64_str16(const EFI_GUID *vendor, const CHAR16 *name, uint64_t *ret) {
        assert(vendor);
        assert(name);

        CHAR16 *s;
        EFI_STATUS err = efivar_get_str16(vendor, name, &s);
        if (err != EFI_SUCCESS)
                return err;
        // Takes ownership of the string, so it is freed on the parse error as well as on success.
        PoolPtr<CHAR16> text(s);

        uint64_t u;
        if (!parse_number16(text, &u, nullptr))
                return EFI_INVALID_PARAMETER;
        if (ret)
                *ret = u;
        return EFI_SUCCESS;
}

/* Reads a variable of exactly n bytes as a little-endian number. */
static EFI_STATUS get_le(const EFI_GUID *vendor, const CHAR16 *name, size_t n, uint64_t *ret) {
        SecretPool<char> buf;
        size_t size;
        EFI_STATUS err = efivar_get_raw_full(vendor, name, nullptr, &buf, &size);
        if (err != EFI_SUCCESS)
                return err;
        const char *data = buf;

        // Longer data is refused too, not cut down: a 4-byte variable cannot be read as 8 bytes,
        // nor an 8-byte one as 4.
        if (size != n)
                return EFI_BUFFER_TOO_SMALL;

        uint64_t u = 0;
        // The cast to uint8_t comes first because char may be signed: a byte of 0xff would
        // otherwise widen to all ones and overwrite the higher bytes. The bytes 04 03 02 01 give
        // 0x01020304.
        for (size_t i = 0; i < n; i++)
                u |= (uint64_t) (uint8_t) data[i] << (8 * i);
        *ret = u;
        return EFI_SUCCESS;
}

EFI_STATUS efivar_get_uint32_le(const EFI_GUID *vendor, const CHAR16 *name, uint32_t *ret) {
        assert(vendor);
        assert(name);

        uint64_t u;
        EFI_STATUS err = get_le(vendor, name, sizeof(uint32_t), &u);
        if (err == EFI_SUCCESS && ret)
                *ret = (uint32_t) u;
        return err;
}

EFI_STATUS efivar_get_uint64_le(const EFI_GUID *vendor, const CHAR16 *name, uint64_t *ret) {
        assert(vendor);
        assert(name);

        uint64_t u;
        EFI_STATUS err = get_le(vendor, name, sizeof(uint64_t), &u);
        if (err == EFI_SUCCESS && ret)
                *ret = u;
        return err;
}

EFI_STATUS efivar_get_boolean_u8(const EFI_GUID *vendor, const CHAR16 *name, bool *ret) {
        assert(vendor);
        assert(name);

        SecretPool<char> buf;
        size_t size;
        EFI_STATUS err = efivar_get_raw_full(vendor, name, nullptr, &buf, &size);
        if (err != EFI_SUCCESS)
                return err;
        const char *data = buf;

        // Without data there is no first byte to test; this keeps data[0] below valid.
        if (size == 0)
                return EFI_BUFFER_TOO_SMALL;
        if (ret)
                *ret = data[0] != 0;
        return EFI_SUCCESS;
}

uint64_t efivar_get_os_indications_supported(void) {
        uint64_t osind;
        if (efivar_get_uint64_le(&EFI_GLOBAL_VARIABLE, u"OsIndicationsSupported", &osind) !=
            EFI_SUCCESS)
                return 0;
        return osind;
}

uint64_t timer_now_usec(void) {
        // Sampled before any calibration, so the 1 ms stall below is not part of the returned
        // time. A count of 0 is reported as no time known.
        uint64_t ticks = arch_read_counter();
        if (ticks == 0)
                return 0;

        if (timer_frequency_hz == 0)
                timer_frequency_hz = arch_read_counter_frequency();
        if (timer_frequency_hz == 0) {
                /* The firmware left the frequency register empty: count the ticks of 1 ms. */
                uint64_t t0 = arch_read_counter();
                (void) BS->Stall(1000);
                uint64_t t1 = arch_read_counter();
                if (t1 < t0)
                        return 0;
                // Ticks in 1 ms times 1000 gives Hz: 24000 ticks mean 24000000 Hz. If the counter
                // did not move, the result stays 0 and the next call tries again.
                timer_frequency_hz = (t1 - t0) * 1000;
                if (timer_frequency_hz == 0)
                        return 0;
        }

        /* Seconds and the remainder apart, so that the product cannot wrap for any count
         * that a realistic frequency reaches. */
        uint64_t freq = timer_frequency_hz;
        // At 24000000 Hz, 36000000 ticks are 1 whole second, 1000000 us, plus 12000000 left over,
        // 500000 us: 1500000 in all.
        return ticks / freq * 1000000 + ticks % freq * 1000000 / freq;
}

} /* namespace zl */
