/* Simulated volumes for host tests: EFI_SIMPLE_FILE_SYSTEM_PROTOCOL over an in-memory tree of
 * directories and files, with EFI_FILE_PROTOCOL handles that behave as the UEFI specification
 * describes (open modes and create, reads with directory listing and the "buffer too small"
 * answer, writes, positions, information records, flush, delete) and that are tracked, so that
 * a test can check that every handle the code opened was closed again.
 *
 * Failure injection names: "SimpleFileSystem.OpenVolume", and "File.Open", "File.Read",
 * "File.Write", "File.SetPosition", "File.GetInfo", "File.Flush", which take
 * fake::call(...).file(path), the path of the handle's file as FsNode::path() gives it
 * (\dir\file; a closed or unknown handle matches no path). Names compare without ASCII
 * case, as on FAT. Builder paths use "\" or "/" between components. */
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boot/efi.h"

namespace fake {

class FileSystem;

struct FsNode {
        std::u16string name;
        bool directory = false;
        uint64_t attribute = 0; /* EFI_FILE_* bits; the directory bit follows `directory` */
        std::vector<uint8_t> data;
        /* When set, GetInfo reports this FileSize instead of the data's (a file too large to
         * hold in a test). */
        std::optional<uint64_t> reported_size;
        FsNode *parent = nullptr;
        std::vector<std::unique_ptr<FsNode>> children; /* in listing order */

        /* "\dir\file" in UTF-8; "\" for the root. */
        std::string path() const;
};

/* One Read call as the firmware saw it. */
struct FileRead {
        std::string path;
        size_t asked;
        size_t returned;
        zl::EFI_STATUS status;
};

/* An open handle. The protocol comes first so that the handle the code holds is this record. */
struct OpenFile {
        zl::EFI_FILE_PROTOCOL proto;
        FileSystem *fs;
        FsNode *node;
        uint64_t mode;
        uint64_t position; /* byte offset; for a directory the index of the next entry */
        bool open;
};

class FileSystem {
public:
        explicit FileSystem(zl::EFI_HANDLE handle);
        FileSystem(const FileSystem &) = delete;
        FileSystem &operator=(const FileSystem &) = delete;

        zl::EFI_HANDLE handle;
        zl::EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol{};
        FsNode root;

        /* What EFI_FILE_SYSTEM_INFO reports; a read-only volume refuses writes. */
        bool read_only = false;
        std::u16string label = u"ESP";
        uint64_t volume_size = UINT64_C(64) << 20;
        uint64_t free_space = UINT64_C(32) << 20;
        uint32_t block_size = 512;

        /* A file Read reports this many bytes more than it copied (a broken driver). */
        size_t read_overreport = 0;
        /* A file Write stores and reports this many bytes fewer than it was given (a full
         * medium), at least none. */
        size_t write_shortfall = 0;
        /* When set, every information record (EFI_FILE_INFO of directory entries and GetInfo,
         * EFI_FILE_SYSTEM_INFO) passes through it before it is handed out, as a broken driver
         * would hand it. */
        std::function<void(std::vector<uint8_t> &)> mangle_info;

        /* Builders: missing parent directories are created. */
        FsNode &add_file(const std::string &path, const std::string &contents,
                         uint64_t attribute = 0);
        FsNode &add_file(const std::string &path, const std::vector<uint8_t> &contents,
                         uint64_t attribute = 0);
        FsNode &add_dir(const std::string &path);
        /* The node at path, or NULL. */
        FsNode *find(const std::string &path);
        /* The contents of the file at path as bytes in a string ("" when missing). */
        std::string contents(const std::string &path);

        /* ---- inspection ---- */
        std::vector<FileRead> reads;
        std::vector<std::string> errors; /* calls on closed or unknown handles */
        unsigned flushes = 0;
        /* Every handle ever opened, closed ones included. */
        std::vector<std::unique_ptr<OpenFile>> handles;
        size_t open_count() const;
        /* The paths of the handles still open. */
        std::vector<std::string> open_paths() const;

        /* Used by the services. */
        OpenFile *open_node(FsNode *node, uint64_t mode);
        /* Nodes deleted while handles may still point at them. */
        std::vector<std::unique_ptr<FsNode>> deleted;
};

} /* namespace fake */
