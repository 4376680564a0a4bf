/* Files and volumes: opening volumes and directories, directory listing with its growing
 * cursor, file and volume information, reads of whole files and ranges with the trailing zero
 * bytes, and whole files named by a device path. Every test also checks that every handle the
 * code opened was closed again. */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fake-firmware.h"
#include "fake-device-path-to-text.h"
#include "helpers/expect-assertion.h"
#include "helpers/firmware-test.h"

#include "boot/device-path-util.h"
#include "boot/util.h"

using namespace zl;
using fake::DevicePath;
using testhelp::halts_with_assertion;
using Bytes = std::vector<uint8_t>;

namespace {

// Must equal the file name that the assertion reports: halts_with_assertion compares the asserted
// expression, this path and the function name. Moving the code or renaming a checked parameter
// therefore means changing the expectations here as well.
constexpr const char *util_cc = "src/boot/util.cc";
constexpr size_t MiB = 1024 * 1024;

// Goes into the partition node of DevicePathFileTest. No expectation depends on its value, since
// the volume's own path and the paths to load are built from the same node.
constexpr EFI_GUID part_guid = {
        0x0fc63daf, 0x8483, 0x4772, { 0x8e, 0x79, 0x3d, 0x69, 0xd8, 0x47, 0x7d, 0xe4 } };

// Fixture with one simulated volume whose root directory is already open. The root stays open for
// the whole test, which is why the tests below expect an open_count() of 1, not 0, once their own
// handles are closed.
struct FilesTest : testhelp::FirmwareTest {
        fake::FileSystem *fs = nullptr;
        EFI_FILE_PROTOCOL *root = nullptr;

        // The base set-up comes first, because the simulated firmware must be there before a file
        // system can be added to it. The root is opened through open_volume itself, so a failure
        // there stops each test of this fixture at once.
        void SetUp() override {
                FirmwareTest::SetUp();
                fs = &fw.add_file_system();
                ASSERT_EQ(open_volume(fs->handle, &root), EFI_SUCCESS);
        }
        // The root is closed before the report is taken, or it would be listed as left open
        // itself. It is still null if the set-up failed before open_volume succeeded. The base
        // class goes last because the report needs the simulated firmware.
        void TearDown() override {
                if (root)
                        root->Close(root);
                EXPECT_EQ(fw.open_files_report(), "");
                FirmwareTest::TearDown();
        }
        /* The open record behind a handle that the fake handed out. */
        static fake::OpenFile *record(EFI_FILE_PROTOCOL *h) {
                return reinterpret_cast<fake::OpenFile *>(h);
        }
        // Looks the block up by its start address and gives the size it is recorded with, so a
        // pointer into the middle of a buffer will not do. The const_cast merely matches the key
        // type; nothing is written.
        size_t pool_size(const void *p) { return fw.pool.at(const_cast<void *>(p)).size; }
        /* The sizes that the firmware's Read calls were asked for. */
        std::vector<size_t> asked() const {
                std::vector<size_t> v;
                for (auto &r : fs->reads)
                        v.push_back(r.asked);
                return v;
        }
};

/* The tests of the helpers' handling of firmware answers run once more against a firmware
 * that over-reports every size it hands back: each such answer is refused with
 * EFI_DEVICE_ERROR, nothing is read past a buffer and nothing is left allocated or open. */
using FilesModes = testhelp::InEveryMode<FilesTest>;
// GoogleTest runs TEST_P bodies for instantiated suites, so without this line the tests on
// FilesModes would not run at all.
INSTANTIATE_FIRMWARE_MODES(FilesModes);

/* ---- Volumes and directories ---- */

TEST_F(FilesTest, OpenVolumeGivesTheRootDirectory) {
        // The protocol pointer is traced back to the fake's node, which proves that the handle
        // stands for the root of this very volume.
        EXPECT_EQ(record(root)->node, &fs->root);
        EXPECT_EQ(fs->open_count(), 1u);

        /* A handle without a file system: the firmware's EFI_UNSUPPORTED, nothing opened. */
        EFI_FILE_PROTOCOL *f = reinterpret_cast<EFI_FILE_PROTOCOL *>(1);
        // The address 1 is a sentinel that is never dereferenced. Finding it unchanged afterwards
        // shows that a failing open_volume does not write its output, which a null start value
        // could not tell from a null being stored.
        EXPECT_EQ(open_volume(fw.new_handle(), &f), EFI_UNSUPPORTED);
        EXPECT_EQ(f, reinterpret_cast<EFI_FILE_PROTOCOL *>(1));

        fw.fail(fake::call("SimpleFileSystem.OpenVolume"), EFI_MEDIA_CHANGED);
        EXPECT_EQ(open_volume(fs->handle, &f), EFI_MEDIA_CHANGED);
        // The handles list keeps closed handles too, so its size counts the successful opens so
        // far. It is still 1, for the root: neither failed attempt produced a handle that would
        // need closing.
        EXPECT_EQ(fs->handles.size(), 1u);

        EXPECT_TRUE(halts_with_assertion([&] { open_volume(fs->handle, nullptr); }, "ret_file",
                                         util_cc, "open_volume"));
}

TEST_F(FilesTest, OpenDirectoryOpensReadOnlyDirectoriesOnly) {
        // The parent directory comes into being along with the path, so \loader can be opened
        // below without being added by itself.
        fs->add_dir("\\loader\\addons");
        fs->add_file("\\loader\\random-seed", "seed");

        EFI_FILE_PROTOCOL *dir = nullptr;
        ASSERT_EQ(open_directory(root, u"\\loader\\addons", &dir), EFI_SUCCESS);
        EXPECT_EQ(record(dir)->node->path(), "\\loader\\addons");
        // The handle is opened for reading alone, so a directory on a write-protected volume can
        // be opened the same way.
        EXPECT_EQ(record(dir)->mode, EFI_FILE_MODE_READ);
        dir->Close(dir);

        /* Relative to the directory given, names without case. */
        ASSERT_EQ(open_directory(root, u"LOADER", &dir), EFI_SUCCESS);
        EFI_FILE_PROTOCOL *sub = nullptr;
        // The second open starts from the handle of LOADER, not from the root. Both handles are
        // independent and each needs its own Close.
        ASSERT_EQ(open_directory(dir, u"addons", &sub), EFI_SUCCESS);
        sub->Close(sub);
        dir->Close(dir);

        // Reset once for the three failures that follow: the null check after them shows that none
        // stored a handle, not even those where the file or directory had been opened before the
        // error was found.
        dir = nullptr;
        EXPECT_EQ(open_directory(root, u"\\loader\\missing", &dir), EFI_NOT_FOUND);
        // Taken before the call to tell "opened and closed again" from "never opened": the handle
        // count must grow by one, while open_count() further down must be back at the root alone.
        size_t opened = fs->handles.size();
        EXPECT_EQ(open_directory(root, u"\\loader\\random-seed", &dir), EFI_LOAD_ERROR);
        EXPECT_EQ(fs->handles.size(), opened + 1); /* it was opened, and closed again */
        // The open itself succeeds here and the following query of the attributes fails. The
        // firmware's error is passed on unchanged, and the new handle must be closed on this path
        // as well.
        fw.fail(fake::call("File.GetInfo").file("\\loader"), EFI_DEVICE_ERROR);
        EXPECT_EQ(open_directory(root, u"\\loader", &dir), EFI_DEVICE_ERROR);
        EXPECT_EQ(dir, nullptr);
        EXPECT_EQ(fs->open_count(), 1u);

        EXPECT_TRUE(halts_with_assertion([&] { open_directory(nullptr, u"x", &dir); }, "root",
                                         util_cc, "open_directory"));
        EXPECT_TRUE(halts_with_assertion([&] { open_directory(root, u"x", nullptr); }, "ret",
                                         util_cc, "open_directory"));
}

TEST_F(FilesTest, OpenDirectoryWithALongName) {
        /* The information record exceeds the first try: one more GetInfo. */
        std::string name(300, 'd');
        // The record takes 80 bytes plus (300 + 1) * 2 for the name and its NUL, 682 bytes in all,
        // which is more than the 592 bytes of the first try.
        fs->add_dir(name);
        EFI_FILE_PROTOCOL *dir = nullptr;
        ASSERT_EQ(open_directory(root, fake::to_utf16(name).c_str(), &dir), EFI_SUCCESS);
        dir->Close(dir);
        // This is the count for the whole test: opening the root in the set-up asks for no
        // information, so both calls belong to open_directory, one answered "too small" and one
        // with the right size.
        EXPECT_EQ(fw.calls["File.GetInfo"], 2u);
}

/* ---- Listing ---- */

struct Entry {
        std::string name;
        uint64_t attribute;
        uint64_t size;
        // Compares member by member, which lets a whole listing be checked against a literal
        // vector, order included.
        bool operator==(const Entry &) const = default;
};

/* Lists dir to the end with one cursor; also reports the capacities the cursor had. */
std::vector<Entry> list(EFI_FILE_PROTOCOL *dir, std::vector<size_t> *capacities = nullptr) {
        std::vector<Entry> out;
        EFI_FILE_INFO *buf = nullptr;
        size_t size = 0;
        for (;;) {
                EFI_STATUS err = readdir(dir, &buf, &size);
                EXPECT_EQ(err, EFI_SUCCESS);
                if (err != EFI_SUCCESS) {
                        // After an error the buffer is still the caller's, so it is freed here. At
                        // the regular end readdir has done that already and the pointer is null.
                        pool_free(buf);
                        return out;
                }
                if (!buf) {
                        // Pointer and size are reset together, so the same two variables could
                        // start another listing.
                        EXPECT_EQ(size, 0u);
                        return out;
                }
                if (capacities)
                        capacities->push_back(size);
                // The name is converted to a string of its own before the next call, because
                // readdir overwrites the same buffer with the next entry.
                out.push_back({ fake::to_utf8(buf->FileName), buf->Attribute, buf->FileSize });
        }
}

TEST_F(FilesTest, ListingInOrderAndFreedAtTheEnd) {
        // The names are added out of alphabetical order on purpose: readdir passes on the order of
        // the volume and does not sort, so a caller that wants an order has to make it.
        fs->add_file("\\d\\b.addon.efi", "12345");
        fs->add_dir("\\d\\sub");
        fs->add_file("\\d\\a.txt", "", EFI_FILE_READ_ONLY | EFI_FILE_HIDDEN);
        EFI_FILE_PROTOCOL *dir;
        ASSERT_EQ(open_directory(root, u"d", &dir), EFI_SUCCESS);

        std::vector<size_t> caps;
        // Counted from here because open_directory allocates an information record of its own,
        // which would otherwise add to the listing's single allocation.
        unsigned allocs = fw.calls["AllocatePool"];
        EXPECT_EQ(list(dir, &caps), (std::vector<Entry>{
                                             { "b.addon.efi", 0, 5 },
                                             { "sub", EFI_FILE_DIRECTORY, 0 },
                                             { "a.txt", EFI_FILE_READ_ONLY | EFI_FILE_HIDDEN, 0 },
                                     }));
        /* One buffer for the whole listing, of the first-try size. */
        EXPECT_EQ(caps, (std::vector<size_t>{ 592, 592, 592 }));
        EXPECT_EQ(fw.calls["AllocatePool"] - allocs, 1u);
        EXPECT_EQ(fw.live_pool_blocks(), 0u);
        dir->Close(dir);
}

TEST_F(FilesTest, EmptyDirectoryEndsAtOnce) {
        fs->add_dir("empty");
        EFI_FILE_PROTOCOL *dir;
        ASSERT_EQ(open_directory(root, u"empty", &dir), EFI_SUCCESS);
        EFI_FILE_INFO *buf = nullptr;
        size_t size = 0;
        // The first call is already the end. The buffer allocated to make the Read is freed again
        // inside the call, so there is nothing for the caller to free.
        EXPECT_EQ(readdir(dir, &buf, &size), EFI_SUCCESS);
        EXPECT_EQ(buf, nullptr);
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(fw.live_pool_blocks(), 0u);
        dir->Close(dir);
}

TEST_F(FilesTest, CursorGrowsForALongEntryAndKeepsItsSize) {
        /* 80 bytes of record and (309 + 1) units of name: 700 bytes. */
        std::string long_name(309, 'n');
        fs->add_file("\\d\\first", "");
        fs->add_file("\\d\\" + long_name, "");
        fs->add_file("\\d\\last", "");
        EFI_FILE_PROTOCOL *dir;
        ASSERT_EQ(open_directory(root, u"d", &dir), EFI_SUCCESS);

        std::vector<size_t> caps;
        // The second entry does not fit into 592 bytes; the buffer is replaced by one of the size
        // that the firmware asked for, 700, and the same entry is read again. No entry is skipped
        // by the failed try, hence three in the result.
        std::vector<Entry> entries = list(dir, &caps);
        ASSERT_EQ(entries.size(), 3u);
        EXPECT_EQ(entries[1].name, long_name);
        // The cursor does not shrink: "last" would fit into 592 bytes but is read with the 700 it
        // now has.
        EXPECT_EQ(caps, (std::vector<size_t>{ 592, 700, 700 }));
        // Five reads for three entries: "first", the refused try, its repetition, "last", and the
        // read that finds the end. Index 1 below is the refused one.
        EXPECT_EQ(asked(), (std::vector<size_t>{ 592, 592, 700, 700, 700 }));
        EXPECT_EQ(fs->reads[1].status, EFI_BUFFER_TOO_SMALL);
        EXPECT_EQ(fw.live_pool_blocks(), 0u);
        dir->Close(dir);
}

TEST_P(FilesModes, ListingErrorsLeaveTheCursorToTheCaller) {
        fs->add_file("\\d\\a", "");
        fs->add_file("\\d\\b", "");
        EFI_FILE_PROTOCOL *dir;
        // The directory must be open in each mode for the listing to be tested, so soundly() keeps
        // the over-reporting away from this step.
        ASSERT_EQ(soundly([&] { return open_directory(root, u"d", &dir); }), EFI_SUCCESS);

        EFI_FILE_INFO *buf = nullptr;
        size_t size = 0;
        ASSERT_EQ(readdir(dir, &buf, &size), or_refused(EFI_SUCCESS));
        // The injected error hits the second readdir, when the cursor already has its buffer. The
        // buffer and its 592 bytes survive the error, so the caller frees it, and does so exactly
        // once.
        fw.fail(fake::call("File.Read").file("\\d"), EFI_DEVICE_ERROR);
        EXPECT_EQ(readdir(dir, &buf, &size), EFI_DEVICE_ERROR);
        EXPECT_NE(buf, nullptr);
        EXPECT_EQ(size, 592u);
        pool_free(buf);

        /* A record that grew between the two calls: the second "too small" is returned. */
        buf = nullptr;
        // Two failures in a row cover the first try and the one repetition. There is no loop that
        // goes on until the record fits, so firmware that keeps answering "too small" cannot hold
        // up the caller.
        fw.fail(fake::call("File.Read").file("\\d").times(2), EFI_BUFFER_TOO_SMALL);
        EXPECT_EQ(readdir(dir, &buf, &size), EFI_BUFFER_TOO_SMALL);
        pool_free(buf);
        dir->Close(dir);

        // From here on just the addresses of the variables matter: each call stops at its
        // assertion before it looks at the directory or the freed buffer.
        EXPECT_TRUE(halts_with_assertion([&] { readdir(nullptr, &buf, &size); }, "handle", util_cc,
                                         "readdir"));
        EXPECT_TRUE(halts_with_assertion([&] { readdir(root, nullptr, &size); }, "buffer", util_cc,
                                         "readdir"));
        EXPECT_TRUE(halts_with_assertion([&] { readdir(root, &buf, nullptr); }, "buffer_size",
                                         util_cc, "readdir"));
}

/* A broken driver's EFI_FILE_INFO records: too short for the fixed part, or with a name that
 * runs to the end of the record without its NUL. Handed out, they would send every reader of
 * Attribute or FileName past the record. */
TEST_P(FilesModes, MalformedInformationRecordsAreRefused) {
        /* A 700-byte record, so that the retry buffer is exactly as large as the record. */
        std::string name(309, 'n');
        // The full record is 80 + (309 + 1) * 2 = 700 bytes. The two large cuts below leave 698
        // bytes, which ends right after the last letter, and 699, which ends in the middle of the
        // NUL.
        fs->add_file("\\d\\" + name, "");
        const struct {
                const char *what;
                // Edits the bytes of the record before the fake hands it out. It applies to
                // directory reads and to GetInfo alike, so one case exercises readdir,
                // get_file_info and file_handle_read.
                std::function<void(std::vector<uint8_t> &)> mangle;
                EFI_STATUS status;
        } cases[] = {
                { "shorter than the fixed part", [](auto &rec) { rec.resize(40); }, EFI_DEVICE_ERROR },
                { "no room for the NUL", [](auto &rec) { rec.resize(80); }, EFI_DEVICE_ERROR },
                { "name without NUL", [](auto &rec) { rec.resize(rec.size() - 2); }, EFI_DEVICE_ERROR },
                { "odd size, the NUL cut in half", [](auto &rec) { rec.resize(rec.size() - 1); },
                  EFI_DEVICE_ERROR },
                /* Bytes after the NUL are the driver's business. */
                { "padded after the NUL", [](auto &rec) { rec.insert(rec.end(), 6, 0xAA); }, EFI_SUCCESS },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.what);
                // A record that is sound after the mangling is still refused in the over-reporting
                // mode; the malformed ones are refused in either.
                EFI_STATUS status = or_refused(c.status);
                /* open_directory reads the directory's own record, left sound. */
                fs->mangle_info = nullptr;
                EFI_FILE_PROTOCOL *dir;
                ASSERT_EQ(soundly([&] { return open_directory(root, u"d", &dir); }), EFI_SUCCESS);
                fs->mangle_info = c.mangle;
                EFI_FILE_INFO *buf = nullptr;
                size_t size = 0;
                EXPECT_EQ(readdir(dir, &buf, &size), status);
                ASSERT_NE(buf, nullptr); /* the cursor stays the caller's either way */
                // The name is read just for an accepted record. In the padded case it must come
                // out without the 0xAA bytes, because the string ends at the NUL and not at the
                // record's size.
                if (status == EFI_SUCCESS)
                        EXPECT_EQ(fake::to_utf8(buf->FileName), name);
                pool_free(buf);
                dir->Close(dir);

                EFI_FILE_PROTOCOL *f;
                // Opened through the protocol rather than a helper: this step asks for no
                // information record, so it works with the mangling in force.
                ASSERT_EQ(root->Open(root, &f, fake::to_utf16("\\d\\" + name).c_str(), EFI_FILE_MODE_READ, 0),
                          EFI_SUCCESS);
                EFI_FILE_INFO *info = reinterpret_cast<EFI_FILE_INFO *>(1);
                // Unlike readdir, get_file_info keeps no buffer for the caller on failure: it
                // frees the record itself and leaves the output as it was, which the sentinel 1
                // shows.
                EXPECT_EQ(get_file_info(f, &info, nullptr), status);
                if (status == EFI_SUCCESS)
                        pool_free(info);
                else
                        EXPECT_EQ(info, reinterpret_cast<EFI_FILE_INFO *>(1));
                char *data = nullptr;
                // A size of 0 means the whole file, for which FileSize is needed, so the malformed
                // record is met here too. For the sound record the file is empty and a buffer of
                // zero bytes comes back; after a refusal data is still null.
                EXPECT_EQ(file_handle_read(f, 0, 0, &data, nullptr), status);
                pool_free(data);
                f->Close(f);
                EXPECT_EQ(fw.live_pool_blocks(), 0u);
        }
        fs->mangle_info = nullptr;
}

/* ---- Information ---- */

TEST_F(FilesTest, FileInfoRecordAndItsReportedSize) {
        fs->add_file("kernel", std::string(1234, 'k'), EFI_FILE_SYSTEM);
        EFI_FILE_PROTOCOL *f;
        ASSERT_EQ(root->Open(root, &f, u"kernel", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);

        EFI_FILE_INFO *info = nullptr;
        size_t size = 0;
        ASSERT_EQ(get_file_info(f, &info, &size), EFI_SUCCESS);
        // "kernel" has six characters and a NUL: 80 + 14 = 94 bytes. The buffer around it keeps
        // the 592 bytes of the first try, as the pool size below shows.
        EXPECT_EQ(size, 80u + 7 * 2); /* the record's size, not the buffer's */
        EXPECT_EQ(info->Size, size);
        EXPECT_EQ(info->FileSize, 1234u);
        EXPECT_EQ(info->Attribute, EFI_FILE_SYSTEM);
        EXPECT_EQ(fake::to_utf8(info->FileName), "kernel");
        EXPECT_EQ(pool_size(info), 592u);
        pool_free(info);

        // The size output is optional. The record is allocated all the same and belongs to the
        // caller.
        ASSERT_EQ(get_file_info(f, &info, nullptr), EFI_SUCCESS);
        pool_free(info);
        f->Close(f);
}

TEST_P(FilesModes, FileInfoRetriesOnceWithTheAskedSize) {
        std::string name(400, 'x');
        // The record needs 80 + (400 + 1) * 2 = 882 bytes, beyond the 592 of the first try, so the
        // second call cannot be avoided.
        fs->add_file(name, "");
        EFI_FILE_PROTOCOL *f;
        ASSERT_EQ(root->Open(root, &f, fake::to_utf16(name).c_str(), EFI_FILE_MODE_READ, 0), EFI_SUCCESS);

        EFI_FILE_INFO *info = nullptr;
        size_t size = 0;
        if (misbehaving()) {
                // The retry is made with the size the firmware named, but the answer then claims
                // more than that buffer holds. The record is dropped and not handed over; the two
                // calls show that the refusal comes after the retry.
                EXPECT_EQ(get_file_info(f, &info, &size), EFI_DEVICE_ERROR);
                EXPECT_EQ(info, nullptr);
                EXPECT_EQ(fw.calls["File.GetInfo"], 2u);
        } else {
                ASSERT_EQ(get_file_info(f, &info, &size), EFI_SUCCESS);
                EXPECT_EQ(size, 80u + 401 * 2);
                // After a retry the buffer is exactly as large as the record, 882 bytes, so
                // nothing may be read behind the name's NUL.
                EXPECT_EQ(pool_size(info), size);
                EXPECT_EQ(fw.calls["File.GetInfo"], 2u);
                pool_free(info);
        }

        /* Errors free the record and leave the outputs alone; no third call. */
        info = reinterpret_cast<EFI_FILE_INFO *>(1);
        size = 7;
        fw.fail(fake::call("File.GetInfo").file("\\" + name).nth(2), EFI_BUFFER_TOO_SMALL);
        EXPECT_EQ(get_file_info(f, &info, &size), EFI_BUFFER_TOO_SMALL);
        fw.fail(fake::call("File.GetInfo").file("\\" + name), EFI_ACCESS_DENIED);
        EXPECT_EQ(get_file_info(f, &info, &size), EFI_ACCESS_DENIED);
        EXPECT_EQ(info, reinterpret_cast<EFI_FILE_INFO *>(1));
        EXPECT_EQ(size, 7u);
        // Two calls from the first part, two for the retry that fails again, and one for
        // EFI_ACCESS_DENIED, which is not retried.
        EXPECT_EQ(fw.calls["File.GetInfo"], 5u);
        EXPECT_EQ(fw.live_pool_blocks(), 0u);
        f->Close(f);

        EXPECT_TRUE(halts_with_assertion([&] { get_file_info(nullptr, &info, &size); }, "handle",
                                         util_cc, "get_file_info"));
        EXPECT_TRUE(halts_with_assertion([&] { get_file_info(root, nullptr, &size); }, "ret",
                                         util_cc, "get_file_info"));
}

TEST_P(FilesModes, VolumeReadOnlyFlag) {
        // Starts as the opposite of the volume's real state, so that an unwritten output cannot
        // pass for a correct answer.
        bool ro = true;
        if (misbehaving()) {
                /* Every record over-reported, the short and the long one: the flag is left
                 * as the caller had it. */
                EXPECT_EQ(get_volume_ro(root, &ro), EFI_DEVICE_ERROR);
                EXPECT_TRUE(ro);
                fs->read_only = true;
                fs->label = std::u16string(300, u'L');
                // The same idea the other way round: the volume is read-only now, so false shows
                // that nothing was taken from the refused record.
                ro = false;
                EXPECT_EQ(get_volume_ro(root, &ro), EFI_DEVICE_ERROR);
                EXPECT_FALSE(ro);
                // One call for the short label and two for the long one, whose record does not fit
                // into the first buffer.
                EXPECT_EQ(fw.calls["File.GetInfo"], 3u);
                EXPECT_EQ(fw.live_pool_blocks(), 0u);
                return;
        }
        ASSERT_EQ(get_volume_ro(root, &ro), EFI_SUCCESS);
        EXPECT_FALSE(ro);

        fs->read_only = true;
        // The label starts at offset 36, so the record takes 36 + 301 * 2 = 638 bytes and the
        // second call is needed. ReadOnly lies before the label but is still not used until a call
        // has succeeded.
        fs->label = std::u16string(300, u'L'); /* beyond the first-try 548 bytes */
        ASSERT_EQ(get_volume_ro(root, &ro), EFI_SUCCESS);
        EXPECT_TRUE(ro);
        EXPECT_EQ(fw.calls["File.GetInfo"], 3u);
        EXPECT_EQ(fw.live_pool_blocks(), 0u);

        fw.fail(fake::call("File.GetInfo").file("\\"), EFI_UNSUPPORTED);
        // The volume is still read-only at this point, so a false that survives proves that the
        // error path does not touch the output.
        ro = false;
        EXPECT_EQ(get_volume_ro(root, &ro), EFI_UNSUPPORTED);
        EXPECT_FALSE(ro);

        /* A broken driver's record without its fixed part: ReadOnly is not read from it. The
         * label is never read, so its NUL is not required. */
        fs->label = u"ESP";
        // ReadOnly is at offset 8, right behind the 64-bit Size. A record of 8 bytes ends just
        // before it.
        fs->mangle_info = [](auto &rec) { rec.resize(8); };
        EXPECT_EQ(get_volume_ro(root, &ro), EFI_DEVICE_ERROR);
        EXPECT_FALSE(ro);
        // Exactly the fixed part and not a byte of the label: the shortest record that is
        // accepted. File records are checked more strictly, as their name is read by callers.
        fs->mangle_info = [](auto &rec) { rec.resize(offsetof(EFI_FILE_SYSTEM_INFO, VolumeLabel)); };
        EXPECT_EQ(get_volume_ro(root, &ro), EFI_SUCCESS);
        EXPECT_TRUE(ro);
        /* A BOOLEAN byte other than 0 and 1 is true. */
        fs->read_only = false;
        // The byte is tested for being non-zero. Copying a 2 straight into a bool would leave a
        // value that is neither true nor false.
        fs->mangle_info = [](auto &rec) { rec[offsetof(EFI_FILE_SYSTEM_INFO, ReadOnly)] = 2; };
        ro = false;
        EXPECT_EQ(get_volume_ro(root, &ro), EFI_SUCCESS);
        EXPECT_TRUE(ro);
        fs->mangle_info = nullptr;
        EXPECT_EQ(fw.live_pool_blocks(), 0u);

        EXPECT_TRUE(halts_with_assertion([&] { get_volume_ro(nullptr, &ro); }, "handle", util_cc,
                                         "get_volume_ro"));
        EXPECT_TRUE(halts_with_assertion([&] { get_volume_ro(root, nullptr); }, "ret", util_cc,
                                         "get_volume_ro"));
}

/* ---- Reading ---- */

struct ReadCase {
        const char *what;
        std::string contents;
        uint64_t offset;
        size_t size;
        std::string data;    /* what is read */
        // The size asked for, or FileSize when that was 0, plus 2 zero bytes, plus 1 more if the
        // size is odd: 5 gives 8, 4 gives 6, 100 gives 102. It does not shrink when fewer bytes
        // are read.
        size_t block;        /* size of the returned buffer */
        // How many bytes are checked after the data. With 5 bytes of data they are bytes 5 to 7,
        // so both a char string and an aligned char16_t string end inside the buffer.
        size_t zeros;        /* zero bytes after the data */
        // Each read asks for what is still wanted, and one that returns nothing ends the loop.
        // With "hello" from offset 2, 5 bytes are asked for and 3 come, then 2 are asked for and
        // none come.
        std::vector<size_t> asked;
};

TEST_F(FilesTest, ReadsWithTrailingZeroBytes) {
        const ReadCase cases[] = {
                { "5-byte file whole", "hello", 0, 0, "hello", 8, 3, { 5 } },
                { "4-byte file whole", "abcd", 0, 0, "abcd", 6, 2, { 4 } },
                { "empty file whole", "", 0, 0, "", 2, 2, {} },
                { "range", "hello", 1, 2, "el", 4, 2, { 2 } },
                { "odd range", "hello", 1, 3, "ell", 6, 3, { 3 } },
                /* The whole file from an offset: FileSize is asked for and the read stops
                 * at the end. */
                { "whole from an offset", "hello", 2, 0, "llo", 8, 3, { 5, 2 } },
                { "more than the file", "hello", 0, 100, "hello", 102, 2, { 100, 95 } },
                { "offset at the end", "hello", 5, 3, "", 6, 3, { 3 } },
        };
        for (const ReadCase &c : cases) {
                SCOPED_TRACE(c.what);
                // Adding a file under an existing name replaces its contents, so all rows can
                // share the name "f". The recorded reads have to be cleared with it, as asked()
                // would otherwise include the earlier rows.
                fs->add_file("f", c.contents);
                fs->reads.clear();
                EFI_FILE_PROTOCOL *f;
                ASSERT_EQ(root->Open(root, &f, u"f", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
                char *buf = nullptr;
                // A start value that no row expects, so that an unwritten size is noticed, in
                // particular in the rows where 0 is right.
                size_t n = 999;
                ASSERT_EQ(file_handle_read(f, c.offset, c.size, &buf, &n), EFI_SUCCESS);
                // The size given back is that of the data read, without the zero bytes and without
                // the part of the range that lies past the end: 5 for a request of 100 bytes.
                EXPECT_EQ(n, c.data.size());
                EXPECT_EQ(pool_size(buf), c.block);
                // The string is built with an explicit length, so a zero byte within the data
                // would count as data.
                EXPECT_EQ(std::string(buf, n), c.data);
                EXPECT_EQ(std::string(buf + n, c.zeros), std::string(c.zeros, '\0'));
                EXPECT_EQ(asked(), c.asked);
                pool_free(buf);
                f->Close(f);
        }
}

TEST_F(FilesTest, LargeFileGoesInChunksOfOneMiB) {
        std::vector<uint8_t> big(3 * MiB + 5);
        for (size_t i = 0; i < big.size(); i++)
                big[i] = uint8_t(i * 7);
        fs->add_file("big", big);

        char *buf = nullptr;
        size_t n = 0;
        ASSERT_EQ(file_read(root, u"big", 0, 0, &buf, &n), EFI_SUCCESS);
        EXPECT_EQ(n, big.size());
        EXPECT_EQ(std::memcmp(buf, big.data(), big.size()), 0);
        // 3 MiB + 5 is odd, so three zero bytes follow the data and not two.
        EXPECT_EQ(pool_size(buf), big.size() + 3);
        // The full chunks come first and the rest last, each asked for once. The known FileSize is
        // reached exactly, so no further read is made to look for the end.
        EXPECT_EQ(asked(), (std::vector<size_t>{ MiB, MiB, MiB, 5 }));
        pool_free(buf);
}

TEST_F(FilesTest, SizeLimitIsSixteenGiB) {
        EFI_FILE_PROTOCOL *f;
        fs->add_file("f", "x");
        ASSERT_EQ(root->Open(root, &f, u"f", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
        char *buf = nullptr;

        /* Exactly 2^34 passes the check: SetPosition is reached (and made to fail here, so that
         * nothing of that size is allocated). */
        fw.fail(fake::call("File.SetPosition").file("\\f"), EFI_DEVICE_ERROR);
        // The shift is done in size_t, since an int cannot be shifted by 34. The offset of 1 makes
        // a seek necessary, and that gives the test a call to stop at before any allocation.
        EXPECT_EQ(file_handle_read(f, 1, size_t(1) << 34, &buf, nullptr), EFI_DEVICE_ERROR);
        EXPECT_EQ(fw.calls["File.SetPosition"], 1u);

        EXPECT_EQ(file_handle_read(f, 1, (size_t(1) << 34) + 1, &buf, nullptr), EFI_BAD_BUFFER_SIZE);
        // The count has not moved: one byte over the limit is turned down before the file handle
        // is touched.
        EXPECT_EQ(fw.calls["File.SetPosition"], 1u);

        /* A file larger than that, read whole. */
        fs->find("f")->reported_size = (UINT64_C(1) << 34) + 1;
        EXPECT_EQ(file_handle_read(f, 0, 0, &buf, nullptr), EFI_BAD_BUFFER_SIZE);
        EXPECT_EQ(buf, nullptr);
        EXPECT_TRUE(fs->reads.empty());
        EXPECT_EQ(fw.live_pool_blocks(), 0u);
        f->Close(f);
}

TEST_P(FilesModes, ReadFailuresHandNothingOver) {
        fs->add_file("f", "hello");
        EFI_FILE_PROTOCOL *f;
        ASSERT_EQ(root->Open(root, &f, u"f", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
        char sentinel = 0;
        // Points at a local variable instead of null, so a failing call that stores null is caught
        // as well as one that hands over a buffer. It is never passed to pool_free.
        char *buf = &sentinel;
        size_t n = 42;

        fw.fail(fake::call("File.GetInfo").file("\\f"), EFI_VOLUME_CORRUPTED);
        EXPECT_EQ(file_handle_read(f, 0, 0, &buf, &n), EFI_VOLUME_CORRUPTED);
        fw.fail(fake::call("File.Read").file("\\f"), EFI_DEVICE_ERROR);
        // With an explicit size there is no need to ask for FileSize, so the failure comes from
        // the Read itself, when the buffer already exists and has to be freed.
        EXPECT_EQ(file_handle_read(f, 0, 4, &buf, &n), EFI_DEVICE_ERROR);
        /* A second chunk that fails. */
        fs->add_file("f", std::string(MiB + 1, 'x'));
        fw.fail(fake::call("File.Read").file("\\f").nth(2), EFI_DEVICE_ERROR);
        EXPECT_EQ(file_handle_read(f, 0, MiB + 1, &buf, &n), EFI_DEVICE_ERROR);
        /* The firmware refuses a position beyond the end. */
        EXPECT_EQ(file_handle_read(f, MiB + 2, 1, &buf, &n), EFI_DEVICE_ERROR);
        /* A Read that claims more than it was asked for. */
        fs->read_overreport = 1;
        EXPECT_EQ(file_handle_read(f, 0, 4, &buf, &n), EFI_DEVICE_ERROR);

        EXPECT_EQ(buf, &sentinel);
        EXPECT_EQ(n, 42u);
        EXPECT_EQ(fw.live_pool_blocks(), 0u);
        f->Close(f);

        EXPECT_TRUE(halts_with_assertion([&] { file_handle_read(nullptr, 0, 0, &buf, &n); },
                                         "handle", util_cc, "file_handle_read"));
        EXPECT_TRUE(halts_with_assertion([&] { file_handle_read(root, 0, 0, nullptr, &n); }, "ret",
                                         util_cc, "file_handle_read"));
}

TEST_P(FilesModes, ChunkedReadReportsWhatItGot) {
        fs->add_file("f", "0123456789");
        EFI_FILE_PROTOCOL *f;
        ASSERT_EQ(root->Open(root, &f, u"f", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
        // As large as the largest request below; chunked_read writes into the caller's memory and
        // allocates nothing.
        char buf[16];

        size_t size = 0;
        // A request for nothing succeeds without calling the firmware, so it does not depend on
        // the state of the file.
        EXPECT_EQ(chunked_read(f, &size, buf), EFI_SUCCESS);
        EXPECT_EQ(size, 0u);
        EXPECT_TRUE(fs->reads.empty());

        if (misbehaving()) {
                /* More than it was asked for: refused, the size left as given. */
                for (size_t asked : { 4, 16 }) {
                        // size is both input and output, so it has to be set before each call.
                        // After a refusal it still holds the request, and the caller must not take
                        // it for the number of bytes received.
                        size = asked;
                        EXPECT_EQ(chunked_read(f, &size, buf), EFI_DEVICE_ERROR);
                        EXPECT_EQ(size, asked);
                }
        } else {
                size = 4;
                // The read starts at the file's current position and moves it. The next call
                // therefore goes on at "4" and, asked for 16 bytes, reports the 6 that are left as
                // a success.
                EXPECT_EQ(chunked_read(f, &size, buf), EFI_SUCCESS);
                EXPECT_EQ(std::string(buf, size), "0123");
                size = 16;
                EXPECT_EQ(chunked_read(f, &size, buf), EFI_SUCCESS);
                EXPECT_EQ(std::string(buf, size), "456789");
        }

        fw.fail(fake::call("File.Read").file("\\f"), EFI_NO_MEDIA);
        size = 3;
        EXPECT_EQ(chunked_read(f, &size, buf), EFI_NO_MEDIA);
        EXPECT_EQ(size, 3u);

        fs->read_overreport = 5;
        // Back to the start, because the reads above may have reached the end of the file. The
        // over-report is then added to a read that really has data to give.
        f->SetPosition(f, 0);
        size = 4;
        EXPECT_EQ(chunked_read(f, &size, buf), EFI_DEVICE_ERROR);
        EXPECT_EQ(size, 4u);
        f->Close(f);

        EXPECT_TRUE(halts_with_assertion([&] { chunked_read(nullptr, &size, buf); }, "file",
                                         util_cc, "chunked_read"));
        EXPECT_TRUE(halts_with_assertion([&] { chunked_read(root, nullptr, buf); }, "size",
                                         util_cc, "chunked_read"));
        EXPECT_TRUE(halts_with_assertion([&] { chunked_read(root, &size, nullptr); }, "buf",
                                         util_cc, "chunked_read"));
}

TEST_P(FilesModes, FileReadOpensAndClosesTheFile) {
        fs->add_file("\\loader\\credentials\\a.cred", "secret");
        char *buf = nullptr;
        size_t n = 0;
        if (misbehaving()) {
                EXPECT_EQ(file_read(root, u"\\loader\\credentials\\a.cred", 1, 3, &buf, &n), EFI_DEVICE_ERROR);
                EXPECT_EQ(buf, nullptr);
        } else {
                // Offset 1 and size 3 of "secret" give "ecr". The file is closed by the time the
                // call returns, yet the buffer remains valid because it is the caller's own
                // allocation.
                ASSERT_EQ(file_read(root, u"\\loader\\credentials\\a.cred", 1, 3, &buf, &n), EFI_SUCCESS);
                EXPECT_EQ(std::string(buf, n), "ecr");
                pool_free(buf);
        }
        // The record of the latest open is kept after the Close and can still be looked at. This
        // holds in both branches, since the file was opened in each before the read was judged.
        EXPECT_EQ(fs->handles.back()->mode, EFI_FILE_MODE_READ);

        EXPECT_EQ(file_read(root, u"missing", 0, 0, &buf, &n), EFI_NOT_FOUND);
        // The file is open when the read fails, so the Close has to happen on the error path too;
        // open_count() below would show 2 otherwise.
        fw.fail(fake::call("File.Read").file("\\loader\\credentials\\a.cred"), EFI_DEVICE_ERROR);
        EXPECT_EQ(file_read(root, u"\\loader\\credentials\\a.cred", 0, 0, &buf, &n), EFI_DEVICE_ERROR);
        EXPECT_EQ(fs->open_count(), 1u); /* only the root */

        EXPECT_TRUE(halts_with_assertion([&] { file_read(nullptr, u"a", 0, 0, &buf, &n); }, "dir",
                                         util_cc, "file_read"));
        EXPECT_TRUE(halts_with_assertion([&] { file_read(root, nullptr, 0, 0, &buf, &n); }, "name",
                                         util_cc, "file_read"));
        EXPECT_TRUE(halts_with_assertion([&] { file_read(root, u"a", 0, 0, nullptr, &n); }, "ret",
                                         util_cc, "file_read"));
}

/* ---- Whole files named by a device path ---- */

struct DevicePathFileTest : FilesTest {
        // Has to be declared before partition, which is built from it; members are initialized in
        // the order of their declaration.
        DevicePath disk = DevicePath().pci_root(0).pci(4, 0);
        DevicePath partition = DevicePath(disk).hard_drive_gpt(1, 2048, 8192, part_guid);

        // The base set-up creates the volume, so it must run before the device path is attached to
        // the volume's handle.
        void SetUp() override {
                FilesTest::SetUp();
                fw.set_device_path(fs->handle, partition.end());
                fs->add_file("\\EFI\\Linux\\uki.efi", "MZ kernel");
        }
        // Takes the finished bytes of a path and copies the contents out, so the tests need not
        // free anything. The path has to live just as long as the call, which a temporary argument
        // does. out is left alone on failure.
        EFI_STATUS load(const Bytes &path, std::string *out) {
                char *buf = nullptr;
                size_t n = 0;
                EFI_STATUS err = load_file_from_simple_filesystem(
                                reinterpret_cast<const EFI_DEVICE_PATH *>(path.data()), &buf, &n);
                if (err == EFI_SUCCESS) {
                        *out = std::string(buf, n);
                        // The same zero bytes as with file_handle_read: the 9 bytes of "MZ kernel"
                        // give 9 + 2 + 1 = 12.
                        EXPECT_EQ(pool_size(buf), n + 2 + n % 2);
                        pool_free(buf);
                }
                return err;
        }
};

TEST_F(DevicePathFileTest, ReadsTheFileOnTheVolumeThatNamesThePath) {
        std::string data;
        // Nodes are appended to a copy, so the partition member stays the bare path of the volume
        // and can be reused.
        ASSERT_EQ(load(DevicePath(partition).file(u"\\EFI\\Linux\\uki.efi").end(), &data), EFI_SUCCESS);
        EXPECT_EQ(data, "MZ kernel");

        /* The own text joins several file-path nodes with backslashes. */
        ASSERT_EQ(load(DevicePath(partition).file(u"\\EFI").file(u"Linux").file(u"uki.efi").end(), &data),
                  EFI_SUCCESS);
        EXPECT_EQ(data, "MZ kernel");
        /* Only the root volume handle was opened, and closed; the file too. */
        EXPECT_EQ(fs->open_count(), 1u);
}

TEST_F(DevicePathFileTest, LongestMatchingVolumeWins) {
        /* A file system on the whole disk as well: the partition's is the closer one. */
        fake::FileSystem &whole = fw.add_file_system();
        // Both paths are now prefixes of the one to load. Taking the shorter would leave the
        // partition node in the rest that is meant to be the file name.
        fw.set_device_path(whole.handle, disk.end());
        whole.add_file("\\EFI\\Linux\\uki.efi", "wrong volume");

        std::string data;
        ASSERT_EQ(load(DevicePath(partition).file(u"\\EFI\\Linux\\uki.efi").end(), &data), EFI_SUCCESS);
        EXPECT_EQ(data, "MZ kernel");
        // Not one handle was opened on the other volume, so the choice is made from the device
        // paths alone and not by trying to find the file on each volume.
        EXPECT_TRUE(whole.handles.empty());
}

TEST_F(DevicePathFileTest, WithTheFirmwareText) {
        // From here on the conversion goes through the firmware's protocol; the tests above run
        // without it and thus use the code's own text.
        fake::device_path_to_text(fw).install();
        std::string data;
        ASSERT_EQ(load(DevicePath(partition).file(u"\\EFI\\Linux\\uki.efi").end(), &data), EFI_SUCCESS);
        EXPECT_EQ(data, "MZ kernel");
        // One conversion for one load, and its text holds the file part alone: the nodes up to the
        // volume have been split off before.
        ASSERT_EQ(fake::device_path_to_text(fw).calls.size(), 1u);
        EXPECT_EQ(fake::device_path_to_text(fw).calls[0].text, "\\EFI\\Linux\\uki.efi");

        /* The firmware's text is used as it is, "/" between nodes included. */
        EXPECT_EQ(load(DevicePath(partition).file(u"\\EFI").file(u"Linux\\uki.efi").end(), &data),
                  EFI_NOT_FOUND);
        EXPECT_EQ(fake::device_path_to_text(fw).calls[1].text, "\\EFI/Linux\\uki.efi");

        /* An empty text names no file: the root is not read as one. */
        size_t reads = fs->reads.size();
        EXPECT_EQ(load(DevicePath(partition).raw({ 4, 4, 0, 0 }).end(), &data), EFI_NOT_FOUND);
        EXPECT_EQ(fake::device_path_to_text(fw).calls.back().text, "");
        EXPECT_EQ(fs->reads.size(), reads);

        fw.fail(fake::call("DevicePathToText.ConvertDevicePathToText"), EFI_OUT_OF_RESOURCES);
        // A failing protocol ends the load with its error. There is no second attempt with the own
        // text, although that would find this file.
        EXPECT_EQ(load(DevicePath(partition).file(u"\\EFI\\Linux\\uki.efi").end(), &data),
                  EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(fs->open_count(), 1u);
}

using DevicePathFileModes = testhelp::InEveryMode<DevicePathFileTest>;
INSTANTIATE_FIRMWARE_MODES(DevicePathFileModes);

// Goes through the steps of the load in order: finding the volume, checking that a file part is
// left, opening the volume and the file. Each error must come back unchanged and leave the root as
// the one open handle.
TEST_P(DevicePathFileModes, Failures) {
        std::string data;
        size_t opened = fs->handles.size();

        /* No volume on that path. */
        EXPECT_EQ(load(DevicePath().pci_root(1).file(u"\\a").end(), &data), EFI_NOT_FOUND);
        /* The path names the volume only: nothing is opened. */
        EXPECT_EQ(load(partition.end(), &data), EFI_NOT_FOUND);
        EXPECT_EQ(fs->handles.size(), opened);
        /* A missing file. */
        EXPECT_EQ(load(DevicePath(partition).file(u"\\missing").end(), &data), EFI_NOT_FOUND);
        // Limited to the file system protocol, so that other lookups by device path would not use
        // up the failure.
        fw.fail(fake::call("LocateDevicePath").protocol(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID),
                EFI_DEVICE_ERROR);
        EXPECT_EQ(load(DevicePath(partition).file(u"\\a").end(), &data), EFI_DEVICE_ERROR);
        fw.fail(fake::call("SimpleFileSystem.OpenVolume"), EFI_NO_MEDIA);
        EXPECT_EQ(load(DevicePath(partition).file(u"\\a").end(), &data), EFI_NO_MEDIA);
        /* A malformed file part. */
        EXPECT_EQ(load(DevicePath(partition).raw({ 4, 4, 1, 0 }).end(), &data), EFI_INVALID_PARAMETER);
        EXPECT_EQ(fs->open_count(), 1u);

        // Kept in a variable because dp points into its bytes, and the three calls below still
        // need them.
        Bytes p = partition.end();
        auto dp = reinterpret_cast<const EFI_DEVICE_PATH *>(p.data());
        // May stay uninitialized: the calls get the addresses of buf and n and stop at the
        // assertion before anything is stored or read there.
        char *buf;
        size_t n;
        EXPECT_TRUE(halts_with_assertion([&] { load_file_from_simple_filesystem(nullptr, &buf, &n); },
                                         "device_path", util_cc, "load_file_from_simple_filesystem"));
        EXPECT_TRUE(halts_with_assertion([&] { load_file_from_simple_filesystem(dp, nullptr, &n); },
                                         "file_buffer", util_cc, "load_file_from_simple_filesystem"));
        EXPECT_TRUE(halts_with_assertion([&] { load_file_from_simple_filesystem(dp, &buf, nullptr); },
                                         "file_size", util_cc, "load_file_from_simple_filesystem"));
}

/* ---- The simulated volume itself, as the code that writes files relies on it ---- */

TEST_F(FilesTest, FakeVolumeWritesCreatesAndDeletes) {
        EFI_FILE_PROTOCOL *f;
        EXPECT_EQ(root->Open(root, &f, u"\\loader\\random-seed", EFI_FILE_MODE_READ, 0), EFI_NOT_FOUND);
        // Creating needs all three bits together. Whether a file or a directory comes into being
        // is decided by the attribute argument of Open, as the two opens below show.
        constexpr uint64_t rwc = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE;
        EFI_FILE_PROTOCOL *dir;
        ASSERT_EQ(root->Open(root, &dir, u"\\loader", rwc, EFI_FILE_DIRECTORY), EFI_SUCCESS);
        EXPECT_TRUE(fs->find("loader")->directory);
        ASSERT_EQ(dir->Open(dir, &f, u"random-seed", rwc, 0), EFI_SUCCESS);

        size_t n = 4;
        EXPECT_EQ(f->Write(f, &n, "abcd"), EFI_SUCCESS);
        // Writing at position 1 overwrites in place and does not insert: "abcd" becomes "aXYd",
        // the length stays 4 and the position moves to 1 + 2 = 3.
        EXPECT_EQ(f->SetPosition(f, 1), EFI_SUCCESS);
        n = 2;
        EXPECT_EQ(f->Write(f, &n, "XY"), EFI_SUCCESS);
        uint64_t pos = 0;
        EXPECT_EQ(f->GetPosition(f, &pos), EFI_SUCCESS);
        EXPECT_EQ(pos, 3u);
        // The largest value is not a position but stands for the end of the file, so the position
        // read back is the length, 4.
        EXPECT_EQ(f->SetPosition(f, UINT64_MAX), EFI_SUCCESS);
        EXPECT_EQ(f->GetPosition(f, &pos), EFI_SUCCESS);
        EXPECT_EQ(pos, 4u);
        EXPECT_EQ(f->Flush(f), EFI_SUCCESS);
        EXPECT_EQ(fs->contents("\\loader\\random-seed"), "aXYd");
        EXPECT_EQ(fs->flushes, 1u);
        EXPECT_EQ(dir->GetPosition(dir, &pos), EFI_UNSUPPORTED);

        EXPECT_EQ(f->Delete(f), EFI_SUCCESS); /* closes the handle too */
        EXPECT_EQ(fs->find("\\loader\\random-seed"), nullptr);
        // The directory is deleted after the file in it. Neither handle may be used or closed
        // afterwards.
        EXPECT_EQ(dir->Delete(dir), EFI_SUCCESS);

        /* Read-only handles, files and volumes. */
        fs->add_file("ro", "x", EFI_FILE_READ_ONLY);
        // The attribute of the file decides here, not the mode of the volume, which can still be
        // written to.
        EXPECT_EQ(root->Open(root, &f, u"ro", EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0), EFI_ACCESS_DENIED);
        ASSERT_EQ(root->Open(root, &f, u"ro", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
        n = 1;
        EXPECT_EQ(f->Write(f, &n, "y"), EFI_ACCESS_DENIED);
        EXPECT_EQ(f->Flush(f), EFI_ACCESS_DENIED);
        // The result is a warning, not an error: the file stays, but the handle is closed all the
        // same. That is why no Close follows and the check at the end of the test still finds
        // nothing open.
        EXPECT_EQ(f->Delete(f), EFI_WARN_DELETE_FAILURE);
        fs->read_only = true;
        EXPECT_EQ(root->Open(root, &f, u"new", rwc, 0), EFI_WRITE_PROTECTED);
        // Writing without reading is not a valid mode. This is noticed before the write protection
        // of the volume, which would have given EFI_WRITE_PROTECTED.
        EXPECT_EQ(root->Open(root, &f, u"ro", EFI_FILE_MODE_WRITE, 0), EFI_INVALID_PARAMETER);

        /* Calls on a closed handle are caught. */
        fs->read_only = false;
        ASSERT_EQ(root->Open(root, &f, u"ro", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
        f->Close(f);
        // The second Close can be answered because the fake keeps the records of closed handles,
        // so f still points at one. With real firmware the pointer must not be used any more.
        EXPECT_EQ(f->Close(f), EFI_INVALID_PARAMETER);
        EXPECT_EQ(fs->errors.size(), 1u);
        // The one error was provoked, so it is taken off the list again once it has been counted.
        fs->errors.clear();
}

} /* namespace */
