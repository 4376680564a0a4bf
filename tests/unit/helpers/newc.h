/* An independent newc cpio writer for tests, written from the published format: records
 * with sequential inode numbers from 1, one link, 4-byte alignment from the start of the
 * archive, and the trailer. */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testhelp {

struct NewcEntry {
        std::string name;
        uint32_t mode; /* with the type bits: 040000 directory, 0100000 file */
        std::string data;
};

std::string newc_archive(const std::vector<NewcEntry> &entries);

/* The archive the stub makes of one file under .extra: the directory (0555) and the file
 * with mode file_mode. */
std::string extra_file_archive(const std::string &name, const std::string &data, uint32_t file_mode = 0444);

} /* namespace testhelp */
