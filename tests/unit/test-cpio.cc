/* The newc cpio writer: the exact bytes of records and trailer, the packers' choice and order
 * of drop-in files, the limits of the record writers, every failure with what it logs, the
 * measurement of each archive, and GNU cpio reading what the writer wrote. */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fake-event-log.h"
#include "fake-firmware.h"
#include "fake-freed-memory.h"
#include "fake-tcg2.h"
#include "helpers/expect-assertion.h"
#include "helpers/firmware-test.h"
#include "helpers/log-lines.h"

#include "boot/cpio.h"
#include "boot/efi-log.h"
#include "boot/util.h"

using namespace zl;
using testhelp::halts_with_assertion;
using Bytes = std::vector<uint8_t>;

namespace {

// The tests use this path twice over: to pick out the log lines that come from the writer, and to
// check that an assertion fired in the writer and not elsewhere.
constexpr const char *cpio_cc = "src/boot/cpio.cc";

// Returns a reference into the cpio_targets table, not a copy, so a test can write &target(i) and
// hand the writer a pointer that stays valid after the call.
const CpioTarget &target(CpioTargetIndex i) {
        return cpio_targets[i];
}

/* One record as a reader of the format sees it. */
struct Record {
        // Each number is eight hex digits in the archive, which is exactly 32 bits. The four
        // device number fields are not kept. The name is stored without its closing zero byte and
        // the data without its padding.
        uint32_t ino, mode, uid, gid, nlink, mtime, filesize, namesize, check;
        std::string name;
        std::string data;
};

// Reads exactly eight hex digits at an absolute offset in the archive. Upper and lower case both
// parse, so the trailer's 0000000B gives 11. The caller must make sure the header is complete
// first, since substr throws when the offset lies beyond the end.
uint32_t field(const std::string &a, size_t at) {
        return (uint32_t) std::stoul(a.substr(at, 8), nullptr, 16);
}

/* Reads every record up to and including the trailer, checking the magic, the alignment of
 * every record to 4 bytes and that nothing follows the trailer. */
std::vector<Record> parse(const std::string &a) {
        std::vector<Record> out;
        size_t p = 0;
        for (;;) {
                EXPECT_EQ(p % 4, 0u);
                // A header is 6 bytes of magic and 13 fields of 8 digits, 110 bytes together. When
                // fewer are left, the records read so far are returned, so the caller's check of
                // the count fails as well instead of a read running past the end.
                if (p + 110 > a.size()) {
                        ADD_FAILURE() << "truncated at " << p;
                        return out;
                }
                EXPECT_EQ(a.substr(p, 6), "070701");
                Record r;
                r.ino = field(a, p + 6);
                r.mode = field(a, p + 14);
                r.uid = field(a, p + 22);
                r.gid = field(a, p + 30);
                r.nlink = field(a, p + 38);
                r.mtime = field(a, p + 46);
                r.filesize = field(a, p + 54);
                // The jump from offset 54 to 94 passes the rest of the file size field and the
                // four device number fields at 62, 70, 78 and 86.
                r.namesize = field(a, p + 94);
                r.check = field(a, p + 102);
                // The name size counts the closing zero byte, so the text is one byte shorter, and
                // the next check makes sure that byte really is zero.
                r.name = a.substr(p + 110, r.namesize - 1);
                EXPECT_EQ(a[p + 110 + r.namesize - 1], 0);
                // Header and name are padded as one unit, not the name alone. For ".extra" the
                // name size is 7, so 110 + 7 = 117 is rounded up to 120 and the data begins there.
                // The values of the padding bytes are not looked at here.
                p = (p + 110 + r.namesize + 3) & ~size_t(3);
                r.data = a.substr(p, r.filesize);
                // The data has its own padding: 3 bytes take up 4, while 0 or 4 bytes need none.
                // This leaves p at the start of the next header.
                p = (p + r.filesize + 3) & ~size_t(3);
                out.push_back(r);
                if (r.name == "TRAILER!!!")
                        break;
        }
        // Only the trailer ends the loop normally, so a match here means that the archive stops
        // right after the trailer's padding.
        EXPECT_EQ(p, a.size());
        return out;
}

// The trailer is 124 bytes long: 110 of header, 10 of name, the closing zero and 3 bytes of
// padding. The last four are added with an explicit count, because a string literal would be cut
// off at its first zero byte. Its inode is 0, so it takes no number from the counter.
const std::string trailer = std::string(
        "07070100000000000000000000000000000000000000010000000000000000000000000000000000000000"
        "000000000000000B00000000TRAILER!!!") + std::string(4, '\0');

// Takes over the archive: copies it by length, so that zero bytes inside survive, gives the pool
// memory back and clears the iovec. The clearing lets a test use the same variable for the next
// pack call without holding a stale pointer.
std::string take(iovec *v) {
        std::string s((const char *) v->iov_base, v->iov_len);
        pool_free(v->iov_base);
        *v = {};
        return s;
}

struct CpioTest : testhelp::FirmwareTest {
        std::vector<std::string> messages() { return testhelp::log_texts(fw, cpio_cc); }
};

TEST_F(CpioTest, WordsArePaddedLowerCaseHex) {
        char buf[9] = {};
        // The returned pointer is just past the eight digits, so a caller can write field after
        // field. The buffer has a ninth byte, zeroed beforehand, which ends the string for the
        // comparisons below.
        EXPECT_EQ(write_cpio_word(buf, 0xDEADBEEF), buf + 8);
        EXPECT_STREQ(buf, "deadbeef");
        write_cpio_word(buf, 0x41ed);
        EXPECT_STREQ(buf, "000041ed");
        write_cpio_word(buf, UINT32_MAX); /* the largest file size a record can carry */
        EXPECT_STREQ(buf, "ffffffff");

        char area[8];
        // Filling the area with a visible character shows which bytes pad4 turns into zeros and
        // which it leaves alone.
        memset(area, 'x', sizeof(area));
        // Alignment is counted from the second argument, not from the absolute address. Offsets 0
        // and 4 are aligned already and come back unchanged, while 1, 2 and 3 all lead to 4. Byte
        // 4 must still be 'x' afterwards, since padding may not write at or beyond the position it
        // returns.
        for (size_t at = 0; at <= 4; at++)
                EXPECT_EQ(pad4(area + at, area), area + ((at + 3) & ~size_t(3))) << at;
        EXPECT_EQ(area[1], 0);
        EXPECT_EQ(area[3], 0);
        EXPECT_EQ(area[4], 'x');
}

TEST_F(CpioTest, LiteralOfThreeBytesIsTheDocumentedArchive) {
        iovec v{};
        // Starts as true so that the later check for false proves that the call wrote it.
        bool m = true;
        ASSERT_EQ(pack_cpio_literal("abc", 3, &target(CPIO_TARGET_SIDECAR_FILES), u"x", nullptr, &v, &m),
                  EFI_SUCCESS);
        EXPECT_FALSE(m);
        std::string a = take(&v);
        // Mode 0000416d is octal 040555, a directory, and 00008124 is 0100444, a regular file. The
        // inodes count up from 1 and the parent directory comes before the file in it. The name
        // sizes 7 and 9 include the closing zero byte.
        std::string expected =
                "070701" "00000001" "0000416d" "00000000" "00000000" "00000001" "00000000"
                "00000000" "00000000" "00000000" "00000000" "00000000" "00000007" "00000000"
                ".extra" + std::string(4, '\0') +
                "070701" "00000002" "00008124" "00000000" "00000000" "00000001" "00000000"
                "00000003" "00000000" "00000000" "00000000" "00000000" "00000009" "00000000"
                ".extra/x" + std::string(2, '\0') + "abc" + std::string(1, '\0') + trailer;
        // The directory record takes 120 bytes. The file takes 110 + 9 rounded up to 120 for
        // header and name, then 3 rounded up to 4 for the data. That puts the trailer at 120 + 124
        // = 244, and 244 + 124 = 368.
        ASSERT_EQ(a.size(), 368u);
        EXPECT_EQ(a, expected);
        EXPECT_EQ(a.substr(244), trailer);
}

TEST_F(CpioTest, PrefixMakesEachParentThenThePathWithItsMode) {
        struct Case {
                const char *path;
                uint32_t dir_mode;
                // The expected directories in archive order, with the file type bits in the mode.
                // Only the last one gets the target's own mode; the parents above it get 0555. In
                // "/a//b" the empty parts produce no record of their own, yet the slashes stay in
                // the names as they were given.
                std::vector<std::pair<std::string, uint32_t>> dirs;
        } cases[] = {
                { ".extra/credentials", 0500, { { ".extra", 040555 }, { ".extra/credentials", 040500 } } },
                { ".extra", 0555, { { ".extra", 040555 } } },
                { ".extra", 0700, { { ".extra", 040700 } } },
                { "a/b/c", 0711, { { "a", 040555 }, { "a/b", 040555 }, { "a/b/c", 040711 } } },
                { "/a//b", 0500, { { "/a", 040555 }, { "/a//b", 040500 } } },
        };
        for (const Case &c : cases) {
                CpioTarget t{ c.path, c.dir_mode, 0400, UINT32_MAX };
                uint32_t inode = 1;
                void *buf = nullptr;
                size_t size = 0;
                // The buffer starts as null with size 0 and the writer allocates it. Each further
                // call appends to the same pair, so pointer and size must be passed on together.
                ASSERT_EQ(pack_cpio_prefix(&t, &inode, &buf, &size), EFI_SUCCESS);
                // The prefix alone is not a complete archive; the trailer is what lets parse come
                // to an end. It also explains the one extra record in the count below.
                pack_cpio_trailer(&buf, &size);
                iovec v{ buf, size };
                auto records = parse(take(&v));
                ASSERT_EQ(records.size(), c.dirs.size() + 1) << c.path;
                for (size_t i = 0; i < c.dirs.size(); i++) {
                        EXPECT_EQ(records[i].name, c.dirs[i].first);
                        EXPECT_EQ(records[i].mode, c.dirs[i].second) << c.path << " " << i;
                        EXPECT_EQ(records[i].ino, i + 1);
                        EXPECT_EQ(records[i].nlink, 1u);
                        EXPECT_EQ(records[i].filesize, 0u);
                }
                // The counter is left at the next free number, ready for the first file: two
                // directories use 1 and 2 and leave 3.
                EXPECT_EQ(inode, c.dirs.size() + 1);
        }
}

TEST_F(CpioTest, RecordWritersRefuseWhatTheFormatCannotHold) {
        const CpioTarget *t = &target(CPIO_TARGET_CREDENTIALS);
        void *buf = nullptr;
        size_t size = 0;
        uint32_t inode = UINT32_MAX;
        // The highest counter value is refused by all three writers, because a record that used it
        // could not advance the counter any further. Nothing has been added to the archive up to
        // this point.
        EXPECT_EQ(pack_cpio_dir(".extra", 0555, &inode, &buf, &size), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(pack_cpio_one(u"f", "x", 1, t, &inode, &buf, &size), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(pack_cpio_prefix(t, &inode, &buf, &size), EFI_OUT_OF_RESOURCES);
        /* The second directory of the prefix is the one that finds the counter exhausted:
         * whatever the reason, the prefix reports it as out of resources. */
        inode = UINT32_MAX - 1;
        EXPECT_EQ(pack_cpio_prefix(t, &inode, &buf, &size), EFI_OUT_OF_RESOURCES);
        // The first directory, ".extra", was written with inode UINT32_MAX - 1 and is not taken
        // back when the second one fails: its 120 bytes stay in the buffer and the counter has
        // moved on. A caller that gets an error from the prefix still owns the buffer and has to
        // free it.
        EXPECT_EQ(size, 120u);
        EXPECT_EQ(inode, UINT32_MAX);

        /* A size the 32-bit field cannot hold is refused before the contents are looked at. */
        inode = 1;
        const char *huge = "not read";
        // The first value is the smallest one too large for the field. The second would also wrap
        // once header or padding were added to it. Both get a status of their own, different from
        // the one for an exhausted counter or archive size.
        for (size_t n : { size_t(UINT32_MAX) + 1, SIZE_MAX })
                EXPECT_EQ(pack_cpio_one(u"f", huge, n, t, &inode, &buf, &size), EFI_LOAD_ERROR);
        /* A record whose size would wrap the archive size. */
        size_t near_end = SIZE_MAX - 100;
        // The false size goes in through a separate variable, so the true size of buf stays known.
        // A directory record of 120 bytes on top of SIZE_MAX - 100 would wrap round to a small
        // number, and an allocation of that size would be far too short.
        EXPECT_EQ(pack_cpio_dir(".extra", 0555, &inode, &buf, &near_end), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(pack_cpio_one(u"f", "x", 1, t, &inode, &buf, &near_end), EFI_OUT_OF_RESOURCES);
        // A refused record uses up no inode number and leaves the buffer as it was, with the 120
        // bytes from the prefix above.
        EXPECT_EQ(inode, 1u);
        EXPECT_EQ(size, 120u);
        pool_free(buf);
}

TEST_F(CpioTest, FileRecordsAtTheLimitsOfSizeAndName) {
        const CpioTarget *t = &target(CPIO_TARGET_SIDECAR_FILES);
        // 255 units is also the longest name that the directory tests further down expect to be
        // packed.
        std::u16string long_name(255, u'n');
        long_name[0] = u'.'; /* the record writer takes any ASCII name, a leading dot too */
        struct Case {
                std::u16string name;
                std::string data;
        } cases[] = {
                { u"e", "" },       { u"one", "1" },     { u"two", "22" },  { u"three", "333" },
                { u"four", "4444" }, { long_name, std::string(4097, 'L') },
                { u"~!#$%&()+,-;=@[]^_{}", "punctuation" },
        };
        for (const Case &c : cases) {
                // Starting at 5 shows that the record takes its number from the caller's counter,
                // and that one file advances it by exactly one.
                uint32_t inode = 5;
                void *buf = nullptr;
                size_t size = 0;
                // The data lengths 0 to 4 go through every padding case, and 4097 is again one
                // byte over a multiple of four.
                ASSERT_EQ(pack_cpio_one(c.name.c_str(), c.data.data(), c.data.size(), t, &inode, &buf, &size),
                          EFI_SUCCESS);
                EXPECT_EQ(size % 4, 0u);
                EXPECT_EQ(inode, 6u);
                pack_cpio_trailer(&buf, &size);
                iovec v{ buf, size };
                auto r = parse(take(&v));
                ASSERT_EQ(r.size(), 2u);
                EXPECT_EQ(r[0].ino, 5u);
                EXPECT_EQ(r[0].mode, 0100444u);
                EXPECT_EQ(r[0].name, ".extra/" + fake::to_utf8(c.name));
                // The 8 is made up of the seven bytes of ".extra/" and the closing zero byte.
                // Counting UTF-16 units is right here because every name is ASCII, one byte for
                // each unit.
                EXPECT_EQ(r[0].namesize, 8 + c.name.size());
                EXPECT_EQ(r[0].data, c.data);
                EXPECT_EQ(r[0].filesize, c.data.size());
                EXPECT_EQ(r[1].ino, 0u);
        }
}

TEST_F(CpioTest, NonAsciiUnitInAFileRecordIsAnAssertion) {
        // The assertion stops the writer in the middle of its work, so any clean-up that would
        // follow never runs. The leak check of the fixture has to put up with that.
        allow_leaks = true;
        // The last letter is U+00E9, above the limit of 0x7f. A caller therefore has to sort out
        // such names before it writes a record; pack_cpio does so, as the directory test below
        // shows.
        EXPECT_TRUE(halts_with_assertion(
                [] {
                        uint32_t inode = 1;
                        void *buf = nullptr;
                        size_t size = 0;
                        (void) pack_cpio_one(u"caf\u00e9", "", 0, &target(CPIO_TARGET_SIDECAR_FILES), &inode,
                                             &buf, &size);
                },
                "*f <= 0x7fu", cpio_cc, "mangle_filename"));
        // A null pointer is accepted only together with a size of 0, and the size here is 1.
        EXPECT_TRUE(halts_with_assertion(
                [] {
                        iovec v;
                        (void) pack_cpio_literal(nullptr, 1, &target(CPIO_TARGET_SIDECAR_FILES), u"x",
                                                 nullptr, &v, nullptr);
                },
                "data || data_size == 0", cpio_cc, "pack_cpio_literal"));
}

TEST_F(CpioTest, LiteralIsMeasuredIntoTheTargetsPcr) {
        fake::Tcg2 &tpm = fake::tcg2(fw);
        tpm.install();
        iovec v{};
        bool m = false;
        ASSERT_EQ(pack_cpio_literal("secret", 6, &target(CPIO_TARGET_CREDENTIALS), u"c.cred", u"Credential",
                                    &v, &m),
                  EFI_SUCCESS);
        EXPECT_TRUE(m);
        std::string a = take(&v);
        auto events = tpm.events_of(12);
        ASSERT_EQ(events.size(), 1u);
        // The digest covers the whole archive as handed out, including directories, padding and
        // trailer, not just the six bytes of the secret.
        EXPECT_EQ(events[0].digest, fake::sha256(a.data(), a.size()));
        auto r = parse(a);
        // Two directories, the file and the trailer.
        ASSERT_EQ(r.size(), 4u);
        EXPECT_EQ(r[2].name, ".extra/credentials/c.cred");
        EXPECT_EQ(r[2].mode, 0100400u);

        /* No PCR: nothing measured, even with a TPM. */
        tpm.clear();
        // Reusing v is fine because take cleared it. The flag was true from the call before, so
        // finding it false shows that it was written again.
        ASSERT_EQ(pack_cpio_literal("s", 1, &target(CPIO_TARGET_BOOT_SECRET), u"boot-secret", nullptr, &v, &m),
                  EFI_SUCCESS);
        EXPECT_FALSE(m);
        EXPECT_TRUE(tpm.log.empty());
        take(&v);

        /* A failed measurement frees the archive and hands out nothing. */
        fw.fail(fake::call("Tcg2.HashLogExtendEvent"), EFI_DEVICE_ERROR);
        // A recognisable value that no allocation would return. If the call stored anything before
        // it failed, the comparison below would show it.
        v = iovec{ (void *) 1, 7 };
        EXPECT_EQ(pack_cpio_literal("s", 1, &target(CPIO_TARGET_SYSEXT), u"a.raw", u"Sysext", &v, &m),
                  EFI_DEVICE_ERROR);
        EXPECT_EQ(v.iov_base, (void *) 1);
        // The text names the PCR that belongs to the target and, in brackets, the description
        // passed by the caller.
        EXPECT_EQ(messages(), std::vector<std::string>{
                                      "Unable to add cpio TPM measurement for PCR 13 (Sysext): Device error" });
}

/* ---- pack_cpio on a drop-in directory ---- */

struct PackCpioTest : CpioTest {
        fake::FileSystem *fs = nullptr;
        // Holds the bytes that loaded_image.FilePath points at. It is a member so that they live
        // as long as the test does.
        Bytes image_path;
        void SetUp() override {
                CpioTest::SetUp();
                fs = &fw.add_file_system();
                fw.set_loaded_image("MZ", 2);
                // The device handle tells pack_cpio which volume to look on, and the file path set
                // below tells it the name of the image. Tests that need a different scene replace
                // either of the two.
                fw.loaded_image.DeviceHandle = fs->handle;
                image_path = fake::DevicePath().file(u"\\EFI\\Linux\\uki.efi").end();
                fw.loaded_image.FilePath = (EFI_DEVICE_PATH *) image_path.data();
        }
        EFI_STATUS pack(const CHAR16 *dir, const CHAR16 *match, const CHAR16 *exclude,
                        CpioTargetIndex t, iovec *ret, bool *ret_measured = nullptr) {
                // The description is the same for every call and turns up in the log when a
                // measurement fails.
                return pack_cpio(&fw.loaded_image, dir, match, exclude, &target(t), u"Test initrd", ret,
                                 ret_measured);
        }
        /* The file records of an archive: name and data. */
        std::vector<std::pair<std::string, std::string>> files(const std::string &a,
                                                                uint32_t file_mode) {
                // Masking with 0170000 keeps only the file type bits, so directories (040000) and
                // the trailer (mode 0) drop out. The permission bits of each remaining record are
                // checked on the way, which is why callers pass the mode of their target.
                std::vector<std::pair<std::string, std::string>> out;
                for (const Record &r : parse(a))
                        if ((r.mode & 0170000) == 0100000) {
                                EXPECT_EQ(r.mode, 0100000 | file_mode) << r.name;
                                out.emplace_back(r.name, r.data);
                        }
                return out;
        }
};

TEST_F(PackCpioTest, PicksMatchingFilesInCodeUnitOrder) {
        // Of these nine entries four are packed. The others drop out for a leading dot, for being
        // a directory, for a different suffix, for their length and for a character outside ASCII.
        fs->add_file("\\loader\\credentials\\a.cred", "A");
        fs->add_file("\\loader\\credentials\\B.cred", "B");
        fs->add_file("\\loader\\credentials\\.hidden.cred", "H");
        fs->add_dir("\\loader\\credentials\\sub.cred");
        fs->add_file("\\loader\\credentials\\c.txt", "C");
        // The suffix is compared without regard to case, so this one counts as a match. The order
        // does depend on case: B (0x42) and X (0x58) come before a (0x61) and k (0x6b).
        fs->add_file("\\loader\\credentials\\X.CRED", "X");
        // 252 letters and the 5 of ".cred" make 257 units, which is skipped. The next one has 250
        // + 5 = 255 and is packed.
        fs->add_file("\\loader\\credentials\\" + std::string(252, 'l') + ".cred", "too long");
        fs->add_file("\\loader\\credentials\\" + std::string(250, 'k') + ".cred", "just fits");
        // The two escaped bytes are the UTF-8 form of U+00E9. Passing this name on to the record
        // writer would halt on its assertion, so it has to be filtered out before that.
        fs->add_file("\\loader\\credentials\\caf\xc3\xa9.cred", "non-ascii");
        iovec v{};
        bool m = true;
        ASSERT_EQ(pack(u"\\loader\\credentials", u".cred", nullptr, CPIO_TARGET_GLOBAL_CREDENTIALS, &v, &m),
                  EFI_SUCCESS);
        EXPECT_FALSE(m); /* no TPM */
        std::string a = take(&v);
        using F = std::pair<std::string, std::string>;
        const std::string d = ".extra/global_credentials/";
        EXPECT_EQ(files(a, 0400), (std::vector<F>{ { d + "B.cred", "B" }, { d + "X.CRED", "X" },
                                                     { d + "a.cred", "A" },
                                                     { d + std::string(250, 'k') + ".cred", "just fits" } }));
        auto r = parse(a);
        // Two directories, four files and the trailer.
        ASSERT_EQ(r.size(), 7u);
        EXPECT_EQ(r[0].name, ".extra");
        EXPECT_EQ(r[0].mode, 040555u);
        EXPECT_EQ(r[1].name, ".extra/global_credentials");
        EXPECT_EQ(r[1].mode, 040500u);
        // The first six records share one run of inodes, directories first and then files. The
        // trailer at index 6 is left out because its inode is 0.
        for (size_t i = 0; i < 6; i++)
                EXPECT_EQ(r[i].ino, i + 1);
        EXPECT_EQ(a.substr(a.size() - 124), trailer);
        // Skipped entries are not errors and leave no line in the log.
        EXPECT_TRUE(messages().empty());
}

TEST_F(PackCpioTest, ExcludeSuffixKeepsConfextsOutOfSysexts) {
        fs->add_file("\\loader\\extensions\\a.raw", "sysext");
        fs->add_file("\\loader\\extensions\\x.confext.raw", "confext");
        fs->add_file("\\loader\\extensions\\Y.CONFEXT.RAW", "confext2");
        iovec v{};
        // Every name ending in ".confext.raw" also ends in ".raw", so without the exclusion all
        // three files would match. The exclusion ignores case as well, otherwise Y.CONFEXT.RAW
        // would end up among the sysexts.
        ASSERT_EQ(pack(u"\\loader\\extensions", u".raw", u".confext.raw", CPIO_TARGET_GLOBAL_SYSEXT, &v),
                  EFI_SUCCESS);
        using F = std::pair<std::string, std::string>;
        EXPECT_EQ(files(take(&v), 0444), (std::vector<F>{ { ".extra/global_sysext/a.raw", "sysext" } }));
        ASSERT_EQ(pack(u"\\loader\\extensions", u".confext.raw", nullptr, CPIO_TARGET_GLOBAL_CONFEXT, &v),
                  EFI_SUCCESS);
        EXPECT_EQ(files(take(&v), 0444),
                  (std::vector<F>{ { ".extra/global_confext/Y.CONFEXT.RAW", "confext2" },
                                   { ".extra/global_confext/x.confext.raw", "confext" } }));
}

TEST_F(PackCpioTest, TheImagesOwnDirectoryIsItsPathWithExtraD) {
        fs->add_file("\\EFI\\Linux\\uki.efi.extra.d\\mine.cred", "mine");
        fs->add_file("\\EFI\\Linux\\uki.efi.extra.d\\empty.cred", "");
        iovec v{};
        ASSERT_EQ(pack(nullptr, u".cred", nullptr, CPIO_TARGET_CREDENTIALS, &v), EFI_SUCCESS);
        std::string a = take(&v);
        using F = std::pair<std::string, std::string>;
        EXPECT_EQ(files(a, 0400), (std::vector<F>{ { ".extra/credentials/empty.cred", "" },
                                                   { ".extra/credentials/mine.cred", "mine" } }));
        /* The empty file: a size of 0 and no data bytes. */
        EXPECT_NE(a.find("00000000000000000000000000000000000000000000001e00000000.extra/credentials/empty.cred"),
                  std::string::npos);
}

TEST_F(PackCpioTest, NothingToPackIsAnEmptySuccess) {
        fs->add_file("\\loader\\empty\\.keep", "");
        fs->add_file("\\loader\\file", "x");
        // A device path without a file node, so there is no name to append ".extra.d" to. It is
        // declared outside the table because one of the scenes stores a pointer to its bytes.
        Bytes volume_only = fake::DevicePath().pci(1, 0).end();
        struct Case {
                const char *what;
                // Changes the fixture just before the call. It captures by reference, so it acts
                // on the same firmware that pack then uses.
                std::function<void()> scene;
                const CHAR16 *dir;
        } cases[] = {
                { "no device", [&] { fw.loaded_image.DeviceHandle = nullptr; }, u"\\loader\\empty" },
                { "no file system", [&] { fw.loaded_image.DeviceHandle = fw.new_handle(); }, u"\\loader" },
                { "missing directory", [] {}, u"\\loader\\none" },
                { "no matching file", [] {}, u"\\loader\\empty" },
                { "no sidecar directory", [] {}, nullptr },
                { "a path with no text for the sidecar",
                  [&] { fw.loaded_image.FilePath = (EFI_DEVICE_PATH *) volume_only.data(); }, nullptr },
        };
        for (const Case &c : cases) {
                // Both values are put back before each scene, so that what one scene changed
                // cannot decide the result of the next.
                fw.loaded_image.DeviceHandle = fs->handle;
                fw.loaded_image.FilePath = (EFI_DEVICE_PATH *) image_path.data();
                c.scene();
                // Here the outputs must be overwritten: success with nothing to pack sets a null
                // pointer, length 0 and a false flag. A failure, by contrast, leaves them as they
                // were.
                iovec v{ (void *) 1, 1 };
                bool m = true;
                ASSERT_EQ(pack(c.dir, u".cred", nullptr, CPIO_TARGET_GLOBAL_CREDENTIALS, &v, &m), EFI_SUCCESS)
                        << c.what;
                EXPECT_EQ(v.iov_base, nullptr) << c.what;
                EXPECT_EQ(v.iov_len, 0u) << c.what;
                EXPECT_FALSE(m) << c.what;
        }
        EXPECT_TRUE(messages().empty());
}

TEST_F(PackCpioTest, UnreadableFileIsLeftOutAndTheArchiveStillMeasured) {
        fake::Tcg2 &tpm = fake::tcg2(fw);
        tpm.install();
        fs->add_file("\\loader\\credentials\\only.cred", "x");
        fw.fail(fake::call("File.Read").file("\\loader\\credentials\\only.cred"), EFI_DEVICE_ERROR);
        iovec v{};
        bool m = false;
        ASSERT_EQ(pack(u"\\loader\\credentials", u".cred", nullptr, CPIO_TARGET_GLOBAL_CREDENTIALS, &v, &m),
                  EFI_SUCCESS);
        EXPECT_TRUE(m);
        std::string a = take(&v);
        auto r = parse(a);
        // Two directories and the trailer. This differs from a directory without a match, which
        // gives no archive at all: once a file has been selected the archive is built, even if its
        // only file then turns out to be unreadable.
        ASSERT_EQ(r.size(), 3u);
        EXPECT_EQ(r[2].name, "TRAILER!!!");
        ASSERT_EQ(tpm.events_of(12).size(), 1u);
        // What is measured is the archive that was really handed out, without the file that was
        // left out.
        EXPECT_EQ(tpm.events_of(12)[0].digest, fake::sha256(a.data(), a.size()));
        EXPECT_EQ(messages(), std::vector<std::string>{ "Failed to read only.cred, ignoring: Device error" });
}

/* A read that fails after its first chunk arrived gives the firmware back no byte of it. */
TEST_F(PackCpioTest, ReadFailingAfterItsFirstChunkLeavesNoCredentialInFreedMemory) {
        fake::FreedMemory &watch = fake::freed_memory(fw);
        // Has to be in place before pack runs, so that it sees the memory which is freed during
        // the call.
        watch.install();
        const std::string secret = "a credential nobody else may read";
        std::string big;
        // One chunk and 100 bytes more, so that reading the file takes a second call. The text is
        // repeated throughout, which means that any 65 bytes in a row hold at least one whole copy
        // of its 33 bytes.
        while (big.size() < FILE_READ_CHUNK_MAX + 100)
                big += secret;
        big.resize(FILE_READ_CHUNK_MAX + 100);
        fs->add_file("\\loader\\credentials\\big.cred", big);
        // The first read succeeds and puts a full chunk of the credential into memory; only the
        // second one fails. A failure of the first read would leave nothing to wipe.
        fw.fail(fake::call("File.Read").file("\\loader\\credentials\\big.cred").nth(2), EFI_DEVICE_ERROR);
        iovec v{};
        ASSERT_EQ(pack(u"\\loader\\credentials", u".cred", nullptr, CPIO_TARGET_GLOBAL_CREDENTIALS, &v),
                  EFI_SUCCESS);
        auto r = parse(take(&v));
        ASSERT_EQ(r.size(), 3u);
        EXPECT_EQ(r[2].name, "TRAILER!!!");
        EXPECT_EQ(messages(), std::vector<std::string>{ "Failed to read big.cred, ignoring: Device error" });
        Bytes pattern(secret.begin(), secret.end());
        EXPECT_FALSE(watch.contains(pattern)) << watch.where(pattern);
}

TEST_F(PackCpioTest, FailuresReturnTheirStatusAndHandOutNothing) {
        // The cases follow the path through pack_cpio: open the volume, open the directory, list
        // it, and measure the finished archive. Each later case needs the steps before it to
        // succeed.
        struct Case {
                const char *what;
                fake::Call target;
                EFI_STATUS status;
                std::string message;
        } cases[] = {
                { "volume", fake::call("SimpleFileSystem.OpenVolume"), EFI_DEVICE_ERROR,
                  "Unable to open root directory: Device error" },
                { "directory", fake::call("File.Open").file("\\"), EFI_ACCESS_DENIED,
                  "Failed to open extra directory of loaded image: Access denied" },
                { "listing", fake::call("File.Read").file("\\loader\\credentials"), EFI_VOLUME_CORRUPTED,
                  "Failed to read extra directory of loaded image: Volume corrupt" },
                { "measurement", fake::call("Tcg2.HashLogExtendEvent"), EFI_DEVICE_ERROR,
                  "Unable to add cpio TPM measurement for PCR 12 (Test initrd): Device error" },
        };
        // Without a TPM nothing would be measured, and the last case could not fail.
        fake::tcg2(fw).install();
        fs->add_file("\\loader\\credentials\\a.cred", "a");
        fs->add_file("\\loader\\credentials\\b.cred", "b");
        for (const Case &c : cases) {
                // Empties the log, so that the single message expected below belongs to this round
                // alone.
                fw.clear_console();
                fw.fail(c.target, c.status);
                iovec v{ (void *) 1, 1 };
                bool m = true;
                EXPECT_EQ(pack(u"\\loader\\credentials", u".cred", nullptr, CPIO_TARGET_GLOBAL_CREDENTIALS, &v, &m),
                          c.status)
                        << c.what;
                // After a failure the pointer and the flag keep the values they had on entry. A
                // caller must look at the status before it uses or frees the pointer.
                EXPECT_EQ(v.iov_base, (void *) 1) << c.what;
                EXPECT_TRUE(m) << c.what;
                EXPECT_EQ(messages(), std::vector<std::string>{ c.message }) << c.what;
                EXPECT_EQ(fw.open_files_report(), "") << c.what;
                // Since nothing was handed out, every block allocated on the way must have been
                // freed. In the last case that includes the complete archive.
                EXPECT_EQ(fw.live_pool_blocks(), 0u) << c.what << fw.leak_report();
        }
}

TEST_F(PackCpioTest, ManyFilesKeepInodesAndOrder) {
        constexpr size_t n = 600;
        for (size_t i = 0; i < n; i++) {
                // The files are created in falling order, f0599 first and f0000 last, so the
                // rising order in the archive can only come from sorting. The leading zeros make
                // the order by code unit the same as the order by number.
                char name[32];
                snprintf(name, sizeof(name), "f%04zu.raw", n - 1 - i);
                fs->add_file(std::string("\\loader\\extensions\\") + name, std::string(i % 7, char('a' + i % 26)));
        }
        iovec v{};
        ASSERT_EQ(pack(u"\\loader\\extensions", u".raw", u".confext.raw", CPIO_TARGET_GLOBAL_SYSEXT, &v),
                  EFI_SUCCESS);
        auto r = parse(take(&v));
        // The three extra records are the two directories and the trailer.
        ASSERT_EQ(r.size(), n + 3);
        for (size_t i = 0; i < n; i++) {
                char name[64];
                snprintf(name, sizeof(name), ".extra/global_sysext/f%04zu.raw", i);
                EXPECT_EQ(r[2 + i].name, name);
                // The directories have inodes 1 and 2, so file i gets 3 + i. Record and number
                // differ by one because records are counted from 0 here.
                EXPECT_EQ(r[2 + i].ino, 3 + i);
        }
}

/* A firmware that over-reports what it wrote: the directory's information record is refused
 * already when it is opened, with nothing handed out and nothing left allocated or open. */
using PackCpioModesTest = testhelp::InEveryMode<PackCpioTest>;
INSTANTIATE_FIRMWARE_MODES(PackCpioModesTest);

TEST_P(PackCpioModesTest, OverReportedSizesAreRefused) {
        fs->add_file("\\loader\\credentials\\a.cred", "A");
        fs->add_file("\\loader\\credentials\\b.cred", "B");
        iovec v{ (void *) 1, 1 };
        EFI_STATUS err = pack(u"\\loader\\credentials", u".cred", nullptr, CPIO_TARGET_GLOBAL_CREDENTIALS, &v);
        // The test runs once in each firmware mode. Where the firmware behaves, success is
        // expected and the archive is checked in full; where it does not, the call has to be
        // refused.
        EXPECT_EQ(err, or_refused(EFI_SUCCESS));
        if (!misbehaving()) {
                using F = std::pair<std::string, std::string>;
                EXPECT_EQ(files(take(&v), 0400), (std::vector<F>{ { ".extra/global_credentials/a.cred", "A" },
                                                                  { ".extra/global_credentials/b.cred", "B" } }));
                return;
        }
        EXPECT_EQ(v.iov_base, (void *) 1);
        EXPECT_EQ(messages(), std::vector<std::string>{
                                      "Failed to open extra directory of loaded image: Device error" });
}

/* ---- a real reader ---- */

std::string run(const std::string &cmd) {
        // Returns what the command printed and, if it failed, adds a line with its status, so one
        // string carries both output and failure. Only standard output is captured, so callers add
        // 2>&1 when they want the errors too.
        std::string out;
        FILE *p = popen(cmd.c_str(), "r");
        if (!p)
                return "popen failed";
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
                out.append(buf, n);
        // This is the wait status as pclose gives it, not the plain exit code; on Linux an exit
        // code of 1 appears as 256.
        int rc = pclose(p);
        if (rc != 0)
                out += "\nexit status " + std::to_string(rc);
        return out;
}

std::string slurp(const std::string &path) {
        std::ifstream f(path, std::ios::binary);
        std::stringstream ss;
        // For an empty file this copies nothing and sets the fail bit of ss, but str() still
        // returns the empty string that is wanted.
        ss << f.rdbuf();
        return ss.str();
}

TEST_F(PackCpioTest, GnuCpioListsAndExtractsTheSameBytes) {
        // A machine without the tool skips this test instead of failing it.
        if (system("cpio --version >/dev/null 2>&1") != 0)
                GTEST_SKIP() << "GNU cpio not installed (tools/install-deps installs it)";

        fs->add_file("\\EFI\\Linux\\uki.efi.extra.d\\mine.cred", "secret\n");
        fs->add_file("\\EFI\\Linux\\uki.efi.extra.d\\empty.cred", "");
        fs->add_file("\\EFI\\Linux\\uki.efi.extra.d\\odd.cred", "12345");
        fs->add_file("\\EFI\\Linux\\uki.efi.extra.d\\" + std::string(200, 'L') + ".cred", "long");
        // 70001 leaves a remainder of 1 when divided by four, so this data needs three bytes of
        // padding.
        Bytes binary(70001);
        // i * 7 alone would repeat every 256 bytes. Adding i >> 8 shifts each block by one, so
        // that byte 0 is 0 and byte 256 is 1, and a block that lands in the wrong place shows up
        // in the comparison.
        for (size_t i = 0; i < binary.size(); i++)
                binary[i] = uint8_t(i * 7 + (i >> 8));
        fs->add_file("\\EFI\\Linux\\uki.efi.extra.d\\bin.cred", binary);

        struct Archive {
                std::string name;
                std::string bytes;
        };
        std::vector<Archive> archives;
        iovec v{};
        ASSERT_EQ(pack(nullptr, u".cred", nullptr, CPIO_TARGET_CREDENTIALS, &v), EFI_SUCCESS);
        archives.push_back({ "credentials", take(&v) });
        // The 8 counts the text and its newline but not the closing zero byte of the literal,
        // which must not end up in the file.
        ASSERT_EQ(pack_cpio_literal("ID=test\n", 8, &target(CPIO_TARGET_SIDECAR_FILES), u"os-release",
                                    nullptr, &v, nullptr),
                  EFI_SUCCESS);
        archives.push_back({ "os-release", take(&v) });
        Bytes secret(32, 0x5a);
        ASSERT_EQ(pack_cpio_literal(secret.data(), secret.size(), &target(CPIO_TARGET_BOOT_SECRET),
                                    u"boot-secret", nullptr, &v, nullptr),
                  EFI_SUCCESS);
        archives.push_back({ "boot-secret", take(&v) });
        /* One archive for each of the targets, as their modes and paths give it. */
        for (size_t i = 0; i < _CPIO_TARGET_MAX; i++) {
                std::string data = "target " + std::to_string(i) + "\n";
                ASSERT_EQ(pack_cpio_literal(data.data(), data.size(), &cpio_targets[i], u"f", u"Target", &v, nullptr),
                          EFI_SUCCESS);
                archives.push_back({ "target-" + std::to_string(i), take(&v) });
        }

        // mkdtemp writes the name it chose over the six X characters, so this must be an array
        // that can be changed. The extracted directories have no write permission, which is why
        // the clean-up at the end runs chmod before rm.
        char tmpl[] = "/tmp/zl-cpio-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        std::string dir = tmpl;
        for (const Archive &a : archives) {
                std::string file = dir + "/" + a.name + ".cpio";
                // The temporary stream is closed at the end of this statement, so the file is
                // complete on disk before cpio opens it.
                std::ofstream(file, std::ios::binary) << a.bytes;
                // The list must match exactly, and errors go into the same string, so a single
                // warning from cpio is enough to fail the comparison. The trailer is left out of
                // the expected names because cpio does not list it.
                std::string listed = run("cpio -t --quiet < " + file + " 2>&1");
                std::string expected;
                for (const Record &r : parse(a.bytes))
                        if (r.name != "TRAILER!!!")
                                expected += r.name + "\n";
                EXPECT_EQ(listed, expected) << a.name;

                std::string out = dir + "/" + a.name;
                // The commands are joined with &&, so the first failure ends the chain and its
                // status lands in this string, where it is looked for below. Each archive is
                // unpacked into a directory of its own, as several of them contain the same
                // .extra.
                std::string verbose = run("mkdir -p " + out + " && cd " + out +
                                          " && cpio -idm --quiet --no-absolute-filenames < " + file +
                                          " 2>&1 && find . -type d -printf '%M %p\\n' -o -type f -printf '%M %s %p\\n'");
                for (const Record &r : parse(a.bytes)) {
                        if (r.name == "TRAILER!!!")
                                continue;
                        if ((r.mode & 0170000) == 0100000)
                                EXPECT_EQ(slurp(out + "/" + r.name), r.data) << r.name;
                }
                EXPECT_EQ(verbose.find("exit status"), std::string::npos) << verbose;
                if (a.name == "credentials") {
                        // These lines show that the modes arrive on disk: 0500 for the target's
                        // own directory, 0555 for the parent above it and 0400 for the file, whose
                        // size is printed between mode and path.
                        EXPECT_NE(verbose.find("dr-x------ ./.extra/credentials\n"), std::string::npos) << verbose;
                        EXPECT_NE(verbose.find("dr-xr-xr-x ./.extra\n"), std::string::npos) << verbose;
                        EXPECT_NE(verbose.find("-r-------- 70001 ./.extra/credentials/bin.cred\n"), std::string::npos)
                                << verbose;
                }
                if (a.name == "boot-secret")
                        EXPECT_NE(verbose.find("-r-------- 32 ./.extra/boot-secret\n"), std::string::npos) << verbose;
                if (a.name == "os-release")
                        EXPECT_NE(verbose.find("-r--r--r-- 8 ./.extra/os-release\n"), std::string::npos) << verbose;
        }
        (void) system(("chmod -R u+rwx " + dir + " && rm -rf " + dir).c_str());
}

} /* namespace */
