/* Path, command-line, string-array, configuration-table and console utilities. */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fake-firmware.h"
#include "fake-device-path-to-text.h"
#include "helpers/expect-assertion.h"
#include "helpers/firmware-test.h"

#include "boot/efi-log.h"
#include "boot/efi-string.h"
#include "boot/util.h"

using namespace zl;
using fake::DevicePath;
using testhelp::halts_with_assertion;
using Bytes = std::vector<uint8_t>;

namespace {

// Runs the string, path, URL, table and console helpers against a fake firmware, which counts
// their calls and can be told to fail one. The halting checks compare three parts of the message:
// the text of the asserted expression, this source path and the function name. Renaming a checked
// parameter in the helpers therefore changes what these tests must expect.
constexpr const char *util_cc = "src/boot/util.cc";

// Strings under test live in pool memory because the helpers rewrite or free them in place.
// Whatever dup() returns has to end in take() or pool_free(), or it stays allocated when the test
// ends.
struct PathsTest : testhelp::FirmwareTest {
        /* A pool copy of s. */
        CHAR16 *dup(const std::u16string &s) { return xstrdup16(s.c_str()); }
        /* The text of a pool string, or nullopt for NULL; the string is freed. */
        std::optional<std::u16string> take(CHAR16 *s) {
                // NULL stays distinct from an empty string, since some helpers return NULL for "no
                // result" and others a valid empty string.
                if (!s)
                        return std::nullopt;
                // The text is copied out first, because s must not be read once the block is
                // freed.
                std::u16string r(s);
                pool_free(s);
                return r;
        }
};

/* ---- Paths ---- */

TEST_F(PathsTest, ConvertEfiPath) {
        // A run of slashes and backslashes in any mix becomes one backslash, so "\/\x" gives "\x".
        // A separator at the end is kept, and other units, including those outside ASCII, pass
        // unchanged.
        const struct {
                std::u16string in, out;
        } cases[] = {
                { u"/EFI//Linux\\\\\\a.efi", u"\\EFI\\Linux\\a.efi" },
                { u"//", u"\\" },
                { u"", u"" },
                { u"a/", u"a\\" },
                { u"\\/\\x", u"\\x" },
                { u"no separators", u"no separators" },
                { u"\u00e9/\u4e2d", u"\u00e9\\\u4e2d" },
        };
        for (auto &c : cases) {
                CHAR16 *s = dup(c.in);
                // The conversion works inside the caller's buffer. That is possible because the
                // result is never longer than the input.
                convert_efi_path(s);
                EXPECT_EQ(take(s), c.out) << fake::to_utf8(c.in);
        }
        EXPECT_TRUE(halts_with_assertion([] { convert_efi_path(nullptr); }, "path", util_cc,
                                         "convert_efi_path"));
}

TEST_F(PathsTest, Str8ToPath) {
        // Decoding and separator cleanup happen in one call: the two bytes C3 A9 become the single
        // unit U+00E9, and the double slash collapses.
        EXPECT_EQ(take(xstr8_to_path("/loader//keys/x\xc3\xa9")), u"\\loader\\keys\\x\u00e9");
        EXPECT_EQ(take(xstr8_to_path("")), u"");
        EXPECT_TRUE(halts_with_assertion([] { xstr8_to_path(nullptr); }, "str8", util_cc,
                                         "xstr8_to_path"));
}

TEST_F(PathsTest, ExtraDirRemovesTheBootCounter) {
        const struct {
                const char16_t *file, *dir;
        } cases[] = {
                { u"\\EFI\\Linux\\uki+3-1.efi", u"\\EFI\\Linux\\uki.efi.extra.d" },
                { u"\\EFI\\Linux\\uki+3.efi", u"\\EFI\\Linux\\uki.efi.extra.d" },
                { u"\\EFI\\Linux\\uki+3-1", u"\\EFI\\Linux\\uki.extra.d" },
                { u"\\EFI\\Linux\\uki+0-0.tar.efi", u"\\EFI\\Linux\\uki.tar.efi.extra.d" },
                { u"\\EFI\\Linux\\uki.efi", u"\\EFI\\Linux\\uki.efi.extra.d" },
                /* Not a counter: the name stays. */
                { u"\\EFI\\Linux\\uki+a.efi", u"\\EFI\\Linux\\uki+a.efi.extra.d" },
                { u"\\EFI\\Linux\\uki+3-.efi", u"\\EFI\\Linux\\uki+3-.efi.extra.d" },
                { u"\\EFI\\Linux\\uki+3x.efi", u"\\EFI\\Linux\\uki+3x.efi.extra.d" },
                { u"\\EFI\\Linux\\uki+-1.efi", u"\\EFI\\Linux\\uki+-1.efi.extra.d" },
                { u"\\EFI\\Linux\\uki+18446744073709551616.efi",
                  u"\\EFI\\Linux\\uki+18446744073709551616.efi.extra.d" },
                /* Only the first "+" is tried. */
                { u"\\EFI\\a+b\\uki+3.efi", u"\\EFI\\a+b\\uki+3.efi.extra.d" },
                /* Slashes from the firmware's text become backslashes. */
                { u"/EFI/Linux/uki.efi", u"\\EFI\\Linux\\uki.efi.extra.d" },
        };
        for (auto &c : cases) {
                // The vector owns the bytes of the path, so it has to outlive the call that reads
                // them through the cast pointer.
                Bytes p = DevicePath().file(c.file).end();
                EXPECT_EQ(take(extra_dir_from_image_path(reinterpret_cast<const EFI_DEVICE_PATH *>(p.data()))),
                          c.dir)
                        << fake::to_utf8(c.file);
        }

        /* File nodes joined, and the doubled backslash collapsed. */
        Bytes two = DevicePath().file(u"\\EFI\\Linux").file(u"\\uki+2-0.efi").end();
        EXPECT_EQ(take(extra_dir_from_image_path(reinterpret_cast<const EFI_DEVICE_PATH *>(two.data()))),
                  u"\\EFI\\Linux\\uki.efi.extra.d");
}

// Anything other than a well-formed run of file nodes gives NULL instead of a directory built from
// a part of the path. The malformed node states a length of 2, less than the four-byte header of a
// device path node, so a walk could not step over it.
TEST_F(PathsTest, ExtraDirNeedsAPathOfFileNodesOnly) {
        const EFI_GUID g{};
        const struct {
                const char *what;
                Bytes path;
        } cases[] = {
                { "only the end", DevicePath().end() },
                { "hard drive first", DevicePath().hard_drive_gpt(1, 34, 100, g).file(u"\\a.efi").end() },
                { "end of instance", DevicePath().file(u"\\a.efi").end_instance().file(u"\\b.efi").end() },
                { "malformed node", DevicePath().file(u"\\a").raw({ 4, 4, 2, 0 }).end() },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.what);
                EXPECT_EQ(extra_dir_from_image_path(reinterpret_cast<const EFI_DEVICE_PATH *>(c.path.data())),
                          nullptr);
        }
        // A missing path is an ordinary "no directory" here, whereas convert_efi_path() halts on
        // NULL.
        EXPECT_EQ(extra_dir_from_image_path(nullptr), nullptr);

        /* With the firmware's text, which fails here. */
        fake::device_path_to_text(fw).install();
        // The injected failure is used up by one call. The first lookup below returns NULL, and
        // the same lookup repeated right after it succeeds.
        fw.fail(fake::call("DevicePathToText.ConvertDevicePathToText"), EFI_OUT_OF_RESOURCES);
        Bytes p = DevicePath().file(u"\\a.efi").end();
        EXPECT_EQ(extra_dir_from_image_path(reinterpret_cast<const EFI_DEVICE_PATH *>(p.data())), nullptr);
        EXPECT_EQ(take(extra_dir_from_image_path(reinterpret_cast<const EFI_DEVICE_PATH *>(p.data()))),
                  u"\\a.efi.extra.d");

        /* The firmware answers a path that is only the end node with an empty text: that is
         * no text, so there is no directory either (and nothing is left allocated). */
        Bytes end_only = DevicePath().end();
        EXPECT_EQ(extra_dir_from_image_path(reinterpret_cast<const EFI_DEVICE_PATH *>(end_only.data())),
                  nullptr);
        // This stops the test before back() is used on an empty list, and it shows that the
        // firmware really was asked for the text.
        ASSERT_FALSE(fake::device_path_to_text(fw).calls.empty());
        EXPECT_EQ(fake::device_path_to_text(fw).calls.back().text, "");
}

/* ---- Command lines ---- */

TEST_F(PathsTest, NormalizeCommandLine) {
        // Control units and spaces are dropped at both ends, while those inside are replaced one
        // for one by a space. In the first case the two spaces and the tab in front go, the
        // newline becomes a space, and the carriage return and space at the end go. The literals
        // are split after \x7f because a following "a" or "b" would be read as part of the hex
        // escape.
        const struct {
                std::u16string in, out;
        } cases[] = {
                { u"  \tquiet\nsplash\r ", u"quiet splash" },
                { u"     ", u"" },
                { u"", u"" },
                { u"a\t\tb", u"a  b" }, /* runs are not merged */
                { u"\x7f" u"a\x7f" u"b\x01", u"a b" },
                { u"\x1f" u"x\x21", u"x!" },
                { u"\u00a0x\u00a0", u"\u00a0x\u00a0" }, /* only units up to 0x20 and 0x7F */
                { u"root=/dev/sda", u"root=/dev/sda" },
        };
        for (auto &c : cases) {
                CHAR16 *s = dup(c.in);
                // The same pointer comes back, so the caller still owns one block and frees it
                // once.
                EXPECT_EQ(normalize_command_line(s), s);
                EXPECT_EQ(take(s), c.out) << fake::to_utf8(c.in);
        }
        EXPECT_EQ(normalize_command_line(nullptr), nullptr);
        // One allocation per case is the one made by dup(), so the normalizing itself allocates
        // nothing, and nor does the NULL call.
        EXPECT_EQ(fw.calls["AllocatePool"], ELEMENTSOF(cases));
}

/* ---- Arrays and strings ---- */

struct Item {
        // Items are ordered by key alone; seq holds the starting position, which makes a swap of
        // two equal keys visible.
        int key;
        int seq;
};

// The array holds pointers, and the comparator receives those pointers themselves, not their
// addresses as with qsort(). The subtraction cannot overflow with the small keys used here.
int by_key(const void *a, const void *b) {
        return static_cast<const Item *>(a)->key - static_cast<const Item *>(b)->key;
}
int all_equal(const void *, const void *) {
        return 0;
}
// Shared by the counting comparator and the test, which sets it to zero before the calls it
// measures.
unsigned compared = 0;
int counting(const void *a, const void *b) {
        compared++;
        return by_key(a, b);
}

TEST_F(PathsTest, SortIsStable) {
        std::vector<Item> items = { { 3, 0 }, { 1, 1 }, { 2, 2 }, { 1, 3 }, { 3, 4 }, { 0, 5 } };
        std::vector<void *> a;
        for (Item &i : items)
                a.push_back(&i);
        // Keys 1 and 3 occur twice. Their seq values must come out as 1 before 3 and 0 before 4,
        // the order in which they went in.
        sort_pointer_array(a.data(), a.size(), by_key);
        std::vector<std::pair<int, int>> got;
        for (void *p : a)
                got.push_back({ static_cast<Item *>(p)->key, static_cast<Item *>(p)->seq });
        EXPECT_EQ(got, (std::vector<std::pair<int, int>>{ { 0, 5 }, { 1, 1 }, { 1, 3 }, { 2, 2 }, { 3, 0 }, { 3, 4 } }));

        /* Equal elements never move. */
        std::vector<void *> b;
        for (Item &i : items)
                b.push_back(&i);
        std::vector<void *> before = b;
        // With each pair a tie, a sort that swapped on "not less" instead of "greater" would
        // change the order.
        sort_pointer_array(b.data(), b.size(), all_equal);
        EXPECT_EQ(b, before);

        /* 0 or 1 members: nothing is compared. */
        compared = 0;
        // A NULL array is accepted as long as the count is zero; with a count of 1 it halts, as
        // checked below.
        sort_pointer_array(nullptr, 0, counting);
        sort_pointer_array(b.data(), 1, counting);
        EXPECT_EQ(compared, 0u);
        /* Sorted input: one comparison per element after the first. */
        sort_pointer_array(a.data(), a.size(), counting);
        // The count is still zero from the two calls before, so six sorted elements must give
        // exactly 5. An insertion sort that stops at the first element not greater has this cost.
        EXPECT_EQ(compared, a.size() - 1);

        EXPECT_TRUE(halts_with_assertion([] { sort_pointer_array(nullptr, 1, by_key); },
                                         "array || n_members == 0", util_cc, "sort_pointer_array"));
        EXPECT_TRUE(halts_with_assertion([&] { sort_pointer_array(a.data(), 2, nullptr); },
                                         "compare", util_cc, "sort_pointer_array"));
}

TEST_F(PathsTest, SortsStringsWithAStringComparator) {
        // The final NULL is not part of the sort, which is told 3 members. The cleanup loop passes
        // it to pool_free(), which accepts NULL.
        CHAR16 *names[] = { dup(u"b.efi"), dup(u"a.efi"), dup(u"B.efi"), nullptr };
        sort_pointer_array(reinterpret_cast<void **>(names), 3, [](const void *a, const void *b) {
                // SIZE_MAX lifts the length limit, so the strings are compared up to their
                // terminators. The order is by unit value, which puts "B" (0x42) before "a"
                // (0x61).
                return strncmp16(static_cast<const CHAR16 *>(a), static_cast<const CHAR16 *>(b), SIZE_MAX);
        });
        EXPECT_EQ(std::u16string(names[0]), u"B.efi");
        EXPECT_EQ(std::u16string(names[1]), u"a.efi");
        EXPECT_EQ(std::u16string(names[2]), u"b.efi");
        for (CHAR16 *n : names)
                pool_free(n);
}

TEST_F(PathsTest, IsAscii) {
        EXPECT_TRUE(is_ascii16(u""));
        // 0x7F is the last unit accepted and 0x80 the first refused. An empty string passes, but
        // NULL does not.
        EXPECT_TRUE(is_ascii16(u"abc\x7f"));
        EXPECT_FALSE(is_ascii16(u"ab\x80"));
        EXPECT_FALSE(is_ascii16(u"\u00e9"));
        EXPECT_FALSE(is_ascii16(nullptr));
}

TEST_F(PathsTest, FreeStringArray) {
        // Two strings need three slots, since the array carries no count and its end is found by
        // the NULL.
        CHAR16 **a = xnew_array<CHAR16 *>(3);
        a[0] = dup(u"one");
        a[1] = dup(u"two");
        a[2] = nullptr;
        // The result is NULL, so a caller can free the array and clear its variable in one
        // assignment.
        EXPECT_EQ(free_string_array(a), nullptr);
        EXPECT_EQ(fw.live_pool_blocks(), 0u);

        // An array holding only its terminator still is a block of its own and has to be freed.
        CHAR16 **empty = xnew_array<CHAR16 *>(1);
        empty[0] = nullptr;
        EXPECT_EQ(free_string_array(empty), nullptr);
        EXPECT_EQ(free_string_array(nullptr), nullptr);
        EXPECT_EQ(fw.live_pool_blocks(), 0u);
}

TEST_F(PathsTest, FreeAndDup) {
        CHAR16 *p = dup(u"text");
        CHAR16 *old = p;

        /* Equal text at another address: nothing changes. */
        EXPECT_FALSE(free_and_xstrdup16(&p, u"text"));
        EXPECT_EQ(p, old);

        EXPECT_TRUE(free_and_xstrdup16(&p, u"other"));
        EXPECT_NE(p, old);
        EXPECT_EQ(std::u16string(p), u"other");

        /* A source inside the old string is copied before the old string goes. */
        EXPECT_TRUE(free_and_xstrdup16(&p, p + 2));
        EXPECT_EQ(std::u16string(p), u"her");

        // NULL is a value of its own: going from text to NULL is a change, NULL to NULL is not,
        // and NULL to the empty string is a change again.
        EXPECT_TRUE(free_and_xstrdup16(&p, nullptr));
        EXPECT_EQ(p, nullptr);
        EXPECT_FALSE(free_and_xstrdup16(&p, nullptr));
        EXPECT_TRUE(free_and_xstrdup16(&p, u""));
        EXPECT_EQ(std::u16string(p), u"");
        pool_free(p);

        EXPECT_TRUE(halts_with_assertion([] { free_and_xstrdup16(nullptr, u"x"); }, "p", util_cc,
                                         "free_and_xstrdup16"));
}

/* ---- URLs ---- */

TEST_F(PathsTest, UrlReplaceLastComponent) {
        const struct {
                const char16_t *url;
                const char16_t *result; /* NULL: none */
        } cases[] = {
                { u"proto://host/dir/old.efi?x=1", u"proto://host/dir/new.efi" },
                { u"proto://host/dir/", u"proto://host/new.efi" },
                { u"proto://host/dir//", u"proto://host/new.efi" },
                { u"proto://host/old.efi", u"proto://host/new.efi" },
                { u"proto://host/a/b/old.efi#frag", u"proto://host/a/b/new.efi" },
                { u"proto://host/a/b/old.efi?q=/x#f", u"proto://host/a/b/new.efi" },
                { u"http://[::1]:8080/boot/uki.efi", u"http://[::1]:8080/boot/new.efi" },
                { u"tftp:host/x", u"tftp:host/new.efi" },
                { u"proto://host", nullptr },
                { u"proto://host/", nullptr },
                { u"proto://host//", nullptr },
                { u"proto://host?x=/a", nullptr },
                { u"proto://host#/a", nullptr },
                { u"urn:x", nullptr },
                { u"mailto:/", nullptr },
                { u"proto:///path", nullptr },
                { u":x", nullptr },
                { u"no scheme", nullptr },
                { u"", nullptr },
        };
        for (auto &c : cases) {
                // Left unset for rows without a result, so that a returned empty string would not
                // pass for NULL.
                std::optional<std::u16string> want;
                if (c.result)
                        want = c.result;
                EXPECT_EQ(take(url_replace_last_component(c.url, u"new.efi")), want) << fake::to_utf8(c.url);
        }
        EXPECT_TRUE(halts_with_assertion([] { url_replace_last_component(nullptr, u"f"); }, "url",
                                         util_cc, "url_replace_last_component"));
        EXPECT_TRUE(halts_with_assertion([] { url_replace_last_component(u"a://b/c", nullptr); },
                                         "filename", util_cc, "url_replace_last_component"));
}

/* ---- Configuration tables ---- */

TEST_F(PathsTest, ConfigurationTableFirstMatch) {
        // The two GUIDs differ only in the last byte, so a comparison that stopped short of all 16
        // bytes would mix them up.
        const EFI_GUID a = { 1, 2, 3, { 4, 5, 6, 7, 8, 9, 10, 11 } };
        const EFI_GUID b = { 1, 2, 3, { 4, 5, 6, 7, 8, 9, 10, 12 } };
        int t1, t2, t3;
        EXPECT_EQ(get_configuration_table(&a), nullptr);

        // The second GUID is listed twice to show that the earlier entry wins. Only the addresses
        // of the integers matter; their values are never read.
        fw.config_tables = { { b, &t1 }, { a, &t2 }, { a, &t3 } };
        fw.sync_config_tables();
        EXPECT_EQ(get_configuration_table(&a), &t2);
        EXPECT_EQ(get_configuration_table(&b), &t1);
        const EFI_GUID c = { 9, 9, 9, {} };
        EXPECT_EQ(get_configuration_table(&c), nullptr);
}

/* ---- Console ---- */

TEST_F(PathsTest, PrintAt) {
        print_at(4, 2, EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLACK), u"Hello");
        // Printing starts at column 4 and "Hello" moves the cursor five columns on, to 9, in the
        // same row.
        EXPECT_EQ(fw.console_mode.CursorColumn, 4 + 5);
        EXPECT_EQ(fw.console_mode.CursorRow, 2);
        ASSERT_EQ(fw.writes.size(), 1u);
        EXPECT_EQ(fw.writes[0].text, u"Hello");
        EXPECT_EQ(fw.writes[0].attribute, int32_t(EFI_YELLOW));
        /* The attribute is forced through another one first. */
        EXPECT_EQ(fw.attributes_set, (std::vector<size_t>{ EFI_YELLOW ^ 0x08, EFI_YELLOW }));

        /* Console statuses are dropped. */
        fw.fail(fake::call("ConOut.SetCursorPosition"), EFI_UNSUPPORTED);
        print_at(100, 100, EFI_WHITE, u"x");
        // The text is written although the cursor could not be placed, so the count rises from one
        // to two.
        EXPECT_EQ(fw.writes.size(), 2u);

        EXPECT_TRUE(halts_with_assertion([] { print_at(0, 0, EFI_WHITE, nullptr); }, "str",
                                         util_cc, "print_at"));
}

TEST_F(PathsTest, ClearScreenPausesSetsTheAttributeAndClears) {
        // Two messages count as unread, and the cursor is away from the top, so that both the
        // pause and the clearing leave a trace.
        log_message_count = 2;
        fw.console_mode.CursorRow = 5;
        EXPECT_EQ(clear_screen_with_attribute(EFI_TEXT_ATTR(EFI_WHITE, EFI_BLACK)), EFI_SUCCESS);
        // Stall() takes microseconds, so this is one pause of five seconds before the messages
        // disappear.
        EXPECT_EQ(fw.stalls, std::vector<uint64_t>{ 5'000'000 }); /* two unread messages */
        // The count has to return to zero, or each later clearing would pause again for messages
        // already shown.
        EXPECT_EQ(log_message_count, 0u);
        EXPECT_EQ(fw.attributes_set.back(), EFI_WHITE);
        EXPECT_EQ(fw.console_mode.CursorRow, 0);

        fw.fail(fake::call("ConOut.ClearScreen"), EFI_DEVICE_ERROR);
        // Unlike print_at(), this call passes the status of ClearScreen on to its caller.
        EXPECT_EQ(clear_screen_with_attribute(EFI_LIGHTGRAY), EFI_DEVICE_ERROR);
        EXPECT_EQ(fw.stalls.size(), 1u); /* nothing left to read */
}

TEST_F(PathsTest, EntryHookDoesNothing) {
        // The hook must be free of side effects: it makes no firmware call and prints nothing.
        entry_hook("zelmora-stub", false);
        EXPECT_TRUE(fw.calls.empty());
        EXPECT_TRUE(fw.writes.empty());
}

} /* namespace */
