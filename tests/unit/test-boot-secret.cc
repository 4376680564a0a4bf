/* The boot secret: known answers computed here from the documented hash inputs, the first
 * and the second boot, every way a stored secret can be refused or fail to be made, the OS id
 * taken from .osrel, and that no secret is left in memory given back to the pool. */
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <cstring>
#include <optional>

#include "fake-firmware.h"
#include "fake-freed-memory.h"
#include "helpers/expect-assertion.h"
#include "helpers/firmware-test.h"
#include "helpers/log-lines.h"
#include "helpers/seed-table.h"
#include "helpers/stack-snapshot.h"

#include "boot/boot-secret.h"
#include "boot/efi-log.h"
#include "boot/util.h"

using namespace zl;
using testhelp::halts_with_assertion;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr const char *boot_secret_cc = "src/boot/boot-secret.cc";
constexpr const char *mixin = "\\loader\\boot-secret-mixin";
const std::string mixin_text = "'\\loader\\boot-secret-mixin'";

// Byte i is start + 29 * i modulo 256, so pattern(3, 5) is 5, 34, 63. As 29 is odd, no byte value
// comes twice in the first 256, and a shifted or shortened copy does not compare equal.
Bytes pattern(size_t n, uint8_t start) {
        Bytes b(n);
        for (size_t i = 0; i < n; i++)
                b[i] = uint8_t(start + i * 29);
        return b;
}

// The label goes in without its NUL and with no separator before rest, so the hashed message is
// exactly the two run together.
Bytes sha256(const std::string &label, const Bytes &rest) {
        Bytes m(label.begin(), label.end());
        m.insert(m.end(), rest.begin(), rest.end());
        Bytes out(SHA256_DIGEST_LENGTH);
        SHA256(m.data(), m.size(), out.data());
        return out;
}

/* The table as hashed: its 4-byte size field as stored, then its seed. */
Bytes table_input(const Bytes &seed) {
        // The size is copied in the host's byte order, as the table itself stores it: on a
        // little-endian host a 32-byte seed gives 20 00 00 00 and then the seed, 36 bytes in
        // total.
        uint32_t n = uint32_t(seed.size());
        Bytes b(4);
        std::memcpy(b.data(), &n, 4);
        b.insert(b.end(), seed.begin(), seed.end());
        return b;
}

Bytes make_secret(const Bytes &seed) {
        return sha256("zelmora-stub random seed make secret label v1", table_input(seed));
}

// The digest overwrites the first 32 bytes and the rest stays, so a 48-byte seed keeps its last
// 16. The seed must hold at least 32 bytes, or the copy would run past the end of out.
Bytes evolve(const Bytes &seed) {
        Bytes d = sha256("zelmora-stub random seed evolve label v1", table_input(seed));
        Bytes out = seed;
        std::copy(d.begin(), d.end(), out.begin());
        return out;
}

// The message is the label, both secrets, the id's length as eight little-endian bytes, and the
// id. For "zelmora" the length is 07 and seven zero bytes; an empty id still adds its eight zero
// bytes. The length is held in 64 bits so that the shift by 56 is defined.
Bytes derive(const Bytes &efivar, const Bytes &mixin_secret, const std::string &id) {
        Bytes m = efivar;
        m.insert(m.end(), mixin_secret.begin(), mixin_secret.end());
        uint64_t n = id.size();
        for (int i = 0; i < 8; i++)
                m.push_back(uint8_t(n >> (8 * i)));
        m.insert(m.end(), id.begin(), id.end());
        return sha256("zelmora-stub derive secret label v1", m);
}

// Fixture for boots against a fake firmware with one file system. A test records in secrets the
// values that must not survive in freed pool memory, and TearDown looks for them there, so a test
// that makes or stores a secret gets this check without asking for it.
struct BootSecretTest : testhelp::FirmwareTest {
        fake::FreedMemory &watch = fake::freed_memory(fw);
        fake::FileSystem &volume = fw.add_file_system();
        // The os-release text starts 64 bytes into the image, and osrel gives its length and then
        // that offset. osrel is computed from image_bytes, so it has to be declared after it.
        std::string image_bytes = std::string(64, '\0') + "NAME=Zelmora\nID=zelmora\nVERSION_ID=1\n";
        PeSectionLocation osrel{ image_bytes.size() - 64, 64, 0, 0 };
        Bytes seed = pattern(32, 0x31);
        Bytes secret = Bytes(32, 0xEE); /* the output, a sentinel until written */
        std::vector<Bytes> secrets;

        void SetUp() override {
                FirmwareTest::SetUp();
                watch.install();
                log_max_level = LOG_DEBUG;
                fw.set_loaded_image(image_bytes.data(), image_bytes.size());
                fw.loaded_image.DeviceHandle = volume.handle;
                volume.add_dir("\\loader");
        }
        void TearDown() override {
                // The last output is checked like the recorded values; one that still is the
                // sentinel was not written and is skipped. The search comes before the tables are
                // released, so it sees what the code under test freed and not this cleanup, and
                // the release comes before the base TearDown, so that the blocks do not count as
                // leaks.
                secrets.push_back(secret);
                for (auto &s : secrets)
                        if (s != Bytes(32, 0xEE))
                                EXPECT_FALSE(watch.contains(s)) << watch.where(s);
                testhelp::release_config_tables(fw);
                FirmwareTest::TearDown();
        }

        // Assigning the string may move its buffer and changes its length, so the loaded image and
        // osrel are both set again.
        void set_osrel(const std::string &text) {
                image_bytes = std::string(64, '\0') + text;
                fw.set_loaded_image(image_bytes.data(), image_bytes.size());
                osrel = { text.size(), 64, 0, 0 };
        }
        void with_table(const Bytes &s) {
                seed = s;
                testhelp::install_seed_table(fw, s);
        }
        EFI_STATUS prepare(const PeSectionLocation *section) {
                return prepare_boot_secret(&fw.loaded_image, section, secret.data());
        }
        EFI_STATUS prepare() { return prepare(&osrel); }
        std::optional<fake::Variable> variable() {
                auto it = fw.variables.find({ LOADER_VENDOR_GUID, u"LoaderBootSecret" });
                if (it == fw.variables.end())
                        return std::nullopt;
                return it->second;
        }
        // Writes the map directly instead of calling SetVariable, so that attributes and sizes the
        // code refuses can be stored too. The default 3 is non-volatile (1) plus boot-service
        // access (2), the attributes a good secret has.
        void set_variable(const Bytes &value, uint32_t attributes = 3) {
                fw.variables[{ LOADER_VENDOR_GUID, u"LoaderBootSecret" }] = { attributes, value };
                secrets.push_back(value);
        }
        // A missing file and an empty one both come back as no bytes; where the difference
        // matters, tests ask volume.find().
        Bytes mixin_file() {
                fake::FsNode *n = volume.find(mixin);
                return n ? n->data : Bytes{};
        }
        std::vector<std::string> messages() { return testhelp::log_texts(fw, boot_secret_cc); }
        // A test that calls prepare() again after a success has to put the sentinel back first, or
        // the earlier output would fail this check.
        void expect_untouched() {
                EXPECT_EQ(secret, Bytes(32, 0xEE));
        }
};



// Making a secret uses up one state of the table: the variable comes from seed0, which evolves to
// seed1, and the file from seed1, which evolves to seed2. So the two secrets differ, and the table
// that remains is one from which neither was made directly.
TEST_F(BootSecretTest, FirstBootMakesBothSecretsAndEvolvesTheTableTwice) {
        // 32 is the smallest seed accepted; 48 shows that the bytes behind the first 32 go into
        // both hashes and stay in the table.
        for (size_t seed_size : { 32, 48 }) {
                SCOPED_TRACE(seed_size);
                // Without this the second round would find the variable and the file of the first
                // and make nothing.
                fw.variables.clear();
                volume.root.children.clear();
                volume.add_dir("\\loader");
                testhelp::release_config_tables(fw);
                Bytes seed0 = pattern(seed_size, 0x31);
                with_table(seed0);

                ASSERT_EQ(prepare(), EFI_SUCCESS);
                Bytes efivar = make_secret(seed0);
                Bytes seed1 = evolve(seed0);
                Bytes mixin_secret = make_secret(seed1);
                Bytes seed2 = evolve(seed1);
                secrets.push_back(efivar);
                secrets.push_back(mixin_secret);

                auto v = variable();
                ASSERT_TRUE(v);
                EXPECT_EQ(v->attributes, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);
                EXPECT_EQ(v->data, efivar);
                EXPECT_EQ(mixin_file(), mixin_secret);
                EXPECT_EQ(*testhelp::seed_table(fw), seed2);
                EXPECT_EQ(secret, derive(efivar, mixin_secret, "zelmora"));
                EXPECT_EQ(messages(), std::vector<std::string>{ "Failed to read LoaderBootSecret EFI variable: Not found" });
                fw.clear_console();
        }
}

TEST_F(BootSecretTest, SecondBootReusesBothUnchanged) {
        with_table(seed);
        ASSERT_EQ(prepare(), EFI_SUCCESS);
        Bytes first = secret;
        Bytes stored_var = variable()->data, stored_file = mixin_file();
        secrets.push_back(stored_var);
        secrets.push_back(stored_file);

        /* The next boot's table is another one; it is not evolved. */
        Bytes other = pattern(32, 0x99);
        // If the second call drew on the table, this other seed would change a stored value, the
        // output or the table itself.
        testhelp::install_seed_table(fw, other);
        fw.clear_console();
        // Puts the sentinel back, so that the comparison with first cannot pass on the output of
        // the first call.
        secret = Bytes(32, 0xEE);
        ASSERT_EQ(prepare(), EFI_SUCCESS);
        EXPECT_EQ(secret, first);
        EXPECT_EQ(variable()->data, stored_var);
        EXPECT_EQ(mixin_file(), stored_file);
        EXPECT_EQ(*testhelp::seed_table(fw), other);
        EXPECT_EQ(messages(), std::vector<std::string>{});
        EXPECT_EQ(secret, derive(stored_var, stored_file, "zelmora"));
}

// A 31-byte seed is one byte short of a SHA-256 digest. Both cases end before something is stored:
// a variable or file made from a bad table would be kept by later boots.
TEST_F(BootSecretTest, NoUsableTable) {
        struct {
                std::optional<Bytes> seed;
                const char *message;
        } cases[] = {
                { std::nullopt, "No random seed available, not creating a boot secret." },
                { pattern(31, 1), "Random seed is available, but too short." },
        };
        for (auto &c : cases) {
                testhelp::release_config_tables(fw);
                if (c.seed)
                        with_table(*c.seed);
                fw.clear_console();
                EXPECT_EQ(prepare(), EFI_NOT_FOUND);
                EXPECT_EQ(messages(), std::vector<std::string>{ c.message });
                expect_untouched();
                EXPECT_FALSE(variable());
                EXPECT_FALSE(volume.find(mixin));
        }
}

// The table is good in each case, yet a refused variable is not replaced from it: the value and
// attributes stay and the mixin file is not made. 7 adds runtime access to the right 3, 2 lacks
// non-volatile, and 0x23 & 7 is 3. 16 and 33 bytes stand below and above the 32 wanted.
TEST_F(BootSecretTest, StoredVariableOfTheWrongShapeIsRefusedAndKept) {
        struct Case {
                Bytes value;
                uint32_t attributes;
                EFI_STATUS want;
                const char *message;
        } cases[] = {
                { pattern(32, 7), 7, EFI_PROTOCOL_ERROR, "Unexpected attributes of BootSecret EFI variable, ignoring." },
                { pattern(32, 7), 2, EFI_PROTOCOL_ERROR, "Unexpected attributes of BootSecret EFI variable, ignoring." },
                { pattern(16, 7), 3, EFI_PROTOCOL_ERROR, "Unexpected size of BootSecret EFI variable, ignoring." },
                { pattern(33, 7), 3, EFI_PROTOCOL_ERROR, "Unexpected size of BootSecret EFI variable, ignoring." },
                /* Only the low three bits count. */
                { pattern(32, 7), 0x23, EFI_SUCCESS, nullptr },
        };
        for (auto &c : cases) {
                with_table(seed);
                set_variable(c.value, c.attributes);
                fw.clear_console();
                secret = Bytes(32, 0xEE);
                EXPECT_EQ(prepare(), c.want);
                if (c.message) {
                        EXPECT_EQ(messages(), std::vector<std::string>{ c.message });
                        expect_untouched();
                        EXPECT_FALSE(volume.find(mixin));
                } else
                        secrets.push_back(mixin_file());
                EXPECT_EQ(variable()->data, c.value);
                EXPECT_EQ(variable()->attributes, c.attributes);
                volume.root.children.clear();
                volume.add_dir("\\loader");
        }
}

TEST_F(BootSecretTest, VariableFailures) {
        with_table(seed);
        // The failure hits the next GetVariable and is then spent: the second prepare() below gets
        // the ordinary Not found. A device error is not taken for a missing variable, which would
        // replace a secret that may be stored.
        fw.fail(fake::call("GetVariable"), EFI_DEVICE_ERROR);
        EXPECT_EQ(prepare(), EFI_DEVICE_ERROR);
        EXPECT_EQ(messages(), std::vector<std::string>{ "Failed to read LoaderBootSecret EFI variable: Device error" });
        expect_untouched();

        fw.clear_console();
        fw.fail(fake::call("SetVariable"), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(prepare(), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(messages(), (std::vector<std::string>{ "Failed to read LoaderBootSecret EFI variable: Not found",
                                                         "Failed to set boot secret EFI variable: Out of resources" }));
        expect_untouched();
        EXPECT_FALSE(volume.find(mixin));
        // This secret was computed but not stored, so it is recorded from the expected value for
        // the search at teardown.
        secrets.push_back(make_secret(seed));
}

TEST_F(BootSecretTest, MixinFileShapes) {
        // Forty bytes are more than needed, and the first 32 are used. Ten are too few, and so is
        // an empty file that can be opened for reading only: it is not filled in, hence 0 < 32. A
        // missing file on a read-only volume and a missing directory both give Not found and are
        // told apart by the message.
        struct Case {
                const char *name;
                std::function<void(BootSecretTest &)> setup;
                EFI_STATUS want;
                std::string message; /* after the variable's own line; empty: none */
        } cases[] = {
                { "40 bytes", [](BootSecretTest &t) { t.volume.add_file(mixin, pattern(40, 5)); }, EFI_SUCCESS, "" },
                /* The open for writing fails as a firmware may on a read-only medium: the file
                 * is read through the read-only reopen. */
                { "first open: device error", [](BootSecretTest &t) {
                          t.volume.add_file(mixin, pattern(40, 5));
                          t.fw.fail(fake::call("File.Open"), EFI_DEVICE_ERROR);
                  }, EFI_SUCCESS, "" },
                { "first open: access denied", [](BootSecretTest &t) {
                          t.volume.add_file(mixin, pattern(40, 5));
                          t.fw.fail(fake::call("File.Open"), EFI_ACCESS_DENIED);
                  }, EFI_SUCCESS, "" },
                { "10 bytes", [](BootSecretTest &t) { t.volume.add_file(mixin, pattern(10, 5)); }, EFI_PROTOCOL_ERROR,
                  "Boot secret mixin file " + mixin_text + " is too short 10 < 32" },
                { "empty, read-only volume", [](BootSecretTest &t) { t.volume.add_file(mixin, Bytes{}); t.volume.read_only = true; },
                  EFI_PROTOCOL_ERROR, "Boot secret mixin file " + mixin_text + " is too short 0 < 32" },
                { "empty, read-only file", [](BootSecretTest &t) { t.volume.add_file(mixin, Bytes{}, EFI_FILE_READ_ONLY); },
                  EFI_PROTOCOL_ERROR, "Boot secret mixin file " + mixin_text + " is too short 0 < 32" },
                { "marked read-only after opening", [](BootSecretTest &t) {
                          t.volume.add_file(mixin, Bytes{});
                          // The record is changed after the file was opened for writing, so the
                          // attribute alone must stop the write. EFI_FILE_READ_ONLY is 1 and
                          // Attribute is little-endian, so setting the bit in its first byte is
                          // enough.
                          t.volume.mangle_info = [](std::vector<uint8_t> &rec) {
                                  rec[offsetof(EFI_FILE_INFO, Attribute)] |= EFI_FILE_READ_ONLY;
                          };
                  }, EFI_WRITE_PROTECTED,
                  "Boot secret mixin file " + mixin_text + " is marked read-only, not initializing it." },
                { "missing, read-only volume", [](BootSecretTest &t) { t.volume.read_only = true; }, EFI_NOT_FOUND,
                  "Failed to read the boot secret mixin file " + mixin_text + ": Not found" },
                { "no \\loader", [](BootSecretTest &t) { t.volume.root.children.clear(); }, EFI_NOT_FOUND,
                  "Failed to access the boot secret mixin file " + mixin_text + ": Not found" },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.name);
                fw.variables.clear();
                volume.root.children.clear();
                volume.add_dir("\\loader");
                volume.read_only = false;
                volume.mangle_info = nullptr;
                testhelp::release_config_tables(fw);
                with_table(seed);
                c.setup(*this);
                // Taken after the setup, so the comparison below shows that the call left the
                // file's bytes alone; for a missing file both sides are empty.
                Bytes before = mixin_file();
                fw.clear_console();
                secret = Bytes(32, 0xEE);
                EXPECT_EQ(prepare(), c.want);
                auto m = messages();
                ASSERT_FALSE(m.empty());
                m.erase(m.begin()); /* the variable was not found and is made */
                EXPECT_EQ(m, c.message.empty() ? std::vector<std::string>{} : std::vector<std::string>{ c.message });
                /* The variable is settled before the file and stays. */
                ASSERT_TRUE(variable());
                secrets.push_back(variable()->data);
                EXPECT_EQ(mixin_file(), before);
                if (c.want == EFI_SUCCESS)
                        EXPECT_EQ(secret, derive(variable()->data, Bytes(before.begin(), before.begin() + 32), "zelmora"));
                else
                        expect_untouched();
        }
}

TEST_F(BootSecretTest, MixinFileFailures) {
        // The setups go through the steps in the order open, reopen, info, read, write, flush. For
        // the short read the file holds 20 bytes while its info reports 32, so the size check
        // passes and Read() returns too little. For the short write the volume takes one byte less
        // than asked, 31 of 32.
        struct Case {
                const char *name;
                std::function<void(BootSecretTest &)> setup;
                EFI_STATUS status;
                std::string message;
        } cases[] = {
                { "open", [](BootSecretTest &t) { t.fw.fail(fake::call("File.Open"), EFI_VOLUME_CORRUPTED); }, EFI_VOLUME_CORRUPTED,
                  "Failed to access the boot secret mixin file " + mixin_text + ": Volume corrupt" },
                /* The open for writing meets a read-only volume, the read-only one fails. */
                { "reopen", [](BootSecretTest &t) { t.volume.read_only = true; t.fw.fail(fake::call("File.Open").nth(2), EFI_DEVICE_ERROR); },
                  EFI_DEVICE_ERROR, "Failed to read the boot secret mixin file " + mixin_text + ": Device error" },
                { "info", [](BootSecretTest &t) { t.volume.add_file(mixin, pattern(32, 9)); t.fw.fail(fake::call("File.GetInfo"), EFI_DEVICE_ERROR); },
                  EFI_DEVICE_ERROR, "Failed to get boot secret mixin file " + mixin_text + " info: Device error" },
                { "read", [](BootSecretTest &t) { t.volume.add_file(mixin, pattern(32, 9)); t.fw.fail(fake::call("File.Read"), EFI_DEVICE_ERROR); },
                  EFI_DEVICE_ERROR, "Failed to read boot secret mixin file " + mixin_text + ": Device error" },
                { "short read", [](BootSecretTest &t) { t.volume.add_file(mixin, pattern(20, 9)).reported_size = 32; },
                  EFI_PROTOCOL_ERROR, "Unexpected size from Read(): 20 != 32" },
                { "write", [](BootSecretTest &t) { t.fw.fail(fake::call("File.Write"), EFI_VOLUME_FULL); }, EFI_VOLUME_FULL,
                  "Failed to write secret mixin file: Volume full" },
                { "short write", [](BootSecretTest &t) { t.volume.write_shortfall = 1; }, EFI_LOAD_ERROR,
                  "Short write while writing secret mixin file: Load error" },
                { "flush", [](BootSecretTest &t) { t.fw.fail(fake::call("File.Flush"), EFI_DEVICE_ERROR); }, EFI_DEVICE_ERROR,
                  "Failed to flush secret mixin file: Device error" },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.name);
                fw.variables.clear();
                volume.root.children.clear();
                volume.add_dir("\\loader");
                volume.write_shortfall = 0;
                volume.read_only = false;
                testhelp::release_config_tables(fw);
                with_table(seed);
                c.setup(*this);
                fw.clear_console();
                secret = Bytes(32, 0xEE);
                EXPECT_EQ(prepare(), c.status);
                auto m = messages();
                ASSERT_FALSE(m.empty());
                EXPECT_EQ(m.back(), c.message);
                expect_untouched();
                /* The variable made before stays. */
                ASSERT_TRUE(variable());
                secrets.push_back(variable()->data);
                /* An empty file that the open created stays empty when its write fails. */
                if (std::string(c.name) == "write")
                        EXPECT_EQ(mixin_file(), Bytes{});
                Bytes written = mixin_file();
                // A short write leaves 31 bytes of the mixin secret and a failed flush may leave
                // 32, so the first 31 are searched for in both cases. The 20-byte file of the
                // short read is passed over.
                if (written.size() >= 31)
                        secrets.push_back(Bytes(written.begin(), written.begin() + 31));
        }
}

// The two stored secrets stay the same through the cases, so a change of the output comes from the
// id alone. IMAGE_ID is taken before ID, the last of two ID lines counts, and an IMAGE_ID that is
// present but empty gives an empty id and not the one from ID.
TEST_F(BootSecretTest, OsIdFromOsRelease) {
        struct Case {
                const char *osrel; /* NULL: no section */
                std::string id;
        } cases[] = {
                { "ID=a\nIMAGE_ID=b\nID=c\n", "b" },
                { "ID=a\nID=c\n", "c" },
                { "NAME=x\n", "linux" },
                { "", "linux" },
                { nullptr, "linux" },
                { "IMAGE_ID=\nID=a\n", "" },
                { "ID=\"quoted\"\n", "quoted" },
                { "id=lower\nImage_ID=x\n", "linux" },
                { "IMAGE_ID_LIKE=x\nIDS=y\n", "linux" },
                { "# ID=comment\nID=real", "real" },
        };
        with_table(seed);
        ASSERT_EQ(prepare(), EFI_SUCCESS);
        Bytes efivar = variable()->data, mixin_secret = mixin_file();
        secrets.push_back(efivar);
        secrets.push_back(mixin_secret);
        for (auto &c : cases) {
                SCOPED_TRACE(c.osrel ? c.osrel : "(none)");
                if (c.osrel)
                        set_osrel(c.osrel);
                secret = Bytes(32, 0xEE);
                ASSERT_EQ(prepare(c.osrel ? &osrel : nullptr), EFI_SUCCESS);
                EXPECT_EQ(secret, derive(efivar, mixin_secret, c.id));
                secrets.push_back(secret);
        }
}

// A good table is there in both parts, so it is the missing volume that stops the call. No device
// handle counts as success with nothing done, so a caller must not take EFI_SUCCESS alone as proof
// that the output was written.
TEST_F(BootSecretTest, NothingWithoutAVolume) {
        with_table(seed);
        fw.loaded_image.DeviceHandle = nullptr;
        EXPECT_EQ(prepare(), EFI_SUCCESS);
        expect_untouched();
        EXPECT_FALSE(variable());

        /* A device without a file system: open_volume's status, without a message. */
        fw.loaded_image.DeviceHandle = fw.new_handle();
        EXPECT_EQ(prepare(), EFI_UNSUPPORTED);
        expect_untouched();
        EXPECT_EQ(messages(), std::vector<std::string>{});
        EXPECT_EQ(*testhelp::seed_table(fw), seed);
}

/* Against a firmware that over-reports every size: no secret, nothing replaced. */
using BootSecretModes = testhelp::InEveryMode<BootSecretTest>;
INSTANTIATE_FIRMWARE_MODES(BootSecretModes);

// Both secrets are stored beforehand, so in a well-behaved mode the table is not needed, and in a
// misbehaving one it must not be used to replace them. The stored values and the table are
// therefore checked after the branch, for both outcomes.
TEST_P(BootSecretModes, StoredSecretsAreUsedOrRefused) {
        with_table(seed);
        Bytes efivar = pattern(32, 0x41), mixin_secret = pattern(32, 0x42);
        set_variable(efivar);
        volume.add_file(mixin, mixin_secret);
        secrets.push_back(mixin_secret);
        EFI_STATUS err = prepare();
        if (!misbehaving()) {
                EXPECT_EQ(err, EFI_SUCCESS);
                EXPECT_EQ(secret, derive(efivar, mixin_secret, "zelmora"));
        } else {
                EXPECT_TRUE(EFI_STATUS_IS_ERROR(err));
                expect_untouched();
        }
        EXPECT_EQ(variable()->data, efivar);
        EXPECT_EQ(mixin_file(), mixin_secret);
        EXPECT_EQ(*testhelp::seed_table(fw), seed);
}

TEST_F(BootSecretTest, NoSecretIsLeftOnTheStack) {
        /* The first boot makes both stored secrets, the second reads them back. */
        with_table(seed);
        for (int boot = 1; boot <= 2; boot++) {
                SCOPED_TRACE(boot);
                EFI_STATUS err = EFI_SUCCESS;
                // The lambda holds nothing but the call, and the status is checked after the
                // snapshot, so no assertion code overwrites the stack that prepare() left.
                Bytes stack = testhelp::stack_left_by([&] { err = prepare(); });
                ASSERT_EQ(err, EFI_SUCCESS);
                Bytes efivar = variable()->data, mixin_secret = mixin_file();
                secrets.push_back(efivar);
                secrets.push_back(mixin_secret);
                // Half of a secret is searched for, so a copy whose end was already overwritten is
                // still found.
                for (const Bytes &s : { efivar, mixin_secret, secret })
                        EXPECT_FALSE(testhelp::holds(stack, Bytes(s.begin(), s.begin() + 16)));
        }
}

TEST_F(BootSecretTest, MakeSecretKnownAnswerAndAssertions) {
        void *block = testhelp::install_seed_table(fw, pattern(40, 3));
        auto *t = static_cast<LinuxRandomSeedTable *>(block);
        uint8_t out[32];
        // Makes the secret and evolves the table in place: with 40 bytes the first 32 change,
        // while the last 8 and the size field do not.
        random_seed_make_secret(t, out);
        EXPECT_EQ(Bytes(out, out + 32), make_secret(pattern(40, 3)));
        EXPECT_EQ(t->size, 40u);
        EXPECT_EQ(Bytes(t->seed, t->seed + 40), evolve(pattern(40, 3)));

        t->size = 31;
        EXPECT_TRUE(halts_with_assertion([&] { random_seed_make_secret(t, out); },
                                         "seed_table->size >= SHA256_DIGEST_SIZE", boot_secret_cc,
                                         "random_seed_make_secret"));
        t->size = 40;
        EXPECT_TRUE(halts_with_assertion([&] { random_seed_make_secret(nullptr, out); }, "seed_table",
                                         boot_secret_cc, "random_seed_make_secret"));
        // A missing section is allowed, as the OS id test shows, so loaded_image is the argument
        // that trips.
        EXPECT_TRUE(halts_with_assertion([&] { prepare_boot_secret(nullptr, nullptr, out); },
                                         "loaded_image", boot_secret_cc, "prepare_boot_secret"));
}

} /* namespace */
