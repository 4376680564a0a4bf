/* The fake firmware's own contract that the other tests stand on: which calls an injected
 * failure hits, how the protocol units join, and the sizes the misbehaving mode reports. */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "fake-firmware.h"
#include "fake-load-file2.h"
#include "fake-rng.h"
#include "helpers/firmware-test.h"

#include "boot/util.h"

using namespace zl;

namespace {

// Fixes the rules for injected failures, protocol units and over-reported sizes by calling the
// services directly, with no boot code in between. A test describes a call with fake::call and its
// qualifiers, hands it to fw.fail with a status, and then makes matching and near-matching calls
// to see which one gets it. Injections carry state: each match counts towards the ordinal and uses
// up a firing, so the order of calls within a test is part of what it checks.
constexpr EFI_GUID vendor = LOADER_VENDOR_GUID;

struct FakeFirmwareTest : testhelp::FirmwareTest {
        // Gives back the status alone. The 16-byte buffer holds the three bytes that put() stores,
        // so a too-small answer cannot get in the way.
        EFI_STATUS get(const char16_t *name, const EFI_GUID &g = vendor) {
                uint8_t buf[16];
                size_t size = sizeof(buf);
                return RT->GetVariable(name, &g, nullptr, &size, buf);
        }
        // Writes the map directly, so planting a variable neither counts as a SetVariable call nor
        // meets an injection.
        void put(const std::u16string &name, const EFI_GUID &g = vendor) {
                fw.variables[{ g, name }] = { 7, { 1, 2, 3 } };
        }
};

TEST_F(FakeFirmwareTest, TheOrdinalCountsOnlyMatchingCalls) {
        put(u"A");
        put(u"B");
        put(u"A", EFI_GLOBAL_VARIABLE);
        // Due on the second lookup of A under this vendor, which is the fourth GetVariable of the
        // test.
        fw.fail(fake::call("GetVariable").variable(u"A", vendor).nth(2), EFI_DEVICE_ERROR);
        EXPECT_EQ(get(u"A"), EFI_SUCCESS);
        /* Other names and vendors neither fail nor count. */
        EXPECT_EQ(get(u"B"), EFI_SUCCESS);
        EXPECT_EQ(get(u"A", EFI_GLOBAL_VARIABLE), EFI_SUCCESS);
        EXPECT_EQ(get(u"A"), EFI_DEVICE_ERROR);
        EXPECT_EQ(get(u"A"), EFI_SUCCESS); /* one call by default */
        // The total counts each call, failed or not, whatever the injection was aimed at.
        EXPECT_EQ(fw.calls["GetVariable"], 5u);

        /* Without a vendor, the name under any vendor. */
        fw.fail(fake::call("GetVariable").variable(u"A").times(2), EFI_NOT_READY);
        // Both vendors draw on the same two firings, so the third lookup succeeds again.
        EXPECT_EQ(get(u"A", EFI_GLOBAL_VARIABLE), EFI_NOT_READY);
        EXPECT_EQ(get(u"A"), EFI_NOT_READY);
        EXPECT_EQ(get(u"A"), EFI_SUCCESS);
}

TEST_F(FakeFirmwareTest, ProtocolAndHandleTargets) {
        // Stand for interfaces by their addresses; nothing is called through them.
        static uint8_t a, b;
        EFI_HANDLE h1 = fw.new_handle(), h2 = fw.new_handle();
        fw.install_protocol(h1, EFI_RNG_PROTOCOL_GUID, &a);
        fw.install_protocol(h2, EFI_RNG_PROTOCOL_GUID, &b);
        fw.install_protocol(h2, EFI_LOADED_IMAGE_PROTOCOL_GUID, &b);
        void *p;
        // Both qualifiers have to match. The two successes below each miss one: h1 has the wrong
        // handle, and the loaded image the wrong protocol.
        fw.fail(fake::call("HandleProtocol").protocol(EFI_RNG_PROTOCOL_GUID).handle(h2).every(),
                EFI_UNSUPPORTED);
        EXPECT_EQ(BS->HandleProtocol(h1, &EFI_RNG_PROTOCOL_GUID, &p), EFI_SUCCESS);
        EXPECT_EQ(BS->HandleProtocol(h2, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &p), EFI_SUCCESS);
        for (int i = 0; i < 3; i++)
                EXPECT_EQ(BS->HandleProtocol(h2, &EFI_RNG_PROTOCOL_GUID, &p), EFI_UNSUPPORTED);

        /* A multiple-protocol call matches on any GUID it names. */
        fw.fail(fake::call("InstallMultipleProtocolInterfaces").protocol(EFI_LOAD_FILE2_PROTOCOL_GUID),
                EFI_OUT_OF_RESOURCES);
        EFI_HANDLE h = nullptr;
        // Does not name the injected GUID, so it goes through and leaves the single firing for the
        // next call.
        EXPECT_EQ(BS->InstallMultipleProtocolInterfaces(&h, &EFI_RNG_PROTOCOL_GUID, &a, nullptr),
                  EFI_SUCCESS);
        // The call before filled in a new handle; null asks for another one, and lets the check
        // below see that none was made.
        h = nullptr;
        // The injected GUID is in the second pair, so looking at the first alone would miss it.
        EXPECT_EQ(BS->InstallMultipleProtocolInterfaces(&h, &EFI_DEVICE_PATH_PROTOCOL_GUID, &a,
                                                        &EFI_LOAD_FILE2_PROTOCOL_GUID, &b, nullptr),
                  EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(h, nullptr);
}

TEST_F(FakeFirmwareTest, TheLaterInjectionAnswersWhenBothAreDue) {
        fw.fail(fake::call("AllocatePool").every(), EFI_OUT_OF_RESOURCES);
        fw.fail(fake::call("AllocatePool"), EFI_INVALID_PARAMETER);
        void *p;
        // The newer injection goes first and is spent on this call; the older one, set for every
        // call, answers from then on.
        EXPECT_EQ(BS->AllocatePool(EfiLoaderData, 8, &p), EFI_INVALID_PARAMETER);
        EXPECT_EQ(BS->AllocatePool(EfiLoaderData, 8, &p), EFI_OUT_OF_RESOURCES);
}

TEST_F(FakeFirmwareTest, QualifiersTheServiceDoesNotTakeAreRefused) {
        // Each pairs a service with something its arguments do not contain, so such an injection
        // could never fire. Refusing it at once keeps a mistyped test from passing without its
        // failure.
        const fake::Call wrong[] = {
                fake::call("AllocatePool").protocol(EFI_RNG_PROTOCOL_GUID),
                fake::call("LocateProtocol").handle(fw.image_handle),
                fake::call("HandleProtocol").variable(u"A"),
                fake::call("GetVariable").file("\\a"),
                fake::call("Rng.GetRNG").protocol(EFI_RNG_PROTOCOL_GUID),
        };
        for (const fake::Call &c : wrong)
                EXPECT_THROW(fw.fail(c, EFI_DEVICE_ERROR), std::logic_error) << c.describe();
        // Ordinals start at 1, and the builder itself refuses 0, before fw.fail is reached.
        EXPECT_THROW(fake::call("Stall").nth(0), std::logic_error);
        // A refused injection is not kept, or it would be reported here as unfired.
        EXPECT_TRUE(fw.unfired_injections().empty());
}

TEST_F(FakeFirmwareTest, AnInjectionThatNeverFiresIsReported) {
        fw.fail(fake::call("GetVariable").variable(u"Missing").nth(2), EFI_DEVICE_ERROR);
        // This lookup finds nothing but still counts as the first match, so the next one is due.
        EXPECT_EQ(get(u"Missing"), EFI_NOT_FOUND);
        // The report names the service, its qualifier and the ordinal still waited for.
        EXPECT_EQ(fw.unfired_injections(),
                  std::vector<std::string>{ "GetVariable(variable=Missing) #2" });
        EXPECT_EQ(get(u"Missing"), EFI_DEVICE_ERROR);
        EXPECT_TRUE(fw.unfired_injections().empty());
}

TEST_F(FakeFirmwareTest, FileTargetsNameTheHandlesFile) {
        fake::FileSystem &fs = fw.add_file_system();
        fs.add_file("\\d\\a", "aaaa");
        fs.add_file("\\d\\b", "bbbb");
        EFI_FILE_PROTOCOL *root, *a, *b;
        ASSERT_EQ(open_volume(fs.handle, &root), EFI_SUCCESS);
        ASSERT_EQ(root->Open(root, &a, u"\\d\\a", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
        // Opened in capitals while the injection uses the name as added, so the target goes by the
        // file behind the handle and not by the spelling in Open.
        ASSERT_EQ(root->Open(root, &b, u"\\D\\B", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
        fw.fail(fake::call("File.Read").file("\\d\\b"), EFI_NO_MEDIA);
        char buf[4];
        size_t n = 4;
        // Both files are read through the same service; a does not match and so leaves the
        // injection for b.
        EXPECT_EQ(a->Read(a, &n, buf), EFI_SUCCESS);
        EXPECT_EQ(b->Read(b, &n, buf), EFI_NO_MEDIA);
        for (EFI_FILE_PROTOCOL *f : { a, b, root })
                f->Close(f);
}

TEST_F(FakeFirmwareTest, UnitsAreOnePerFirmwareAndInstalledOnDemand) {
        fake::Rng &rng = fake::rng(fw);
        EXPECT_EQ(&rng, &fake::rng(fw));
        EFI_RNG_PROTOCOL *p = nullptr;
        // The unit exists as soon as it is asked for, but its protocol cannot be located until
        // install().
        EXPECT_EQ(locate_protocol(&p), EFI_NOT_FOUND);
        rng.install({ 1, 2, 3 });
        ASSERT_EQ(locate_protocol(&p), EFI_SUCCESS);
        EXPECT_EQ(p, &rng.protocol);
        uint8_t out[4];
        EXPECT_EQ(p->GetRNG(p, nullptr, 4, out), EFI_SUCCESS);
        // Four bytes from a source of three start over with the first.
        EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{ 1, 2, 3, 1 }));
        fw.fail(fake::call("Rng.GetRNG"), EFI_NOT_READY);
        EXPECT_EQ(p->GetRNG(p, nullptr, 4, out), EFI_NOT_READY);
        // The failed call counts as well.
        EXPECT_EQ(fw.calls["Rng.GetRNG"], 2u);
}

TEST_F(FakeFirmwareTest, MisbehavingSizesExceedWhatWasWrittenAndTheBuffer) {
        put(u"V");
        fw.size_overreport = 5;
        uint8_t buf[16];
        size_t size = sizeof(buf);
        EXPECT_EQ(RT->GetVariable(u"V", &vendor, nullptr, &size, buf), EFI_SUCCESS);
        // The answer is built on the buffer's 16 bytes, not on the 3 that were stored, so code
        // that uses it unchecked would go past the buffer.
        EXPECT_EQ(size, 16u + 5);
        /* A request for room is not an answer about data: the true size. */
        size = 1;
        EXPECT_EQ(RT->GetVariable(u"V", &vendor, nullptr, &size, buf), EFI_BUFFER_TOO_SMALL);
        EXPECT_EQ(size, 3u);

        fake::FileSystem &fs = fw.add_file_system();
        fs.add_file("f", "abc");
        EFI_FILE_PROTOCOL *root, *f;
        ASSERT_EQ(open_volume(fs.handle, &root), EFI_SUCCESS);
        ASSERT_EQ(root->Open(root, &f, u"f", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
        // Less than the file's three bytes, so the read fills the buffer and reports 2 + 5 = 7.
        size = 2;
        EXPECT_EQ(f->Read(f, &size, buf), EFI_SUCCESS);
        EXPECT_EQ(size, 2u + 5);
        size = sizeof(buf);
        EXPECT_EQ(root->Read(root, &size, buf), EFI_BUFFER_TOO_SMALL); /* the entry's room */
        // Relies on the too-small answer being exact: the entry is read into a buffer of just that
        // size.
        std::vector<uint8_t> entry(size);
        EXPECT_EQ(root->Read(root, &size, entry.data()), EFI_SUCCESS);
        EXPECT_EQ(size, entry.size() + 5);
        size = 200;
        std::vector<uint8_t> info(size);
        EXPECT_EQ(f->GetInfo(f, &EFI_FILE_INFO_ID, &size, info.data()), EFI_SUCCESS);
        EXPECT_EQ(size, 200u + 5);
        f->Close(f);
        root->Close(root);

        fake::LoadFile2Publisher &p = fake::load_file2(fw).publish(fake::DevicePath().end(), { 1, 2 });
        size = 8;
        // Two bytes of data in a buffer of 8 are reported as 13, the same rule as for variables
        // and files.
        EXPECT_EQ(p.proto.LoadFile(&p.proto, nullptr, false, &size, buf), EFI_SUCCESS);
        EXPECT_EQ(size, 8u + 5);
}

} /* namespace */
