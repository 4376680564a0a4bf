/* The random-seed refresh: the seeds it writes, computed here from the documented hash
 * inputs; the life of the seed file (missing, short, long, read-only, no \loader, failing
 * reads, writes and flushes); the rules without firmware randomness, with and without Secure
 * Boot and a system token; and that no secret is left in memory given back to the pool. */
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <cstring>
#include <optional>

#include "fake-clock.h"
#include "fake-firmware.h"
#include "fake-rng.h"
#include "fake-freed-memory.h"
#include "helpers/expect-assertion.h"
#include "helpers/firmware-test.h"
#include "helpers/log-lines.h"
#include "helpers/seed-table.h"
#include "helpers/stack-snapshot.h"

#include "boot/efi-log.h"
#include "boot/random-seed.h"
#include "boot/util.h"

using namespace zl;
using testhelp::halts_with_assertion;
using testhelp::log_lines;
using Bytes = std::vector<uint8_t>;

namespace {

// Log lines are picked out by this path, and the assertion test expects it too, so it must match
// the path the module under test prints in its messages.
constexpr const char *random_seed_cc = "src/boot/random-seed.cc";
constexpr const char *seed_path = "\\loader\\random-seed";

// Byte i is start + 13 * i modulo 256, so pattern(3, 0xA0) gives A0 AD BA. As 13 is odd, no value
// repeats within 256 bytes, and a wiped or shifted copy cannot pass for the pattern.
Bytes pattern(size_t n, uint8_t start) {
        Bytes b(n);
        for (size_t i = 0; i < n; i++)
                b[i] = uint8_t(start + i * 13);
        return b;
}

Bytes sha256(const Bytes &b) {
        Bytes out(SHA256_DIGEST_LENGTH);
        SHA256(b.data(), b.size(), out.data());
        return out;
}

// Puts the length in front as 8 bytes, lowest first, then the data: 32 bytes start with 20 00 00
// 00 00 00 00 00. The length keeps neighbouring inputs from running into each other. An unset
// input and an empty one both come out as eight zero bytes.
void append_input(Bytes &m, const std::optional<Bytes> &data) {
        uint64_t n = data ? data->size() : 0;
        for (int i = 0; i < 8; i++)
                m.push_back(uint8_t(n >> (8 * i)));
        if (data)
                m.insert(m.end(), data->begin(), data->end());
}

/* The hash inputs of one run, in their order; an absent one is hashed as length 0. */
struct Inputs {
        std::optional<Bytes> table, rng, token, file;
        // Not optional: the counter is hashed even when it could not be read, and then counts as
        // 0.
        uint64_t count = 0;
        std::optional<EFI_TIME> time;
};

/* The file seed and the table seed that a run over these inputs writes. */
std::pair<Bytes, Bytes> expected_seeds(const Inputs &in) {
        // The label goes in as its bare characters, with no length in front and no terminating
        // zero, unlike the inputs after it.
        const std::string label = "zelmora-boot random seed label v1";
        Bytes m(label.begin(), label.end());
        append_input(m, in.table);
        append_input(m, in.rng);
        append_input(m, in.token);
        append_input(m, in.file);
        // The counter goes through append_input as 8 bytes, so a value of 0 still adds a length of
        // 8 and eight zero bytes. That differs from a missing input, which adds a length of 0
        // alone.
        Bytes count(8);
        std::memcpy(count.data(), &in.count, 8);
        append_input(m, count);
        std::optional<Bytes> time;
        if (in.time) {
                // 16 is the size of EFI_TIME, hashed as it lies in memory. Without a time the
                // optional stays unset and is hashed as length 0.
                time = Bytes(16);
                std::memcpy(time->data(), &*in.time, 16);
        }
        append_input(m, time);
        Bytes h = sha256(m);
        // Both seeds come from the same digest and differ by one byte appended before the second
        // hash: 0x00 for the file, 0x01 for the table. Knowing one seed therefore does not give
        // the other.
        Bytes f = h, t = h;
        f.push_back(0x00);
        t.push_back(0x01);
        return { sha256(f), sha256(t) };
}

/* Fails AllocatePool for one memory type only, so that the code's own pool use goes on. */
EFI_STATUS (*real_allocate_pool)(EFI_MEMORY_TYPE, size_t, void **);
// A global, like the saved pointer, because a firmware service is a plain function pointer and
// cannot carry a test's state. Set both before hooking in refusing_allocate_pool.
EFI_MEMORY_TYPE refused_type;
EFI_STATUS refusing_allocate_pool(EFI_MEMORY_TYPE type, size_t size, void **buffer) {
        if (type == refused_type)
                return EFI_OUT_OF_RESOURCES;
        return real_allocate_pool(type, size, buffer);
}

// A firmware with a clock, a watch on freed pool memory and one empty volume. Each test adds the
// inputs it wants, runs process_random_seed on root and compares the result with expected_seeds.
// What goes into secrets is searched for in the freed memory when the test ends.
struct RandomSeedTest : testhelp::FirmwareTest {
        fake::Clock &clock = fake::clock(fw);
        fake::FreedMemory &watch = fake::freed_memory(fw);
        fake::FileSystem &esp = fw.add_file_system();
        // Stays null if SetUp fails before the volume is open, which is why TearDown checks it
        // before closing.
        EFI_FILE_PROTOCOL *root = nullptr;
        Bytes rng = pattern(32, 0xA0);
        /* Everything secret a test sets up or the code is expected to write. */
        std::vector<Bytes> secrets;

        void SetUp() override {
                FirmwareTest::SetUp();
                clock.install();
                watch.install();
                // Several outcomes are logged at debug level only. At a lower maximum their lines
                // would be missing, and the tests that compare messages would fail.
                log_max_level = LOG_DEBUG;
                ASSERT_EQ(open_volume(esp.handle, &root), EFI_SUCCESS);
        }
        // The search for secrets runs after root is closed, so buffers given back up to that point
        // are covered. It applies to every test of this fixture, including those that expect the
        // refresh to fail.
        void TearDown() override {
                if (root)
                        root->Close(root);
                for (auto &s : secrets)
                        EXPECT_FALSE(watch.contains(s)) << watch.where(s);
                testhelp::release_config_tables(fw);
                FirmwareTest::TearDown();
        }

        void with_rng() {
                fake::rng(fw).install(rng);
                secrets.push_back(rng);
        }
        // Replaces a token set earlier. An empty token is stored as an existing variable without
        // data, which is a different case from no variable at all; it has no bytes to search for,
        // so it is not added to secrets.
        void with_token(const Bytes &token) {
                fw.variables[{ LOADER_VENDOR_GUID, u"LoaderSystemToken" }] = { 7, token };
                if (!token.empty())
                        secrets.push_back(token);
        }
        // Only the first 32 bytes are recorded as secret, and only if the file has that many. The
        // contents are returned so that a test can use them as the expected file input or compare
        // them later.
        Bytes seed_file(const Bytes &contents, uint64_t attribute = 0) {
                esp.add_file(seed_path, contents, attribute);
                if (contents.size() >= 32)
                        secrets.push_back(Bytes(contents.begin(), contents.begin() + 32));
                return contents;
        }
        // A missing file and an empty one both come back empty. Where the difference matters,
        // tests ask esp.find instead.
        Bytes file() {
                fake::FsNode *n = esp.find(seed_path);
                return n ? n->data : Bytes{};
        }
        // Must be called before the run, since it notes the counter value and the time that the
        // run is going to be given. The other inputs start out unset, and each test fills in those
        // it expects to be hashed.
        Inputs inputs() {
                Inputs in;
                in.count = clock.next_count;
                in.time = clock.time;
                return in;
        }
        /* Runs the refresh and checks the seeds it wrote against in. */
        void expect_refresh(const Inputs &in, size_t file_size = 32) {
                // The expected seeds are recorded as secrets before the run, so TearDown also
                // checks that no freed block kept a copy of the output.
                auto [file_seed, table_seed] = expected_seeds(in);
                secrets.push_back(file_seed);
                secrets.push_back(table_seed);
                // A failing ASSERT leaves this helper only; the calling test goes on with its next
                // statement.
                ASSERT_EQ(process_random_seed(root), EFI_SUCCESS);
                Bytes f = file();
                ASSERT_EQ(f.size(), file_size);
                EXPECT_EQ(Bytes(f.begin(), f.begin() + 32), file_seed);
                // Whatever the file held beyond the seed must now be zero: a 100-byte file ends in
                // 68 zero bytes. For a 32-byte file both sides are empty.
                EXPECT_EQ(Bytes(f.begin() + 32, f.end()), Bytes(file_size - 32, 0));
                EXPECT_EQ(testhelp::seed_table(fw), table_seed);
                void *t = testhelp::seed_table_block(fw);
                ASSERT_TRUE(fw.pool.count(t));
                // 36 is the 4-byte size field plus the 32-byte seed. The memory type checked next
                // matters because the operating system reads the table after boot services have
                // ended.
                EXPECT_EQ(fw.pool.at(t).size, 36u);
                EXPECT_EQ(fw.pool.at(t).type, EfiACPIReclaimMemory);
        }
        std::vector<testhelp::LogLine> lines() { return log_lines(fw, random_seed_cc); }
        std::vector<std::string> messages() { return testhelp::log_texts(fw, random_seed_cc); }
        /* The level of the first line of this module: its colour. */
        size_t first_attribute() {
                for (auto &w : fw.writes)
                        if (fake::to_utf8(w.text).find(random_seed_cc) != std::string::npos)
                                return size_t(w.attribute);
                // No line from the module was found. No colour has this value, so a comparison
                // with an expected colour fails.
                return SIZE_MAX;
        }
        // Stricter than checking for the seed file: not even the directory may have been made.
        bool nothing_written() {
                return !esp.find("\\loader") && !testhelp::seed_table_block(fw);
        }
};

// The tests tell log levels apart by colour, so these three must match the colours the log code
// uses for errors, debug lines and warnings.
constexpr size_t ERR_ATTR = EFI_TEXT_ATTR(EFI_LIGHTRED, EFI_BLACK);
constexpr size_t DEBUG_ATTR = EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK);
constexpr size_t WARNING_ATTR = EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLACK);

/* ---- what a run writes ---- */

TEST_F(RandomSeedTest, FirstBootCreatesTheDirectoryTheFileAndTheTable) {
        with_rng();
        // Neither table, token nor file exists on this first run, so those three are hashed as
        // length 0 and the seeds rest on the random bytes, the counter and the time.
        Inputs in = inputs();
        in.rng = rng;
        expect_refresh(in);
        fake::FsNode *dir = esp.find("\\loader");
        ASSERT_TRUE(dir);
        EXPECT_TRUE(dir->directory);
        EXPECT_EQ(esp.find(seed_path)->attribute, 0u);
        EXPECT_GE(esp.flushes, 1u);
        EXPECT_EQ(messages(), std::vector<std::string>{});
        /* The two seeds differ. */
        EXPECT_NE(Bytes(file()), *testhelp::seed_table(fw));
}

// No random number generator is installed here. The old table of 32 or 48 bytes counts as firmware
// randomness by itself, which is enough to create the file without a token.
TEST_F(RandomSeedTest, OldTableIsMixedInWipedAndReleased) {
        /* A table longer than the seed this stub writes is mixed in and wiped whole. */
        for (size_t size : { 32, 48 }) {
                SCOPED_TRACE(size);
                Bytes old = pattern(size, 0x10);
                secrets.push_back(old);
                // The last 16 bytes are searched for separately. If only the first 32 of 48 bytes
                // were wiped, the whole pattern would no longer match, but this tail would still
                // be found.
                secrets.push_back(Bytes(old.end() - 16, old.end()));
                void *old_block = testhelp::install_seed_table(fw, old);
                // Blocks freed before this point belong to the setup or to the previous round and
                // must not count as the released table.
                size_t freed_before = watch.freed.size();
                Inputs in = inputs();
                in.table = old;
                expect_refresh(in);
                EXPECT_FALSE(fw.pool.count(old_block));
                /* The released block held a zero size and a zeroed seed. */
                bool found = false;
                for (size_t i = freed_before; i < watch.freed.size(); i++)
                        if (watch.freed[i].size() == 4 + size && watch.freed[i] == Bytes(4 + size, 0))
                                found = true;
                EXPECT_TRUE(found);
                // The run has left a file and a table behind. Both have to go, or the next round
                // would mix them in and its expected seeds would be wrong.
                esp.root.children.clear();
                testhelp::release_config_tables(fw);
        }
}

// The limits lie at 32 and 32768 bytes. A shorter file is not hashed and grows to 32 bytes; from
// 32 bytes on the whole file is hashed and its size is kept. At 33 bytes, for example, all 33 go
// into the hash, and the file ends up as the seed and one zero byte.
TEST_F(RandomSeedTest, SeedFileSizes) {
        struct Case {
                size_t size;
                bool mixed_in; /* the whole old file is a hash input */
                size_t size_after;
        } cases[] = {
                { 0, false, 32 },  { 20, false, 32 },  { 31, false, 32 },   { 32, true, 32 },
                { 33, true, 33 },  { 100, true, 100 }, { 32768, true, 32768 },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.size);
                with_rng();
                Bytes old = seed_file(pattern(c.size, 0x33));
                Inputs in = inputs();
                in.rng = rng;
                // For a short file the input stays unset, so it is expected to be hashed as length
                // 0 and not with its real length.
                if (c.mixed_in)
                        in.file = old;
                expect_refresh(in, c.size_after);
                esp.root.children.clear();
                testhelp::release_config_tables(fw);
        }
}

TEST_F(RandomSeedTest, TooLargeSeedFileIsLeftAlone) {
        with_rng();
        // One byte more than the largest size SeedFileSizes accepts. The run must stop before it
        // writes to the file or installs a table, even though firmware randomness is there.
        Bytes old = seed_file(pattern(32769, 0x44));
        EXPECT_EQ(process_random_seed(root), EFI_INVALID_PARAMETER);
        EXPECT_EQ(messages(), std::vector<std::string>{ "Random seed file is too large." });
        EXPECT_EQ(first_attribute(), ERR_ATTR);
        EXPECT_EQ(file(), old);
        EXPECT_FALSE(testhelp::seed_table_block(fw));
}

TEST_F(RandomSeedTest, TokenAndTableAreMixedIn) {
        /* With firmware randomness a token of any length counts; a 16-byte table is mixed in
         * with its 16 bytes. */
        for (size_t token_size : { 16, 32, 77 }) {
                SCOPED_TRACE(token_size);
                with_rng();
                Bytes token = pattern(token_size, 0x50);
                with_token(token);
                // Too short to count as firmware randomness, as
                // NoFirmwareRandomnessUnderSecureBoot shows, yet it is still hashed. Here the
                // generator provides the randomness.
                Bytes table = pattern(16, 0x60);
                testhelp::install_seed_table(fw, table);
                Inputs in = inputs();
                in.rng = rng;
                in.token = token;
                in.table = table;
                expect_refresh(in);
                esp.root.children.clear();
                testhelp::release_config_tables(fw);
        }
}

TEST_F(RandomSeedTest, ClockAndCounterFailures) {
        /* GetTime failing only drops the time; a failing counter is passed over with
         * firmware randomness (its buffer stays 0). */
        for (const char *service : { "GetTime", "GetNextMonotonicCount" }) {
                SCOPED_TRACE(service);
                with_rng();
                // The injected failure has to be used up by one call: the second round expects
                // GetTime to work again.
                fw.fail(fake::call(service), EFI_DEVICE_ERROR);
                Inputs in = inputs();
                in.rng = rng;
                // The two failures are hashed differently. A missing time becomes length 0, while
                // a missing counter still goes in as length 8 followed by eight zero bytes.
                if (std::string(service) == "GetTime")
                        in.time.reset();
                else
                        in.count = 0;
                expect_refresh(in);
                EXPECT_EQ(messages(), std::vector<std::string>{});
                esp.root.children.clear();
                testhelp::release_config_tables(fw);
        }
}

TEST_F(RandomSeedTest, RngFailures) {
        /* Not ready: silently without; another error: a warning. An old table still gives
         * firmware randomness. */
        struct {
                EFI_STATUS status;
                std::vector<std::string> messages;
        } cases[] = {
                { EFI_NOT_READY, {} },
                { EFI_DEVICE_ERROR, { "Failed to acquire RNG data, proceeding without: Device error" } },
        };
        for (auto &c : cases) {
                fake::rng(fw).install(rng);
                Bytes old = pattern(40, 0x70);
                secrets.push_back(old);
                // Without this table the failing generator would leave the run with no firmware
                // randomness, and it would end early for want of a token. At 40 bytes the table is
                // long enough to stand in.
                testhelp::install_seed_table(fw, old);
                fw.fail(fake::call("Rng.GetRNG"), c.status);
                fw.clear_console();
                // The rng input stays unset although a generator is installed, because its call
                // fails and it is then hashed as length 0.
                Inputs in = inputs();
                in.table = old;
                expect_refresh(in);
                EXPECT_EQ(messages(), c.messages);
                if (!c.messages.empty())
                        EXPECT_EQ(first_attribute(), WARNING_ATTR);
                esp.root.children.clear();
                testhelp::release_config_tables(fw);
        }
}

/* ---- without firmware randomness ---- */

TEST_F(RandomSeedTest, NoFirmwareRandomnessUnderSecureBoot) {
        fw.set_secure_boot(true);
        // A good token and an existing file are enough without Secure Boot, as
        // NoFirmwareRandomnessRefreshesAnExistingFileWithAToken shows. Having both here makes
        // Secure Boot the one reason for the refusal.
        with_token(pattern(32, 0x80));
        seed_file(pattern(32, 0x90));
        Bytes before = file();
        EXPECT_EQ(process_random_seed(root), EFI_NOT_FOUND);
        EXPECT_EQ(messages(), std::vector<std::string>{});
        EXPECT_EQ(file(), before);
        EXPECT_FALSE(testhelp::seed_table_block(fw));

        /* A table of 16 bytes is no firmware randomness either. */
        testhelp::install_seed_table(fw, pattern(16, 1));
        // A table is installed by now, so its absence can no longer be checked; the unchanged file
        // shows that the run stopped.
        EXPECT_EQ(process_random_seed(root), EFI_NOT_FOUND);
        EXPECT_EQ(file(), before);
}

// With a good token the run gets as far as opening the file, but does not create it. The result is
// Not found, logged at debug level, and no directory is made. CreatingTheFileFails covers the same
// status with firmware randomness, where it is an error.
TEST_F(RandomSeedTest, NoFirmwareRandomnessNeverCreatesTheFile) {
        with_token(pattern(32, 0x80));
        EXPECT_EQ(process_random_seed(root), EFI_NOT_FOUND);
        EXPECT_EQ(messages(), std::vector<std::string>{ "Failed to open random seed file: Not found" });
        EXPECT_EQ(first_attribute(), DEBUG_ATTR);
        EXPECT_TRUE(nothing_written());
}

TEST_F(RandomSeedTest, NoFirmwareRandomnessRefreshesAnExistingFileWithAToken) {
        Bytes token = pattern(32, 0x80);
        with_token(token);
        Bytes old = seed_file(pattern(64, 0x90));
        // A 16-byte table does not make up for the missing firmware randomness, so the run depends
        // on the token, but the table is still one of the hash inputs.
        Bytes table = pattern(16, 0x11);
        testhelp::install_seed_table(fw, table);
        Inputs in = inputs();
        in.token = token;
        in.file = old;
        in.table = table;
        expect_refresh(in, 64);
}

// Each case has a valid file and a working counter, so the token decides. A missing or empty token
// ends in Not found. One of 31 bytes, a byte under the accepted 32, ends in success without a
// message. In all three cases the file and the table stay as they were.
TEST_F(RandomSeedTest, NoFirmwareRandomnessNeedsAGoodToken) {
        struct Case {
                const char *name;
                // nullopt means that the variable does not exist; empty Bytes means that it exists
                // without data. Only the second is reported as too short.
                std::optional<Bytes> token;
                EFI_STATUS want;
                std::vector<std::string> messages;
        } cases[] = {
                { "no token", std::nullopt, EFI_NOT_FOUND, {} },
                { "empty token", Bytes{}, EFI_NOT_FOUND, { "System token too short, ignoring." } },
                { "short token", pattern(31, 3), EFI_SUCCESS, {} },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.name);
                fw.variables.clear();
                if (c.token)
                        with_token(*c.token);
                Bytes old = seed_file(pattern(32, 0x21));
                fw.clear_console();
                EXPECT_EQ(process_random_seed(root), c.want);
                EXPECT_EQ(messages(), c.messages);
                EXPECT_EQ(file(), old);
                EXPECT_FALSE(testhelp::seed_table_block(fw));
        }

        /* A token that cannot be read: its error. */
        fw.variables.clear();
        with_token(pattern(32, 4));
        fw.clear_console();
        // The failure is tied to this name and vendor, so that reads of other variables go on as
        // usual.
        fw.fail(fake::call("GetVariable").variable(u"LoaderSystemToken", LOADER_VENDOR_GUID), EFI_DEVICE_ERROR);
        EXPECT_EQ(process_random_seed(root), EFI_DEVICE_ERROR);
        EXPECT_EQ(messages(), std::vector<std::string>{ "Failed to read LoaderSystemToken EFI variable: Device error" });
        EXPECT_EQ(first_attribute(), ERR_ATTR);

        /* With firmware randomness the same failures only drop the token. */
        fw.variables.clear();
        with_rng();
        with_token(Bytes{});
        fw.clear_console();
        Inputs in = inputs();
        in.rng = rng;
        // The failed runs above left the file alone, so it still holds the 32 bytes of the last
        // case and is hashed whole. The empty token is left out of the inputs.
        in.file = file();
        expect_refresh(in);
        EXPECT_EQ(messages(), std::vector<std::string>{ "System token too short, ignoring." });
}

// Token and file are both good, so the counter alone stops the run, and its status is returned.
// With firmware randomness the same failure is passed over, as ClockAndCounterFailures shows.
TEST_F(RandomSeedTest, NoFirmwareRandomnessNeedsTheCounter) {
        with_token(pattern(32, 0x80));
        Bytes old = seed_file(pattern(32, 0x90));
        fw.fail(fake::call("GetNextMonotonicCount"), EFI_UNSUPPORTED);
        EXPECT_EQ(process_random_seed(root), EFI_UNSUPPORTED);
        EXPECT_EQ(messages(), std::vector<std::string>{ "Failed to acquire UEFI monotonic counter: Unsupported" });
        EXPECT_EQ(file(), old);
        EXPECT_FALSE(testhelp::seed_table_block(fw));
}

/* ---- read-only volumes and files ---- */

TEST_F(RandomSeedTest, ReadOnlyVolumeOrFileIsLeftAsItIs) {
        with_rng();
        esp.read_only = true;
        // Read-only is no failure: the status is success, and only the message tells that nothing
        // was refreshed.
        EXPECT_EQ(process_random_seed(root), EFI_SUCCESS);
        EXPECT_EQ(messages(), std::vector<std::string>{ "Volume is read-only, not updating random seed." });
        EXPECT_TRUE(nothing_written());

        esp.read_only = false;
        Bytes old = seed_file(pattern(32, 0x90), EFI_FILE_READ_ONLY);
        fw.clear_console();
        EXPECT_EQ(process_random_seed(root), EFI_SUCCESS);
        EXPECT_EQ(messages(), std::vector<std::string>{ "Random seed file is read-only, not updating random seed." });
        EXPECT_EQ(file(), old);
        EXPECT_FALSE(testhelp::seed_table_block(fw));
        // The generator was installed for both runs but not called in either, so the read-only
        // checks come before any random bytes are drawn.
        EXPECT_EQ(fw.calls["Rng.GetRNG"], 0u);
}

// A check that cannot be carried out counts as "not read-only". The run logs the error and then
// has to complete a full refresh, with the old file still hashed.
TEST_F(RandomSeedTest, ReadOnlyChecksThatFailGoOn) {
        struct Case {
                const char *service;
                // Calls that pass before the failing one. nth() counts from 1, so a skip of 1
                // fails the second call; the count has to start at fail(), since earlier rounds
                // have already made such calls.
                unsigned skip;
                const char *message;
        } cases[] = {
                /* GetInfo: the volume's, then the file's in the read-only check. */
                { "File.GetInfo", 0, "Failed to determine if volume is read-only, assuming not: Device error" },
                { "File.GetInfo", 1, "Failed to get file info of random seed file, ignoring: Device error" },
                { "File.Open", 0, "Failed to open random seed file for reading, ignoring: Device error" },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.message);
                with_rng();
                Bytes old = seed_file(pattern(32, 0x55));
                fw.fail(fake::call(c.service).nth(c.skip + 1), EFI_DEVICE_ERROR);
                fw.clear_console();
                Inputs in = inputs();
                in.rng = rng;
                in.file = old;
                expect_refresh(in);
                EXPECT_EQ(messages(), std::vector<std::string>{ c.message });
                testhelp::release_config_tables(fw);
        }
}

TEST_F(RandomSeedTest, FileMadeReadOnlyBetweenTheChecks) {
        /* The second look at the file's attributes, after it was opened for writing. */
        with_rng();
        seed_file(pattern(32, 0x90));
        // Counts the info records handed out. The file itself is not read-only, so the first check
        // passes; only the third record claims it is, as if the attribute had changed after the
        // file was opened for writing.
        int info_calls = 0;
        esp.mangle_info = [&](std::vector<uint8_t> &rec) {
                /* Volume info first, then the read-only check's file info, then this one. */
                if (++info_calls == 3)
                        rec[offsetof(EFI_FILE_INFO, Attribute)] |= EFI_FILE_READ_ONLY;
        };
        EXPECT_EQ(process_random_seed(root), EFI_SUCCESS);
        EXPECT_EQ(messages(), std::vector<std::string>{ "Random seed file is read-only, not updating random seed." });
        EXPECT_FALSE(testhelp::seed_table_block(fw));
}

/* ---- failures around the file ---- */

TEST_F(RandomSeedTest, OpeningTheFileFails) {
        struct Case {
                EFI_STATUS status;
                // The status is returned unchanged in each case, but the level varies: a denied,
                // write-protected or failing device is a debug line, a corrupted volume an error.
                size_t attribute;
        } cases[] = {
                { EFI_ACCESS_DENIED, DEBUG_ATTR }, { EFI_WRITE_PROTECTED, DEBUG_ATTR },
                { EFI_DEVICE_ERROR, DEBUG_ATTR },  { EFI_VOLUME_CORRUPTED, ERR_ATTR },
        };
        for (auto &c : cases) {
                with_rng();
                Bytes old = seed_file(pattern(32, 0x55));
                /* The read-only check's open passes, the one for writing fails. */
                fw.fail(fake::call("File.Open").nth(2), c.status);
                fw.clear_console();
                EXPECT_EQ(process_random_seed(root), c.status);
                ASSERT_EQ(messages().size(), 1u);
                // rfind with position 0 tests for a prefix. The rest of the text names the status
                // and differs from case to case.
                EXPECT_EQ(messages()[0].rfind("Failed to open random seed file: ", 0), 0u);
                EXPECT_EQ(first_attribute(), c.attribute);
                EXPECT_EQ(file(), old);
        }
}

// With no file and no "\\loader" the run takes the longest path of five opens, and each case
// breaks it at one of the last three. The level depends on the step as well as the status.
TEST_F(RandomSeedTest, CreatingTheFileFails) {
        struct Case {
                unsigned skip; /* File.Open calls that pass first */
                EFI_STATUS status;
                const char *message;
                size_t attribute;
                // Whether the directory exists afterwards. If the last open fails, the directory
                // made just before it stays.
                bool dir_made;
        } cases[] = {
                /* Opens: read-only check, for writing, "\loader", "\loader" created, the file. */
                { 2, EFI_DEVICE_ERROR, "Failed to open or create loader directory: Device error", DEBUG_ATTR, false },
                { 3, EFI_VOLUME_FULL, "Failed to open or create loader directory: Volume full", ERR_ATTR, false },
                { 3, EFI_NOT_FOUND, "Failed to open or create loader directory: Not found", ERR_ATTR, false },
                { 4, EFI_NOT_FOUND, "Failed to open random seed file: Not found", ERR_ATTR, true },
                { 4, EFI_WRITE_PROTECTED, "Failed to open random seed file: Write protected", DEBUG_ATTR, true },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.message);
                esp.root.children.clear();
                with_rng();
                fw.fail(fake::call("File.Open").nth(c.skip + 1), c.status);
                fw.clear_console();
                EXPECT_EQ(process_random_seed(root), c.status);
                EXPECT_EQ(messages(), std::vector<std::string>{ c.message });
                EXPECT_EQ(first_attribute(), c.attribute);
                EXPECT_EQ(esp.find("\\loader") != nullptr, c.dir_made);
                EXPECT_FALSE(esp.find(seed_path));
                EXPECT_FALSE(testhelp::seed_table_block(fw));
        }

        /* An existing "\loader" is used as it is. */
        esp.root.children.clear();
        esp.add_dir("\\loader");
        Inputs in = inputs();
        in.rng = rng;
        expect_refresh(in);
}

TEST_F(RandomSeedTest, ReadingTheFileFails) {
        struct Case {
                const char *name;
                // Takes the fixture as an argument, and is called after the seed file has been
                // added, because the "short" case changes that file's node.
                std::function<void(RandomSeedTest &)> setup;
                EFI_STATUS status;
                const char *message;
        } cases[] = {
                { "info", [](RandomSeedTest &t) { t.fw.fail(fake::call("File.GetInfo").nth(3), EFI_DEVICE_ERROR); },
                  EFI_DEVICE_ERROR, "Failed to get file info for random seed: Device error" },
                { "read", [](RandomSeedTest &t) { t.fw.fail(fake::call("File.Read"), EFI_DEVICE_ERROR); },
                  EFI_DEVICE_ERROR, "Failed to read random seed file: Device error" },
                { "short", [](RandomSeedTest &t) { t.esp.find(seed_path)->reported_size = 70; },
                  EFI_PROTOCOL_ERROR, "Short read on random seed file." },
                { "overreport", [](RandomSeedTest &t) { t.esp.read_overreport = 1; },
                  EFI_PROTOCOL_ERROR, "Short read on random seed file." },
                { "seek", [](RandomSeedTest &t) { t.fw.fail(fake::call("File.SetPosition"), EFI_DEVICE_ERROR); },
                  EFI_DEVICE_ERROR, "Failed to seek to beginning of random seed file: Device error" },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.name);
                with_rng();
                // Unlike an injected failure, this setting stays until it is reset. The false size
                // of the "short" case belongs to the file node and goes away when the volume is
                // cleared. The count read must match exactly: 64 bytes where 70 were reported
                // fails, and so does a count one too high.
                esp.read_overreport = 0;
                esp.root.children.clear();
                Bytes old = seed_file(pattern(64, 0x66));
                c.setup(*this);
                fw.clear_console();
                EXPECT_EQ(process_random_seed(root), c.status);
                EXPECT_EQ(messages(), std::vector<std::string>{ c.message });
                EXPECT_EQ(first_attribute(), ERR_ATTR);
                EXPECT_EQ(file(), old);
                EXPECT_FALSE(testhelp::seed_table_block(fw));
        }
}

/* What a line written to the console could still find in live pool memory: the console is
 * wrapped so that each write looks for looked_for in every live block first. */
Bytes looked_for;
// Once true it stays true until a test resets it, so one hit in any console write is enough.
bool found_while_logging = false;
// The real output function, to which the wrapper passes the text on. It has to be saved before the
// wrapper is put in its place.
EFI_STATUS (*console_output)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *) = nullptr;
EFI_STATUS output_looking_in_pool(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *text) {
        for (auto &[p, block] : fake::Firmware::current().pool) {
                const uint8_t *b = static_cast<const uint8_t *>(p);
                found_while_logging = found_while_logging || testhelp::holds(Bytes(b, b + block.size), looked_for);
        }
        return console_output(This, text);
}

// Wiping cannot be seen from outside at the moment it happens. The failing seek is there to make
// the run print a line right after the read, and the wrapped console searches the pool at that
// moment.
TEST_F(RandomSeedTest, OldContentIsHashedAndWipedBeforeTheSeek) {
        with_rng();
        Bytes old = seed_file(pattern(64, 0x66));
        fw.fail(fake::call("File.SetPosition"), EFI_DEVICE_ERROR);
        looked_for = old;
        found_while_logging = false;
        console_output = ST->ConOut->OutputString;
        ST->ConOut->OutputString = output_looking_in_pool;
        fw.clear_console();
        EFI_STATUS err = process_random_seed(root);
        // Put back before the first check, so that nothing printed later goes through the wrapper.
        ST->ConOut->OutputString = console_output;
        EXPECT_EQ(err, EFI_DEVICE_ERROR);
        EXPECT_EQ(messages(), std::vector<std::string>{ "Failed to seek to beginning of random seed file: Device error" });
        /* By the time the failed seek is logged, the content read was hashed and wiped. */
        EXPECT_FALSE(found_while_logging);
        EXPECT_EQ(file(), old);
}

// The 100-byte file has a 68-byte tail. A run clears and flushes that tail first, then seeks back
// and writes and flushes the 32-byte seed. Each case breaks one of these steps and checks how far
// the file got.
TEST_F(RandomSeedTest, WritingTheFileFails) {
        struct Case {
                const char *name;
                const char *service; /* NULL: a short write */
                unsigned skip;
                EFI_STATUS status;
                const char *message;
                size_t attribute;
                // True when the failure comes after the tail was written. A failing flush of the
                // tail counts too, as the zeros are in the file by then.
                bool tail_cleared;
        } cases[] = {
                /* SetPosition: back to 0 after the read, to 32, back to 0. */
                { "seek tail", "File.SetPosition", 1, EFI_DEVICE_ERROR,
                  "Failed to seek to offset of random seed file: Device error", ERR_ATTR, false },
                { "seek back", "File.SetPosition", 2, EFI_DEVICE_ERROR,
                  "Failed to seek to beginning of random seed file: Device error", ERR_ATTR, true },
                /* Write and Flush: the tail, then the seed. */
                { "write tail", "File.Write", 0, EFI_VOLUME_FULL, "Failed to write random seed file: Volume full",
                  ERR_ATTR, false },
                { "write seed", "File.Write", 1, EFI_WRITE_PROTECTED,
                  "Failed to write random seed file: Write protected", DEBUG_ATTR, true },
                { "flush tail", "File.Flush", 0, EFI_DEVICE_ERROR, "Failed to flush random seed file: Device error",
                  DEBUG_ATTR, true },
                { "flush seed", "File.Flush", 1, EFI_NO_MEDIA, "Failed to flush random seed file: No media",
                  ERR_ATTR, true },
                { "short tail", nullptr, 0, EFI_PROTOCOL_ERROR, "Short write on random seed file.", ERR_ATTR, false },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.name);
                with_rng();
                // Stays set until it is reset, so the short write of one case would otherwise
                // carry over into the next.
                esp.write_shortfall = 0;
                Bytes old = seed_file(pattern(100, 0x77));
                if (c.service)
                        fw.fail(fake::call(c.service).nth(c.skip + 1), c.status);
                else
                        esp.write_shortfall = 1;
                fw.clear_console();
                EXPECT_EQ(process_random_seed(root), c.status);
                EXPECT_EQ(messages(), std::vector<std::string>{ c.message });
                EXPECT_EQ(first_attribute(), c.attribute);
                Bytes f = file();
                ASSERT_EQ(f.size(), 100u);
                /* The seed reached the file only when its flush was what failed; the table is
                 * not replaced either way. */
                if (std::string(c.name) == "flush seed")
                        EXPECT_NE(Bytes(f.begin(), f.begin() + 32), Bytes(old.begin(), old.begin() + 32));
                else
                        EXPECT_EQ(Bytes(f.begin(), f.begin() + 32), Bytes(old.begin(), old.begin() + 32));
                // The "short tail" case matches neither branch, so what a partial write leaves in
                // the tail is not checked.
                if (c.tail_cleared)
                        EXPECT_EQ(Bytes(f.begin() + 32, f.end()), Bytes(68, 0));
                else if (c.service)
                        EXPECT_EQ(Bytes(f.begin() + 32, f.end()), Bytes(old.begin() + 32, old.end()));
                // The table is installed only after the seed is written and flushed, so a failure
                // at any of these steps must leave none.
                EXPECT_FALSE(testhelp::seed_table_block(fw));
        }

        /* A short write of the seed itself. */
        esp.write_shortfall = 1;
        // A 32-byte file has no tail to clear, so the first write, the one cut short, is that of
        // the seed.
        seed_file(pattern(32, 0x12));
        fw.clear_console();
        EXPECT_EQ(process_random_seed(root), EFI_PROTOCOL_ERROR);
        EXPECT_EQ(messages(), std::vector<std::string>{ "Short write on random seed file." });
}

// No generator is installed; the 32-byte old table is the firmware randomness for both runs. The
// file is written before the table is replaced, so a failure here leaves a new file next to the
// old table.
TEST_F(RandomSeedTest, ReplacingTheTableFails) {
        Bytes old = pattern(32, 0x10);
        secrets.push_back(old);
        void *old_block = testhelp::install_seed_table(fw, old);

        /* The table cannot be allocated: the file has its new seed, the old table stays. */
        real_allocate_pool = fw.bs.AllocatePool;
        // Only the table uses this type, so the run's other allocations succeed and it gets as far
        // as replacing the table.
        refused_type = EfiACPIReclaimMemory;
        fw.bs.AllocatePool = refusing_allocate_pool;
        EXPECT_EQ(process_random_seed(root), EFI_OUT_OF_RESOURCES);
        fw.bs.AllocatePool = real_allocate_pool;
        EXPECT_EQ(messages(), std::vector<std::string>{ "Failed to allocate EFI table for random seed: Out of resources" });
        EXPECT_EQ(testhelp::seed_table_block(fw), old_block);
        EXPECT_EQ(*testhelp::seed_table(fw), old);
        EXPECT_EQ(file().size(), 32u);

        /* The table cannot be installed: released wiped, the old one intact. */
        fw.clear_console();
        fw.fail(fake::call("InstallConfigurationTable"), EFI_OUT_OF_RESOURCES);
        // The table that could not be installed must be among the blocks freed from here on, as 36
        // zero bytes: the size field and the seed.
        size_t freed_before = watch.freed.size();
        EXPECT_EQ(process_random_seed(root), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(messages(), std::vector<std::string>{ "Failed to install EFI table for random seed: Out of resources" });
        EXPECT_EQ(*testhelp::seed_table(fw), old);
        bool wiped = false;
        for (size_t i = freed_before; i < watch.freed.size(); i++)
                wiped |= watch.freed[i] == Bytes(36, 0);
        EXPECT_TRUE(wiped);
}

/* Against a firmware that over-reports every size: the refresh refuses and changes nothing
 * rather than read past what it was given. */
using RandomSeedModes = testhelp::InEveryMode<RandomSeedTest>;
INSTANTIATE_FIRMWARE_MODES(RandomSeedModes);

TEST_P(RandomSeedModes, AnExistingFileIsRefreshedOrLeftAlone) {
        with_rng();
        Bytes old = seed_file(pattern(64, 0x3c));
        Inputs in = inputs();
        in.rng = rng;
        in.file = old;
        // In the modes that do behave, the file keeps its 64 bytes and the refresh is checked in
        // full. Otherwise the particular error is left open; what counts is that the file and the
        // table stay untouched.
        if (!misbehaving()) {
                expect_refresh(in, 64);
                return;
        }
        EXPECT_TRUE(EFI_STATUS_IS_ERROR(process_random_seed(root)));
        EXPECT_EQ(file(), old);
        EXPECT_FALSE(testhelp::seed_table_block(fw));
}

TEST_F(RandomSeedTest, NoSecretIsLeftOnTheStack) {
        with_rng();
        Bytes token = pattern(32, 0x50);
        with_token(token);
        Bytes old = seed_file(pattern(64, 0x3c));
        // Taken before the run, while the counter and time are still those the run will use. The
        // secret inputs are added only after the snapshot.
        Inputs in = inputs();
        EFI_STATUS err = EFI_SUCCESS;
        Bytes stack = testhelp::stack_left_by([&] { err = process_random_seed(root); });
        ASSERT_EQ(err, EFI_SUCCESS);

        /* H as well as the seeds: computed only now, so that the test's own work leaves
         * nothing in the snapshot. */
        in.rng = rng;
        in.token = token;
        in.file = old;
        auto [file_seed, table_seed] = expected_seeds(in);
        secrets.push_back(file_seed);
        secrets.push_back(table_seed);
        Bytes written = file();
        EXPECT_EQ(Bytes(written.begin(), written.begin() + 32), file_seed);
        // Searching for the first 16 bytes of each secret also finds a copy whose second half has
        // been overwritten since.
        for (const Bytes &s : { rng, token, Bytes(old.begin(), old.begin() + 32), file_seed, table_seed })
                EXPECT_FALSE(testhelp::holds(stack, Bytes(s.begin(), s.begin() + 16)));
}

TEST_F(RandomSeedTest, RootIsAsserted) {
        // A null root is a caller's mistake and must halt rather than return an error. The
        // expected expression is the parameter's name, so renaming it or the function means
        // changing this test too.
        EXPECT_TRUE(halts_with_assertion([] { process_random_seed(nullptr); }, "root_dir",
                                         random_seed_cc, "process_random_seed"));
}

} /* namespace */
