/* Addons: which files of the two directories are taken and in which order, what each addon
 * contributes, the checks that skip one, and every failure on the way; every path releases
 * what it collected and unloads every addon image (the fixture's leak check). */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fake-devicetree.h"
#include "fake-firmware.h"
#include "fake-security.h"
#include "fake-shim.h"
#include "helpers/fdt-builder.h"
#include "helpers/firmware-test.h"
#include "helpers/pe-builder.h"

#include "boot/efi-log.h"
#include "boot/efi-string.h"
#include "boot/stub.h"
#include "boot/util.h"

using namespace zl;
using Sections = std::vector<std::pair<std::string, std::string>>;

namespace {

/* An addon file: a PE32+ image carrying these sections and no code. */
pe::Bytes addon(const Sections &sections) {
        // The stub in the fixture is built with image() because it is handed over as already
        // loaded. An addon is built with file(), since its bytes are placed on the fake volume and
        // have to go through LoadImage.
        pe::Builder b;
        for (auto &[name, data] : sections)
                b.section(name, std::string_view(data));
        return b.file();
}

// Each test puts files on one fake volume, loads one directory (load_dir) or the global and
// sidecar directories together (load_all), then looks at the text, the records and the console.
// The text and records add up across loads, so a test that loads twice and wants separate results
// has to reset them in between.
struct AddonTest : testhelp::FirmwareTest {
        fake::FileSystem *fs = nullptr;
        fake::DevicePath volume = fake::DevicePath().pci_root(0).pci(3, 0);
        pe::Bytes image_path = fake::DevicePath().file(u"\\EFI\\Linux\\uki.efi").end();
        pe::Bytes stub = pe::Builder().section(".linux", "kernel").image();
        // Passed on by load_dir and load_all at the time of the call. NULL stands for a stub
        // without a .uname, with which any addon's .uname is accepted.
        const char *uname = nullptr;

        PoolPtr<CHAR16> text;
        AddonRecords records;

        void SetUp() override {
                FirmwareTest::SetUp();
                fw.set_loaded_image(stub.data(), stub.size());
                fs = &fw.add_file_system();
                // The volume's handle needs a device path of its own: the loader looks it up once
                // per addon to build the full path given to LoadImage.
                fw.set_device_path(fs->handle, volume.end());
                fw.loaded_image.DeviceHandle = fs->handle;
                fw.loaded_image.FilePath = reinterpret_cast<EFI_DEVICE_PATH *>(image_path.data());
        }
        void TearDown() override {
                // The outputs own pool memory, so they are released by hand here. The members
                // themselves are destroyed after the base TearDown has run, which would be too
                // late for its leak check.
                text.reset();
                records.devicetree.reset();
                records.initrd.reset();
                records.ucode.reset();
                /* Every addon image was unloaded again. */
                EXPECT_EQ(fw.images_report(), "");
                FirmwareTest::TearDown();
        }

        void put(const std::string &path, const Sections &sections) {
                fs->add_file(path, addon(sections));
        }
        // Gives the status of a single directory. load_all returns nothing, because a directory
        // that fails there is logged and passed over.
        EFI_STATUS load_dir(const char16_t *dir) {
                return load_addons(fw.image_handle, &fw.loaded_image, dir, uname, &text, &records);
        }
        void load_all() {
                load_all_addons(fw.image_handle, &fw.loaded_image, uname, &text, &records);
        }
        // "<null>" keeps the case where no addon set a text apart from a text that is present but
        // empty.
        std::string addon_text() const {
                return text ? fake::to_utf8(std::u16string(text.get())) : "<null>";
        }
        /* "name=blob" of each record. */
        static std::vector<std::string> list(const NamedAddons &a) {
                // The blob carries no terminator, so its string is built from blob_size, while the
                // filename is read up to its NUL.
                std::vector<std::string> out;
                for (const NamedAddon &r : a)
                        out.push_back(fake::to_utf8(std::u16string(r.filename)) + "=" +
                                      std::string((const char *) r.blob, r.blob_size));
                return out;
        }
        /* The addon files whose contents were read, in order. */
        std::vector<std::string> files_read() {
                std::vector<std::string> out;
                // Directory listings go through File.Read as well and are left out, as are reads
                // that returned nothing. Several reads of one file in a row count once, but a file
                // read again after another one would be listed twice. Each path read must still
                // exist on the volume, since the result of find() is dereferenced.
                for (const fake::FileRead &r : fs->reads)
                        if (r.returned > 0 && !fs->find(r.path)->directory &&
                            (out.empty() || out.back() != r.path))
                                out.push_back(r.path);
                return out;
        }
};

// The suffix is matched without regard to case. Names with a leading dot, names outside ASCII, and
// names that do not end in .addon.efi are left out. Each file's text is its own name, so the
// joined text shows both the choice and the order.
TEST_F(AddonTest, NamesTakenAndTheirOrder) {
        for (const char *name : { "b.addon.efi", "A.ADDON.EFI", ".hidden.addon.efi", "c.efi",
                                  "x.addon.efi.bak", "\xc3\xa9.addon.efi" })
                put(std::string("\\loader\\addons\\") + name, { { ".cmdline", name } });
        // The name fits, but a directory is no addon.
        fs->add_dir("\\loader\\addons\\d.addon.efi");
        /* 256 units is one too many; 255 is taken. */
        std::string long_name(256 - 10, 'l'), ok_name(255 - 10, 'k');
        // The suffix is 10 units long: 246 + 10 = 256 for the refused name, 245 + 10 = 255 for the
        // accepted one.
        put("\\loader\\addons\\" + long_name + ".addon.efi", { { ".cmdline", "long" } });
        put("\\loader\\addons\\" + ok_name + ".addon.efi", { { ".cmdline", "ok" } });

        EXPECT_EQ(load_dir(u"\\loader\\addons"), EFI_SUCCESS);
        /* Upper case sorts first; then by code unit. */
        EXPECT_EQ(addon_text(), "A.ADDON.EFI b.addon.efi ok");
        // The refused names do not show up among the reads, so the choice is made from the
        // directory entry before a file's contents are touched.
        EXPECT_EQ(files_read(), (std::vector<std::string>{
                                        "\\loader\\addons\\A.ADDON.EFI",
                                        "\\loader\\addons\\b.addon.efi",
                                        "\\loader\\addons\\" + ok_name + ".addon.efi",
                                }));
        EXPECT_EQ(fw.console_lines(), std::vector<std::string>{});
}

// With 47 names the list has to grow beyond 16, 31 and 46 entries. The files are added from n46
// down to n00 and expected back in ascending order, and each payload is its own file name, so a
// name that lost its place or its blob would show.
TEST_F(AddonTest, NameListGrowsPastEachStep) {
        /* The list grows 16 names at a time: 16, 31, 46. */
        std::string expected;
        for (int i = 0; i < 47; i++) {
                char name[32];
                snprintf(name, sizeof name, "n%02d.addon.efi", 46 - i);
                put(std::string("\\loader\\addons\\") + name, { { ".initrd", name } });
        }
        EXPECT_EQ(load_dir(u"\\loader\\addons"), EFI_SUCCESS);
        std::vector<std::string> got = list(records.initrd);
        // Stops the test on a wrong count, as the loop below indexes up to 46.
        ASSERT_EQ(got.size(), 47u);
        for (int i = 0; i < 47; i++) {
                char name[32];
                snprintf(name, sizeof name, "n%02d.addon.efi", i);
                EXPECT_EQ(got[i], std::string(name) + "=" + name);
        }
}

TEST_F(AddonTest, GlobalTextFirstThenSidecar) {
        // The tab becomes a space and the outer blanks are trimmed, so " global\tone " yields
        // "global one". One space then joins it to the sidecar's text.
        put("\\loader\\addons\\g.addon.efi", { { ".cmdline", " global\tone " } });
        put("\\EFI\\Linux\\uki.efi.extra.d\\s.addon.efi", { { ".cmdline", "sidecar" } });
        /* Credentials and other files in the sidecar directory are not addons. */
        fs->add_file("\\EFI\\Linux\\uki.efi.extra.d\\x.cred", "secret");
        load_all();
        EXPECT_EQ(addon_text(), "global one sidecar");
        EXPECT_EQ(fw.console_lines(), std::vector<std::string>{});
}

TEST_F(AddonTest, BootCounterIsNotPartOfTheSidecarDirectory) {
        // The counter "+3-1" is cut out of uki+3-1.efi before ".extra.d" is appended, so the same
        // directory serves the image however often its counter changes.
        image_path = fake::DevicePath().file(u"\\EFI\\Linux\\uki+3-1.efi").end();
        fw.loaded_image.FilePath = reinterpret_cast<EFI_DEVICE_PATH *>(image_path.data());
        put("\\EFI\\Linux\\uki.efi.extra.d\\s.addon.efi", { { ".cmdline", "sidecar" } });
        load_all();
        EXPECT_EQ(addon_text(), "sidecar");
}

// The separator is added whenever there is already some text, even if the new piece is empty: "a",
// "" and "b" become "a", "a " and "a  b", with two spaces.
TEST_F(AddonTest, EmptyTextsKeepTheirSpaces) {
        put("\\loader\\addons\\1.addon.efi", { { ".cmdline", "a" } });
        /* A text that is empty once normalised (a section of size 0 would be no section). */
        put("\\loader\\addons\\2.addon.efi", { { ".cmdline", " \t" }, { ".initrd", "i" } });
        put("\\loader\\addons\\3.addon.efi", { { ".cmdline", "b" } });
        EXPECT_EQ(load_dir(u"\\loader\\addons"), EFI_SUCCESS);
        EXPECT_EQ(addon_text(), "a  b");
        /* Empty texts before the first non-empty one add no space. */
        text.reset();
        // The second addon brings its initrd again on the next load, so the record from the first
        // load is dropped along with the text.
        records.initrd.reset();
        // One NUL byte makes a section of size 1 whose text is empty. The first two addons are now
        // both empty, and "b" comes out without leading spaces.
        fs->find("\\loader\\addons\\1.addon.efi")->data = addon({ { ".cmdline", std::string(1, '\0') } });
        EXPECT_EQ(load_dir(u"\\loader\\addons"), EFI_SUCCESS);
        EXPECT_EQ(addon_text(), "b");
}

TEST_F(AddonTest, TextBeyondUffffIsDroppedAndTextStopsAtNul) {
        // This literal is converted to a string up to its NUL, so the section made here ends after
        // "y". The file's data is replaced in the next statement.
        put("\\loader\\addons\\a.addon.efi", { { ".cmdline", "x\xf0\x9f\x98\x80y\0tail" } });
        // The explicit length carries the NUL into the section: 1 byte for "x", 4 for the
        // character beyond U+FFFF, 1 for "y", 1 for the NUL and 3 of the tail make 10. The wide
        // character vanishes without a replacement, leaving "xy".
        fs->find("\\loader\\addons\\a.addon.efi")->data =
                addon({ { ".cmdline", std::string("x\xf0\x9f\x98\x80y\0tail", 10) } });
        EXPECT_EQ(load_dir(u"\\loader\\addons"), EFI_SUCCESS);
        EXPECT_EQ(addon_text(), "xy");
}

TEST_F(AddonTest, RecordsBySection) {
        // A .dtbauto is compared with the tree the firmware publishes, so this has to be in place
        // before the load.
        fake::devicetree(fw).publish(fdt::tree_with_compatible({ "acme,board" }));
        put("\\loader\\addons\\a.addon.efi",
            { { ".dtb", "tree-a" }, { ".initrd", "initrd-a" }, { ".ucode", "ucode-a" } });
        /* A .dtbauto that suits no machine is passed over for the .dtb beside it. */
        put("\\loader\\addons\\b.addon.efi", { { ".dtbauto", "auto-b" }, { ".dtb", "tree-b" } });
        put("\\loader\\addons\\c.addon.efi", { { ".ucode", "ucode-c" } });
        /* One that matches the firmware's tree is the addon's one tree, over the .dtb. */
        fdt::Bytes matching = fdt::tree_with_compatible({ "acme,board" });
        // The .dtb comes first in the file and still loses, so the match decides and not the order
        // of the sections.
        put("\\loader\\addons\\d.addon.efi",
            { { ".dtb", "tree-d" }, { ".dtbauto", std::string(matching.begin(), matching.end()) } });
        EXPECT_EQ(load_dir(u"\\loader\\addons"), EFI_SUCCESS);
        EXPECT_EQ(list(records.devicetree),
                  (std::vector<std::string>{ "a.addon.efi=tree-a", "b.addon.efi=tree-b",
                                             "d.addon.efi=" + std::string(matching.begin(), matching.end()) }));
        EXPECT_EQ(list(records.initrd), (std::vector<std::string>{ "a.addon.efi=initrd-a" }));
        EXPECT_EQ(list(records.ucode),
                  (std::vector<std::string>{ "a.addon.efi=ucode-a", "c.addon.efi=ucode-c" }));
        EXPECT_EQ(addon_text(), "<null>");
}

// The addons run in name order, and each of the first five is dropped at a different point or for
// a different reason. The sixth shows that none of them ends the directory.
TEST_F(AddonTest, SkippedAddonsWithTheirLines) {
        // Lets the lines of lower priority reach the console too.
        log_max_level = LOG_DEBUG;
        put("\\loader\\addons\\1.addon.efi", { { ".efifw", "fw" } });
        // A .dtbauto that matches nothing does not count as applicable, and neither does .splash.
        put("\\loader\\addons\\2.addon.efi", { { ".splash", "BM" }, { ".dtbauto", "unmatched" } });
        put("\\loader\\addons\\3.addon.efi", { { ".linux", "kernel" }, { ".cmdline", "uki" } });
        // Without any applicable section the general line is printed, so that check comes before
        // the one for a UKI. The third addon has a .cmdline and gets as far as the UKI check.
        put("\\loader\\addons\\4.addon.efi", { { ".linux", "kernel" } });
        // The firmware still loads this image. It fails later, when its sections are looked up,
        // hence "Unable to locate" and not "Failed to read".
        pe::Bytes broken = pe::Builder().section(".cmdline", "broken").number_of_rva_and_sizes(2).file();
        fs->add_file("\\loader\\addons\\5.addon.efi", broken);
        put("\\loader\\addons\\6.addon.efi", { { ".cmdline", "taken" } });
        EXPECT_EQ(load_dir(u"\\loader\\addons"), EFI_SUCCESS);
        EXPECT_EQ(addon_text(), "taken");
        EXPECT_EQ(messages(), (std::vector<std::string>{
                                      "No applicable .cmdline/.dtb/.dtbauto/.initrd/.ucode sections found in 1.addon.efi, ignoring.",
                                      "No applicable .cmdline/.dtb/.dtbauto/.initrd/.ucode sections found in 2.addon.efi, ignoring.",
                                      "3.addon.efi is a UKI, not an addon, ignoring.",
                                      "No applicable .cmdline/.dtb/.dtbauto/.initrd/.ucode sections found in 4.addon.efi, ignoring.",
                                      "Unable to locate embedded .cmdline/.dtb/.dtbauto/.efifw/.initrd/.ucode sections in 5.addon.efi, ignoring: Load error",
                              }));
        /* The lines carry the step's module and name. */
        for (const std::string &l : fw.console_lines())
                EXPECT_TRUE(testing::internal::RE::PartialMatch(l, "^src/boot/stub\\.cc:[0-9]+@load_addons: "))
                        << l;
}

// The addon's .uname has to be a prefix of the stub's, and a NUL ends it early. "6.1" suits
// "6.1.0" because three characters agree. "6.1.0" does not suit "6.1", which ends where the addon
// still has a ".".
TEST_F(AddonTest, KernelReleaseMustMatch) {
        struct Case {
                const char *stub_uname; /* NULL: the stub has no .uname */
                std::string addon_uname;
                bool taken;
        } cases[] = {
                { "6.1.0", "6.1.0", true },
                /* Compared only as far as the addon's .uname reaches. */
                { "6.1.0", "6.1", true },
                { "6.1.0", std::string("6.1.0\0x", 7), true },
                { "6.1.0", "6.2", false },
                { "6.1", "6.1.0", false },
                { nullptr, "anything", true },
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.addon_uname);
                // Console and text carry over between the cases, so both start empty for each one.
                fw.clear_console();
                text.reset();
                uname = c.stub_uname;
                fs->add_file("\\loader\\addons\\a.addon.efi",
                             addon({ { ".uname", c.addon_uname }, { ".cmdline", "a" } }));
                EXPECT_EQ(load_dir(u"\\loader\\addons"), EFI_SUCCESS);
                EXPECT_EQ(addon_text(), c.taken ? "a" : "<null>");
                if (c.taken)
                        EXPECT_EQ(fw.console_lines(), std::vector<std::string>{});
                else
                        EXPECT_EQ(messages(), std::vector<std::string>{
                                                      ".uname mismatch between a.addon.efi and UKI, ignoring" });
        }
}

TEST_F(AddonTest, NoDirectoryVolumeOrDeviceIsNoError) {
        /* No directory on the volume. */
        EXPECT_EQ(load_dir(u"\\loader\\addons"), EFI_SUCCESS);
        /* An empty directory. */
        fs->add_dir("\\loader\\addons");
        EXPECT_EQ(load_dir(u"\\loader\\addons"), EFI_SUCCESS);
        /* A device without a file system. */
        fw.loaded_image.DeviceHandle = fw.new_handle();
        // A UEFI handle exists only while it carries a protocol. This one gets a protocol that is
        // not a file system, so the lookup fails for want of a file system and not because the
        // handle is invalid.
        fw.install_protocol(fw.loaded_image.DeviceHandle, EFI_LOADED_IMAGE_PROTOCOL_GUID,
                            &fw.loaded_image);
        EXPECT_EQ(load_dir(u"\\loader\\addons"), EFI_SUCCESS);
        /* No device at all. */
        fw.loaded_image.DeviceHandle = nullptr;
        EXPECT_EQ(load_dir(u"\\loader\\addons"), EFI_SUCCESS);
        EXPECT_EQ(fw.console_lines(), std::vector<std::string>{});
        EXPECT_EQ(addon_text(), "<null>");
}

TEST_F(AddonTest, AddonsPathThatIsAFile) {
        // The open succeeds on a plain file, so the type has to be checked. load_all prints a
        // second line for the directory as a whole and still goes on to the sidecar.
        fs->add_file("\\loader\\addons", "not a directory");
        put("\\EFI\\Linux\\uki.efi.extra.d\\s.addon.efi", { { ".cmdline", "sidecar" } });
        load_all();
        EXPECT_EQ(messages(), (std::vector<std::string>{
                                      "Failed to open addons directory '\\loader\\addons': Load error",
                                      "Error loading global addons, ignoring: Load error",
                              }));
        EXPECT_EQ(addon_text(), "sidecar");
}

TEST_F(AddonTest, VolumeThatCannotBeOpened) {
        // The failure strikes once. The sidecar lies on the same volume and still loads, so each
        // directory opens the volume for itself.
        fw.fail(fake::call("SimpleFileSystem.OpenVolume"), EFI_DEVICE_ERROR);
        put("\\EFI\\Linux\\uki.efi.extra.d\\s.addon.efi", { { ".cmdline", "sidecar" } });
        load_all();
        EXPECT_EQ(messages(), (std::vector<std::string>{
                                      "Unable to open root directory: Device error",
                                      "Error loading global addons, ignoring: Device error",
                              }));
        EXPECT_EQ(addon_text(), "sidecar");
}

TEST_F(AddonTest, DirectoryReadError) {
        put("\\loader\\addons\\a.addon.efi", { { ".cmdline", "a" } });
        put("\\loader\\addons\\b.addon.efi", { { ".cmdline", "b" } });
        // The first read returns the entry for a.addon.efi, and the second one fails with that
        // name already in the list.
        fw.fail(fake::call("File.Read").file("\\loader\\addons").nth(2), EFI_DEVICE_ERROR);
        EXPECT_EQ(load_dir(u"\\loader\\addons"), EFI_DEVICE_ERROR);
        EXPECT_EQ(messages(), std::vector<std::string>{
                                      "Failed to read addons directory of loaded image: Device error" });
        /* Nothing was loaded from a list that could not be finished. */
        EXPECT_EQ(addon_text(), "<null>");
}

/* For each name freed, whether the addons directory was still open. */
fake::FileSystem *watched_fs = nullptr;
// These are globals because the hook is installed as a plain function pointer in the boot services
// table and cannot carry state.
std::vector<std::pair<std::string, bool>> names_freed;
EFI_STATUS (*pool_release)(void *) = nullptr;
EFI_STATUS free_pool_watching_names(void *p) {
        auto it = fake::Firmware::current().pool.find(p);
        // Names are recognised by their block size: 11 characters and a NUL are 12 units, or 24
        // bytes. b.addon.efi has the same size and would be caught too.
        if (it != fake::Firmware::current().pool.end() && it->second.size == sizeof(u"a.addon.efi")) {
                bool dir_open = false;
                for (const std::string &path : watched_fs->open_paths())
                        dir_open = dir_open || path == "\\loader\\addons";
                // The name is copied before the block goes back to the pool below.
                names_freed.push_back({ fake::to_utf8(std::u16string(static_cast<const char16_t *>(p))), dir_open });
        }
        return pool_release(p);
}

TEST_F(AddonTest, DirectoryReadErrorReleasesTheListedNamesBeforeTheDirectoryCloses) {
        put("\\loader\\addons\\a.addon.efi", { { ".cmdline", "a" } });
        put("\\loader\\addons\\b.addon.efi", { { ".cmdline", "b" } });
        fw.fail(fake::call("File.Read").file("\\loader\\addons").nth(2), EFI_DEVICE_ERROR);
        FileHandle root;
        ASSERT_EQ(open_volume(fs->handle, root.out()), EFI_SUCCESS);
        // The hook reads watched_fs and calls pool_release, so both are set before it is
        // installed.
        watched_fs = fs;
        names_freed.clear();
        pool_release = BS->FreePool;
        BS->FreePool = free_pool_watching_names;
        StringList names;
        EFI_STATUS err = load_addons_from_dir(root, u"\\loader\\addons", &names);
        // Taken out right after the call, so that what the test and the fixture free later is not
        // recorded.
        BS->FreePool = pool_release;
        EXPECT_EQ(err, EFI_DEVICE_ERROR);
        /* The one name listed before the failed read went, with the directory still open,
         * and the output stayed empty. */
        EXPECT_EQ(names_freed, (std::vector<std::pair<std::string, bool>>{ { "a.addon.efi", true } }));
        EXPECT_TRUE(names.empty());
        // The root is still open because this test holds it. The addons directory was closed by
        // the loader.
        EXPECT_EQ(fs->open_paths(), std::vector<std::string>{ "\\" });
        EXPECT_EQ(messages(), std::vector<std::string>{
                                      "Failed to read addons directory of loaded image: Device error" });
}

TEST_F(AddonTest, DevicePathThatCannotBeMadeEndsTheDirectory) {
        put("\\loader\\addons\\a.addon.efi", { { ".cmdline", "a" } });
        put("\\loader\\addons\\b.addon.efi", { { ".cmdline", "b" } });
        // There is one such lookup per addon, so the second belongs to b.addon.efi. The error is
        // returned, but what a.addon.efi contributed stays.
        fw.fail(fake::call("HandleProtocol").protocol(EFI_DEVICE_PATH_PROTOCOL_GUID).handle(fs->handle).nth(2),
                EFI_UNSUPPORTED);
        EXPECT_EQ(load_dir(u"\\loader\\addons"), EFI_UNSUPPORTED);
        EXPECT_EQ(addon_text(), "a");
        EXPECT_EQ(messages(), std::vector<std::string>{
                                      "Error making device path for \\loader\\addons\\b.addon.efi: Unsupported" });
}

TEST_F(AddonTest, FailedLoadSkipsOnlyThatAddon) {
        put("\\loader\\addons\\a.addon.efi", { { ".cmdline", "a" } });
        put("\\loader\\addons\\b.addon.efi", { { ".cmdline", "b" } });
        put("\\loader\\addons\\c.addon.efi", { { ".cmdline", "c" } });
        // The second LoadImage is that of b.addon.efi. Unlike a device path that cannot be made, a
        // refused load is treated as a fault of that one file.
        fw.fail(fake::call("LoadImage").nth(2), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(load_dir(u"\\loader\\addons"), EFI_SUCCESS);
        EXPECT_EQ(addon_text(), "a c");
        EXPECT_EQ(messages(), std::vector<std::string>{
                                      "Failed to read 'b.addon.efi' from '\\loader\\addons\\b.addon.efi', ignoring: Out of resources" });
}

TEST_F(AddonTest, MissingLoadedImageProtocolEndsTheDirectory) {
        put("\\loader\\addons\\a.addon.efi", { { ".cmdline", "a" }, { ".initrd", "ia" } });
        put("\\loader\\addons\\b.addon.efi", { { ".cmdline", "b" } });
        put("\\loader\\addons\\c.addon.efi", { { ".cmdline", "c" } });
        put("\\EFI\\Linux\\uki.efi.extra.d\\s.addon.efi", { { ".cmdline", "s" } });
        // The second lookup is made on the image of b.addon.efi, which is loaded by then and still
        // has to be unloaded on this way out. The failure ends the global directory, with the
        // results of a.addon.efi kept, and the sidecar follows as usual.
        fw.fail(fake::call("HandleProtocol").protocol(EFI_LOADED_IMAGE_PROTOCOL_GUID).nth(2),
                EFI_UNSUPPORTED);
        load_all();
        EXPECT_EQ(addon_text(), "a s");
        EXPECT_EQ(list(records.initrd), std::vector<std::string>{ "a.addon.efi=ia" });
        EXPECT_EQ(messages(), (std::vector<std::string>{
                                      "Failed to find protocol in b.addon.efi: Unsupported",
                                      "Error loading global addons, ignoring: Unsupported",
                              }));
        /* The third addon of the directory was not read. */
        for (const std::string &f : files_read())
                EXPECT_NE(f, "\\loader\\addons\\c.addon.efi");
}

TEST_F(AddonTest, FailedUnloadDoesNotStopTheDirectory) {
        put("\\loader\\addons\\a.addon.efi", { { ".cmdline", "a" } });
        put("\\loader\\addons\\b.addon.efi", { { ".cmdline", "b" } });
        // Strikes the first unload, that of a.addon.efi. Its text has been taken by then, and no
        // line is printed.
        fw.fail(fake::call("UnloadImage"), EFI_DEVICE_ERROR);
        EXPECT_EQ(load_dir(u"\\loader\\addons"), EFI_SUCCESS);
        EXPECT_EQ(addon_text(), "a b");
        EXPECT_EQ(fw.console_lines(), std::vector<std::string>{});
        /* The firmware kept the first image; the second was unloaded. */
        ASSERT_EQ(fw.images.size(), 1u);
        // The test unloads the image that stayed behind, or TearDown would report it.
        EXPECT_EQ(BS->UnloadImage(fw.images.begin()->first), EFI_SUCCESS);
}

TEST_F(AddonTest, SecureBootRefusesAnUnsignedAddonAndUsesASignedOne) {
        fw.set_secure_boot(true);
        fake::security(fw).install(true, true);
        put("\\loader\\addons\\signed.addon.efi", { { ".cmdline", "signed" } });
        put("\\loader\\addons\\unsigned.addon.efi", { { ".cmdline", "unsigned" } });
        // The fake knows a signed image by its bytes, so the file has to be added before its data
        // can be entered here.
        fake::security(fw).signed_images.push_back(fs->find("\\loader\\addons\\signed.addon.efi")->data);
        EXPECT_EQ(load_dir(u"\\loader\\addons"), EFI_SUCCESS);
        EXPECT_EQ(addon_text(), "signed");
        EXPECT_EQ(messages(), std::vector<std::string>{
                                      "Failed to read 'unsigned.addon.efi' from '\\loader\\addons\\unsigned.addon.efi', ignoring: Security violation" });
        /* The refused image came back loaded and was unloaded (TearDown checks). */
}

TEST_F(AddonTest, UnderShimTheAddonIsVerifiedByShim) {
        fw.set_secure_boot(true);
        fake::security(fw).install(true, true);
        fake::shim(fw).install_lock();
        put("\\loader\\addons\\a.addon.efi", { { ".cmdline", "shim-signed" } });
        put("\\loader\\addons\\b.addon.efi", { { ".cmdline", "unknown" } });
        /* Only shim knows the first; the firmware's own database knows neither. */
        fake::shim(fw).signed_images.push_back(fs->find("\\loader\\addons\\a.addon.efi")->data);
        EXPECT_EQ(load_dir(u"\\loader\\addons"), EFI_SUCCESS);
        EXPECT_EQ(addon_text(), "shim-signed");
        // Guards the access to messages()[0]. The next check compares just the start of the line
        // and leaves the error's name open.
        ASSERT_EQ(messages().size(), 1u);
        EXPECT_EQ(messages()[0].rfind("Failed to read 'b.addon.efi' from '\\loader\\addons\\b.addon.efi', ignoring: ", 0), 0u);
}

TEST_F(AddonTest, NamedAddonArrayRelease) {
        NamedAddons a;
        // Resetting an array that holds nothing is allowed.
        a.reset();
        // The array takes over both the name and the blob, and reset() frees them. A record with
        // no blob is accepted as well.
        a.push({ xstrdup16(u"a"), xmalloc(3), 3 });
        a.push({ xstrdup16(u"b"), nullptr, 0 });
        a.reset();
        EXPECT_EQ(fw.leak_report(), "");
}

} /* namespace */
