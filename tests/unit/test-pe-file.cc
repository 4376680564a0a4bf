/* Reading a PE section table through the file protocol. */
#include <gtest/gtest.h>

#include <cstring>

#include "fake-firmware.h"
#include "helpers/firmware-test.h"
#include "helpers/pe-builder.h"

#include "boot/pe.h"
#include "boot/util.h"

using namespace zl;

namespace {

// Runs pe_section_table_from_file against images held in a fake file system, so the parser goes
// through real open, read, seek and close calls. The fixture's read_table stores the bytes, opens
// them, parses and closes. One test checks a good table, and a parameterized one feeds damaged
// images and injected file errors in each firmware mode.
struct PeFileTest : testhelp::FirmwareTest {
        fake::FileSystem *fs = nullptr;

        void SetUp() override {
                FirmwareTest::SetUp();
                fs = &fw.add_file_system();
        }
        /* Opens \image.efi holding bytes and reads its table. */
        EFI_STATUS read_table(const pe::Bytes &bytes, PeSectionHeader **table, size_t *n,
                              size_t *size_of_image) {
                fs->add_file("\\image.efi", bytes);
                EFI_FILE_PROTOCOL *root = nullptr, *file = nullptr;
                // EXPECT rather than ASSERT, since gtest's fatal assertions can't be used in a
                // function that returns a value.
                EXPECT_EQ(open_volume(fs->handle, &root), EFI_SUCCESS);
                EXPECT_EQ(root->Open(root, &file, u"image.efi", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
                // The status is held until both handles are closed, so a failed parse closes them
                // too.
                EFI_STATUS err = pe_section_table_from_file(file, table, n, size_of_image);
                file->Close(file);
                root->Close(root);
                return err;
        }
};

TEST_F(PeFileTest, ReadsTheTableIntoANewBuffer) {
        pe::Builder b = pe::Builder().section(".linux", "kernel").section(".osrel", "ID=x\n");
        PeSectionHeader *table = nullptr;
        size_t n = 0, size_of_image = 0;
        ASSERT_EQ(read_table(b.file(), &table, &n, &size_of_image), EFI_SUCCESS);
        // Fatal, because the lines below index table[0] and table[1].
        ASSERT_EQ(n, 2u);
        EXPECT_EQ(std::memcmp(table[0].Name, ".linux", 6), 0);
        EXPECT_EQ(std::memcmp(table[1].Name, ".osrel", 6), 0);
        EXPECT_EQ(size_of_image, b.layout().size_of_image);
        // The table must be a pool allocation of its own, as the caller releases it with
        // pool_free.
        EXPECT_TRUE(fw.pool.count(table));
        pool_free(table);
}

/* Also against a firmware whose reads report more than they wrote: the first read that
 * does is a bad image, so a failure injected later is not reached. */
using PeFileModes = testhelp::InEveryMode<PeFileTest>;
INSTANTIATE_FIRMWARE_MODES(PeFileModes);

TEST_P(PeFileModes, BadImagesAndFileErrors) {
        pe::Bytes good = pe::Builder().section(".linux", "kernel").file();
        struct Case {
                const char *what;
                pe::Bytes bytes;
                const char *inject; /* a file service to fail, or NULL */
                // Matching calls that succeed before the failure: 0 fails the first, while 2 lets
                // two reads pass and fails the third, the one for the table.
                unsigned skip;
                EFI_STATUS expected;
                EFI_STATUS misbehaving; /* when every read over-reports its size */
        } cases[] = {
                { "short DOS header", pe::Bytes(good.begin(), good.begin() + 63), nullptr, 0, EFI_LOAD_ERROR, EFI_LOAD_ERROR },
                { "no MZ", pe::Builder().dos_magic(0x1234).section(".a", "x").file(), nullptr, 0, EFI_LOAD_ERROR, EFI_LOAD_ERROR },
                { "e_lfanew below 64", [&] { pe::Bytes b = good; b[60] = 32; b[61] = 0; return b; }(), nullptr, 0, EFI_LOAD_ERROR, EFI_LOAD_ERROR },
                { "short PE header", pe::Bytes(good.begin(), good.begin() + 64 + 200), nullptr, 0, EFI_LOAD_ERROR, EFI_LOAD_ERROR },
                { "bad PE signature", pe::Builder().signature(0).section(".a", "x").file(), nullptr, 0, EFI_LOAD_ERROR, EFI_LOAD_ERROR },
                { "short table", [&] { pe::Bytes b = good; b[64 + 6] = 200; return b; }(), nullptr, 0, EFI_LOAD_ERROR, EFI_LOAD_ERROR },
                { "read error", good, "File.Read", 0, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR },
                { "seek error", good, "File.SetPosition", 0, EFI_DEVICE_ERROR, EFI_LOAD_ERROR },
                { "table read error", good, "File.Read", 2, EFI_DEVICE_ERROR, EFI_LOAD_ERROR },
        };
        // The "short table" case sets the section count, 6 bytes into the PE header at 64, to 200.
        // At 40 bytes an entry that asks for 8000 bytes, more than the file holds.
        for (const Case &c : cases) {
                // Each case adds its file under the same name, so the previous one has to go
                // first.
                fs->root.children.clear();
                if (c.inject)
                        fw.fail(fake::call(c.inject).file("\\image.efi").nth(c.skip + 1), EFI_DEVICE_ERROR);
                // Sentinels no successful parse would give, so a write to either output on a
                // failure path shows up below.
                PeSectionHeader *table = (PeSectionHeader *) 0x1;
                size_t n = 77;
                // The null size_of_image also covers callers that don't want that output.
                EXPECT_EQ(read_table(c.bytes, &table, &n, nullptr), misbehaving() ? c.misbehaving : c.expected)
                        << c.what;
                /* Outputs untouched, and the table freed on every failure. */
                EXPECT_EQ(table, (PeSectionHeader *) 0x1) << c.what;
                EXPECT_EQ(n, 77u) << c.what;
                EXPECT_EQ(fw.pool.size(), 0u) << c.what;
        }
}

} /* namespace */
