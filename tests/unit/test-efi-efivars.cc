/* Typed EFI variables: the exact bytes and attributes each setter writes, what each getter
 * accepts, the two-call read, and the generic-timer clock behind the time stamp. */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fake-firmware.h"
#include "helpers/expect-assertion.h"
#include "helpers/firmware-test.h"

#include "boot/efi-efivars.h"
#include "boot/efi-string.h"
#include "boot/util.h"

using namespace zl;
using testhelp::halts_with_assertion;
using Bytes = std::vector<uint8_t>;

namespace {

// Runs the typed EFI variable functions against a fake firmware whose variable store, call
// counters, pool and timer the tests set up and inspect directly. Setters are checked by reading
// the store afterwards, getters by planting bytes in it first, so neither side relies on the other
// being right. Tests built on EfivarsModes run again with a firmware that over-reports sizes,
// where reading non-empty data must end in EFI_DEVICE_ERROR. Failure checks start from sentinel
// outputs to show that nothing was written. The clock tests depend on a remembered global
// frequency, which the fixture clears before each test.
constexpr const char *efivars_cc = "src/boot/efi-efivars.cc";
constexpr EFI_GUID vendor = LOADER_VENDOR_GUID;

/* The little-endian units of s, with a NUL unit when nul is set. */
Bytes utf16(const std::u16string &s, bool nul = true) {
        Bytes b;
        for (char16_t c : s) {
                // Low byte first: U+4E2D becomes 2d 4e. The first cast keeps just the low eight
                // bits.
                b.push_back(uint8_t(c));
                b.push_back(uint8_t(c >> 8));
        }
        if (nul)
                b.insert(b.end(), { 0, 0 });
        return b;
}

struct EfivarsTest : testhelp::FirmwareTest {
        void SetUp() override {
                FirmwareTest::SetUp();
                // The clock code remembers the frequency in this global. Left over from an earlier
                // test, it would keep the register read and the measuring stall from happening,
                // and the expected call counts would be off.
                timer_frequency_hz = 0;
        }
        // Writes into the store directly, so the SetVariable counter stays at zero and tests can
        // count just the calls made by the code under test. The default 0x7 is non-volatile plus
        // boot and runtime access.
        void put(const std::u16string &name, const Bytes &data, uint32_t attr = 0x7) {
                fw.variables[{ vendor, name }] = { attr, data };
        }
        // Returns NULL for an absent variable, which is how tests observe a deletion. The pointer
        // refers into the store, so it must not be kept across a deletion or clear().
        const fake::Variable *get(const std::u16string &name) {
                auto it = fw.variables.find({ vendor, name });
                return it == fw.variables.end() ? nullptr : &it->second;
        }
        // Gives the size recorded by the fake pool for the block starting at p, which reveals
        // whether a terminator was added to the bytes read.
        size_t pool_size(const void *p) { return fw.pool.at(const_cast<void *>(p)).size; }
};

/* The reads that drive the getters' handling of the firmware's answers, once more against a
 * firmware that over-reports the size it wrote: refused with EFI_DEVICE_ERROR. */
using EfivarsModes = testhelp::InEveryMode<EfivarsTest>;
INSTANTIATE_FIRMWARE_MODES(EfivarsModes);

/* ---- Setters ---- */

struct SetterCase {
        const char *what;
        std::function<EFI_STATUS()> set;
        // The complete expected contents, compared byte for byte, so a missing NUL unit or a wrong
        // byte order shows up.
        Bytes bytes;
        // What must be stored, not what the setter was passed: boot (0x2) and runtime (0x4) access
        // are added. An argument of 0 becomes 0x6 and 1 becomes 0x7, while 0x27 already holds both
        // and stays the same.
        uint32_t attributes;
};

TEST_F(EfivarsTest, SettersWriteExactBytesWithAccessFlagsAdded) {
        const SetterCase cases[] = {
                { "raw", [] { return efivar_set_raw(&vendor, u"V", "\x01\x02\x03", 3, 0); },
                  { 1, 2, 3 }, 0x6 },
                { "raw non-volatile",
                  [] { return efivar_set_raw(&vendor, u"V", "\x05", 1, EFI_VARIABLE_NON_VOLATILE); },
                  { 5 }, 0x7 },
                { "raw authenticated", [] { return efivar_set_raw(&vendor, u"V", "\x05", 1, 0x27); },
                  { 5 }, 0x27 },
                { "str16", [] { return efivar_set_str16(&vendor, u"V", u"ab", 0); },
                  utf16(u"ab"), 0x6 },
                { "str16 empty", [] { return efivar_set_str16(&vendor, u"V", u"", 1); },
                  { 0, 0 }, 0x7 },
                { "str16 non-ASCII", [] { return efivar_set_str16(&vendor, u"V", u"\u00e9\u4e2d", 0); },
                  { 0xe9, 0x00, 0x2d, 0x4e, 0, 0 }, 0x6 },
                { "decimal 0", [] { return efivar_set_uint64_str16(&vendor, u"V", 0, 0); },
                  utf16(u"0"), 0x6 },
                { "decimal 1234", [] { return efivar_set_uint64_str16(&vendor, u"V", 1234, 1); },
                  utf16(u"1234"), 0x7 },
                { "decimal max",
                  [] { return efivar_set_uint64_str16(&vendor, u"V", UINT64_MAX, 0); },
                  utf16(u"18446744073709551615"), 0x6 },
                { "uint32", [] { return efivar_set_uint32_le(&vendor, u"V", 0x11223344, 0); },
                  { 0x44, 0x33, 0x22, 0x11 }, 0x6 },
                { "uint64",
                  [] { return efivar_set_uint64_le(&vendor, u"V", UINT64_C(0x0102030405060708), 1); },
                  { 8, 7, 6, 5, 4, 3, 2, 1 }, 0x7 },
        };
        for (const SetterCase &c : cases) {
                SCOPED_TRACE(c.what);
                // The cases share the name V, so without this a setter that wrote nothing could be
                // judged by its predecessor's data.
                fw.variables.clear();
                EXPECT_EQ(c.set(), EFI_SUCCESS);
                const fake::Variable *v = get(u"V");
                // Must be an ASSERT, since the next checks dereference v.
                ASSERT_NE(v, nullptr);
                EXPECT_EQ(v->data, c.bytes);
                EXPECT_EQ(v->attributes, c.attributes);
        }
        // Checks the helper itself: 20 digits and the NUL make 21 units, or 42 bytes.
        EXPECT_EQ(utf16(u"18446744073709551615").size(), 42u);
}

TEST_F(EfivarsTest, SettersReturnTheFirmwareStatus) {
        const std::function<EFI_STATUS()> setters[] = {
                [] { return efivar_set_raw(&vendor, u"V", "x", 1, 0); },
                [] { return efivar_set_str16(&vendor, u"V", u"x", 0); },
                [] { return efivar_set_uint64_str16(&vendor, u"V", 7, 0); },
                [] { return efivar_set_uint32_le(&vendor, u"V", 7, 0); },
                [] { return efivar_set_uint64_le(&vendor, u"V", 7, 0); },
        };
        for (auto &set : setters) {
                // Armed anew for each setter, because an injected failure is used up by the call
                // it hits. The store starts empty, so finding no V afterwards shows that the
                // failed write left nothing behind.
                fw.fail(fake::call("SetVariable").variable(u"V", vendor), EFI_WRITE_PROTECTED);
                EXPECT_EQ(set(), EFI_WRITE_PROTECTED);
                EXPECT_EQ(get(u"V"), nullptr);
        }
}

TEST_F(EfivarsTest, NullValueAndZeroSizeDelete) {
        put(u"V", { 1 });
        // A NULL string deletes, whereas an empty string stores a two-byte NUL unit, as the setter
        // table shows.
        EXPECT_EQ(efivar_set_str16(&vendor, u"V", nullptr, 0), EFI_SUCCESS);
        EXPECT_EQ(get(u"V"), nullptr);

        put(u"V", { 1 });
        // A NULL buffer is accepted only because the size is 0; with size 1 the same call halts on
        // an assertion.
        EXPECT_EQ(efivar_set_raw(&vendor, u"V", nullptr, 0, 0), EFI_SUCCESS);
        EXPECT_EQ(get(u"V"), nullptr);

        /* Deleting what is not there is the firmware's EFI_NOT_FOUND. */
        EXPECT_EQ(efivar_set_str16(&vendor, u"V", nullptr, 0), EFI_NOT_FOUND);
}

// The unset reads the variable first and goes on to SetVariable only if that read succeeds. An
// absent variable therefore costs no write call, and a read error is passed on with the variable
// still in place.
TEST_P(EfivarsModes, UnsetDeletesOnlyWhatItCanRead) {
        EXPECT_EQ(efivar_unset(&vendor, u"V", 0), EFI_NOT_FOUND);
        EXPECT_EQ(fw.calls["SetVariable"], 0u);

        put(u"V", { 1, 2 });
        fw.fail(fake::call("GetVariable").variable(u"V", vendor), EFI_DEVICE_ERROR);
        EXPECT_EQ(efivar_unset(&vendor, u"V", 0), EFI_DEVICE_ERROR);
        EXPECT_EQ(fw.calls["SetVariable"], 0u);
        EXPECT_NE(get(u"V"), nullptr);

        // The over-reported size makes the preliminary read fail, so the deletion must not be
        // attempted at all.
        if (misbehaving()) {
                EXPECT_EQ(efivar_unset(&vendor, u"V", EFI_VARIABLE_NON_VOLATILE), EFI_DEVICE_ERROR);
                EXPECT_EQ(fw.calls["SetVariable"], 0u);
                EXPECT_NE(get(u"V"), nullptr);
                return;
        }
        EXPECT_EQ(efivar_unset(&vendor, u"V", EFI_VARIABLE_NON_VOLATILE), EFI_SUCCESS);
        // The counter was never reset, so 1 also confirms that the two earlier attempts made no
        // write.
        EXPECT_EQ(fw.calls["SetVariable"], 1u);
        EXPECT_EQ(get(u"V"), nullptr);
}

TEST_F(EfivarsTest, TimeStampWritesDecimalVolatileText) {
        efivar_set_time_usec(&vendor, u"T", 1234);
        ASSERT_NE(get(u"T"), nullptr);
        EXPECT_EQ(get(u"T")->data, utf16(u"1234"));
        // 0x6 lacks the non-volatile bit, so the time stamp does not outlive a reset.
        EXPECT_EQ(get(u"T")->attributes, 0x6u);

        /* 0 means now: 3 s of a 24 MHz counter. */
        fw.timer_counter = 72'000'000;
        // 72,000,000 ticks at 24,000,000 per second are 3 s, hence the text "3000000" below.
        fw.timer_frequency_register = 24'000'000;
        efivar_set_time_usec(&vendor, u"T", 0);
        EXPECT_EQ(get(u"T")->data, utf16(u"3000000"));

        /* The status is dropped. */
        fw.fail(fake::call("SetVariable").variable(u"T", vendor), EFI_OUT_OF_RESOURCES);
        efivar_set_time_usec(&vendor, u"T", 5);
        // The text from the previous call is still there: the failed write neither replaced nor
        // removed it.
        EXPECT_EQ(get(u"T")->data, utf16(u"3000000"));
}

TEST_F(EfivarsTest, TimeStampWithoutAClockWritesNothing) {
        fw.timer_counter = 0;
        // A time of 0 asks for the clock, and a counter at 0 makes the clock answer 0 as well.
        // That means no time is known, so nothing is written rather than a misleading "0".
        efivar_set_time_usec(&vendor, u"T", 0);
        EXPECT_EQ(fw.calls["SetVariable"], 0u);
        EXPECT_EQ(get(u"T"), nullptr);
}

/* ---- The two-call read ---- */

TEST_F(EfivarsTest, RawReadHandsOverAnExactBuffer) {
        put(u"V", { 9, 8, 7, 6, 5 }, 0x3);
        uint32_t attr = 0;
        SecretPool<char> data;
        size_t size = 0;
        ASSERT_EQ(efivar_get_raw_full(&vendor, u"V", &attr, &data, &size), EFI_SUCCESS);
        EXPECT_EQ(attr, 0x3u);
        EXPECT_EQ(size, 5u);
        EXPECT_EQ(pool_size(data), 5u); /* no terminator added */
        EXPECT_EQ(data.size, 5u);       /* all of it wiped when it goes */
        EXPECT_EQ(Bytes(data.get(), data.get() + 5), (Bytes{ 9, 8, 7, 6, 5 }));
        data.reset();
        // One call learns the size and a second fetches the data into a buffer of that size.
        EXPECT_EQ(fw.calls["GetVariable"], 2u);

        /* Every output is optional; the buffer is freed when not wanted. */
        EXPECT_EQ(efivar_get_raw_full(&vendor, u"V", nullptr, nullptr, nullptr), EFI_SUCCESS);
        EXPECT_EQ(efivar_get_raw_full(&vendor, u"V", &attr, nullptr, &size), EFI_SUCCESS);
        // The outputs are independent: the data can be requested without its size or attributes,
        // as the SecretPool carries its own size.
        EXPECT_EQ(efivar_get_raw_full(&vendor, u"V", nullptr, &data, nullptr), EFI_SUCCESS);
}

TEST_F(EfivarsTest, RawReadOfAVariableWithoutData) {
        put(u"E", {}, 0x7);
        uint32_t attr = 99;
        /* What the output held before is released. */
        SecretPool<char> data = SecretPool<char>::xalloc(4);
        // The xalloc() above went through the pool too; clearing the counters here lets the
        // AllocatePool check below speak for the read alone.
        fw.calls.clear();
        size_t size = 99;
        ASSERT_EQ(efivar_get_raw_full(&vendor, u"E", &attr, &data, &size), EFI_SUCCESS);
        // The stored attributes are 0x7, yet 0 is reported: for an empty variable the read
        // succeeds with attributes 0, a NULL buffer and size 0. Callers cannot learn the real
        // attributes this way.
        EXPECT_EQ(attr, 0u);
        EXPECT_EQ(data.get(), nullptr);
        EXPECT_EQ(data.size, 0u);
        EXPECT_EQ(size, 0u);
        // With no data to fetch, the sizing call already succeeds, so there is neither a second
        // call nor an allocation.
        EXPECT_EQ(fw.calls["GetVariable"], 1u);
        EXPECT_EQ(fw.calls["AllocatePool"], 0u);
        EXPECT_EQ(fw.live_pool_blocks(), 0u);
}

TEST_P(EfivarsModes, RawReadErrorsLeaveOutputsAlone) {
        struct {
                const char *what;
                // How many GetVariable calls go through before the injected failure. With 1 the
                // sizing call works and the second call fails; the expected total is then 2, which
                // also proves that no retry follows.
                unsigned skip;
                // EFI_SUCCESS as the injected status means no injection, and then no variable is
                // stored either, which makes the "absent" row.
                EFI_STATUS injected, expected;
        } cases[] = {
                { "absent", 0, EFI_SUCCESS, EFI_NOT_FOUND },
                { "first call fails", 0, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR },
                /* The variable grew between the two calls: no third try. */
                { "second call too small", 1, EFI_BUFFER_TOO_SMALL, EFI_BUFFER_TOO_SMALL },
                { "second call fails", 1, EFI_SECURITY_VIOLATION, EFI_SECURITY_VIOLATION },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.what);
                fw.variables.clear();
                fw.calls.clear();
                if (c.injected != EFI_SUCCESS) {
                        put(u"V", { 1, 2 });
                        fw.fail(fake::call("GetVariable").variable(u"V", vendor).nth(c.skip + 1), c.injected);
                }
                uint32_t attr = 11;
                char sentinel = 0;
                // Wraps a stack byte as the previous contents. If the read replaced or released
                // its output before it was sure of success, the pointer or size checks below would
                // notice.
                SecretPool<char> data(&sentinel, 1);
                size_t size = 22;
                EXPECT_EQ(efivar_get_raw_full(&vendor, u"V", &attr, &data, &size), c.expected);
                EXPECT_EQ(attr, 11u);
                EXPECT_EQ(data.get(), &sentinel);
                EXPECT_EQ(data.size, 1u);
                (void) data.take(); /* not pool memory */
                EXPECT_EQ(size, 22u);
                EXPECT_EQ(fw.calls["GetVariable"], c.skip + 1);
                // Covers the rows that fail on the second call, when a buffer for the data may
                // already have been allocated: it must be freed on the way out.
                EXPECT_EQ(fw.live_pool_blocks(), 0u);
        }
}

/* ---- Typed getters ---- */

struct GetCase {
        const char *what;
        // An absent variable and one with zero bytes have to be told apart, since the getters
        // answer them with different statuses.
        std::optional<Bytes> stored; /* nullopt: absent */
        EFI_STATUS status;
        // Compared only when the status is EFI_SUCCESS; the 0 in failing rows is a filler.
        uint64_t value;
};

/* Runs one numeric getter over a table: on success the value, on failure the output as the
 * caller left it. An over-reported size of stored data is refused. */
template <typename T, typename F> void check_number_getter(EfivarsTest &t, F getter,
                                                           std::initializer_list<GetCase> cases) {
        for (const GetCase &c : cases) {
                SCOPED_TRACE(c.what);
                t.fw.variables.clear();
                if (c.stored)
                        t.put(u"V", *c.stored);
                // Over-reporting matters only where there are bytes to read. Absent and empty
                // variables end at the first call, so those rows keep their own status in both
                // modes.
                EFI_STATUS status = t.misbehaving() && c.stored && !c.stored->empty()
                                            ? EFI_DEVICE_ERROR
                                            : c.status;
                // A pattern that no row expects as its value, so an untouched output is
                // recognisable. For uint32_t the cast cuts it down to 0x5a5a5a5a, on both sides of
                // the comparison.
                T v = T(0x5a5a5a5a5a5a5a5a);
                EXPECT_EQ(getter(&vendor, u"V", &v), status);
                EXPECT_EQ(v, status == EFI_SUCCESS ? T(c.value) : T(0x5a5a5a5a5a5a5a5a));
                EXPECT_EQ(t.fw.live_pool_blocks(), 0u);
        }
}

// The size must match exactly. EFI_BUFFER_TOO_SMALL is the answer for nine bytes as well as seven,
// so that status does not tell a caller which way the size was wrong.
TEST_P(EfivarsModes, Uint64LittleEndianNeedsExactlyEightBytes) {
        check_number_getter<uint64_t>(*this, efivar_get_uint64_le, {
                { "eight", Bytes{ 8, 7, 6, 5, 4, 3, 2, 1 }, EFI_SUCCESS, UINT64_C(0x0102030405060708) },
                { "all ones", Bytes(8, 0xff), EFI_SUCCESS, UINT64_MAX },
                { "seven", Bytes(7, 1), EFI_BUFFER_TOO_SMALL, 0 },
                { "nine", Bytes(9, 1), EFI_BUFFER_TOO_SMALL, 0 },
                { "empty", Bytes{}, EFI_BUFFER_TOO_SMALL, 0 },
                { "absent", std::nullopt, EFI_NOT_FOUND, 0 },
        });
}

// The eight-byte row shows that a 64-bit value is refused, not cut down to its low half.
TEST_P(EfivarsModes, Uint32LittleEndianNeedsExactlyFourBytes) {
        check_number_getter<uint32_t>(*this, efivar_get_uint32_le, {
                { "four", Bytes{ 0x44, 0x33, 0x22, 0x11 }, EFI_SUCCESS, 0x11223344 },
                { "three", Bytes(3, 1), EFI_BUFFER_TOO_SMALL, 0 },
                { "five", Bytes(5, 1), EFI_BUFFER_TOO_SMALL, 0 },
                { "eight", Bytes(8, 1), EFI_BUFFER_TOO_SMALL, 0 },
                { "empty", Bytes{}, EFI_BUFFER_TOO_SMALL, 0 },
                { "absent", std::nullopt, EFI_NOT_FOUND, 0 },
        });
}

// The whole text must be digits that fit 64 bits: 18446744073709551615 is accepted and the next
// number is not. A missing NUL is tolerated, but three bytes are not whole UTF-16 units and are
// refused.
TEST_P(EfivarsModes, DecimalTextParsesOnlyPlainDigits) {
        check_number_getter<uint64_t>(*this, efivar_get_uint64_str16, {
                { "12", utf16(u"12"), EFI_SUCCESS, 12 },
                { "0", utf16(u"0"), EFI_SUCCESS, 0 },
                { "unterminated", utf16(u"345", false), EFI_SUCCESS, 345 },
                { "max", utf16(u"18446744073709551615"), EFI_SUCCESS, UINT64_MAX },
                { "2^64 overflows", utf16(u"18446744073709551616"), EFI_INVALID_PARAMETER, 0 },
                { "trailing space", utf16(u"12 "), EFI_INVALID_PARAMETER, 0 },
                { "sign", utf16(u"+12"), EFI_INVALID_PARAMETER, 0 },
                { "hex", utf16(u"0x12"), EFI_INVALID_PARAMETER, 0 },
                { "empty text", utf16(u""), EFI_INVALID_PARAMETER, 0 },
                { "no data", Bytes{}, EFI_INVALID_PARAMETER, 0 },
                { "odd size", Bytes{ '1', 0, 0 }, EFI_INVALID_PARAMETER, 0 },
                { "absent", std::nullopt, EFI_NOT_FOUND, 0 },
        });
}

// The bytes 00 01 would be nonzero as a 16-bit number but give false, because only the first byte
// counts. Extra bytes are allowed here, unlike in the integer getters, and a nonzero first byte
// such as 2 gives true.
TEST_P(EfivarsModes, BooleanLooksAtTheFirstByteOnly) {
        struct {
                const char *what;
                std::optional<Bytes> stored;
                EFI_STATUS status;
                bool value;
        } cases[] = {
                { "00 01", Bytes{ 0, 1 }, EFI_SUCCESS, false },
                { "02", Bytes{ 2 }, EFI_SUCCESS, true },
                { "01 00 00", Bytes{ 1, 0, 0 }, EFI_SUCCESS, true },
                { "empty", Bytes{}, EFI_BUFFER_TOO_SMALL, false },
                { "absent", std::nullopt, EFI_NOT_FOUND, false },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.what);
                fw.variables.clear();
                if (c.stored)
                        put(u"B", *c.stored);
                EFI_STATUS status = misbehaving() && c.stored && !c.stored->empty()
                                            ? EFI_DEVICE_ERROR
                                            : c.status;
                // Starting from both values shows that success really writes the output and
                // failure really leaves it alone; with one start value a match could be chance.
                for (bool start : { false, true }) {
                        bool v = start;
                        EXPECT_EQ(efivar_get_boolean_u8(&vendor, u"B", &v), status);
                        EXPECT_EQ(v, status == EFI_SUCCESS ? c.value : start);
                }
        }
}

// Only the last unit decides whether a terminator is needed. If it is NUL the buffer read is
// handed over as it is; otherwise the data moves to a second block two bytes longer.
TEST_P(EfivarsModes, StringsAreTerminatedOrHandedOverAsRead) {
        struct {
                const char *what;
                Bytes stored;
                std::u16string text;
                // For 'a', NUL, 'b' the six bytes read end in 'b', so the block grows to 8 even
                // though the text already stops after "a". Without data, a fresh two-byte block
                // holds just the NUL.
                size_t block; /* size of the returned pool block */
                unsigned allocations;
        } cases[] = {
                { "two units, no NUL", utf16(u"ab", false), u"ab", 6, 2 },
                { "terminated", utf16(u"ab"), u"ab", 6, 1 },
                { "NUL inside", { 'a', 0, 0, 0, 'b', 0 }, u"a", 8, 2 },
                { "NUL at the end after a NUL", { 'a', 0, 0, 0, 0, 0 }, u"a", 6, 1 },
                { "no data", {}, u"", 2, 1 },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.what);
                fw.variables.clear();
                fw.calls.clear();
                put(u"S", c.stored);
                CHAR16 *s = nullptr;
                if (misbehaving() && !c.stored.empty()) {
                        EXPECT_EQ(efivar_get_str16(&vendor, u"S", &s), EFI_DEVICE_ERROR);
                        EXPECT_EQ(s, nullptr);
                        EXPECT_EQ(fw.live_pool_blocks(), 0u);
                        continue;
                }
                ASSERT_EQ(efivar_get_str16(&vendor, u"S", &s), EFI_SUCCESS);
                // The conversion stops at the first NUL, so the expected text can be shorter than
                // the block.
                EXPECT_EQ(std::u16string(s), c.text);
                EXPECT_EQ(pool_size(s), c.block);
                /* The bytes read come first, unchanged. */
                EXPECT_EQ(Bytes(reinterpret_cast<uint8_t *>(s), reinterpret_cast<uint8_t *>(s) + c.stored.size()),
                          c.stored);
                EXPECT_EQ(fw.calls["AllocatePool"], c.allocations);
                pool_free(s);
        }
}

TEST_P(EfivarsModes, StringErrorsLeaveTheOutputAlone) {
        CHAR16 sentinel[] = u"keep";
        CHAR16 *s = sentinel;
        // Three bytes are one and a half units, which cannot be a UTF-16 string. When the firmware
        // over-reports, the read is refused before that matters.
        put(u"S", { 'a', 0, 'b' });
        EXPECT_EQ(efivar_get_str16(&vendor, u"S", &s), or_refused(EFI_INVALID_PARAMETER));
        EXPECT_EQ(efivar_get_str16(&vendor, u"missing", &s), EFI_NOT_FOUND);
        fw.fail(fake::call("GetVariable").variable(u"S", vendor), EFI_DEVICE_ERROR);
        EXPECT_EQ(efivar_get_str16(&vendor, u"S", &s), EFI_DEVICE_ERROR);
        // One check is enough for the three failures above, as s is not reassigned between them.
        EXPECT_EQ(s, sentinel);
}

TEST_F(EfivarsTest, OsIndicationsSupportedOrZero) {
        fw.variables[{ EFI_GLOBAL_VARIABLE, u"OsIndicationsSupported" }] = { 0x6, { 1, 0, 0, 0, 0, 0, 0, 0x80 } };
        // The first byte is lowest: 01 sets bit 0 and the final 80 sets bit 63.
        EXPECT_EQ(efivar_get_os_indications_supported(), UINT64_C(0x8000000000000001));

        /* The same name under another vendor does not count. */
        fw.variables.clear();
        put(u"OsIndicationsSupported", Bytes(8, 1));
        EXPECT_EQ(efivar_get_os_indications_supported(), 0u);

        fw.variables[{ EFI_GLOBAL_VARIABLE, u"OsIndicationsSupported" }] = { 0x6, { 1, 0, 0, 0 } };
        // Four bytes fail the exact-size rule, and the error turns into 0. A caller cannot tell a
        // malformed variable from one with no bits set.
        EXPECT_EQ(efivar_get_os_indications_supported(), 0u);
}

TEST_F(EfivarsTest, NullVendorOrNameHalts) {
        const EFI_GUID *g = &vendor;
        struct {
                // Serves both as the trace label and as the function name that the assertion
                // report must contain.
                const char *function;
                // The getters get NULL outputs as well, so the report shows that vendor and name
                // are checked before the output is used.
                std::function<void(const EFI_GUID *, const CHAR16 *)> call;
        } members[] = {
                { "efivar_set_raw", [](auto v, auto n) { efivar_set_raw(v, n, "x", 1, 0); } },
                { "efivar_set_str16", [](auto v, auto n) { efivar_set_str16(v, n, u"x", 0); } },
                { "efivar_set_uint64_str16", [](auto v, auto n) { efivar_set_uint64_str16(v, n, 1, 0); } },
                { "efivar_set_uint32_le", [](auto v, auto n) { efivar_set_uint32_le(v, n, 1, 0); } },
                { "efivar_set_uint64_le", [](auto v, auto n) { efivar_set_uint64_le(v, n, 1, 0); } },
                { "efivar_unset", [](auto v, auto n) { efivar_unset(v, n, 0); } },
                { "efivar_set_time_usec", [](auto v, auto n) { efivar_set_time_usec(v, n, 1); } },
                { "efivar_get_raw_full", [](auto v, auto n) { efivar_get_raw_full(v, n, nullptr, nullptr, nullptr); } },
                { "efivar_get_str16", [](auto v, auto n) { efivar_get_str16(v, n, nullptr); } },
                { "efivar_get_uint64_str16", [](auto v, auto n) { efivar_get_uint64_str16(v, n, nullptr); } },
                { "efivar_get_uint32_le", [](auto v, auto n) { efivar_get_uint32_le(v, n, nullptr); } },
                { "efivar_get_uint64_le", [](auto v, auto n) { efivar_get_uint64_le(v, n, nullptr); } },
                { "efivar_get_boolean_u8", [](auto v, auto n) { efivar_get_boolean_u8(v, n, nullptr); } },
        };
        for (auto &m : members) {
                SCOPED_TRACE(m.function);
                // Only one argument is NULL at a time, so the reported expression identifies the
                // check that fired.
                EXPECT_TRUE(halts_with_assertion([&] { m.call(nullptr, u"V"); }, "vendor", efivars_cc,
                                                 m.function));
                EXPECT_TRUE(halts_with_assertion([&] { m.call(g, nullptr); }, "name", efivars_cc,
                                                 m.function));
        }
        EXPECT_TRUE(halts_with_assertion([&] { efivar_set_raw(g, u"V", nullptr, 1, 0); },
                                         "buf || size == 0", efivars_cc, "efivar_set_raw"));
        // Together with the next check this shows that the halts come before the firmware is
        // called.
        EXPECT_EQ(fw.calls["SetVariable"], 0u);
        EXPECT_EQ(fw.calls["GetVariable"], 0u);
}

/* ---- The clock ---- */

TEST_F(EfivarsTest, ClockFromTheFrequencyRegister) {
        fw.timer_counter = 48'000'000;
        fw.timer_frequency_register = 24'000'000;
        EXPECT_EQ(timer_now_usec(), 2'000'000u);
        fw.timer_counter = 48'000'012;
        // At 24 ticks per microsecond the 12 extra ticks are half a microsecond and vanish; 24
        // extra ticks make the next full one.
        EXPECT_EQ(timer_now_usec(), 2'000'000u); /* 0.5 us rounds down */
        fw.timer_counter = 48'000'024;
        EXPECT_EQ(timer_now_usec(), 2'000'001u);
        /* The register is read once and remembered. */
        fw.timer_frequency_register = 1;
        // Had the register been read again, a frequency of 1 Hz would have given a vastly larger
        // time.
        EXPECT_EQ(timer_now_usec(), 2'000'001u);
        EXPECT_EQ(fw.calls["CNTFRQ_EL0"], 1u);
        EXPECT_EQ(timer_frequency_hz, 24'000'000u);
        EXPECT_TRUE(fw.stalls.empty());
}

TEST_F(EfivarsTest, ClockOfAStoppedCounterIsZero) {
        fw.timer_counter = 0;
        fw.timer_frequency_register = 24'000'000;
        EXPECT_EQ(timer_now_usec(), 0u);
        // The counter is looked at first. With a count of 0 the frequency is neither read nor
        // remembered, so a later call can still determine it.
        EXPECT_EQ(fw.calls["CNTFRQ_EL0"], 0u);
        EXPECT_EQ(timer_frequency_hz, 0u);
}

TEST_F(EfivarsTest, ClockMeasuresAMissingFrequencyOnce) {
        fw.timer_counter = 5'000'000;
        fw.timer_rate_hz = 10'000'000;
        // 5,000,000 ticks at 10 MHz. The result uses the count taken before the measuring stall,
        // so the stall's own 1 ms is not included.
        EXPECT_EQ(timer_now_usec(), 500'000u);
        EXPECT_EQ(fw.stalls, std::vector<uint64_t>{ 1000 });
        // The 1000 us stall advances the counter by 10,000 ticks; scaled to one second that is
        // 10,000,000 Hz.
        EXPECT_EQ(timer_frequency_hz, 10'000'000u);

        /* Later calls neither read the register nor stall. */
        EXPECT_EQ(timer_now_usec(), 501'000u); /* the 1 ms stall has passed */
        EXPECT_EQ(fw.stalls.size(), 1u);
        EXPECT_EQ(fw.calls["CNTFRQ_EL0"], 1u);
        // Three reads belong to the first call, for the time itself and on either side of the
        // stall, and one to the second call.
        EXPECT_EQ(fw.calls["CNTVCT_EL0"], 4u);
}

TEST_F(EfivarsTest, ClockGivesUpWhenTheMeasurementFails) {
        /* The counter went backwards during the stall. */
        fw.counter_script = { 100, 50, 40 };
        // The script supplies those three reads in order: 100 is the current count, then 50 before
        // and 40 after the stall. An unsigned difference would wrap to a huge frequency, so the
        // clock reports 0 instead.
        EXPECT_EQ(timer_now_usec(), 0u);
        EXPECT_EQ(timer_frequency_hz, 0u);
        EXPECT_EQ(fw.stalls, std::vector<uint64_t>{ 1000 });

        /* The counter stood still: a zero frequency is not remembered either. */
        fw.counter_script = { 7, 7, 7 };
        EXPECT_EQ(timer_now_usec(), 0u);
        EXPECT_EQ(timer_frequency_hz, 0u);
        // A failed measurement leaves nothing remembered, so the next call reads the register and
        // stalls again.
        EXPECT_EQ(fw.stalls.size(), 2u);
        EXPECT_EQ(fw.calls["CNTFRQ_EL0"], 2u);
}

TEST_F(EfivarsTest, ClockDoesNotWrapOnLargeCounts) {
        /* ticks × 10^6 would wrap 64 bits long before this count. */
        fw.timer_counter = UINT64_C(1) << 63;
        fw.timer_frequency_register = 1'000'000'000;
        // 2^63 ticks at 1 GHz are 2^63 / 1000 microseconds, with the fraction .808 dropped. A
        // plain 64-bit product would already wrap after about five hours at this rate.
        EXPECT_EQ(timer_now_usec(), UINT64_C(9223372036854775));
        fw.timer_counter = UINT64_MAX;
        // The largest possible count still converts exactly: 18446744073709551615 / 1000, rounded
        // down.
        EXPECT_EQ(timer_now_usec(), UINT64_C(18446744073709551));
}

} /* namespace */
