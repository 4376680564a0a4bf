/* The boot sequence's generated initrds and the Stub variables: the image loaded from the
 * ESP as the second partition of a GPT disk, drop-in directories beside the image and under
 * \loader, the embedded sidecar files, the boot secret, an earlier loader's initrd, and what
 * the kernel finds on the initrd device and in the variables. The expected archives come from
 * the test's own newc writer. */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>

#include "fake-clock.h"
#include "fake-disk.h"
#include "fake-event-log.h"
#include "fake-firmware.h"
#include "fake-freed-memory.h"
#include "fake-load-file2.h"
#include "fake-rng.h"
#include "fake-tcg2.h"
#include "helpers/firmware-test.h"
#include "helpers/kernel-image.h"
#include "helpers/log-lines.h"
#include "helpers/newc.h"
#include "helpers/pe-builder.h"
#include "helpers/seed-table.h"
#include "helpers/stack-snapshot.h"

#include "boot/efi-log.h"
#include "boot/stub.h"
#include "boot/util.h"

using namespace zl;
using testhelp::extra_file_archive;
using testhelp::newc_archive;
using Bytes = std::vector<uint8_t>;

namespace {

// Type GUID of the first GPT entry. It differs from EFI_SYSTEM_PARTITION_GUID, so the ESP sits at
// index 1 and code that assumed index 0 would find another partition.
constexpr EFI_GUID LINUX_DATA = {
        0x0fc63daf, 0x8483, 0x4772, { 0x8e, 0x79, 0x3d, 0x69, 0xd8, 0x47, 0x7d, 0xe4 } };
// Unique GUID of the first partition. It shares no field with ESP_UUID, so a lookup that took the
// wrong GPT entry shows up in the StubDevicePartUUID check.
constexpr EFI_GUID OTHER_UUID = {
        0x01020304, 0x0506, 0x0708, { 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10 } };
// The expected text form is C0FFEE00-BEEF-4A5B-8C9D-AEBFC0D1E2F3: the first three fields printed
// as numbers, the eight trailing bytes in memory order, all in upper case.
constexpr EFI_GUID ESP_UUID = {
        0xc0ffee00, 0xbeef, 0x4a5b, { 0x8c, 0x9d, 0xae, 0xbf, 0xc0, 0xd1, 0xe2, 0xf3 } };

// Raw bytes of the device path under which the tests publish an initrd to play the part of an
// earlier loader.
const Bytes initrd_path = fake::DevicePath().vendor_media(LINUX_INITRD_MEDIA_GUID).end();

// The bytes a string variable is expected to hold: UTF-16 units with the terminator included. u"0"
// gives (1 + 1) * 2 = 4 bytes; c_str() guarantees that the terminator can be read.
Bytes str16(const std::u16string &s) {
        Bytes b((s.size() + 1) * 2);
        memcpy(b.data(), s.c_str(), b.size());
        return b;
}

// Builds the expected drop-in archive: .extra, then the directory, then the files in the order
// given. The result is compared byte for byte, so callers must list files in the order the stub is
// expected to pack them. The permission bits are joined with the file type: 0500 becomes 040500
// for a directory, 0400 becomes 0100400 for a file.
std::string dir_archive(const std::string &dir, uint32_t dir_mode, uint32_t file_mode,
                        const std::vector<std::pair<std::string, std::string>> &files) {
        std::vector<testhelp::NewcEntry> e = { { ".extra", 040555, "" }, { dir, 040000 | dir_mode, "" } };
        for (auto &f : files)
                e.push_back({ dir + "/" + f.first, 0100000 | file_mode, f.second });
        return newc_archive(e);
}

// Fills up with NUL bytes to a multiple of four, as expected between parts of the initrd: "ucode"
// grows from 5 to 8 bytes and "main-initrd" from 11 to 12. A length that already fits, such as 0
// or 4, is left alone.
std::string padded(std::string s) {
        while (s.size() % 4)
                s += '\0';
        return s;
}

// A test adds files to esp, builds an image with with_kernel(), hands it to load() and calls
// boot(). The fake kernel then leaves its findings in kernel_ran and initrd. The firmware's loaded
// image record points into image and image_path, which is why both are members and not locals of
// load().
struct StubInitrdsTest : testhelp::FirmwareTest {
        std::unique_ptr<fake::Disk> disk;
        fake::FileSystem *esp = nullptr;
        pe::Bytes image;
        // The drop-in directory the tests fill, uki.efi.extra.d, is this path with a suffix, so
        // the two have to be changed together.
        Bytes image_path = fake::DevicePath().file(u"\\EFI\\Linux\\uki.efi").end();
        bool kernel_ran = false;
        // What the kernel read from the initrd device. It keeps its old value when the read fails,
        // so a test that boots repeatedly has to clear it to tell the rounds apart.
        std::string initrd;
        std::vector<std::string> boot_lines;

        // The base class comes first because everything below is built on its fw. The GPT has to
        // be on the disk before a volume can be attached to one of its partitions.
        void SetUp() override {
                FirmwareTest::SetUp();
                fake::clock(fw).install();
                disk = std::make_unique<fake::Disk>(fw, 512, 8192, fake::DevicePath().pci_root(0).pci(4, 0));
                /* The ESP is the second partition, behind another one. */
                disk->write_gpt({ { LINUX_DATA, OTHER_UUID, 34, 3999, u"root" },
                                  { EFI_SYSTEM_PARTITION_GUID, ESP_UUID, 4000, 7999, u"esp" } });
                // The index counts from zero: 1 is the second entry, the ESP. The disk owns the
                // volume; esp is a borrowed pointer.
                esp = &disk->add_partition_volume(1);
                esp->add_dir("\\loader");
        }
        // Configuration tables that a test installed, such as the seed table, are released while
        // the base fixture is still up.
        void TearDown() override {
                testhelp::release_config_tables(fw);
                FirmwareTest::TearDown();
        }
        // Registers a kernel with the fake firmware and returns a builder whose .linux section
        // carries the marker for it. The tests add further sections to the builder before load().
        // The callback captures this fixture, so it writes straight into its members.
        pe::Builder with_kernel() {
                pe::Bytes marker = fw.register_kernel([this](EFI_HANDLE, EFI_SYSTEM_TABLE *) {
                        kernel_ran = true;
                        Bytes b;
                        // A missing initrd is no error here: the string simply stays as it was,
                        // and the test's own comparison decides.
                        if (fw.read_initrd_device(&b) == EFI_SUCCESS)
                                initrd.assign(b.begin(), b.end());
                        // Returning an error brings control back through the stub to the test,
                        // which can then look at what was released and which variables were left.
                        return EFI_LOAD_ERROR;
                });
                return pe::Builder().section(".linux", testhelp::kernel_image(marker).file());
        }
        // Keeps the built image in a member, since the firmware record receives bare pointers. The
        // device handle is what ties the image to the ESP; together with the file path it lets the
        // stub find the drop-ins and the partition's UUID.
        void load(const pe::Builder &b) {
                image = b.image();
                fw.set_loaded_image(image.data(), image.size());
                fw.loaded_image.DeviceHandle = esp->handle;
                fw.loaded_image.FilePath = (EFI_DEVICE_PATH *) image_path.data();
        }
        // Runs the stub through its entry point and insists that the kernel was reached, so a boot
        // that stopped early fails here and not in some later comparison. kernel_ran has to be
        // reset before a second boot, or this check proves nothing.
        EFI_STATUS boot() {
                EFI_STATUS s = stub_entry(fw.image_handle, fw.system_table());
                EXPECT_TRUE(kernel_ran);
                return s;
        }
        // Looks a variable up under the loader vendor GUID. An absent one gives nullopt, which
        // differs from one that is present but empty. On the way it checks that the attributes are
        // exactly boot service plus runtime access, so a non-volatile variable fails the test.
        std::optional<Bytes> var(const std::u16string &name) {
                auto it = fw.variables.find({ LOADER_VENDOR_GUID, name });
                if (it == fw.variables.end())
                        return std::nullopt;
                EXPECT_EQ(it->second.attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)
                        << fake::to_utf8(name);
                return it->second.data;
        }
        // One or two files for each of the six drop-in archives. Names ending in .confext.raw also
        // end in .raw, so they show whether the two kinds of extension are told apart.
        void add_drop_ins() {
                esp->add_file("\\EFI\\Linux\\uki.efi.extra.d\\mine.cred", "own credential");
                esp->add_file("\\EFI\\Linux\\uki.efi.extra.d\\tools.raw", "own sysext");
                esp->add_file("\\EFI\\Linux\\uki.efi.extra.d\\etc.confext.raw", "own confext");
                // Created before A.cred, while the expected archive lists A.cred first: the order
                // in the archive must not follow the order of creation.
                esp->add_file("\\loader\\credentials\\b.cred", "global b");
                esp->add_file("\\loader\\credentials\\A.cred", "global A");
                esp->add_file("\\loader\\extensions\\base.raw", "global sysext");
                esp->add_file("\\loader\\extensions\\x.confext.raw", "global confext");
        }
};

// Every source of an initrd is present at once, so a missing, doubled or misplaced part changes
// the comparison. The sections are added in another order than the one expected: .ucode comes last
// in the image but first in the initrd.
TEST_F(StubInitrdsTest, KernelGetsEveryArchiveInSlotOrder) {
        fake::Tcg2 &tpm = fake::tcg2(fw);
        tpm.install();
        add_drop_ins();
        // Input for the boot secret. Tests that install no seed table expect an initrd that has no
        // boot-secret archive.
        testhelp::install_seed_table(fw, Bytes(32, 0x77));
        fake::load_file2(fw).publish(initrd_path, { 'p', 'r', 'e', 'v' });
        load(with_kernel()
                     .section(".osrel", "ID=zelmora\n")
                     .section(".pcrsig", "{\"sig\":1}")
                     .section(".pcrpkey", "-----KEY-----")
                     .section(".initrd", "main-initrd")
                     .section(".ucode", "ucode")
                     .profile("ID=zero\nTITLE=Zero"));
        boot();

        // Credentials are expected with modes 0500 and 0400, readable by their owner alone, and
        // extensions with 0555 and 0444. The modes are part of the archive bytes and therefore of
        // the measured digests too.
        std::string own_creds = dir_archive(".extra/credentials", 0500, 0400, { { "mine.cred", "own credential" } });
        std::string global_creds = dir_archive(".extra/global_credentials", 0500, 0400,
                                               { { "A.cred", "global A" }, { "b.cred", "global b" } });
        std::string own_sysext = dir_archive(".extra/sysext", 0555, 0444, { { "tools.raw", "own sysext" } });
        std::string global_sysext = dir_archive(".extra/global_sysext", 0555, 0444, { { "base.raw", "global sysext" } });
        std::string own_confext = dir_archive(".extra/confext", 0555, 0444, { { "etc.confext.raw", "own confext" } });
        std::string global_confext = dir_archive(".extra/global_confext", 0555, 0444,
                                                 { { "x.confext.raw", "global confext" } });
        // The slot order: microcode, the earlier loader's initrd, the image's own initrd, then the
        // drop-ins, then the small files from the image. Within each kind of drop-in the image's
        // own archive precedes the global one. The raw parts are padded by hand; "prev" is four
        // bytes long and needs nothing.
        std::string expected = padded("ucode") + "prev" + padded("main-initrd") + own_creds + global_creds +
                               own_sysext + global_sysext + own_confext + global_confext +
                               extra_file_archive("tpm2-pcr-signature.json", "{\"sig\":1}") +
                               extra_file_archive("tpm2-pcr-public-key.pem", "-----KEY-----") +
                               extra_file_archive("os-release", "ID=zelmora\n") +
                               extra_file_archive("profile", "ID=zero\nTITLE=Zero");
        /* The boot secret's archive follows: .extra, the 32 bytes under a name of 19 units,
         * and the trailer. */
        ASSERT_EQ(initrd.size(), expected.size() + 120 + 132 + 32 + 124);
        // Everything ahead of the boot secret is known in advance. The secret differs, so it is
        // cut out and checked by itself.
        EXPECT_EQ(initrd.substr(0, expected.size()), expected);
        /* The boot secret: 32 bytes derived this boot, mode 0400. */
        std::string secret = initrd.substr(expected.size() + 120 + 132, 32);
        EXPECT_NE(secret, std::string(32, '\0'));
        // The secret is taken from the initrd itself, so this proves the headers, name and mode
        // around it. In the newc format a header is 110 bytes: with ".extra" and its NUL that
        // makes 117, rounded up to 120; with ".extra/boot-secret" and its NUL 129, rounded up to
        // 132.
        EXPECT_EQ(initrd.substr(expected.size()), extra_file_archive("boot-secret", secret, 0400));

        /* Each drop-in archive measured as it was handed over: credentials and configuration
         * extensions into PCR 12, system extensions into 13. */
        std::vector<fake::Digest> pcr12, pcr13;
        // The digests are collected in log order and compared as whole vectors, so an extra event
        // in either PCR fails the test just as a missing or swapped one does.
        for (auto &e : tpm.events_of(12))
                pcr12.push_back(e.digest);
        for (auto &e : tpm.events_of(13))
                pcr13.push_back(e.digest);
        // Hashes the complete archive with its trailer, the same bytes that are expected in the
        // initrd above.
        auto sha = [](const std::string &s) { return fake::sha256(s.data(), s.size()); };
        EXPECT_EQ(pcr12, (std::vector<fake::Digest>{ sha(own_creds), sha(global_creds), sha(own_confext),
                                                     sha(global_confext) }));
        EXPECT_EQ(pcr13, (std::vector<fake::Digest>{ sha(own_sysext), sha(global_sysext) }));

        EXPECT_EQ(var(u"StubInfo"), str16(u"zelmora-stub " ZL_VERSION));
        // Eight bytes, lowest first: 0xff, 0x1f is the number 0x1fff, with bits 0 to 12 set. A new
        // feature bit has to be added here as well.
        EXPECT_EQ(var(u"StubFeatures"), (Bytes{ 0xff, 0x1f, 0, 0, 0, 0, 0, 0 }));
        EXPECT_EQ(var(u"StubProfile"), str16(u"0"));
        EXPECT_EQ(var(u"StubDevicePartUUID"), str16(u"C0FFEE00-BEEF-4A5B-8C9D-AEBFC0D1E2F3"));
        // The image came from a disk, so there is no URL to report and the variable must be
        // absent, not empty.
        EXPECT_EQ(var(u"StubDeviceURL"), std::nullopt);
        EXPECT_EQ(var(u"StubImageIdentifier"), str16(u"\\EFI\\Linux\\uki.efi"));
        // Nothing had set the Loader variables before this boot, and they are expected to carry
        // the same values as their Stub counterparts.
        EXPECT_EQ(var(u"LoaderDevicePartUUID"), str16(u"C0FFEE00-BEEF-4A5B-8C9D-AEBFC0D1E2F3"));
        EXPECT_EQ(var(u"LoaderImageIdentifier"), str16(u"\\EFI\\Linux\\uki.efi"));
        // PCR numbers are stored as decimal text, not as binary integers.
        EXPECT_EQ(var(u"StubPcrKernelImage"), str16(u"11"));
        EXPECT_EQ(var(u"StubPcrKernelParameters"), str16(u"12"));
        EXPECT_EQ(var(u"StubPcrInitRDSysExts"), str16(u"13"));
        EXPECT_EQ(var(u"StubPcrInitRDConfExts"), str16(u"12"));
}

// The Stub variables are replaced when they exist already, while a variable that a boot manager
// left behind keeps its value.
TEST_F(StubInitrdsTest, StubVariablesOverwriteAndProfileNumberIsText) {
        // Attributes 7 are 1 | 2 | 4: non-volatile, boot service and runtime. var() accepts 6, so
        // the check below shows that the attributes were replaced along with the data.
        fw.variables[{ LOADER_VENDOR_GUID, u"StubInfo" }] = { 7, str16(u"someone else") };
        fw.variables[{ LOADER_VENDOR_GUID, u"LoaderFirmwareType" }] = { 7, str16(u"a boot manager's") };
        load(with_kernel().profile("ID=zero").profile("ID=one").profile("ID=two"));
        // Static, because the loaded image record keeps a pointer to it. sizeof counts the
        // terminator: three units, 6 bytes.
        static const char16_t options[] = u"@2";
        fw.loaded_image.LoadOptions = (void *) options;
        fw.loaded_image.LoadOptionsSize = sizeof(options);
        boot();
        EXPECT_EQ(var(u"StubInfo"), str16(u"zelmora-stub " ZL_VERSION));
        // Profiles count from zero, so "@2" picks the third one, ID=two.
        EXPECT_EQ(var(u"StubProfile"), str16(u"2"));
        // Read from the map directly, because the untouched variable still has attributes 7 and
        // var() would object to them.
        EXPECT_EQ((fw.variables[{ LOADER_VENDOR_GUID, u"LoaderFirmwareType" }].data), str16(u"a boot manager's"));
        // No other source exists in this test, so the whole initrd is the one archive, holding the
        // chosen profile's text and nothing of the other two.
        EXPECT_EQ(initrd, extra_file_archive("profile", "ID=two"));
}

// All kinds of drop-ins are present, so the PCR variables would have a reason to appear; without a
// TPM nothing is measured and they must stay away.
TEST_F(StubInitrdsTest, NoTpmWritesNoPcrVariable) {
        add_drop_ins();
        load(with_kernel().section(".osrel", "ID=x\n"));
        boot();
        for (const char16_t *name : { u"StubPcrKernelImage", u"StubPcrKernelParameters", u"StubPcrInitRDSysExts",
                                      u"StubPcrInitRDConfExts" })
                EXPECT_EQ(var(name), std::nullopt) << fake::to_utf8(name);
        EXPECT_TRUE(var(u"StubInfo"));
        // An empty bank mask is written out as text with eight hex digits, so the absence of a TPM
        // is reported and not left open.
        EXPECT_EQ(var(u"LoaderTpm2ActivePcrBanks"), str16(u"0x00000000"));
        /* Profile 0 of an image without .profile: no profile archive, "0" all the same. */
        EXPECT_EQ(var(u"StubProfile"), str16(u"0"));
        EXPECT_EQ(initrd.find(".extra/profile"), std::string::npos);
        EXPECT_NE(initrd.find(".extra/os-release"), std::string::npos);
}

// Each row places files and names the variables that must follow. A lone archive in
// \loader\extensions leaves the sysext variable unset, while archives in both places set it. Files
// ending in .confext.raw count for the configuration extensions alone.
TEST_F(StubInitrdsTest, PcrVariablesOnlyWhenEveryCountedItemWasMeasured) {
        struct Case {
                const char *what;
                std::vector<std::string> files;
                // nullopt means that the variable must not exist after the boot.
                std::optional<std::u16string> parameters, sysexts, confexts;
        } cases[] = {
                { "no credentials anywhere", {}, std::nullopt, std::nullopt, std::nullopt },
                { "system extensions only in \\loader\\extensions", { "\\loader\\extensions\\a.raw" },
                  std::nullopt, std::nullopt, std::nullopt },
                { "system extensions in both places",
                  { "\\loader\\extensions\\a.raw", "\\EFI\\Linux\\uki.efi.extra.d\\b.raw" }, std::nullopt, u"13",
                  std::nullopt },
                { "a configuration extension in \\loader\\extensions counts for neither sysext",
                  { "\\loader\\extensions\\x.confext.raw", "\\EFI\\Linux\\uki.efi.extra.d\\y.confext.raw" },
                  std::nullopt, std::nullopt, u"12" },
                { "credentials in both places",
                  { "\\loader\\credentials\\a.cred", "\\EFI\\Linux\\uki.efi.extra.d\\b.cred" }, u"12",
                  std::nullopt, std::nullopt },
        };
        fake::Tcg2 &tpm = fake::tcg2(fw);
        tpm.install();
        for (const Case &c : cases) {
                SCOPED_TRACE(c.what);
                // The fixture is shared by all rows. This drops the whole tree, \loader included;
                // add_file() brings back the directories a row needs.
                esp->root.children.clear();
                for (const std::string &f : c.files)
                        esp->add_file(f, "x");
                // A variable left from the previous row would otherwise satisfy, or spoil, the
                // checks of this one.
                fw.variables.clear();
                kernel_ran = false;
                load(with_kernel());
                boot();
                // The kernel image is measured in every row, whatever drop-ins there are.
                EXPECT_EQ(var(u"StubPcrKernelImage"), str16(u"11"));
                // Turns the expected text into the bytes var() returns and keeps nullopt as it is,
                // so that absence compares equal to absence.
                auto as = [&](const std::optional<std::u16string> &v) {
                        return v ? std::optional<Bytes>(str16(*v)) : std::nullopt;
                };
                EXPECT_EQ(var(u"StubPcrKernelParameters"), as(c.parameters));
                EXPECT_EQ(var(u"StubPcrInitRDSysExts"), as(c.sysexts));
                EXPECT_EQ(var(u"StubPcrInitRDConfExts"), as(c.confexts));
        }
}

// One unreadable directory costs its own archive and nothing else: the boot goes on and the other
// credentials arrive.
TEST_F(StubInitrdsTest, FailedArchiveLeavesItsSlotEmptyAndItsFlagAlone) {
        fake::tcg2(fw).install();
        esp->add_file("\\EFI\\Linux\\uki.efi.extra.d\\own.cred", "own");
        esp->add_file("\\loader\\credentials\\g.cred", "global");
        // The path is that of the directory, so listing it fails before any file in it is opened.
        fw.fail(fake::call("File.Read").file("\\loader\\credentials"), EFI_DEVICE_ERROR);
        load(with_kernel());
        boot();
        // The empty slot adds no bytes at all, neither padding nor an archive without files.
        EXPECT_EQ(initrd, dir_archive(".extra/credentials", 0500, 0400, { { "own.cred", "own" } }));
        /* The image's archive was measured and the failed one counts for nothing. */
        EXPECT_EQ(var(u"StubPcrKernelParameters"), str16(u"12"));
        // The complete log of this source file is compared, so the failure must be reported
        // exactly once.
        auto lines = testhelp::log_texts(fw, "src/boot/cpio.cc");
        EXPECT_EQ(lines, std::vector<std::string>{ "Failed to read extra directory of loaded image: Device error" });
}

// An initrd that an earlier loader registered is placed in front of the image's own. With none, or
// with one that cannot be read, the boot continues with "main" alone.
TEST_F(StubInitrdsTest, EarlierLoadersInitrdIsPickedUpUnmeasured) {
        struct Case {
                const char *what;
                // Prepares the firmware for the row. It runs before load() in each round and may
                // capture the fixture by reference, since the table lives no longer than the test
                // body.
                std::function<void()> scene;
                std::string initrd;
                std::vector<std::string> lines;
        } cases[] = {
                { "none", [] {}, "main", { "No previous initrd registered." } },
                { "one", [&] { fake::load_file2(fw).publish(initrd_path, { 'o', 'l', 'd', '!', '!' }); },
                  padded("old!!") + "main", { "Successfully loaded previously registered initrd (5 bytes)." } },
                { "unreadable",
                  [&] {
                          fake::load_file2(fw).publish(initrd_path, { 'o', 'l', 'd' }).read_status = EFI_DEVICE_ERROR;
                  },
                  "main", { "Failed to read previously registered initrd, ignoring." } },
        };
        fake::Tcg2 &tpm = fake::tcg2(fw);
        tpm.install();
        for (const Case &c : cases) {
                SCOPED_TRACE(c.what);
                // The checks below look at everything the console and the event log hold, so both
                // start each round empty.
                fw.clear_console();
                tpm.clear();
                initrd.clear();
                kernel_ran = false;
                // Set to the debug level so that no expected message is held back by its priority.
                log_max_level = LOG_DEBUG;
                c.scene();
                load(with_kernel().section(".initrd", "main"));
                boot();
                EXPECT_EQ(initrd, c.initrd);
                std::vector<std::string> mine;
                // Other functions of the same source file log too; their lines are left out of the
                // comparison.
                for (auto &l : testhelp::log_lines(fw, "src/boot/stub.cc"))
                        if (l.function == "acquire_previous_initrd")
                                mine.push_back(l.text);
                EXPECT_EQ(mine, c.lines);
                // Searches the events of all PCRs for the digest of the five bytes as published.
                // The row "one" is where this could match.
                for (auto &e : tpm.log)
                        EXPECT_NE(e.digest, fake::sha256(std::vector<uint8_t>{ 'o', 'l', 'd', '!', '!' }));
                // The next round must not find this round's initrd. The handles are erased first
                // because the list entries are what names them; clearing the list first would
                // leave them registered.
                for (auto &p : fake::load_file2(fw).list)
                        fw.handles.erase(p->handle);
                fake::load_file2(fw).list.clear();
        }
}

} /* namespace */

namespace {

// Watches every block that goes back to the firmware during a complete boot and searches it for
// the boot secret and for a credential.
TEST_F(StubInitrdsTest, SecretsAreWipedBeforeTheirMemoryGoesBack) {
        fake::FreedMemory &watch = fake::freed_memory(fw);
        watch.install();
        // Long and distinctive, so a match in released memory cannot be chance.
        const std::string credential = "a credential nobody else may read";
        esp->add_file("\\loader\\credentials\\c.cred", credential);
        // Begins with the first credential's text, so one search covers both the global file and
        // the image's own.
        esp->add_file("\\EFI\\Linux\\uki.efi.extra.d\\d.cred", credential + " twice");
        testhelp::install_seed_table(fw, Bytes(32, 0x42));
        load(with_kernel().section(".initrd", "main").section(".osrel", "ID=x\n"));
        boot(); /* the kernel returns: everything is released */
        /* The boot secret as the kernel found it at the end of the initrd. */
        ASSERT_GE(initrd.size(), 124u + 32u);
        // Counted from the end, because the parts in front vary: the trailer takes 124 bytes and
        // the 32 bytes of the secret lie just before it.
        std::string secret = initrd.substr(initrd.size() - 124 - 32, 32);
        // Confirms that the bytes cut out really are the boot secret, by comparing the whole last
        // archive of 120 + 132 + 32 + 124 = 408 bytes. A wrong offset would make the search below
        // pass for no reason.
        EXPECT_EQ(initrd.substr(initrd.size() - 124 - 32 - 132 - 120),
                  extra_file_archive("boot-secret", secret, 0400));
        for (const std::string &s : { secret, credential }) {
                Bytes b(s.begin(), s.end());
                EXPECT_FALSE(watch.contains(b)) << watch.where(b);
        }
}

// Released memory is covered by the test above; this one looks at the stack, where a local copy of
// the secret would outlive the call.
TEST_F(StubInitrdsTest, BootSecretIsNotLeftInTheBootSequencesFrame) {
        testhelp::install_seed_table(fw, Bytes(32, 0x42));
        load(with_kernel().section(".osrel", "ID=x\n"));
        /* Around run() itself: after stub_entry() returns, what ran after run() has written
         * over its frame. */
        EFI_STATUS err = EFI_SUCCESS;
        Bytes stack = testhelp::stack_left_by([&] { err = run(fw.image_handle); });
        EXPECT_EQ(err, EFI_LOAD_ERROR); /* the kernel came back */
        ASSERT_TRUE(kernel_ran);
        /* The boot secret as the kernel found it at the end of the initrd. */
        ASSERT_GE(initrd.size(), 124u + 32u);
        std::string secret = initrd.substr(initrd.size() - 124 - 32, 32);
        // An assertion, because the search below means something just when secret holds the real
        // value.
        ASSERT_EQ(initrd, extra_file_archive("os-release", "ID=x\n") + extra_file_archive("boot-secret", secret, 0400));
        // Searches for the first 16 of the 32 bytes, so a copy whose second half has been
        // overwritten is still found.
        EXPECT_FALSE(testhelp::holds(stack, Bytes(secret.begin(), secret.begin() + 16)));
}

} /* namespace */
