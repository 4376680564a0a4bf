/* An arbitrary directory listing with arbitrary file contents as a drop-in directory, packed
 * with the match and exclude suffixes the boot sequence uses. The archive, when there is one,
 * is read back record by record: magic, 4-byte alignment, ASCII names below the target,
 * every matching file's contents in code-unit order, the exact trailer; and nothing is left
 * allocated or open. Input: a byte choosing the suffixes and the target, then entries of
 * {flags, name length, name, content length (2 bytes), content}. */
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "fake-firmware.h"

#include "boot/cpio.h"
#include "boot/efi-log.h"
#include "boot/util.h"
#include "fuzz-check.h"

using namespace zl;

// Reads one eight-digit hex field; the caller has checked that the header fits. Letters must be
// lower case, except for B in the last 124 bytes, the trailer record, whose name size 11 may read
// 0000000B.
static uint32_t word(const std::string &a, size_t at) {
        uint32_t v = 0;
        for (size_t i = 0; i < 8; i++) {
                char c = a[at + i];
                check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (at >= a.size() - 124 && c == 'B'));
                v = v * 16 + (c <= '9' ? c - '0' : c == 'B' ? 11 : c - 'a' + 10);
        }
        return v;
}

// Folds only s, so suffix must be given in lower case: "A.RAW" ends in ".raw".
static bool ends_no_case(const std::string &s, const std::string &suffix) {
        if (s.size() < suffix.size())
                return false;
        for (size_t i = 0; i < suffix.size(); i++) {
                char a = s[s.size() - suffix.size() + i], b = suffix[i];
                if (a >= 'A' && a <= 'Z')
                        a += 32;
                if (a != b)
                        return false;
        }
        return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        // One firmware serves every run, so whatever a run adds to it has to be taken out again at
        // the end.
        static fake::Firmware *fw = [] {
                auto *f = new fake::Firmware();
                f->install_globals();
                return f;
        }();
        if (size < 1)
                return 0;
        log_max_level = LOG_EMERG;
        uint8_t mode = data[0];
        size_t p = 1;

        fake::FileSystem &fs = fw->add_file_system();
        fs.add_dir("\\d");
        // An entry whose name or length bytes run past the input ends the list, while content is
        // merely cut: a length of 5 with 3 bytes left gives 3.
        while (p + 2 <= size) {
                uint8_t flags = data[p], n = data[p + 1];
                p += 2;
                if (p + n + 2 > size)
                        break;
                std::string name((const char *) data + p, n);
                p += n;
                size_t len = data[p] | (size_t) data[p + 1] << 8;
                p += 2;
                len = std::min(len, size - p);
                std::string content((const char *) data + p, len);
                p += len;
                /* A volume holds no name with a NUL in it, also not one that only the
                 * decoding makes (an overlong C0 80). */
                if (name.empty() || name.find_first_of(std::string("\\/\0", 3)) != std::string::npos ||
                    fake::to_utf16(name).find(u'\0') != std::u16string::npos || name == "." ||
                    name == ".." || fs.find("\\d\\" + name))
                        continue;
                if (flags & 1)
                        fs.add_dir("\\d\\" + name);
                else
                        fs.add_file("\\d\\" + name, content);
        }

        static const char16_t *const suffixes[] = { nullptr, u".cred", u".raw", u".confext.raw" };
        // The low two bits choose the match suffix, bit 2 the exclusion, the rest the target. 0x0D
        // means .cred, .confext.raw excluded and target index 1 modulo the target count; with mode
        // 7 match and exclusion are the same, so no file is expected.
        const CHAR16 *match = suffixes[mode & 3], *exclude = (mode & 4) ? u".confext.raw" : nullptr;
        const CpioTarget *target = &cpio_targets[(mode >> 3) % _CPIO_TARGET_MAX];

        fw->set_loaded_image("MZ", 2);
        fw->loaded_image.DeviceHandle = fs.handle;
        // Counted after the volume is set up, so a difference at the end comes from pack_cpio().
        size_t blocks = fw->live_pool_blocks();
        iovec v{};
        // Starts true so that the check below proves pack_cpio() cleared it.
        bool m = true;
        EFI_STATUS err = pack_cpio(&fw->loaded_image, u"\\d", match, exclude, target, u"Fuzz", &v, &m);
        check(err == EFI_SUCCESS);
        check(!m);

        /* The names that must be there, in code-unit order, as the volume holds them. */
        std::map<std::u16string, std::vector<uint8_t>> want;
        // Works out the expected files independently of pack_cpio(): directories, names starting
        // with a dot, non-ASCII names and names over 255 units are left out. The map sorts by code
        // unit, the order the archive must have.
        for (auto &c : fs.find("\\d")->children) {
                const std::u16string &name = c->name;
                bool ascii = true;
                for (char16_t u : name)
                        ascii = ascii && u < 0x80;
                if (c->directory || name.empty() || !ascii || name[0] == u'.' || name.size() > 255)
                        continue;
                std::string n8 = fake::to_utf8(name);
                if (match && !ends_no_case(n8, fake::to_utf8((const char16_t *) match)))
                        continue;
                if (exclude && ends_no_case(n8, ".confext.raw"))
                        continue;
                want[name] = c->data;
        }

        if (want.empty())
                check(!v.iov_base && v.iov_len == 0);
        else {
                std::string a((const char *) v.iov_base, v.iov_len);
                // 124 is the trailer alone: 110 header bytes, 11 for the name and its NUL, 3 of
                // padding.
                check(a.size() % 4 == 0 && a.size() >= 124);
                size_t q = 0;
                uint32_t ino = 1;
                auto next = want.begin();
                std::string prefix = std::string(target->path) + "/";
                for (;;) {
                        check(q + 110 <= a.size() && memcmp(a.data() + q, "070701", 6) == 0);
                        // The header is six magic characters and then fields of eight digits, so
                        // field i starts at 6 + 8 * i: the name size is field 11, at 94.
                        uint32_t inode = word(a, q + 6), fmode = word(a, q + 14), fsize = word(a, q + 54),
                                 nsize = word(a, q + 94);
                        check(nsize >= 1 && q + 110 + nsize <= a.size() && a[q + 110 + nsize - 1] == 0);
                        std::string name = a.substr(q + 110, nsize - 1);
                        // Rounds up to the next multiple of four: from q = 0 a name size of 11
                        // gives 121, then 124.
                        q = (q + 110 + nsize + 3) & ~size_t(3);
                        check(q + fsize <= a.size());
                        std::string content = a.substr(q, fsize);
                        q = (q + fsize + 3) & ~size_t(3);
                        if (name == "TRAILER!!!") {
                                check(inode == 0 && q == a.size());
                                break;
                        }
                        // Directories count too: inodes run from 1 without gaps, and the trailer
                        // has 0.
                        check(inode == ino++);
                        // Files must come up in the order of want; directory records may stand
                        // between them, as long as they hold no content.
                        if ((fmode & 0170000) == 0100000) {
                                check(fmode == (0100000 | target->file_mode));
                                check(next != want.end());
                                check(name == prefix + fake::to_utf8(next->first));
                                check(content == std::string(next->second.begin(), next->second.end()));
                                ++next;
                        } else
                                check((fmode & 0170000) == 040000 && fsize == 0);
                }
                // Catches matching files the archive left out.
                check(next == want.end());
                pool_free(v.iov_base);
        }
        check(fw->live_pool_blocks() == blocks);
        check(fs.open_count() == 0);
        // The handle goes first, since it is read through fs, which refers into file_systems.
        fw->remove_handle(fs.handle);
        fw->file_systems.clear();
        fw->clear_console();
        return 0;
}
