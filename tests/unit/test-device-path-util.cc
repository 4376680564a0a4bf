/* Device paths: building file and URL paths, the text form with and without the firmware's
 * to-text protocol, prefixes, node replacement, validation, copies, the boot URL and the
 * firmware-media test. */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fake-firmware.h"
#include "fake-device-path-to-text.h"
#include "helpers/expect-assertion.h"
#include "helpers/firmware-test.h"

#include "boot/device-path-util.h"
#include "boot/efi-string.h"
#include "boot/util.h"

using namespace zl;
using fake::DevicePath;
using testhelp::halts_with_assertion;
using Bytes = std::vector<uint8_t>;

namespace {

// Expected source file of an assertion, handed to halts_with_assertion together with the asserted
// expression and the function name. The stepping functions device_path_next_node and
// device_path_is_end assert from the header, the others from the .cc file, so moving a function
// between the two breaks its checks here.
constexpr const char *dp_cc = "src/boot/device-path-util.cc";
constexpr const char *dp_h = "src/boot/device-path-util.h";

// The vendor GUID that FirmwareProvidedMedia expects to be recognised. Its last byte, 0xc7, is
// used there a second time as the type of a following node, so the two must stay equal.
constexpr EFI_GUID firmware_media_guid = {
        0x1428f772, 0xb64a, 0x441e, { 0xb8, 0xc3, 0x9e, 0xbd, 0xd7, 0xf8, 0x93, 0xc7 } };
// An arbitrary GUID whose digits make the byte order visible in text: the first three fields print
// as 01234567-89AB-CDEF, the last eight bytes in order as 0123-456789ABCDEF.
constexpr EFI_GUID some_guid = {
        0x01234567, 0x89ab, 0xcdef, { 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef } };

// A borrowed view into the vector, not a copy. The vector has to outlive the pointer; a temporary
// is good only until the end of the full expression that uses it.
const EFI_DEVICE_PATH *as_dp(const Bytes &b) {
        return reinterpret_cast<const EFI_DEVICE_PATH *>(b.data());
}

/* A disk partition as firmware names it. */
DevicePath partition() {
        // Returned without an end node, so a caller can either append more nodes or close it with
        // end(). The start 2048 and size 204800 show up as 0x800 and 0x32000 in the firmware's
        // text.
        return DevicePath().pci_root(0).pci(3, 0).hard_drive_gpt(1, 2048, 204800, some_guid);
}

// Helpers shared by the tests below. They compare whole byte vectors rather than single fields, so
// a wrong Length, a missing end node or a stray byte fails the comparison.
struct DevicePathTest : testhelp::FirmwareTest {
        /* The bytes of a pool path, freed. */
        Bytes take(EFI_DEVICE_PATH *dp) {
                EXPECT_NE(dp, nullptr);
                // EXPECT_NE does not stop the function, and the fatal ASSERT forms need a function
                // returning void, so null has to be turned away by hand before the block is read.
                if (!dp)
                        return {};
                // The size comes from the fake pool's record of the allocation, not from walking
                // the path. A block allocated too large therefore shows as extra bytes in the
                // comparison, even if its nodes are right.
                size_t n = fw.pool.at(dp).size;
                Bytes b(reinterpret_cast<uint8_t *>(dp), reinterpret_cast<uint8_t *>(dp) + n);
                pool_free(dp);
                return b;
        }
        /* The text of device_path_to_str, or nullopt for "no text"; the status must be
         * EFI_SUCCESS. */
        std::optional<std::string> text(const Bytes &path) {
                // Starts as a non-null junk value so that "no text" has to be stored by the call.
                // Had it started as null, a function that never wrote its result would look the
                // same as one that stored null.
                CHAR16 *s = reinterpret_cast<CHAR16 *>(1);
                EXPECT_EQ(device_path_to_str(as_dp(path), &s), EFI_SUCCESS);
                if (!s)
                        return std::nullopt;
                std::string r = fake::to_utf8(s);
                pool_free(s);
                return r;
        }
        EFI_HANDLE device(const Bytes &path) {
                EFI_HANDLE h = fw.new_handle();
                fw.set_device_path(h, path);
                return h;
        }
};

TEST_F(DevicePathTest, WalkingRule) {
        // An end-of-instance node, a file node and the real end: the walk must step over the first
        // and stop only at the last.
        Bytes p = DevicePath().end_instance().file(u"x").end();
        const EFI_DEVICE_PATH *dp = as_dp(p);
        EXPECT_FALSE(device_path_is_end(dp)); /* an end of instance is not the end */
        dp = device_path_next_node(dp);
        // An end-of-instance node is a bare 4-byte header, so the next node starts at offset 4.
        EXPECT_EQ(reinterpret_cast<const uint8_t *>(dp), p.data() + 4);
        dp = device_path_next_node(dp);
        EXPECT_TRUE(device_path_is_end(dp));

        // The first node's Length, the little-endian bytes 3 and 0, is one less than the 4-byte
        // header. Stepping by it would land inside the header itself, so the step halts instead.
        Bytes bad = { 1, 1, 3, 0, 0x7f, 0xff, 4, 0 };
        EXPECT_TRUE(halts_with_assertion([&] { device_path_next_node(as_dp(bad)); },
                                         "dp->Length >= sizeof(EFI_DEVICE_PATH)", dp_h,
                                         "device_path_next_node"));
        EXPECT_TRUE(halts_with_assertion([] { device_path_is_end(nullptr); }, "dp", dp_h,
                                         "device_path_is_end"));
}

/* ---- Building ---- */

TEST_F(DevicePathTest, FileDevicePathAppendsOneFileNode) {
        Bytes disk = partition().end();
        EFI_HANDLE h = device(disk);
        EFI_DEVICE_PATH *dp = nullptr;
        /* The name goes in as given: no separator conversion. */
        ASSERT_EQ(make_file_device_path(h, u"/EFI//a.efi", &dp), EFI_SUCCESS);
        // take() has freed the block by the time this line ends, so dp dangles until the next call
        // stores a new pointer in it.
        EXPECT_EQ(take(dp), partition().file(u"/EFI//a.efi").end());
        ASSERT_EQ(make_file_device_path(h, u"", &dp), EFI_SUCCESS);
        EXPECT_EQ(take(dp), partition().file(u"").end());
}

TEST_F(DevicePathTest, FileDevicePathKeepsEveryInstance) {
        // Two instances in one path. The file node is expected once, after the second instance,
        // which shows that the append position is the real end and not the first end-of-instance
        // node.
        DevicePath two = DevicePath().pci(1, 0).end_instance().pci(2, 0);
        EFI_HANDLE h = device(two.end());
        EFI_DEVICE_PATH *dp;
        ASSERT_EQ(make_file_device_path(h, u"\\k", &dp), EFI_SUCCESS);
        // Works on a copy of two, leaving the builder that described the handle's path unchanged.
        EXPECT_EQ(take(dp), DevicePath(two).file(u"\\k").end());
}

TEST_F(DevicePathTest, FileDevicePathNameLimit) {
        // The handle's path is only an end node, so the result is just the new file node plus an
        // end node and its size can be computed directly.
        EFI_HANDLE h = device(DevicePath().end());
        EFI_DEVICE_PATH *dp = nullptr;

        // The node's Length is 16 bits wide and counts 4 header bytes plus 2 for each character
        // and the NUL. With 32764 characters that is 4 + 65530 = 65534, which fits; one more
        // character makes 65536, which would wrap to 0.
        std::u16string longest(32764, u'a'); /* 65530 bytes with the NUL */
        ASSERT_EQ(make_file_device_path(h, longest.c_str(), &dp), EFI_SUCCESS);
        Bytes b = take(dp);
        ASSERT_EQ(b.size(), 65534u + 4);
        // Length is stored low byte first in bytes 2 and 3; the shift binds tighter than the OR.
        EXPECT_EQ(b[2] | b[3] << 8, 65534);
        EXPECT_EQ(Bytes(b.end() - 4, b.end()), (Bytes{ 0x7f, 0xff, 4, 0 }));

        // Cleared because take() freed the old block. The check below then tells whether the
        // refused call left the output alone.
        dp = nullptr;
        std::u16string too_long(32765, u'a');
        EXPECT_EQ(make_file_device_path(h, too_long.c_str(), &dp), EFI_INVALID_PARAMETER);
        EXPECT_EQ(dp, nullptr);
        // Covers both calls: the first path was freed by take(), and the refused one must not
        // leave a block behind.
        EXPECT_EQ(fw.live_pool_blocks(), 0u);
}

TEST_F(DevicePathTest, FileDevicePathFailures) {
        EFI_DEVICE_PATH *dp = nullptr;
        /* No device path on the handle, or no handle: HandleProtocol's status. */
        EXPECT_EQ(make_file_device_path(fw.new_handle(), u"a", &dp), EFI_UNSUPPORTED);
        EXPECT_EQ(make_file_device_path(nullptr, u"a", &dp), EFI_UNSUPPORTED);
        // The injected error is used up by the next call. The malformed-path case after it needs
        // HandleProtocol to succeed again, or it would never reach the node check.
        fw.fail(fake::call("HandleProtocol").protocol(EFI_DEVICE_PATH_PROTOCOL_GUID), EFI_DEVICE_ERROR);
        EXPECT_EQ(make_file_device_path(device(DevicePath().end()), u"a", &dp), EFI_DEVICE_ERROR);
        /* A device path with a node too short to step past. */
        EXPECT_EQ(make_file_device_path(device(DevicePath().pci(1, 0).raw({ 1, 1, 2, 0 }).end()), u"a", &dp),
                  EFI_INVALID_PARAMETER);
        // None of the four failures above may have touched the output.
        EXPECT_EQ(dp, nullptr);
        // The handle lookup and the walk over the existing path both come before the allocation,
        // so even the malformed path fails without a block to release.
        EXPECT_EQ(fw.calls["AllocatePool"], 0u);

        // A fresh handle with a well-formed path, so that the null argument is the only thing left
        // to object to.
        EFI_HANDLE h = device(DevicePath().end());
        EXPECT_TRUE(halts_with_assertion([&] { make_file_device_path(h, nullptr, &dp); }, "file",
                                         dp_cc, "make_file_device_path"));
        EXPECT_TRUE(halts_with_assertion([&] { make_file_device_path(h, u"a", nullptr); },
                                         "ret_dp", dp_cc, "make_file_device_path"));
}

TEST_F(DevicePathTest, UrlDevicePath) {
        EFI_DEVICE_PATH *dp = nullptr;
        ASSERT_EQ(make_url_device_path(u"http://host/a.efi", &dp), EFI_SUCCESS);
        EXPECT_EQ(take(dp), DevicePath().uri("http://host/a.efi").end());

        // A URI node holds one byte per character and no NUL, so the limit differs from that of
        // file names: 4 + 65531 = 65535 is the largest 16-bit Length, and 65532 characters would
        // need 65536.
        std::u16string longest(65531, u'u');
        ASSERT_EQ(make_url_device_path(longest.c_str(), &dp), EFI_SUCCESS);
        Bytes b = take(dp);
        // The 8 extra bytes are the URI node's header and the end node, 4 each.
        EXPECT_EQ(b.size(), 65531u + 8);
        EXPECT_EQ(b[2] | b[3] << 8, 65535);

        dp = nullptr;
        std::u16string too_long(65532, u'u');
        EXPECT_EQ(make_url_device_path(too_long.c_str(), &dp), EFI_INVALID_PARAMETER);
        // U+00E9 would fit in one byte but is not ASCII, and is refused rather than encoded.
        // Reading is more lenient: BootUrlOfADevice expects UTF-8 in a URI node to be decoded.
        EXPECT_EQ(make_url_device_path(u"http://h\u00e9/", &dp), EFI_INVALID_PARAMETER);
        EXPECT_EQ(dp, nullptr);

        EXPECT_TRUE(halts_with_assertion([&] { make_url_device_path(nullptr, &dp); }, "url", dp_cc,
                                         "make_url_device_path"));
        EXPECT_TRUE(halts_with_assertion([&] { make_url_device_path(u"x:y", nullptr); }, "ret",
                                         dp_cc, "make_url_device_path"));
}

/* ---- Text ---- */

TEST_F(DevicePathTest, OwnTextWithoutTheProtocol) {
        // No to-text protocol is installed here, so the built-in format is used. A file node
        // prints its name, an end of instance a comma, and another node Path(type,subtype,payload)
        // with the numbers in decimal and the payload in hex. A slash comes before an ordinary
        // node and a backslash before a file node, except at the start of the text. A name that
        // brings its own backslash thus gets two, as in "Path(3,24)\\EFI" once unescaped.
        struct {
                const char *what;
                Bytes path;
                // nullopt stands for a null result. It differs from "", which is what a file node
                // with an empty name gives.
                std::optional<std::string> text;
        } cases[] = {
                { "only the end", DevicePath().end(), std::nullopt },
                { "one file node", DevicePath().file(u"\\EFI\\Linux\\a.efi").end(), "\\EFI\\Linux\\a.efi" },
                { "two file nodes", DevicePath().file(u"\\EFI").file(u"Linux\\a.efi").end(),
                  "\\EFI\\Linux\\a.efi" },
                { "empty file name", DevicePath().file(u"").end(), "" },
                { "other node", DevicePath().node(1, 1, { 0x00, 0x02 }).end(), "Path(1,1,0002)" },
                { "empty payload", DevicePath().node(4, 6).end(), "Path(4,6)" },
                { "nodes joined by slashes", DevicePath().node(1, 1, { 0xab }).node(2, 1, { 0xcd, 0xef }).end(),
                  "Path(1,1,ab)/Path(2,1,cdef)" },
                { "end of instance between nodes", DevicePath().pci(1, 0).end_instance().pci(2, 0).end(),
                  "Path(1,1,0001)\\,/Path(1,1,0002)" },
                { "end of instance first", DevicePath().end_instance().end(), "," },
                { "file node after another node", DevicePath().node(3, 24).file(u"\\EFI").end(),
                  "Path(3,24)\\\\EFI" },
                { "name cut at its NUL", DevicePath().node(4, 4, { 'a', 0, 0, 0, 'b', 0 }).end(), "a" },
                { "name without NUL ends with the node", DevicePath().node(4, 4, { 'a', 0, 'b', 0 }).end(), "ab" },
                { "odd name bytes", DevicePath().node(4, 4, { 'a', 0, 'b' }).end(), "a" },
                { "unaligned name", DevicePath().node(3, 3, { 0 }).file(u"x\u00e9").end(), "Path(3,3,00)\\x\u00e9" },
        };
        for (auto &c : cases) {
                // Names the failing row in the test output, since the rows share one EXPECT line.
                SCOPED_TRACE(c.what);
                EXPECT_EQ(text(c.path), c.text);
        }
        // Confirms that no row went through the fake protocol, which would have made the expected
        // texts meaningless.
        EXPECT_EQ(fake::device_path_to_text(fw).calls.size(), 0u);
}

TEST_F(DevicePathTest, OwnTextRefusesAMalformedPath) {
        // A good file node followed by one with Length 0. A walk that trusted that Length would
        // never move on.
        Bytes p = DevicePath().file(u"a").raw({ 4, 4, 0, 0 }).end();
        CHAR16 *s = nullptr;
        // The text already gathered from the first node is not handed out: a bad node anywhere
        // before the end fails the call as a whole.
        EXPECT_EQ(device_path_to_str(as_dp(p), &s), EFI_INVALID_PARAMETER);
        EXPECT_EQ(s, nullptr);
}

TEST_F(DevicePathTest, FirmwareTextWhenTheProtocolExists) {
        fake::device_path_to_text(fw).install();
        Bytes p = partition().file(u"\\EFI").file(u"Linux\\a.efi").end();
        // The firmware joins the two file nodes with a slash, where the built-in format would use
        // a backslash, so this text also shows which formatter ran.
        EXPECT_EQ(text(p), "PciRoot(0x0)/Pci(0x3,0x0)/HD(1,GPT,01234567-89AB-CDEF-0123-456789ABCDEF,"
                           "0x800,0x32000)/\\EFI/Linux\\a.efi");
        // Has to come before the further conversions below, which add to the same call list.
        ASSERT_EQ(fake::device_path_to_text(fw).calls.size(), 1u);
        EXPECT_FALSE(fake::device_path_to_text(fw).calls[0].display_only);
        EXPECT_FALSE(fake::device_path_to_text(fw).calls[0].allow_shortcuts);

        /* The firmware's empty text is still a text. */
        EXPECT_EQ(text(DevicePath().end()), "");

        /* Looked up on every call. */
        unsigned lookups = fw.calls["LocateProtocol"];
        text(p);
        // Exactly one more lookup. A protocol pointer kept from the first call would leave the
        // count unchanged.
        EXPECT_EQ(fw.calls["LocateProtocol"], lookups + 1);

        // A failed conversion is reported to the caller. It does not fall back to the built-in
        // text, which is meant for firmware without the protocol.
        fw.fail(fake::call("DevicePathToText.ConvertDevicePathToText"), EFI_OUT_OF_RESOURCES);
        CHAR16 *s = nullptr;
        EXPECT_EQ(device_path_to_str(as_dp(p), &s), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(s, nullptr);

        EXPECT_TRUE(halts_with_assertion([&] { device_path_to_str(nullptr, &s); }, "dp", dp_cc,
                                         "device_path_to_str"));
        EXPECT_TRUE(halts_with_assertion([&] { device_path_to_str(as_dp(p), nullptr); }, "ret",
                                         dp_cc, "device_path_to_str"));
}

/* ---- Comparing, cutting, checking, copying ---- */

TEST_F(DevicePathTest, Prefixes) {
        Bytes disk = partition().end();
        Bytes file = partition().file(u"\\a").end();
        // Differs from partition() only in the partition number, 2 instead of 1, so the mismatch
        // lies inside the last node's payload.
        Bytes other_part = DevicePath().pci_root(0).pci(3, 0).hard_drive_gpt(2, 2048, 204800, some_guid).end();
        Bytes instances = DevicePath().pci_root(0).end_instance().pci(3, 0).end();
        // The end of instance is part of what must match; only the final end node of a prefix is
        // left out of the comparison.
        Bytes instance_prefix = DevicePath().pci_root(0).end_instance().end();
        Bytes root_only = DevicePath().pci_root(0).end();
        /* Same payload bytes, different Length: the node with trailing bytes is longer. */
        Bytes longer_node = DevicePath().node(1, 1, { 0, 3, 0 }).end();
        Bytes end = DevicePath().end();
        struct {
                const char *what;
                const Bytes *dp, *prefix;
                bool expected;
        } cases[] = {
                { "itself", &file, &file, true },
                { "the disk of a file", &file, &disk, true },
                { "a longer path", &disk, &file, false },
                { "another partition", &file, &other_part, false },
                { "empty prefix", &disk, &end, true },
                { "empty path", &end, &disk, false },
                { "end of instance compared as a node", &instances, &instance_prefix, true },
                { "end of instance against another node", &root_only, &instance_prefix, false },
                { "lengths differ", &longer_node, &root_only, false },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.what);
                EXPECT_EQ(device_path_has_prefix(as_dp(*c.dp), as_dp(*c.prefix)), c.expected);
        }
        // A null prefix matches whatever the path is, even null, while a null path has no non-null
        // prefix. Neither case halts.
        EXPECT_TRUE(device_path_has_prefix(as_dp(disk), nullptr));
        EXPECT_TRUE(device_path_has_prefix(nullptr, nullptr));
        EXPECT_FALSE(device_path_has_prefix(nullptr, as_dp(disk)));

        /* A malformed node in both is no match, not a halt. */
        Bytes bad = DevicePath().raw({ 1, 1, 2, 0 }).end();
        // Both sides are the same bytes, so a plain comparison would succeed; only the check of
        // Length, 2 against a 4-byte header, can make this false.
        EXPECT_FALSE(device_path_has_prefix(as_dp(bad), as_dp(bad)));
}

TEST_F(DevicePathTest, ReplaceNode) {
        Bytes p = DevicePath().pci_root(0).pci(3, 0).file(u"\\a").end();
        // The node to replace is given by its address inside the path, so root, pci and file all
        // point into the buffer of p, which must stay unchanged while they are used.
        const EFI_DEVICE_PATH *root = as_dp(p);
        const EFI_DEVICE_PATH *pci = device_path_next_node(root);
        const EFI_DEVICE_PATH *file = device_path_next_node(pci);
        // A single node without an end node; the function adds the end itself.
        Bytes hd_node = DevicePath().hard_drive_gpt(1, 34, 100, some_guid).bytes;
        const EFI_DEVICE_PATH *hd = as_dp(hd_node);

        // The result is whatever comes before the given node, then new_node if there is one, then
        // an end node. Everything behind the replaced node is dropped: replacing pci also loses
        // the file node. At the first node with no replacement, only the end remains.
        EXPECT_EQ(take(device_path_replace_node(root, root, nullptr)), DevicePath().end());
        EXPECT_EQ(take(device_path_replace_node(root, pci, nullptr)), DevicePath().pci_root(0).end());
        EXPECT_EQ(take(device_path_replace_node(root, pci, hd)),
                  DevicePath().pci_root(0).hard_drive_gpt(1, 34, 100, some_guid).end());
        EXPECT_EQ(take(device_path_replace_node(root, file, hd)),
                  DevicePath().pci_root(0).pci(3, 0).hard_drive_gpt(1, 34, 100, some_guid).end());
        /* No node: the end node is replaced, so new_node is appended. */
        EXPECT_EQ(take(device_path_replace_node(root, nullptr, hd)),
                  DevicePath().pci_root(0).pci(3, 0).file(u"\\a").hard_drive_gpt(1, 34, 100, some_guid).end());
        // With neither a node nor a replacement the call amounts to a plain copy.
        EXPECT_EQ(take(device_path_replace_node(root, nullptr, nullptr)), p);

        EXPECT_TRUE(halts_with_assertion([&] { device_path_replace_node(nullptr, nullptr, hd); },
                                         "path", dp_cc, "device_path_replace_node"));
}

TEST_F(DevicePathTest, Validity) {
        Bytes good = partition().file(u"\\a").end();
        // A 6-byte PCI node and an end node whose Length is 6 instead of 4, 12 bytes in all. With
        // size 11 only 5 bytes are left for that end node, so the path must be refused.
        Bytes long_end = DevicePath().pci(1, 0).raw({ 0x7f, 0xff, 6, 0, 0, 0 }).bytes;
        struct {
                const char *what;
                Bytes bytes;
                // Kept apart from bytes so that a row can offer less than the buffer holds. The
                // node claiming 12 bytes with size 8 is such a check of the limit: an end node
                // does sit at offset 4, but the claimed Length runs past the size.
                size_t size;
                bool expected;
        } cases[] = {
                { "whole path", good, good.size(), true },
                { "only the end", DevicePath().end(), 4, true },
                { "size 3", DevicePath().end(), 3, false },
                { "size 0", DevicePath().end(), 0, false },
                { "end node cut off", good, good.size() - 1, false },
                { "node longer than what is left, end behind it",
                  DevicePath().raw({ 1, 1, 12, 0 }).end(), 8, false },
                { "node shorter than its header", DevicePath().raw({ 1, 1, 3, 0 }).end(), 8, false },
                { "end node shorter than its header", Bytes{ 0x7f, 0xff, 2, 0 }, 4, false },
                { "end node longer than 4", long_end, long_end.size(), true },
                { "end node longer than what is left", long_end, long_end.size() - 1, false },
                { "no end node", DevicePath().pci(1, 0).bytes, 6, false },
                { "end of instance is no end", DevicePath().end_instance().bytes, 4, false },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.what);
                /* An exact copy, so that a read beyond size shows. */
                Bytes exact(c.bytes.begin(), c.bytes.begin() + std::min(c.size, c.bytes.size()));
                // For size 0 the exact copy is empty and its data() may be null, which would test
                // the null check instead. The original buffer is passed with size 0 so that the
                // size itself is judged.
                EXPECT_EQ(device_path_is_valid(exact.empty() ? as_dp(c.bytes) : as_dp(exact), c.size),
                          c.expected);
        }
        // Null is an ordinary "not valid" here, unlike in device_path_size and device_path_dup,
        // which halt on it.
        EXPECT_FALSE(device_path_is_valid(nullptr, 100));
}

TEST_F(DevicePathTest, SizeAndCopy) {
        // Has an end of instance in the middle, so a size or copy that stopped there would lose
        // the file node.
        Bytes p = partition().end_instance().file(u"\\a").end();
        EXPECT_EQ(device_path_size(as_dp(p)), p.size());
        EXPECT_EQ(take(device_path_dup(as_dp(p))), p);
        EXPECT_EQ(device_path_size(as_dp(DevicePath().end())), 4u);

        /* A longer end node is copied as it is. */
        Bytes long_end = DevicePath().pci(1, 0).raw({ 0x7f, 0xff, 6, 0 }).bytes;
        EXPECT_EQ(take(device_path_dup(as_dp(long_end))), long_end);

        /* A malformed path is cut at its bad node, which the copy turns into an end. */
        Bytes bad = DevicePath().pci(1, 0).raw({ 1, 1, 2, 0 }).end();
        // 6 bytes for the PCI node plus 4 for the end that takes the bad node's place; the 4 bytes
        // of the original end behind it are not counted.
        EXPECT_EQ(device_path_size(as_dp(bad)), 10u);
        EXPECT_EQ(take(device_path_dup(as_dp(bad))), DevicePath().pci(1, 0).end());

        EXPECT_TRUE(halts_with_assertion([] { device_path_size(nullptr); }, "dp", dp_cc,
                                         "device_path_size"));
        EXPECT_TRUE(halts_with_assertion([] { device_path_dup(nullptr); }, "dp", dp_cc,
                                         "device_path_dup"));
}

/* ---- Reading handles ---- */

TEST_F(DevicePathTest, BootUrlOfADevice) {
        // The walk passes ends of instances and stops at the first URI node, which decides the
        // result even when it is empty: the second URL is then not tried. A malformed node ends
        // the search with no URL. The explicit length 10 in the NUL row keeps the bytes after the
        // NUL in the node.
        struct {
                const char *what;
                // nullopt leaves the handle without a device path, which is a different case from
                // a path holding only an end node.
                std::optional<Bytes> path;
                const char16_t *url;
        } cases[] = {
                { "no device path", std::nullopt, nullptr },
                { "no URI node", partition().end(), nullptr },
                { "URI node", DevicePath().pci(1, 0).uri("http://h/x.efi").end(), u"http://h/x.efi" },
                { "first of two", DevicePath().uri("http://one/").uri("http://two/").end(), u"http://one/" },
                { "empty URI node", DevicePath().uri("").uri("http://two/").end(), nullptr },
                { "UTF-8", DevicePath().uri("http://h\xc3\xa9/").end(), u"http://h\u00e9/" },
                { "NUL byte ends it", DevicePath().uri(std::string("http://a\0b", 10)).end(), u"http://a" },
                { "in a later instance", DevicePath().pci(1, 0).end_instance().uri("tftp://t/").end(), u"tftp://t/" },
                { "after a malformed node", DevicePath().raw({ 1, 1, 0, 0 }).uri("http://h/").end(), nullptr },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.what);
                EFI_HANDLE h = fw.new_handle();
                if (c.path)
                        fw.set_device_path(h, *c.path);
                CHAR16 *url = device_url_from_handle(h);
                if (!c.url)
                        EXPECT_EQ(url, nullptr);
                else {
                        // Fatal on purpose: building the string below from a null pointer would
                        // crash the test program.
                        ASSERT_NE(url, nullptr);
                        EXPECT_EQ(std::u16string(url), c.url);
                }
                // Runs for the rows without a URL too, so it relies on pool_free accepting null.
                pool_free(url);
        }
        EXPECT_EQ(device_url_from_handle(nullptr), nullptr);
}

TEST_F(DevicePathTest, FirmwareProvidedMedia) {
        // A full vendor node is 20 bytes, a 4-byte header and the 16-byte GUID. Cutting it to 19
        // drops the final 0xc7, and the node appended in the table has type 0xc7, which puts that
        // byte back at offset 19. Comparing 16 bytes without looking at Length would therefore
        // match.
        Bytes short_vendor = DevicePath().vendor_media(firmware_media_guid).bytes;
        short_vendor[2] = 19; /* one GUID byte short */
        short_vendor.resize(19);
        // Only the first node counts, so a firmware volume behind a PCI node is not enough. A
        // firmware volume qualifies with a GUID of no special meaning, while a vendor node needs
        // the firmware media GUID. Bytes after that GUID are allowed, which makes the Length check
        // a minimum and not an exact size.
        struct {
                const char *what;
                std::optional<Bytes> path;
                bool expected;
        } cases[] = {
                { "no device path", std::nullopt, false },
                { "firmware volume", DevicePath().firmware_volume(some_guid).file(u"x").end(), true },
                { "firmware media vendor", DevicePath().vendor_media(firmware_media_guid, { 1, 2 }).end(), true },
                { "other vendor", DevicePath().vendor_media(some_guid).end(), false },
                /* The GUID's last byte follows the node, so only the Length check tells. */
                { "vendor node too short", DevicePath().raw(short_vendor).node(0xc7, 1).end(), false },
                { "firmware volume not first", DevicePath().pci(1, 0).firmware_volume(some_guid).end(), false },
                { "disk", partition().end(), false },
        };
        for (auto &c : cases) {
                SCOPED_TRACE(c.what);
                EFI_HANDLE h = fw.new_handle();
                if (c.path)
                        fw.set_device_path(h, *c.path);
                // The function returns a plain bool, so a handle without a device path reads as
                // false and not as an error.
                EXPECT_EQ(device_is_firmware_provided_media(h), c.expected);
        }
}

} /* namespace */
