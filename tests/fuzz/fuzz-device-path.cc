/* Device-path walking and printing over arbitrary bytes, held in an exact heap copy so that
 * any read beyond them shows.
 *
 * device_path_is_valid() takes a size and must judge every input without reading past it. The
 * other walkers take no size, as paths from the firmware carry none; they are run on every
 * input whose walk stays inside the bytes up to an end node or up to a node too short to step
 * past (which they must report, never halt on or loop over). An input whose node lengths point
 * past its end is one only device_path_is_valid() may see. */
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fake-firmware.h"
#include "fake-device-path-to-text.h"

#include "boot/device-path-util.h"
#include "boot/efi-string.h"
#include "boot/util.h"
#include "fuzz-check.h"

using namespace zl;

static size_t le16(const uint8_t *p) {
        return size_t(p[0]) | size_t(p[1]) << 8;
}

/* The rule of device_path_is_valid(), written out independently. */
static bool reference_valid(const uint8_t *p, size_t n) {
        size_t off = 0;
        for (;;) {
                if (n - off < 4)
                        return false;
                size_t len = le16(p + off + 2);
                if (len < 4 || len > n - off)
                        return false;
                if (p[off] == 0x7f && p[off + 1] == 0xff)
                        return true;
                off += len;
        }
}

/* Where a walk without a size stops: an end node or a node too short to step past, both with
 * their header inside the bytes; or nowhere safe. */
enum class Stop { End, BadNode, Outside };
static Stop reference_stop(const uint8_t *p, size_t n, size_t *ret_off) {
        size_t off = 0;
        for (;;) {
                if (n - off < 4)
                        return Stop::Outside;
                *ret_off = off;
                if (p[off] == 0x7f && p[off + 1] == 0xff)
                        return Stop::End;
                size_t len = le16(p + off + 2);
                if (len < 4)
                        return Stop::BadNode;
                if (len > n - off)
                        return Stop::Outside;
                off += len;
        }
}

/* The stub's own text of a path that ends at an end node, written out independently: NULL
 * text as "no text" (has_text false). */
static std::u16string reference_text(const uint8_t *p, bool *has_text) {
        static const char digits[] = "0123456789abcdef";
        std::u16string t;
        *has_text = false;
        for (size_t off = 0;;) {
                const uint8_t *n = p + off;
                size_t len = le16(n + 2);
                if (n[0] == 0x7f && n[1] == 0xff)
                        return t;
                std::u16string part;
                const char16_t *sep = u"";
                if (n[0] == 4 && n[1] == 4) {
                        sep = u"\\";
                        for (size_t i = 4; i + 1 < len; i += 2) {
                                char16_t c = char16_t(n[i] | n[i + 1] << 8);
                                if (c == 0)
                                        break;
                                part += c;
                        }
                } else if (n[0] == 0x7f && n[1] == 0x01) {
                        sep = u"\\";
                        part = u",";
                } else {
                        sep = u"/";
                        std::string s = "Path(" + std::to_string(n[0]) + "," + std::to_string(n[1]);
                        if (len > 4)
                                s += ",";
                        for (size_t i = 4; i < len; i++) {
                                s += digits[n[i] >> 4];
                                s += digits[n[i] & 15];
                        }
                        part = fake::to_utf16(s + ")");
                }
                t += (*has_text ? sep : u"") + part;
                *has_text = true;
                off += len;
        }
}

static void walk_all(fake::Firmware &fw, const std::vector<uint8_t> &bytes, Stop stop, size_t off) {
        const EFI_DEVICE_PATH *dp = reinterpret_cast<const EFI_DEVICE_PATH *>(bytes.data());
        bool end = stop == Stop::End;

        for (bool with_protocol : { false, true }) {
                if (with_protocol)
                        fake::device_path_to_text(fw).install();
                CHAR16 *text = nullptr;
                EFI_STATUS err = device_path_to_str(dp, &text);
                check(with_protocol || err == (end ? EFI_SUCCESS : EFI_INVALID_PARAMETER));
                check(err == EFI_SUCCESS || !text);
                if (text)
                        check(fw.pool.count(text) == 1);
                if (!with_protocol && end) {
                        bool has_text;
                        std::u16string want = reference_text(bytes.data(), &has_text);
                        check(has_text == (text != nullptr));
                        check(!text || want == text);
                }
                pool_free(text);
                pool_free(extra_dir_from_image_path(dp));
        }

        check(device_path_size(dp) == off + 4);
        EFI_DEVICE_PATH *copy = device_path_dup(dp);
        check(std::memcmp(copy, bytes.data(), off) == 0);
        /* A copy is valid at its size unless its end node claims another Length; a path cut
         * at a bad node gets a proper end. */
        check(device_path_is_valid(copy, off + 4) ==
              (stop == Stop::BadNode || le16(bytes.data() + off + 2) == 4));
        check(device_path_has_prefix(copy, dp) == end);
        check(device_path_has_prefix(dp, dp) == end);
        pool_free(copy);

        std::vector<uint8_t> node = fake::DevicePath().pci(2, 1).bytes;
        EFI_DEVICE_PATH *grown = device_path_replace_node(
                        dp, nullptr, reinterpret_cast<const EFI_DEVICE_PATH *>(node.data()));
        check(std::memcmp(grown, bytes.data(), off) == 0);
        check(device_path_is_valid(grown, off + node.size() + 4));
        pool_free(grown);

        EFI_HANDLE h = fw.new_handle();
        fw.set_device_path(h, bytes);
        EFI_DEVICE_PATH *file = nullptr;
        EFI_STATUS err = make_file_device_path(h, u"\\EFI\\a.efi", &file);
        check(err == (end ? EFI_SUCCESS : EFI_INVALID_PARAMETER));
        if (file)
                check(device_path_is_valid(file, device_path_size(file)));
        pool_free(file);
        pool_free(device_url_from_handle(h));
        (void) device_is_firmware_provided_media(h);
}

/* The bytes as the file part of a path on a volume. */
static void load_from_volume(fake::Firmware &fw, const uint8_t *data, size_t size) {
        fake::FileSystem &fs = fw.add_file_system();
        std::vector<uint8_t> volume = fake::DevicePath().pci_root(0).pci(1, 0).end();
        fw.set_device_path(fs.handle, volume);
        fs.add_file("\\a", "file contents");

        std::vector<uint8_t> bytes(volume.begin(), volume.end() - 4);
        bytes.insert(bytes.end(), data, data + size);
        size_t off;
        if (reference_stop(bytes.data(), bytes.size(), &off) == Stop::Outside)
                return;

        char *buf = nullptr;
        size_t n = 0;
        EFI_STATUS err = load_file_from_simple_filesystem(
                        reinterpret_cast<const EFI_DEVICE_PATH *>(bytes.data()), &buf, &n);
        /* The file, or a directory the bytes named, which reads as empty. */
        if (err == EFI_SUCCESS)
                check((n == 13 && std::memcmp(buf, "file contents", 14) == 0) ||
                      (n == 0 && buf[0] == 0 && buf[1] == 0));
        pool_free(buf);
        check(fs.open_count() == 0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        fake::Firmware fw;
        fw.install_globals();

        std::vector<uint8_t> bytes(data, data + size);
        const EFI_DEVICE_PATH *dp = size > 0 ? reinterpret_cast<const EFI_DEVICE_PATH *>(bytes.data())
                                             : nullptr;
        bool valid = device_path_is_valid(dp, size);
        check(valid == (size > 0 && reference_valid(data, size)));

        size_t off = 0;
        Stop stop = size > 0 ? reference_stop(data, size, &off) : Stop::Outside;
        check(!valid || stop == Stop::End);
        if (stop != Stop::Outside) {
                /* No halt, no loop, no read outside the bytes. */
                check(!fake::run_until_halt([&] { walk_all(fw, bytes, stop, off); }));
                check(!fake::run_until_halt([&] { load_from_volume(fw, data, size); }));
        }

        check(fw.pool.empty() && fw.memory_errors.empty());
        check(fw.open_files_report().empty());
        return 0;
}
