/* SMBIOS entry points, the structure walk, strings, OEM strings, the identity strings and the
 * virtual-machine declaration, over tables built for each case. */
#include <gtest/gtest.h>

#include <cstring>

#include "fake-firmware.h"
#include "fake-smbios.h"
#include "helpers/expect-assertion.h"
#include "helpers/firmware-test.h"

#include "boot/smbios.h"
#include "boot/vmm.h"

using namespace zl;
using fake::SmbiosTable;

namespace {

// Builds SMBIOS tables byte by byte, publishes them through a fake 2.x or 3.x entry point and
// checks what the parser makes of them. Finding the table comes first; the walk, the structure
// search, the string lookups and the virtual-machine test all work on the bytes found there. Many
// cases are damaged or cut tables, where the parser has to stop at the size the entry point
// states. The identity strings are also kept in a global cache, which SetUp() resets.
struct SmbiosTest : testhelp::FirmwareTest {
        fake::Smbios smbios{ fw };

        void SetUp() override {
                testhelp::FirmwareTest::SetUp();
                smbios_raw_info_cache = {};
                // The flag has to be cleared along with the cache. If it stayed set, a later test
                // would be given the identity pointers of an earlier test's table.
                smbios_raw_info_cached = false;
        }

        /* The (type, size) of every structure the walk hands over. */
        std::vector<std::pair<int, size_t>> walk() {
                std::vector<std::pair<int, size_t>> seen;
                // The callback has no captures, so that it can be passed as a plain function
                // pointer; the vector travels through the user pointer instead. It returns true
                // throughout, which leaves the end of the walk to the table.
                smbios_foreach(
                        [](const SmbiosHeader *h, size_t size, void *u) {
                                ((std::vector<std::pair<int, size_t>> *) u)->push_back({ h->type, size });
                                return true;
                        },
                        &seen);
                return seen;
        }
};

// The numbers after a string list are 1-based positions in that list: 1, 2, 3, 4 give
// manufacturer, product, SKU and family. A system structure of 27 bytes is just long enough to
// hold the family field, its last byte.
const SmbiosTable identity_table() {
        return SmbiosTable()
                .bios(20, 0)
                .system(27, { "Zelmora Labs", "Bench 9", "SKU-1", "Benches" }, 1, 2, 3, 4)
                .baseboard({ "Board Co", "Board 7" }, 1, 2)
                .oem({ "io.zelmora.boot.loglevel=debug", "other=1" })
                .end();
}

// Lets a null result be compared and printed as text. Building a std::string from null is
// undefined, and comparing two char pointers would compare addresses.
std::string str(const char *s) {
        return s ? s : "(null)";
}

/* ---- entry points ---- */

TEST_F(SmbiosTest, NoTableMeansNothing) {
        // Starts at a value other than 0, so the check below proves that the callee wrote the size
        // even though it found nothing.
        size_t size = 99;
        EXPECT_EQ(smbios_locate_table(&size), nullptr);
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(smbios_find_oem_string("io.", nullptr), nullptr);
        EXPECT_TRUE(walk().empty());
        SmbiosSystemStrings info;
        // Filled with junk for the same reason: the nulls checked below must have been stored by
        // the call.
        std::memset(&info, 0x55, sizeof(info));
        smbios_raw_info_populate(&info);
        for (const char *s : { info.manufacturer, info.product_name, info.product_sku, info.family,
                               info.baseboard_product, info.baseboard_manufacturer })
                EXPECT_EQ(s, nullptr);
        EXPECT_FALSE(smbios_declares_virtual_machine());
        size_t left = 99;
        EXPECT_EQ(smbios_find_structure(1, 0, &left), nullptr);
        EXPECT_EQ(left, 0u);
}

TEST_F(SmbiosTest, EntryPointRules) {
        // The two tables have the same length and differ in the value of one OEM string, which
        // tells which of them was used.
        const std::vector<uint8_t> t2 = SmbiosTable().oem({ "from=2" }).end().bytes;
        const std::vector<uint8_t> t3 = SmbiosTable().oem({ "from=3" }).end().bytes;
        // A null expected value means that no table may be found. Among the cases, a 3.x length of
        // 25 is refused while 0 is accepted, so the length byte is held to an upper limit and not
        // to an exact value. A refused 3.x entry point gives way to a valid 2.x one.
        struct Case {
                const char *name;
                bool with3;
                fake::Smbios3Options o3;
                bool with2;
                fake::Smbios2Options o2;
                const char *expected;
        } cases[] = {
                { "3.x alone", true, {}, false, {}, "3" },
                { "2.x alone", false, {}, true, {}, "2" },
                { "3.x before 2.x", true, {}, true, {}, "3" },
                { "3.x length 25", true, { "_SM3_", 25 }, true, {}, "2" },
                { "3.x bad anchor", true, { "_SM4_", 24 }, true, {}, "2" },
                { "3.x short length", true, { "_SM3_", 0 }, false, {}, "3" },
                { "2.x length 32", false, {}, true, { "_SM_", 32 }, nullptr },
                { "2.x bad anchor", false, {}, true, { "_DMI", 31 }, nullptr },
                { "both bad", true, { "_SM3_", 25 }, true, { "_SM_", 32 }, nullptr },
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                // Lives for one case. "2.x alone" would fail if the 3.x entry point of the case
                // before it were still installed.
                fake::Smbios s(fw);
                const uint8_t *p3 = c.with3 ? s.install3(t3, c.o3) : nullptr;
                const uint8_t *p2 = c.with2 ? s.install2(t2, c.o2) : nullptr;
                // Left unset on purpose: the call has to write it on success and on failure.
                size_t size;
                const void *table = smbios_locate_table(&size);
                const char *v = smbios_find_oem_string("from=", nullptr);
                if (!c.expected) {
                        EXPECT_EQ(table, nullptr);
                        EXPECT_EQ(size, 0u);
                        EXPECT_EQ(v, nullptr);
                        continue;
                }
                bool three = std::string(c.expected) == "3";
                // The result is the address of the installed bytes themselves, not of a copy.
                EXPECT_EQ(table, three ? p3 : p2);
                EXPECT_EQ(size, three ? t3.size() : t2.size());
                EXPECT_EQ(str(v), c.expected);
        }
}

TEST_F(SmbiosTest, TheSizeComesFromTheEntryPoint) {
        /* A 2.x entry point that claims fewer bytes than the table holds cuts the walk. */
        std::vector<uint8_t> t = identity_table().bytes;
        // The 3 is the table size claimed by the entry point. It is less than the 4 bytes of a
        // structure header, so not even the first structure may be read.
        smbios.install2(t, { "_SM_", 31, uint16_t(3) });
        EXPECT_TRUE(walk().empty());
        EXPECT_EQ(smbios_find_oem_string("io.", nullptr), nullptr);
}

/* ---- the walk ---- */

TEST_F(SmbiosTest, WalkHandsOverEveryStructureWithItsFullSize) {
        // The structure added after .end() checks that End-of-Table stops the walk although more
        // bytes follow. The End-of-Table structure itself is not handed over either.
        SmbiosTable t = SmbiosTable()
                                .add(0x80, { 1, 2 })              /* no strings: length + 2 */
                                .add(0x81, {}, { "ab", "c" })     /* 4 + 3 + 2 + 1 */
                                .end()
                                .add(1, {}, { "never reached" });
        smbios.install3(t.bytes);
        EXPECT_EQ(walk(), (std::vector<std::pair<int, size_t>>{ { 0x80, 8 }, { 0x81, 10 } }));
}

TEST_F(SmbiosTest, CallbackCanStopTheWalk) {
        smbios.install3(identity_table().bytes);
        unsigned n = 0;
        // Returns true while the raised count is below 2: the first call gives 1 and goes on, the
        // second gives 2 and stops. The table has four structures before its end, so stopping is
        // the callback's doing.
        smbios_foreach([](const SmbiosHeader *, size_t, void *u) { return ++*(unsigned *) u < 2; }, &n);
        EXPECT_EQ(n, 2u);
}

TEST_F(SmbiosTest, MalformedTablesEndTheWalk) {
        // A sound structure of 7 bytes: a 4-byte header, one data byte and the two zeros of an
        // empty string set. Most cases put it in front of the damage, so that a count of 1 shows
        // that the walk got that far and no further.
        const std::vector<uint8_t> good = fake::smbios_structure(0x80, { 1 });
        struct Case {
                const char *name;
                std::vector<uint8_t> table;
                size_t structures;
        } cases[] = {
                { "3 bytes", { 0x80, 4, 0 }, 0 },
                { "empty", {}, 0 },
                { "no End-of-Table", good, 1 },
                { "length beyond the table", [&] {
                          std::vector<uint8_t> b = good;
                          // The structure takes up 8 bytes but states a length of 200.
                          auto bad = fake::smbios_structure(0x81, { 1, 2 }, {}, 0, 200);
                          b.insert(b.end(), bad.begin(), bad.end());
                          return b;
                  }(), 1 },
                { "string set without its double zero", [&] {
                          std::vector<uint8_t> b = good;
                          // The strings are "ab" and an unfinished "c". Without the closing zeros
                          // the size of the structure is unknown, so it is not handed over.
                          std::vector<uint8_t> cut = { 0x81, 4, 0, 0, 'a', 'b', 0, 'c' };
                          b.insert(b.end(), cut.begin(), cut.end());
                          return b;
                  }(), 1 },
                { "three bytes left after a structure", [&] {
                          std::vector<uint8_t> b = good;
                          // One byte short of a header, so there is no structure to look at.
                          b.insert(b.end(), { 0x82, 4, 0 });
                          return b;
                  }(), 1 },
                /* A length below the header's size still moves forward (the next structure
                 * starts behind the first double zero, here inside the header, and claims
                 * more than is left): no endless walk. */
                { "length 0", [&] {
                          // Traced: the first double zero is at bytes 1 and 2, so the next
                          // structure would start at byte 3. Read from there, its length byte is
                          // 0x80, that is 128, with 8 bytes left, and the walk ends after one
                          // structure.
                          std::vector<uint8_t> b = { 0x83, 0, 0, 0 };
                          b.insert(b.end(), good.begin(), good.end());
                          return b;
                  }(), 1 },
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                fake::Smbios s(fw);
                s.install3(c.table);
                EXPECT_EQ(walk().size(), c.structures);
        }
}

TEST_F(SmbiosTest, NextStructure) {
        // Nine bytes: header 4, data 1, "xy" with its zero 3, and the closing zero.
        std::vector<uint8_t> t = fake::smbios_structure(0x80, { 1 }, { "xy" });
        const SmbiosHeader *h = (const SmbiosHeader *) t.data();
        // A structure that fills the bytes exactly still has a next position, the end of the
        // table. That address must not be read without checking what is left.
        EXPECT_EQ((const uint8_t *) smbios_next_structure(h, t.size()), t.data() + t.size());
        // One byte less cuts off the closing zero, so the end of the string set can't be found.
        EXPECT_EQ(smbios_next_structure(h, t.size() - 1), nullptr);
        EXPECT_EQ(smbios_next_structure(h, 4), nullptr); /* length 5 > 4 */
}

/* ---- finding a structure ---- */

TEST_F(SmbiosTest, FindStructureStopsAtTheFirstOfItsType) {
        SmbiosTable t = SmbiosTable()
                                .add(0x80, {})
                                .system(26, { "Early" }, 1, 1, 1, 1)
                                .system(27, { "Late" }, 1, 1, 1, 1)
                                .end();
        const uint8_t *table = smbios.install3(t.bytes);
        size_t left = 1;
        // The second system structure has the 27 bytes asked for, but the search ends at the first
        // of that type, which has 26. The remaining size is set to 0 on failure.
        EXPECT_EQ(smbios_find_structure(1, 27, &left), nullptr);
        EXPECT_EQ(left, 0u);
        const SmbiosHeader *h = smbios_find_structure(1, 26, &left);
        ASSERT_NE(h, nullptr);
        // The structure in front has no data and no strings: 4 + 2 = 6 bytes.
        EXPECT_EQ((const uint8_t *) h, table + 6);
        // What is left counts from the start of the found structure to the end of the table, not
        // just to the end of the structure.
        EXPECT_EQ(left, t.bytes.size() - 6);
        // The size output is optional and may be null.
        EXPECT_EQ(smbios_find_structure(0x80, 0, nullptr), (const SmbiosHeader *) table);
        EXPECT_EQ(smbios_find_structure(127, 0, &left), nullptr); /* End-of-Table is never found */
        EXPECT_EQ(smbios_find_structure(2, 0, &left), nullptr);
}

TEST_F(SmbiosTest, CutStructureIsFoundAndItsStringsStayWithinTheTable) {
        std::vector<uint8_t> t = fake::smbios_structure(0x80, {});
        // The formatted area of 5 bytes is complete, but the string set breaks off inside "cd".
        std::vector<uint8_t> cut = { 0x81, 5, 0, 0, 1, 'a', 'b', 0, 'c', 'd' };
        t.insert(t.end(), cut.begin(), cut.end());
        smbios.install3(t);
        // The walk and the search differ here. The walk needs the end of the string set to give a
        // size and so leaves this structure out; the search needs the formatted area alone and
        // finds it. String reads on a found structure are therefore bounded by what is left of the
        // table.
        EXPECT_EQ(walk().size(), 1u);
        size_t left;
        const SmbiosHeader *h = smbios_find_structure(0x81, 5, &left);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(left, cut.size());
        EXPECT_EQ(str(smbios_get_string(h, 1, left)), "ab");
        EXPECT_EQ(smbios_get_string(h, 2, left), nullptr); /* "cd" has no NUL before the end */
}

/* ---- strings ---- */

TEST_F(SmbiosTest, StringNumbers) {
        // Strings are numbered from 1. Number 0 is how a field says that it has no string, and
        // numbers past the last one give null as well.
        std::vector<uint8_t> t = fake::smbios_structure(0x80, { 1 }, { "one", "two", "three" });
        const SmbiosHeader *h = (const SmbiosHeader *) t.data();
        struct Case {
                size_t nr;
                const char *expected;
        } cases[] = { { 0, nullptr }, { 1, "one" }, { 2, "two" }, { 3, "three" }, { 4, nullptr }, { 200, nullptr } };
        for (const Case &c : cases)
                EXPECT_EQ(str(smbios_get_string(h, c.nr, t.size())), str(c.expected)) << c.nr;
        /* Without strings the set is two zero bytes. */
        std::vector<uint8_t> none = fake::smbios_structure(0x80, { 1 });
        // The set starts with a zero byte, which marks its end and not an empty first string.
        EXPECT_EQ(smbios_get_string((const SmbiosHeader *) none.data(), 1, none.size()), nullptr);
        /* Exactly the formatted area: nothing to read. */
        EXPECT_EQ(smbios_get_string(h, 1, 5), nullptr);
}

TEST_F(SmbiosTest, GetStringAssertsThatLeftCoversTheFormattedArea) {
        allow_leaks = true;
        // The formatted area is 4 + 3 = 7 bytes, and the call claims that 6 are left. Exactly as
        // many as the length is allowed; one fewer halts.
        std::vector<uint8_t> t = fake::smbios_structure(0x80, { 1, 2, 3 });
        EXPECT_TRUE(testhelp::halts_with_assertion(
                [&] { smbios_get_string((const SmbiosHeader *) t.data(), 1, 6); },
                "left >= header->length", "src/boot/smbios.cc", "smbios_get_string"));
}

/* ---- OEM strings ---- */

TEST_F(SmbiosTest, OemStringLookup) {
        smbios.install3(SmbiosTable()
                                .oem({ "a=1", "io.zelmora.boot.loglevel=", "b=2", "a=3" })
                                .oem({ "second=yes" })
                                .end()
                                .bytes);
        // The result points just behind the name, at the value inside the table.
        const char *a = smbios_find_oem_string("a=", nullptr);
        EXPECT_EQ(str(a), "1");
        // Passing the previous result continues the search behind it: from "a=1" past the strings
        // in between to "a=3". A third search finds nothing more and gives null.
        EXPECT_EQ(str(smbios_find_oem_string("a=", a)), "3");
        EXPECT_EQ(smbios_find_oem_string("a=", smbios_find_oem_string("a=", a)), nullptr);
        /* The key alone gives an empty value. */
        EXPECT_EQ(str(smbios_find_oem_string("io.zelmora.boot.loglevel=", nullptr)), "");
        /* Only the first OEM Strings structure is looked at. */
        EXPECT_EQ(smbios_find_oem_string("second=", nullptr), nullptr);
        EXPECT_EQ(smbios_find_oem_string("c=", nullptr), nullptr);
}

TEST_F(SmbiosTest, OemStringsOfMalformedStructures) {
        // In a type 11 structure byte 4 holds the string count and the strings are read from byte
        // 5, so a length of 4 is too short. In the last case the table has 16 bytes and the second
        // structure starts at byte 6: its length of 12 fits the table but not the 10 bytes that
        // remain. "Found before a cut" succeeds because the match is returned before the
        // unfinished string is reached.
        struct Case {
                const char *name;
                std::vector<uint8_t> table;
                const char *expected;
        } cases[] = {
                { "short type 11", fake::smbios_structure(11, {}, { "k=v" }), nullptr },
                { "an empty string ends the set",
                  { 11, 5, 0, 0, 2, 0, 'k', '=', 'v', 0, 0 }, nullptr },
                { "the last string cut off", { 11, 5, 0, 0, 1, 'k', '=', 'v' }, nullptr },
                { "found before a cut", { 11, 5, 0, 0, 2, 'k', '=', 'v', 0, 'x' }, "v" },
                /* Strings are read from offset 5 even when the formatted area is longer. */
                { "longer formatted area", { 11, 6, 0, 0, 1, 'k', '=', 'w', 0, 0, 0, 0 }, "w" },
                /* Behind a first structure, a length beyond what is left of the table
                 * (though not beyond the whole table): the structure is not read. */
                { "longer than what is left",
                  { 0x80, 4, 0, 0, 0, 0, 11, 12, 0, 0, 1, 'k', '=', 'v', 0, 0 }, nullptr },
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                fake::Smbios s(fw);
                s.install3(c.table);
                EXPECT_EQ(str(smbios_find_oem_string("k=", nullptr)), str(c.expected));
        }
}

TEST_F(SmbiosTest, OemStringNameMustBeGiven) {
        allow_leaks = true;
        // No table is installed in this test, so the halts also show that arguments are checked
        // even when there is nothing to read.
        EXPECT_TRUE(testhelp::halts_with_assertion([] { smbios_find_oem_string(nullptr, nullptr); },
                                                   "name", "src/boot/smbios.cc",
                                                   "smbios_find_oem_string"));
        EXPECT_TRUE(testhelp::halts_with_assertion([] { smbios_foreach(nullptr, nullptr); }, "func",
                                                   "src/boot/smbios.cc", "smbios_foreach"));
        EXPECT_TRUE(testhelp::halts_with_assertion([] { smbios_raw_info_populate(nullptr); },
                                                   "ret_info", "src/boot/smbios.cc",
                                                   "smbios_raw_info_populate"));
        EXPECT_TRUE(testhelp::halts_with_assertion([] { smbios_raw_info_get_cached(nullptr); },
                                                   "ret_info", "src/boot/smbios.cc",
                                                   "smbios_raw_info_get_cached"));
}

/* ---- identity strings ---- */

TEST_F(SmbiosTest, IdentityStrings) {
        // Goes through the 2.x entry point, whereas most tests here use the 3.x one.
        smbios.install2(identity_table().bytes);
        SmbiosSystemStrings info{};
        smbios_raw_info_populate(&info);
        EXPECT_EQ(str(info.manufacturer), "Zelmora Labs");
        EXPECT_EQ(str(info.product_name), "Bench 9");
        EXPECT_EQ(str(info.product_sku), "SKU-1");
        EXPECT_EQ(str(info.family), "Benches");
        EXPECT_EQ(str(info.baseboard_manufacturer), "Board Co");
        EXPECT_EQ(str(info.baseboard_product), "Board 7");
}

TEST_F(SmbiosTest, IdentityStringsOfShortOrEmptyStructures) {
        smbios.install3(SmbiosTable()
                                .system(26, { "M", "P" }, 1, 2, 0, 0)
                                .system(27, { "Later" }, 1, 1, 1, 1)
                                .baseboard({ "B" }, 1, 0)
                                .end()
                                .bytes);
        SmbiosSystemStrings info;
        // Junk again, so that fields without a string are seen to be set to null and not merely
        // left alone.
        std::memset(&info, 0x55, sizeof(info));
        smbios_raw_info_populate(&info);
        // At 26 bytes the first system structure lacks just the family byte, yet all of it is
        // ignored, including the manufacturer, which would be readable. The complete one behind it
        // is not used instead.
        EXPECT_EQ(info.manufacturer, nullptr);
        EXPECT_EQ(info.product_name, nullptr);
        EXPECT_EQ(info.product_sku, nullptr);
        EXPECT_EQ(info.family, nullptr);
        // The baseboard is looked up on its own and is not affected by the rejected system
        // structure.
        EXPECT_EQ(str(info.baseboard_manufacturer), "B");
        EXPECT_EQ(info.baseboard_product, nullptr); /* string number 0 */
}

TEST_F(SmbiosTest, IdentityStringsAreReadOnce) {
        const uint8_t *table = smbios.install3(identity_table().bytes);
        SmbiosSystemStrings first{}, second{};
        smbios_raw_info_get_cached(&first);
        EXPECT_EQ(str(first.manufacturer), "Zelmora Labs");
        // The strings are not copied: the pointers lead into the SMBIOS table, which must stay in
        // place for as long as they are used.
        EXPECT_GE((const uint8_t *) first.manufacturer, table);

        /* Later calls give the same pointers, whatever SMBIOS says by then. */
        fake::Smbios other(fw);
        // This table holds nothing but its end, so reading it afresh would give no identity
        // strings.
        other.install3(SmbiosTable().end().bytes);
        smbios_raw_info_get_cached(&second);
        // Compares the pointers, not the text behind them.
        EXPECT_EQ(std::memcmp(&first, &second, sizeof(first)), 0);
}

TEST_F(SmbiosTest, NoSmbiosIsCachedAsNulls) {
        SmbiosSystemStrings info;
        std::memset(&info, 0x55, sizeof(info));
        // This first call finds no table, and that outcome is cached too. Whether the cache is
        // filled is held in a flag of its own, so all-null contents are not taken for "not read
        // yet".
        smbios_raw_info_get_cached(&info);
        EXPECT_EQ(info.manufacturer, nullptr);
        smbios.install3(identity_table().bytes);
        smbios_raw_info_get_cached(&info);
        // Still null although a full table is installed by now: there is no second attempt.
        EXPECT_EQ(info.manufacturer, nullptr);
        EXPECT_EQ(info.baseboard_product, nullptr);
}

/* ---- virtual machine ---- */

TEST_F(SmbiosTest, VirtualMachineDeclaration) {
        // The declaration is bit 4 of the byte at offset 19, so a structure needs at least 20
        // bytes to carry it. 0xFF passes because the other bits don't matter; 0xEF has all of them
        // set except bit 4.
        struct Case {
                uint8_t length;
                uint8_t ext2;
                bool expected;
        } cases[] = {
                { 20, 1 << 4, true }, { 24, 0xFF, true }, { 20, 0xEF, false }, { 19, 1 << 4, false },
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(int(c.length));
                fake::Smbios s(fw);
                SmbiosTable t;
                // Structures below 20 bytes are put together by hand. For length 19 that is the
                // 4-byte header and 15 data bytes, all with bit 4 set, so a false answer can come
                // from the length alone.
                if (c.length >= 20)
                        t.bios(c.length, c.ext2);
                else
                        t.add(0, std::vector<uint8_t>(c.length - 4, c.ext2));
                // The second type 0 does declare a virtual machine, so the two false cases show
                // that the first one decides.
                s.install3(t.bios(20, 1 << 4).end().bytes); /* a later type 0 is not looked at */
                EXPECT_EQ(smbios_declares_virtual_machine(), c.expected);
        }
}

TEST_F(SmbiosTest, NeverAConfidentialVmOnThisPlatform) {
        // Asked with no SMBIOS table installed.
        EXPECT_FALSE(running_in_confidential_vm());
}

} /* namespace */
