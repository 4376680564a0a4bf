/* .efifw blobs: header rules and the firmware-ID match. */
#include <gtest/gtest.h>

#include <cstring>

#include "helpers/expect-assertion.h"
#include "helpers/firmware-test.h"

#include "boot/efi-firmware.h"

using namespace zl;

namespace {

// Builds firmware blobs in memory and passes them to efi_firmware_match_by_fwid(), which must find
// the requested ID or refuse the layout. A Blob holds the header values, and build() lays out a
// 16-byte header, the ID at header_len and then the payload. match() takes its Blob by value, so
// each call builds its own copy and the storage lives until the call returns. A payload length too
// large to build is patched into the finished header afterwards.
struct Blob {
        uint32_t magic = FWHEADERMAGIC, header_len = 16, fwid_len = 0, payload_len = 4;
        std::string fwid = "acme-fw-1";
        bool nul = true;
        size_t extra = 0; /* bytes at the end beyond the payload; negative: see cut */
        size_t cut = 0;   /* bytes taken off the end */
        std::vector<uint64_t> storage;
        size_t size = 0;

        const uint8_t *build(size_t shift = 0) {
                std::string id = fwid;
                if (nul)
                        id.push_back('\0');
                // Zero in fwid_len stands for the real length, which for the default ID is 9
                // characters plus the NUL, so 10.
                uint32_t fl = fwid_len ? fwid_len : uint32_t(id.size());
                size = header_len + id.size() + payload_len + extra - cut;
                // The default blob is 16 + 10 + 4 = 30 bytes and gets 30 / 8 + 3 = 6 words, or 48
                // bytes. The spare words leave room for shift, and the uint64_t elements keep an
                // unshifted blob 8-byte aligned.
                storage.assign(size / 8 + 3, 0);
                uint8_t *p = reinterpret_cast<uint8_t *>(storage.data()) + shift;
                uint32_t h[4] = { magic, header_len, fl, payload_len };
                std::memcpy(p, h, 16);
                std::memcpy(p + header_len, id.data(), id.size());
                std::memset(p + header_len + id.size(), 0xEE, payload_len);
                return p;
        }
};

EFI_STATUS match(Blob b, const char *fwid = "acme-fw-1", size_t shift = 0) {
        const uint8_t *p = b.build(shift);
        return efi_firmware_match_by_fwid(p, b.size, fwid);
}

TEST(EfiFirmware, Rules) {
        Blob good;
        EXPECT_EQ(match(good), EFI_SUCCESS);
        EXPECT_EQ(match(good, "acme-fw"), EFI_NOT_FOUND);   /* the blob's ID is longer */
        EXPECT_EQ(match(good, "acme-fw-12"), EFI_NOT_FOUND);
        EXPECT_EQ(match(good, ""), EFI_NOT_FOUND);
        { Blob b; b.fwid = "acme"; EXPECT_EQ(match(b, "acme-fw-1"), EFI_NOT_FOUND); }
        /* Alignment: 4 but not 8 bytes is refused. */
        EXPECT_EQ(match(good, "acme-fw-1", 4), EFI_INVALID_PARAMETER);
        EXPECT_EQ(match(good, "acme-fw-1", 1), EFI_INVALID_PARAMETER);
        { Blob b; b.magic = 0xfeeddeae; EXPECT_EQ(match(b), EFI_INVALID_PARAMETER); }
        { Blob b; b.header_len = 15; EXPECT_EQ(match(b), EFI_INVALID_PARAMETER); }
        { Blob b; b.header_len = 24; EXPECT_EQ(match(b), EFI_SUCCESS); } /* gap not read */
        { Blob b; b.cut = 1; EXPECT_EQ(match(b), EFI_INVALID_PARAMETER); } /* payload one too long */
        { Blob b; b.extra = 5; EXPECT_EQ(match(b), EFI_SUCCESS); }
        { Blob b;
          const uint8_t *p = b.build();
          // 16 + 10 + 0xFFFFFFFF is 0x100000019. Cut to 32 bits that is 25, which would seem to
          // fit in the 30-byte blob.
          uint32_t huge = 0xFFFFFFFF; /* the three lengths together overflow 32 bits */
          std::memcpy(const_cast<uint8_t *>(p) + 12, &huge, 4);
          EXPECT_EQ(efi_firmware_match_by_fwid(p, b.size, "acme-fw-1"), EFI_INVALID_PARAMETER); }
        { Blob b; b.nul = false; EXPECT_EQ(match(b), EFI_INVALID_PARAMETER); }
        { Blob b; b.fwid = std::string("acme\0fw1", 8); EXPECT_EQ(match(b), EFI_INVALID_PARAMETER); }
        { Blob b; b.fwid = ""; b.nul = false; b.fwid_len = 0; b.payload_len = 0;
          const uint8_t *p = b.build();
          uint32_t zero = 0;
          std::memcpy(const_cast<uint8_t *>(p) + 8, &zero, 4);
          EXPECT_EQ(efi_firmware_match_by_fwid(p, b.size, ""), EFI_INVALID_PARAMETER); }
        /* Shorter than the header. */
        Blob s;
        const uint8_t *p = s.build();
        // The blob itself is well formed; only the size passed, one less than the 16-byte header,
        // makes it fail.
        EXPECT_EQ(efi_firmware_match_by_fwid(p, 15, "acme-fw-1"), EFI_INVALID_PARAMETER);
}


struct EfiFirmwareTest : testhelp::FirmwareTest {};

TEST_F(EfiFirmwareTest, Assertions) {
        // Gives the second call a non-null, 8-byte aligned blob, so that fwid is its only null
        // argument.
        uint64_t b[4] = {};
        EXPECT_TRUE(testhelp::halts_with_assertion([] { efi_firmware_match_by_fwid(nullptr, 16, "x"); },
                                                   "blob", "src/boot/efi-firmware.cc",
                                                   "efi_firmware_match_by_fwid"));
        EXPECT_TRUE(testhelp::halts_with_assertion([&] { efi_firmware_match_by_fwid(b, 16, nullptr); },
                                                   "fwid", "src/boot/efi-firmware.cc",
                                                   "efi_firmware_match_by_fwid"));
}

} /* namespace */
