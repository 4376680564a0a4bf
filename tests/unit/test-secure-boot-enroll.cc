/* Secure Boot key enrolment: what is written in which order, custom mode for an unsigned PK,
 * the countdown on a real machine and its abort, every failure row, and the reset. */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fake-auth-variables.h"
#include "fake-events.h"
#include "fake-firmware.h"
#include "fake-keyboard.h"
#include "fake-smbios.h"
#include "helpers/expect-assertion.h"
#include "helpers/firmware-test.h"

#include "boot/console.h"
#include "boot/secure-boot.h"
#include "boot/efi-smbios.h"
#include "boot/util.h"
#include "boot/vmm.h"

using namespace zl;
using testhelp::halts_with_assertion;
using Bytes = std::vector<uint8_t>;

namespace {

// KEYS is the prefix the tests put before a file name, hence the trailing separator; KEYS_PATH
// names the same directory for the code under test, in UTF-16 and without it. Change both
// together, or the enrolment looks in a directory the fixture never filled.
constexpr const char *KEYS = "\\loader\\keys\\test\\";
constexpr const char16_t *KEYS_PATH = u"\\loader\\keys\\test";
// The attributes db, KEK and PK must carry once enrolled.
constexpr uint32_t KEY_ATTRS = 0x27;

// The lists differ in both length and fill byte, so a list stored under the wrong variable fails
// the data comparison.
const Bytes DB_LIST(60, 0xdb), DBX_LIST(44, 0xdd), KEK_LIST(70, 0x4e), PK_LIST(80, 0x9c);
const Bytes SIGNATURE(32, 0x5a);

// Takes its argument by value, so shortening it leaves the caller's buffer alone.
Bytes cut(Bytes b, size_t n) {
        b.resize(n);
        return b;
}

/* The outcome of one enrolment: its status, or the reset that ended it. */
struct Outcome {
        // enroll() fills status when the call returns and reset when the machine resets. An empty
        // optional never equals a status, so expecting a status also fails if the enrolment ended
        // in a reset.
        std::optional<EFI_STATUS> status;
        std::optional<fake::Reset> reset;
};

// Gives each test a fresh volume with signed db, KEK and PK files, a console keyboard and a
// virtual machine, the setting in which enrolment runs without force. Tests then alter one of
// these before calling enroll(). A test that ends in a reset calls after_reset() last, so that
// TearDown does not check for releases that could not happen.
struct EnrollTest : testhelp::FirmwareTest {
        fake::FileSystem *fs = nullptr;
        EFI_FILE_PROTOCOL *root = nullptr;
        fake::KeyDevice *kbd = nullptr;
        std::optional<fake::Smbios> smbios;

        void SetUp() override {
                FirmwareTest::SetUp();
                // These globals outlive a test. Left alone, they could keep an input device of the
                // previous test's firmware in use.
                console_input_ex = nullptr;
                extra_input_ex = nullptr;
                input_ex_probed = false;
                set_virtual_machine(true);
                fs = &fw.add_file_system();
                ASSERT_EQ(open_volume(fs->handle, &root), EFI_SUCCESS);
                kbd = &fake::keyboard(fw).install_console();
                fake::auth_variables(fw).install(true);
                // Keep db.auth first: MissingDb erases the first child of the directory and
                // expects this file to be gone.
                add_key("db.auth", fake::auth_write(SIGNATURE, DB_LIST));
                add_key("KEK.auth", fake::auth_write(SIGNATURE, KEK_LIST));
                add_key("PK.auth", fake::auth_write(SIGNATURE, PK_LIST));
        }
        void TearDown() override {
                // root is null after after_reset(), and when SetUp failed before the volume was
                // opened.
                if (root)
                        root->Close(root);
                // With root closed nothing may remain open, so this catches an enrolment that
                // returns without closing the keys directory or a key file.
                EXPECT_EQ(fw.open_files_report(), "");
                FirmwareTest::TearDown();
        }
        /* SMBIOS BIOS Information that declares a virtual machine, or none; asked afresh. */
        void set_virtual_machine(bool vm) {
                // The answer is cached across enrolments, so it is cleared along with the table it
                // came from. Otherwise a test that switches machine type after an enrolment would
                // still get the old answer.
                running_in_virtual_machine_cached = -1;
                smbios.reset();
                if (!vm)
                        return;
                smbios.emplace(fw);
                smbios->install3(fake::SmbiosTable().bios(20, SMBIOS_BIOS_EXT2_VIRTUAL_MACHINE).end().bytes);
        }
        void add_key(const std::string &name, const Bytes &data) { fs->add_file(KEYS + name, data); }
        Outcome enroll(bool force = false, secure_boot_enroll_action action = ENROLL_ACTION_REBOOT,
                       uint64_t countdown = 0) {
                Outcome o;
                // The fake firmware throws where a real machine would restart, so a reset leaves
                // secure_boot_enroll_at by this path and no status is ever set.
                try {
                        o.status = secure_boot_enroll_at(root, KEYS_PATH, force, action, countdown);
                } catch (const fake::Reset &r) {
                        o.reset = r;
                }
                return o;
        }
        // Returns null when the variable does not exist. The pointer leads into fw.variables, so
        // read through it before that entry is erased.
        const fake::Variable *var(const EFI_GUID &vendor, const std::u16string &name) {
                auto it = fw.variables.find({ vendor, name });
                return it == fw.variables.end() ? nullptr : &it->second;
        }
        /* The machine reset while the key buffers and the directory were held: they are no
         * leak, and the volume goes with the machine. */
        void after_reset() {
                // root belongs to the file system being cleared, so it is set to null to keep
                // TearDown from closing it. fs is not reset, which is why this has to come after
                // the last use of the volume.
                allow_leaks = true;
                fw.file_systems.clear();
                root = nullptr;
        }
        // Names in the order the fake accepted them. CustomMode is not listed even when it was
        // set, so tests look that variable up with var() instead.
        std::vector<std::u16string> written() { return fake::auth_variables(fw).accepted; }
        /* The console text with CR LF as "\n" and a lone CR as "\r". */
        std::string text() {
                // Only a CR directly before LF is dropped: "\rA\r\n" becomes "\rA\n". The lone CR
                // has to survive because the countdown uses it to redraw its line, and the tests
                // check for it.
                std::string t = fw.console_text(), out;
                for (size_t i = 0; i < t.size(); i++) {
                        if (t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n')
                                continue;
                        out += t[i];
                }
                return out;
        }
        std::vector<uint64_t> waits_usec() {
                std::vector<uint64_t> v;
                // Timers are armed in units of 100 ns, so dividing by 10 gives microseconds:
                // 20,000,000 becomes 2,000,000, or two seconds. The list keeps the order of
                // arming, which lets a test check the whole sequence of waits.
                for (auto &a : fake::events(fw).timer_arms)
                        v.push_back(a.trigger_time / 10);
                return v;
        }
};

// Tests compare the complete console text against these pieces, so an extra or missing message
// fails them too.
const std::string ENROLLING = "Enrolling secure boot keys from directory: \\loader\\keys\\test\n";
const std::string REBOOTING = "Custom Secure Boot keys successfully enrolled, rebooting the system now!\n";
const std::string WARNING = "Warning: Enrolling custom Secure Boot keys might soft-brick your machine!\n";

// The countdown of 5 is passed to show that it has no effect here: declining to enrol is a silent
// success, with the screen cleared and no message left on it.
TEST_F(EnrollTest, RealMachineWithoutForceDoesNothing) {
        set_virtual_machine(false);
        Outcome o = enroll(false, ENROLL_ACTION_REBOOT, 5);
        EXPECT_EQ(o.status, EFI_SUCCESS);
        EXPECT_EQ(fw.calls["ConOut.ClearScreen"], 1u);
        EXPECT_EQ(fw.attributes_set.back(), EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK));
        EXPECT_EQ(fw.console_text(), "");
        // The one open is the root volume from SetUp.
        EXPECT_EQ(fs->open_count(), 1u);
        EXPECT_TRUE(fs->reads.empty());
        EXPECT_TRUE(written().empty());
}

TEST_F(EnrollTest, VirtualMachineEnrolsAtOnceAndReboots) {
        Outcome o = enroll(false, ENROLL_ACTION_REBOOT, 5);
        ASSERT_TRUE(o.reset);
        EXPECT_EQ(o.reset->type, EfiResetCold);
        EXPECT_EQ(o.reset->status, EFI_SUCCESS);
        /* No warning and no countdown; without dbx.auth nothing is said about dbx. */
        EXPECT_EQ(text(), ENROLLING + REBOOTING);
        // PK comes last because enrolling it takes the firmware out of setup mode, after which
        // writes to the other key variables have to be authenticated by enrolled keys.
        EXPECT_EQ(written(), (std::vector<std::u16string>{ u"db", u"KEK", u"PK" }));
        for (auto [vendor, name, list] : { std::tuple{ EFI_IMAGE_SECURITY_DATABASE_GUID, u"db", DB_LIST },
                                           std::tuple{ EFI_GLOBAL_VARIABLE, u"KEK", KEK_LIST },
                                           std::tuple{ EFI_GLOBAL_VARIABLE, u"PK", PK_LIST } }) {
                const fake::Variable *v = var(vendor, name);
                ASSERT_NE(v, nullptr);
                EXPECT_EQ(v->attributes, KEY_ATTRS);
                // The file holds a signature header followed by the list, while the variable must
                // hold the list alone.
                EXPECT_EQ(v->data, list);
        }
        EXPECT_EQ(var(EFI_IMAGE_SECURITY_DATABASE_GUID, u"dbx"), nullptr);
        EXPECT_EQ(var(EFI_CUSTOM_MODE_ENABLE_GUID, u"CustomMode"), nullptr);
        /* Two seconds to read the message before the reset. */
        EXPECT_EQ(waits_usec(), std::vector<uint64_t>{ 2'000'000 });
        after_reset();
}

// dbx is optional, unlike db, whose absence ends the enrolment in MissingDb. When present it is
// written between db and KEK.
TEST_F(EnrollTest, DbxIsWrittenWhenThere) {
        add_key("dbx.auth", fake::auth_write(SIGNATURE, DBX_LIST));
        Outcome o = enroll();
        ASSERT_TRUE(o.reset);
        EXPECT_EQ(written(), (std::vector<std::u16string>{ u"db", u"dbx", u"KEK", u"PK" }));
        EXPECT_EQ(var(EFI_IMAGE_SECURITY_DATABASE_GUID, u"dbx")->data, DBX_LIST);
        after_reset();
}

TEST_F(EnrollTest, PowerOff) {
        Outcome o = enroll(false, ENROLL_ACTION_POWER_OFF);
        ASSERT_TRUE(o.reset);
        EXPECT_EQ(o.reset->type, EfiResetShutdown);
        EXPECT_EQ(text(), ENROLLING +
                                  "Custom Secure Boot keys successfully enrolled, powering off the system now!\n");
        after_reset();
}

TEST_F(EnrollTest, KeyShortensTheWaitBeforeTheReset) {
        // The key arrives after 500,000 us, inside the 2,000,000 us wait. The clock checked below
        // therefore stands at 500,000 when the machine resets, rather than at the full two
        // seconds.
        kbd->press({ 0, u' ', 0, 500'000 });
        Outcome o = enroll();
        ASSERT_TRUE(o.reset);
        EXPECT_EQ(fake::events(fw).now_usec, 500'000u);
        after_reset();
}

// A countdown of 3 shows four prompts, 3, 2, 1 and 0, and waits one second after each. Enrolment
// thus starts after four seconds, and the two second pause before the reset makes the fifth timer.
TEST_F(EnrollTest, ForcedOnARealMachineCountsDown) {
        set_virtual_machine(false);
        Outcome o = enroll(true, ENROLL_ACTION_REBOOT, 3);
        ASSERT_TRUE(o.reset);
        EXPECT_EQ(text(), ENROLLING + WARNING + "\rEnrolling in 3s, press any key to abort." +
                                  "\rEnrolling in 2s, press any key to abort." +
                                  "\rEnrolling in 1s, press any key to abort." +
                                  "\rEnrolling in 0s, press any key to abort.\n" + REBOOTING);
        EXPECT_EQ(waits_usec(), (std::vector<uint64_t>{ 1'000'000, 1'000'000, 1'000'000, 1'000'000, 2'000'000 }));
        EXPECT_EQ(written(), (std::vector<std::u16string>{ u"db", u"KEK", u"PK" }));
        after_reset();
}

TEST_F(EnrollTest, KeyAbortsTheCountdown) {
        set_virtual_machine(false);
        // The prompts for 3, 2 and 1 appear at 0, 1 and 2 seconds. A key at 2.5 seconds falls in
        // the third wait, so the prompt for 0 is never printed.
        kbd->press({ 0, u'n', 0, 2'500'000 });
        Outcome o = enroll(true, ENROLL_ACTION_REBOOT, 3);
        EXPECT_EQ(o.status, EFI_SUCCESS);
        EXPECT_EQ(text(), ENROLLING + WARNING + "\rEnrolling in 3s, press any key to abort." +
                                  "\rEnrolling in 2s, press any key to abort." +
                                  "\rEnrolling in 1s, press any key to abort.\n");
        EXPECT_TRUE(written().empty());
        // The key files are read only once the countdown has run out, so an abort leaves nothing
        // to release. It counts as success, not as an error.
        EXPECT_TRUE(fs->reads.empty());
        EXPECT_EQ(fs->open_count(), 1u);
}

// With force and a countdown of 0 the warning is dropped along with the prompts, and a real
// machine enrols as directly as a virtual one.
TEST_F(EnrollTest, ForcedWithoutCountdown) {
        set_virtual_machine(false);
        Outcome o = enroll(true, ENROLL_ACTION_REBOOT, 0);
        ASSERT_TRUE(o.reset);
        EXPECT_EQ(text(), ENROLLING + REBOOTING);
        after_reset();
}

TEST_F(EnrollTest, KeyEventWithoutKeyRepeatsTheSecond) {
        set_virtual_machine(false);
        /* The plain console input: its key event fires, but the check after it fails once. */
        fw.handles.erase(kbd->handle);
        // Forgets any extended input device found so far, so that the next lookup settles on the
        // plain console installed below.
        console_input_ex = nullptr;
        fake::KeyDevice &plain = fake::keyboard(fw).install_console(false);
        plain.press({ 0, u'n', 0, 300'000 });
        // The key at 0.3 seconds ends the first wait, but the check reports not ready, so no key
        // was read and no full second has passed. The countdown must stay at 3 and print that
        // prompt again; the second attempt then reads the key and aborts.
        fw.fail(fake::call("CheckEvent"), EFI_NOT_READY);
        Outcome o = enroll(true, ENROLL_ACTION_REBOOT, 3);
        EXPECT_EQ(o.status, EFI_SUCCESS);
        EXPECT_EQ(text(), ENROLLING + WARNING + "\rEnrolling in 3s, press any key to abort." +
                                  "\rEnrolling in 3s, press any key to abort.\n");
        EXPECT_TRUE(written().empty());
}

TEST_F(EnrollTest, CountdownKeyReadFailure) {
        set_virtual_machine(false);
        // Without an event the wait for a key cannot be set up. That error must stop the
        // enrolment: treating it as a timeout would write keys without the user having had a
        // chance to abort.
        fw.fail(fake::call("CreateEvent"), EFI_OUT_OF_RESOURCES);
        Outcome o = enroll(true, ENROLL_ACTION_REBOOT, 3);
        EXPECT_EQ(o.status, EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(last_message(), "Error waiting for user input to enroll Secure Boot keys: Out of resources");
        // rfind with position 0 tests for a prefix. The logged line begins with its source
        // location, which last_message() leaves out.
        EXPECT_TRUE(last_line().rfind("src/boot/secure-boot.cc:", 0) == 0) << last_line();
        EXPECT_TRUE(written().empty());
}

TEST_F(EnrollTest, UnsignedPkNeedsCustomModeFirst) {
        // An empty signature leaves just the certificate header in front of the list, which is
        // what marks PK as unsigned.
        fs->find(std::string(KEYS) + "PK.auth")->data = fake::auth_write({}, PK_LIST);
        Outcome o = enroll();
        ASSERT_TRUE(o.reset);
        EXPECT_EQ(text(), ENROLLING + "PK is not signed (need custom mode).\nCustom mode enabled.\n" + REBOOTING);
        const fake::Variable *custom = var(EFI_CUSTOM_MODE_ENABLE_GUID, u"CustomMode");
        ASSERT_NE(custom, nullptr);
        // Without runtime access the variable is not available to the operating system once boot
        // services have ended.
        EXPECT_EQ(custom->attributes, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);
        EXPECT_EQ(custom->data, Bytes{ 1 });
        /* The firmware took the unsigned PK only because custom mode came first. */
        EXPECT_EQ(written(), (std::vector<std::u16string>{ u"db", u"KEK", u"PK" }));
        after_reset();
}

TEST_F(EnrollTest, CustomModeAlreadyOn) {
        fs->find(std::string(KEYS) + "PK.auth")->data = fake::auth_write({}, PK_LIST);
        // Attributes 3 are the same two flags that UnsignedPkNeedsCustomModeFirst checks,
        // non-volatile and boot service access.
        fw.variables[{ EFI_CUSTOM_MODE_ENABLE_GUID, u"CustomMode" }] = { 3, { 1 } };
        // A write to CustomMode would fail and end the enrolment with an error. Reaching the reset
        // therefore shows that the value already there was accepted and not written again.
        fw.fail(fake::call("SetVariable").variable(u"CustomMode").if_reached(), EFI_DEVICE_ERROR);
        Outcome o = enroll();
        ASSERT_TRUE(o.reset);
        EXPECT_EQ(text(), ENROLLING + "PK is not signed (need custom mode).\n" + REBOOTING);
        after_reset();
}

TEST_F(EnrollTest, CustomModeRefused) {
        fs->find(std::string(KEYS) + "PK.auth")->data = fake::auth_write({}, PK_LIST);
        // Custom mode is switched on before the first key is written, so a refusal leaves even db
        // untouched.
        fw.fail(fake::call("SetVariable").variable(u"CustomMode", EFI_CUSTOM_MODE_ENABLE_GUID), EFI_WRITE_PROTECTED);
        Outcome o = enroll();
        EXPECT_EQ(o.status, EFI_WRITE_PROTECTED);
        EXPECT_EQ(last_message(), "Failed to enable custom mode: Write protected");
        EXPECT_TRUE(written().empty());
}

// Checks just the decision whether PK counts as unsigned, on both sides of the two limits.
TEST_F(EnrollTest, PkLengthsAroundTheCertificateHeader) {
        struct Case {
                const char *name;
                Bytes pk;
                // Whether the CustomMode variable and the console message about an unsigned PK are
                // both expected.
                bool custom_mode;
        } cases[] = {
                /* dwLength 24 (a header without data) is unsigned, 25 is signed. */
                { "24", fake::auth_write({}, PK_LIST), true },
                { "25", fake::auth_write(Bytes{ 1 }, PK_LIST), false },
                /* 21 bytes hold dwLength; 20 do not, and are not judged. */
                { "21 bytes", cut(fake::auth_write({}, {}), 21), true },
                { "20 bytes", Bytes(20, 0), false },
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                fw.clear_console();
                // The cases share one firmware, so traces of the previous one must go. Case "24"
                // sets CustomMode, and if it stayed, case "25" would find it although its signed
                // PK never asked for it.
                fw.variables.erase({ EFI_CUSTOM_MODE_ENABLE_GUID, u"CustomMode" });
                fake::auth_variables(fw).install(true);
                fs->find(std::string(KEYS) + "PK.auth")->data = c.pk;
                // The outcome is deliberately not judged, since a PK may be refused by the
                // firmware after the decision under test has been made.
                Outcome o = enroll();
                EXPECT_EQ(var(EFI_CUSTOM_MODE_ENABLE_GUID, u"CustomMode") != nullptr, c.custom_mode);
                EXPECT_EQ(text().find("PK is not signed") != std::string::npos, c.custom_mode);
                (void) o;
        }
        // Called once after the loop, because the later cases still need the volume that it
        // removes.
        after_reset();
}

TEST_F(EnrollTest, PkOfTwentyBytesIsLeftToTheFirmware) {
        fs->find(std::string(KEYS) + "PK.auth")->data = Bytes(20, 0);
        Outcome o = enroll();
        EXPECT_EQ(o.status, EFI_SECURITY_VIOLATION);
        EXPECT_EQ(last_message(), "Failed to write PK secure boot variable: Security violation");
        EXPECT_EQ(fake::auth_variables(fw).refused, std::vector<std::u16string>{ u"PK" });
        // There is no rollback: the refusal comes at the last write, when db and KEK are already
        // stored.
        EXPECT_EQ(written(), (std::vector<std::u16string>{ u"db", u"KEK" }));
}

TEST_F(EnrollTest, MissingDb) {
        fs->find(KEYS)->children.erase(fs->find(KEYS)->children.begin());
        Outcome o = enroll();
        EXPECT_EQ(o.status, EFI_NOT_FOUND);
        EXPECT_EQ(last_message(), "Failed to read file \\loader\\keys\\test\\db.auth: Not found");
        EXPECT_TRUE(written().empty());
}

// db.auth is readable here, yet db is not written. The files are all read before the first write,
// so a bad file cannot leave a half enrolled machine.
TEST_F(EnrollTest, UnreadableKekOrPk) {
        for (const char *file : { "KEK.auth", "PK.auth" }) {
                SCOPED_TRACE(file);
                fw.clear_console();
                fw.fail(fake::call("File.Read").file(std::string(KEYS) + file), EFI_DEVICE_ERROR);
                Outcome o = enroll();
                EXPECT_EQ(o.status, EFI_DEVICE_ERROR);
                EXPECT_EQ(last_message(), std::string("Failed to read file \\loader\\keys\\test\\") + file +
                                                  ": Device error");
                EXPECT_TRUE(written().empty());
        }
}

TEST_F(EnrollTest, MissingKeysDirectory) {
        // Emptying the root removes the keys directory itself, so the error names the directory
        // and not a key file.
        fs->root.children.clear();
        Outcome o = enroll();
        EXPECT_EQ(o.status, EFI_NOT_FOUND);
        EXPECT_EQ(last_message(), "Failed to open keys directory \\loader\\keys\\test: Not found");
        EXPECT_TRUE(last_line().rfind("src/boot/secure-boot.cc:", 0) == 0) << last_line();
}

TEST_F(EnrollTest, RefusedKekLeavesDbWritten) {
        add_key("dbx.auth", fake::auth_write(SIGNATURE, DBX_LIST));
        // KEK is the third of four writes here. db and dbx stay as written, and PK is not
        // attempted after the failure.
        fw.fail(fake::call("SetVariable").variable(u"KEK", EFI_GLOBAL_VARIABLE), EFI_SECURITY_VIOLATION);
        Outcome o = enroll();
        EXPECT_EQ(o.status, EFI_SECURITY_VIOLATION);
        EXPECT_EQ(last_message(), "Failed to write KEK secure boot variable: Security violation");
        EXPECT_EQ(written(), (std::vector<std::u16string>{ u"db", u"dbx" }));
        EXPECT_EQ(var(EFI_GLOBAL_VARIABLE, u"PK"), nullptr);
        /* Buffers and the directory are released: the fixture's leak check. */
}

TEST_F(EnrollTest, UnknownActionAssertsAfterTheWrites) {
        // The action is looked at only after the keys are written, so the value 7 does not prevent
        // enrolment. It trips the assertion where the reset would otherwise have been chosen.
        EXPECT_TRUE(halts_with_assertion([&] { enroll(false, secure_boot_enroll_action(7)); },
                                         "action == ENROLL_ACTION_REBOOT", "src/boot/secure-boot.cc",
                                         "secure_boot_enroll_at"));
        EXPECT_EQ(written(), (std::vector<std::u16string>{ u"db", u"KEK", u"PK" }));
        after_reset();
}

TEST_F(EnrollTest, ArgumentsAsserted) {
        EXPECT_TRUE(halts_with_assertion([&] { secure_boot_enroll_at(nullptr, KEYS_PATH, true, ENROLL_ACTION_REBOOT, 0); },
                                         "root_dir", "src/boot/secure-boot.cc", "secure_boot_enroll_at"));
        EXPECT_TRUE(halts_with_assertion([&] { secure_boot_enroll_at(root, nullptr, true, ENROLL_ACTION_REBOOT, 0); },
                                         "path", "src/boot/secure-boot.cc", "secure_boot_enroll_at"));
        // Both calls halt inside the function instead of returning from it, so the leak check does
        // not apply.
        allow_leaks = true;
}

// The first enrolment caches the answer "real machine". The table is then installed directly, not
// through set_virtual_machine(), because that would clear the cache. If SMBIOS were asked again,
// the second enrolment would write the keys.
TEST_F(EnrollTest, VirtualMachineAskedOnce) {
        set_virtual_machine(false);
        EXPECT_EQ(enroll().status, EFI_SUCCESS);
        /* SMBIOS that now says otherwise is not asked again. */
        smbios.emplace(fw);
        smbios->install3(fake::SmbiosTable().bios(20, SMBIOS_BIOS_EXT2_VIRTUAL_MACHINE).end().bytes);
        EXPECT_EQ(enroll().status, EFI_SUCCESS);
        EXPECT_TRUE(written().empty());
}

// Two of the values are given as bare numbers, 2 and 1, which ties those names to their numeric
// positions in the tables.
TEST(EnrollNames, Tables) {
        EXPECT_STREQ(secure_boot_enroll_to_string(ENROLL_OFF), "off");
        EXPECT_STREQ(secure_boot_enroll_to_string(ENROLL_MANUAL), "manual");
        EXPECT_STREQ(secure_boot_enroll_to_string(secure_boot_enroll(2)), "if-safe");
        EXPECT_STREQ(secure_boot_enroll_to_string(ENROLL_FORCE), "force");
        EXPECT_STREQ(secure_boot_enroll_action_to_string(ENROLL_ACTION_REBOOT), "reboot");
        EXPECT_STREQ(secure_boot_enroll_action_to_string(secure_boot_enroll_action(1)), "shutdown");
}

// Supplies the firmware that a halting assertion needs, without the volume and keys of EnrollTest.
struct EnrollNamesHalt : testhelp::FirmwareTest {};

TEST_F(EnrollNamesHalt, OutOfRange) {
        // -1 and 4 lie just outside the valid range 0 to 3, so both halves of the bounds check are
        // exercised.
        for (int i : { -1, 4 })
                EXPECT_TRUE(halts_with_assertion(
                        [&] { secure_boot_enroll_to_string(secure_boot_enroll(i)); },
                        "i >= 0 && i < (secure_boot_enroll) ELEMENTSOF(secure_boot_enroll_table)",
                        "src/boot/secure-boot.cc", "secure_boot_enroll_to_string"));
        // This table has two entries, so the first values outside it are -1 and 2.
        for (int i : { -1, 2 })
                EXPECT_TRUE(halts_with_assertion(
                        [&] { secure_boot_enroll_action_to_string(secure_boot_enroll_action(i)); },
                        "i >= 0 && i < (secure_boot_enroll_action) ELEMENTSOF(secure_boot_enroll_action_table)",
                        "src/boot/secure-boot.cc", "secure_boot_enroll_action_to_string"));
}

} /* namespace */

namespace {

using EnrollModes = testhelp::InEveryMode<EnrollTest>;
// Runs the tests of this suite once per firmware mode, on top of the setup EnrollTest provides.
INSTANTIATE_FIRMWARE_MODES(EnrollModes);

/* A firmware that over-reports sizes has the keys directory refused already (its information
 * record is checked); nothing is read or written. */
TEST_P(EnrollModes, KeyFilesAgainstTheFirmware) {
        Outcome o = enroll();
        // A well-behaved firmware must give the same result in each mode: the three keys in order,
        // then the reset.
        if (!misbehaving()) {
                ASSERT_TRUE(o.reset);
                EXPECT_EQ(written(), (std::vector<std::u16string>{ u"db", u"KEK", u"PK" }));
                EXPECT_EQ(var(EFI_GLOBAL_VARIABLE, u"PK")->data, PK_LIST);
                after_reset();
                return;
        }
        EXPECT_EQ(o.status, EFI_DEVICE_ERROR);
        // The message names the directory and not a key file, which shows that the enrolment
        // stopped before it got to db.auth.
        EXPECT_EQ(last_message(), "Failed to open keys directory \\loader\\keys\\test: Device error");
        EXPECT_TRUE(written().empty());
}

} /* namespace */
