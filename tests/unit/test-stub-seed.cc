/* The boot sequence's random-seed refresh and boot secret: the image loaded from the EFI
 * system partition of a GPT disk, LoaderFeatures bit 6, and what the kernel finds. */
#include <gtest/gtest.h>

#include <memory>

#include "fake-clock.h"
#include "fake-disk.h"
#include "fake-firmware.h"
#include "fake-rng.h"
#include "fake-freed-memory.h"
#include "helpers/firmware-test.h"
#include "helpers/kernel-image.h"
#include "helpers/log-lines.h"
#include "helpers/pe-builder.h"
#include "helpers/seed-table.h"

#include "boot/efi-log.h"
#include "boot/random-seed.h"
#include "boot/stub.h"
#include "boot/util.h"

using namespace zl;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr EFI_GUID ESP_UUID = {
        0x1a2b3c4d, 0xabcd, 0xef01, { 0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x07, 0x18 } };
constexpr EFI_GUID XBOOTLDR_GUID = {
        0xbc13c2ff, 0x59e6, 0x4262, { 0xa3, 0x52, 0xb2, 0x75, 0xfd, 0x6f, 0x71, 0x72 } };
constexpr EFI_GUID XBOOTLDR_UUID = {
        0x22222222, 0x3333, 0x4444, { 0x55, 0x55, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66 } };

// Runs the whole boot entry against a GPT disk with two partitions and looks at three results: the
// seed file on the ESP, the seed table the kernel finds, and the memory freed on the way. The
// image sits on the first partition, so the ESP has to be located through the partition table.
// SetUp must finish before boot(), and a test that wants a random source installs it itself,
// because none is installed here.
struct StubSeedTest : testhelp::FirmwareTest {
        fake::Clock &clock = fake::clock(fw);
        fake::FreedMemory &watch = fake::freed_memory(fw);
        std::unique_ptr<fake::Disk> disk;
        fake::FileSystem *esp = nullptr;
        fake::FileSystem *xbootldr = nullptr;
        pe::Bytes image;
        // A repeating pattern used as the random source. A test also searches freed memory for
        // these 32 bytes, so the source has to be known in advance.
        Bytes rng = Bytes(32, 0x5c);

        /* What the kernel found when it ran. */
        bool kernel_ran = false;
        // Overwritten by each kernel run, and empty when that run found no table. It keeps its old
        // value if the kernel was not entered, so tests check kernel_ran as well.
        std::optional<Bytes> kernel_table;

        void SetUp() override {
                FirmwareTest::SetUp();
                clock.install();
                watch.install();
                disk = std::make_unique<fake::Disk>(fw, 512, 8192, fake::DevicePath().pci_root(0).pci(4, 0));
                /* The image lies on an extended boot loader partition; the ESP is second. */
                disk->write_gpt({ { XBOOTLDR_GUID, XBOOTLDR_UUID, 34, 3999, u"xbootldr" },
                                  { EFI_SYSTEM_PARTITION_GUID, ESP_UUID, 4000, 7999, u"esp" } });
                // Index 0 is the first entry of the list given to write_gpt, so reordering the
                // entries there swaps the two volumes here.
                xbootldr = &disk->add_partition_volume(0);
                esp = &disk->add_partition_volume(1);
                pe::Bytes marker = fw.register_kernel([this](EFI_HANDLE, EFI_SYSTEM_TABLE *) {
                        kernel_ran = true;
                        kernel_table = testhelp::seed_table(fw);
                        return EFI_SUCCESS;
                });
                // The image is a member because the firmware is given its address; a local would
                // be gone before a test calls boot().
                image = pe::Builder().section(".linux", testhelp::kernel_image(marker).file()).image();
                fw.set_loaded_image(image.data(), image.size());
                fw.loaded_image.DeviceHandle = xbootldr->handle;
        }
        void TearDown() override {
                // A seed table outlives the boot that made it, so it is given back before the base
                // class tears the firmware down.
                testhelp::release_config_tables(fw);
                FirmwareTest::TearDown();
        }
        EFI_STATUS boot() { return stub_entry(fw.image_handle, fw.system_table()); }
        void set_loader_features(const Bytes &value) {
                fw.variables[{ LOADER_VENDOR_GUID, u"LoaderFeatures" }] = { 6, value };
        }
        Bytes seed_file() {
                // A missing file and an empty one both give no bytes, so a size of 0 means that no
                // seed was stored.
                fake::FsNode *n = esp->find("\\loader\\random-seed");
                return n ? n->data : Bytes{};
        }
};

TEST_F(StubSeedTest, KernelFindsAFreshSeedAndTheEspKeepsOne) {
        fake::rng(fw).install(rng);
        EXPECT_EQ(boot(), EFI_SUCCESS);
        ASSERT_TRUE(kernel_ran);
        ASSERT_TRUE(kernel_table);
        EXPECT_EQ(kernel_table->size(), 32u);
        EXPECT_EQ(seed_file().size(), 32u);
        // The two seeds must differ, otherwise the file on the disk would reveal what the running
        // kernel was seeded with.
        EXPECT_NE(seed_file(), *kernel_table);
        /* Not on the image's own volume. */
        EXPECT_FALSE(xbootldr->find("\\loader\\random-seed"));
        // Neither the raw random bytes nor the new file contents may remain in memory that was
        // freed.
        EXPECT_FALSE(watch.contains(rng));
        EXPECT_FALSE(watch.contains(seed_file()));
        /* Only the kernel's return is reported. */
        for (const char *file : { "src/boot/stub.cc", "src/boot/random-seed.cc", "src/boot/part-discovery.cc" })
                EXPECT_EQ(testhelp::log_texts(fw, file), std::vector<std::string>{}) << file;
}

// The variable is a little-endian word, so bit 6 is 0x40 of the first byte. The row starting with
// 0xbf, 0xff sets the neighbours of bit 6 but not the bit itself, and the refresh still happens;
// with 0xff throughout it is skipped.
TEST_F(StubSeedTest, LoaderFeaturesBit6MeansTheLoaderRefreshedIt) {
        struct Case {
                const char *name;
                std::optional<Bytes> features;
                bool refreshed;
        } cases[] = {
                { "absent", std::nullopt, true },
                { "bit 6", Bytes{ 0x40, 0, 0, 0, 0, 0, 0, 0 }, false },
                { "all bits", Bytes(8, 0xff), false },
                { "other bits", Bytes{ 0xbf, 0xff, 0, 0, 0, 0, 0, 0x80 }, true },
                /* Not 8 bytes: cannot be read as the feature word, counts as 0. */
                { "short", Bytes{ 0x40, 0, 0, 0 }, true },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.name);
                // Seed file, tables and variables of the previous row go before each boot. A
                // leftover file or table would look like a refresh in a row that expects none.
                esp->root.children.clear();
                testhelp::release_config_tables(fw);
                fw.variables.clear();
                if (c.features)
                        set_loader_features(*c.features);
                fake::rng(fw).install(rng);
                kernel_ran = false;
                boot();
                ASSERT_TRUE(kernel_ran);
                EXPECT_EQ(kernel_table.has_value(), c.refreshed);
                EXPECT_EQ(seed_file().size(), c.refreshed ? 32u : 0u);
        }
}

TEST_F(StubSeedTest, NoRefreshWithoutADeviceOrAnEsp) {
        fake::rng(fw).install(rng);
        fw.loaded_image.DeviceHandle = nullptr;
        boot();
        EXPECT_TRUE(kernel_ran);
        EXPECT_FALSE(kernel_table);

        /* A device that is no partition of a GPT disk. */
        fake::FileSystem &plain = fw.add_file_system();
        // The path has PCI nodes but no partition node, so nothing leads from this device to an
        // ESP, although the disk of the fixture still has one.
        fw.set_device_path(plain.handle, fake::DevicePath().pci_root(0).pci(9, 0).end());
        fw.loaded_image.DeviceHandle = plain.handle;
        kernel_ran = false;
        boot();
        EXPECT_TRUE(kernel_ran);
        EXPECT_FALSE(kernel_table);
        EXPECT_FALSE(plain.find("\\loader"));
        /* Only the kernel's return is reported. */
        for (const char *file : { "src/boot/stub.cc", "src/boot/random-seed.cc", "src/boot/part-discovery.cc" })
                EXPECT_EQ(testhelp::log_texts(fw, file), std::vector<std::string>{}) << file;
}

TEST_F(StubSeedTest, AFailedRefreshDoesNotStopTheBoot) {
        fake::rng(fw).install(rng);
        esp->read_only = false;
        fw.fail(fake::call("File.Write"), EFI_VOLUME_FULL);
        EXPECT_EQ(boot(), EFI_SUCCESS);
        EXPECT_TRUE(kernel_ran);
        // The table stays absent because a seed is handed over only once its successor is stored;
        // otherwise a later boot could start from the same file again.
        EXPECT_FALSE(kernel_table);
}

TEST_F(StubSeedTest, BootSecretIsMadeOnceAndKept) {
        xbootldr->add_dir("\\loader");
        // Returns a copy, so the value of the first boot can still be compared after the second
        // one has run.
        auto variable = [&]() -> std::optional<fake::Variable> {
                auto it = fw.variables.find({ LOADER_VENDOR_GUID, u"LoaderBootSecret" });
                if (it == fw.variables.end())
                        return std::nullopt;
                return it->second;
        };
        auto mixin = [&] {
                fake::FsNode *n = xbootldr->find("\\loader\\boot-secret-mixin");
                return n ? n->data : Bytes{};
        };

        fake::rng(fw).install(rng);
        boot();
        ASSERT_TRUE(kernel_ran);
        auto first = variable();
        ASSERT_TRUE(first);
        // Without the runtime attribute the operating system cannot read the variable once boot
        // services have ended.
        EXPECT_EQ(first->attributes, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);
        EXPECT_EQ(first->data.size(), 32u);
        Bytes first_mixin = mixin();
        EXPECT_EQ(first_mixin.size(), 32u);
        /* The mixin lives on the image's own volume, not on the ESP. */
        EXPECT_FALSE(esp->find("\\loader\\boot-secret-mixin"));
        /* The kernel got the table after both secrets evolved it. */
        ASSERT_TRUE(kernel_table);
        EXPECT_EQ(kernel_table->size(), 32u);

        kernel_ran = false;
        // The second boot finds the variable and the mixin of the first in place and must reuse
        // both rather than replace them.
        boot();
        ASSERT_TRUE(kernel_ran);
        EXPECT_EQ(variable()->data, first->data);
        EXPECT_EQ(variable()->attributes, first->attributes);
        EXPECT_EQ(mixin(), first_mixin);

        for (const Bytes &secret : { first->data, first_mixin })
                EXPECT_FALSE(watch.contains(secret)) << watch.where(secret);
}

TEST_F(StubSeedTest, NoBootSecretWithoutASeed) {
        xbootldr->add_dir("\\loader");
        // No random source is installed and the ESP holds no seed file, so there is nothing to
        // make a secret from. The directory exists, so a missing mixin is not due to a missing
        // place for it.
        boot();
        ASSERT_TRUE(kernel_ran);
        EXPECT_FALSE(fw.variables.count({ LOADER_VENDOR_GUID, u"LoaderBootSecret" }));
        EXPECT_FALSE(xbootldr->find("\\loader\\boot-secret-mixin"));
}

} /* namespace */
