/*
 * Writes cpio archives into one growing string, a header, name and data for each entry and then
 * the trailer. Alignment is taken from the length of that string, so it counts from the start of
 * the archive.
 */
#include "newc.h"

#include <cstdio>

namespace testhelp {

static void header(std::string &a, uint32_t ino, uint32_t mode, uint32_t nlink, size_t filesize,
                   size_t namesize, bool upper) {
        // 6 magic characters, 13 fields of 8 digits and the NUL make 111.
        char buf[111];
        snprintf(buf, sizeof(buf),
                 upper ? "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X"
                       : "070701%08x%08x%08x%08x%08x%08x%08x%08x%08x%08x%08x%08x%08x",
                 ino, mode, 0u, 0u, nlink, 0u, (unsigned) filesize, 0u, 0u, 0u, 0u, (unsigned) namesize, 0u);
        a += buf;
}

static void pad(std::string &a) {
        while (a.size() % 4)
                a += '\0';
}

std::string newc_archive(const std::vector<NewcEntry> &entries) {
        std::string a;
        uint32_t ino = 1;
        for (const NewcEntry &e : entries) {
                // The name size includes the NUL: a name "a" counts 2, and 110 + 2 = 112 needs no
                // padding.
                header(a, ino++, e.mode, 1, e.data.size(), e.name.size() + 1, false);
                a += e.name;
                a += '\0';
                pad(a);
                a += e.data;
                pad(a);
        }
        // 11 is "TRAILER!!!" with its NUL, printed here as 0000000B.
        header(a, 0, 0, 1, 0, 11, true);
        a += "TRAILER!!!";
        a += '\0';
        pad(a);
        return a;
}

std::string extra_file_archive(const std::string &name, const std::string &data, uint32_t file_mode) {
        return newc_archive({ { ".extra", 040555, "" }, { ".extra/" + name, 0100000 | file_mode, data } });
}

} /* namespace testhelp */
