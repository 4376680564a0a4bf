/* The in-memory volumes behind EFI_SIMPLE_FILE_SYSTEM_PROTOCOL and EFI_FILE_PROTOCOL. */
#include "fake-files.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "fake-firmware.h"

namespace fake {

using namespace zl;

// Builds the path from the root down by recursion. The root is already a backslash, so none is
// added after it: a node EFI below the root gives \EFI, and BOOT inside that gives \EFI\BOOT.
std::string FsNode::path() const {
        if (!parent)
                return "\\";
        std::string p = parent->path();
        if (p != "\\")
                p += "\\";
        return p + to_utf8(name);
}

// Folds ASCII letters alone; other characters have to match exactly.
static char16_t fold(char16_t c) {
        return (c >= 'A' && c <= 'Z') ? char16_t(c + 32) : c;
}

static bool same_name(const std::u16string &a, const std::u16string &b) {
        if (a.size() != b.size())
                return false;
        for (size_t i = 0; i < a.size(); i++)
                if (fold(a[i]) != fold(b[i]))
                        return false;
        return true;
}

// Names are compared without regard to case, but the node keeps the spelling it was created with.
// Asking for "efi" finds "EFI", and path() then reports "EFI".
static FsNode *child(FsNode *dir, const std::u16string &name) {
        for (auto &c : dir->children)
                if (same_name(c->name, name))
                        return c.get();
        return nullptr;
}

/* Components of a path, split at "\" (and "/" when builders allow it), empty ones dropped. */
static std::vector<std::u16string> split(const std::u16string &path, bool slash_too) {
        std::vector<std::u16string> parts;
        std::u16string cur;
        for (char16_t c : path) {
                if (c == u'\\' || (slash_too && c == u'/')) {
                        if (!cur.empty())
                                parts.push_back(cur);
                        cur.clear();
                } else
                        cur += c;
        }
        if (!cur.empty())
                parts.push_back(cur);
        return parts;
}

// The parent owns the node, while the node points back to it with a plain pointer. Both open
// handles and children keep node addresses, which stay valid when the children vector grows
// because it holds pointers.
static FsNode *add_child(FsNode *dir, const std::u16string &name, bool directory) {
        auto n = std::make_unique<FsNode>();
        n->name = name;
        n->directory = directory;
        n->parent = dir;
        dir->children.push_back(std::move(n));
        return dir->children.back().get();
}

FileSystem::FileSystem(EFI_HANDLE h) : handle(h) {
        root.directory = true;
}

FsNode &FileSystem::add_dir(const std::string &path) {
        FsNode *d = &root;
        // Components that exist are reused and missing ones are created, so adding the same
        // directory twice returns the same node.
        for (auto &part : split(to_utf16(path), true)) {
                FsNode *c = child(d, part);
                if (!c)
                        c = add_child(d, part, true);
                d = c;
        }
        return *d;
}

FsNode &FileSystem::add_file(const std::string &path, const std::vector<uint8_t> &contents,
                             uint64_t attribute) {
        auto parts = split(to_utf16(path), true);
        std::u16string name = parts.empty() ? u"" : parts.back();
        FsNode *d = &root;
        // Stops before the last component, which is the file's name; missing directories on the
        // way are created. For \a\b\c.txt the loop handles a and b.
        for (size_t i = 0; i + 1 < parts.size(); i++) {
                FsNode *c = child(d, parts[i]);
                if (!c)
                        c = add_child(d, parts[i], true);
                d = c;
        }
        // An existing node is reused and its contents replaced, so handles already open on it see
        // the new data at their old position.
        FsNode *f = child(d, name);
        if (!f)
                f = add_child(d, name, false);
        f->data = contents;
        // Whether a node is a directory is held in its own field, and file_info() sets the
        // attribute bit from that. Keeping the bit out here prevents the two from disagreeing.
        f->attribute = attribute & ~EFI_FILE_DIRECTORY;
        return *f;
}

FsNode &FileSystem::add_file(const std::string &path, const std::string &contents,
                             uint64_t attribute) {
        return add_file(path, std::vector<uint8_t>(contents.begin(), contents.end()), attribute);
}

FsNode *FileSystem::find(const std::string &path) {
        FsNode *n = &root;
        for (auto &part : split(to_utf16(path), true)) {
                // A path that goes on below a file finds nothing. One without components returns
                // the root.
                n = n->directory ? child(n, part) : nullptr;
                if (!n)
                        return nullptr;
        }
        return n;
}

std::string FileSystem::contents(const std::string &path) {
        FsNode *n = find(path);
        if (!n)
                return "";
        // The bytes are taken as they are, NULs included. An empty string stands both for an empty
        // file and for a missing one; find() tells them apart.
        return std::string(n->data.begin(), n->data.end());
}

size_t FileSystem::open_count() const {
        size_t n = 0;
        for (auto &h : handles)
                n += h->open;
        return n;
}

std::vector<std::string> FileSystem::open_paths() const {
        std::vector<std::string> v;
        for (auto &h : handles)
                if (h->open)
                        v.push_back(h->node->path());
        return v;
}

/* ---- EFI_FILE_PROTOCOL ---- */

struct FileServices {
        /* The open handle behind This, or NULL (recorded as an error) for a closed or unknown
         * one. */
        static OpenFile *lookup(EFI_FILE_PROTOCOL *This) {
                Firmware &f = Firmware::current();
                // This is compared by address and not read, so a stray pointer can be reported
                // instead of followed. Closed handles are still in the list, which is how a call
                // on one is told from a call on an unknown pointer.
                for (auto &fs : f.file_systems)
                        for (auto &h : fs->handles)
                                if (&h->proto == This) {
                                        if (!h->open)
                                                fs->errors.push_back("call on closed handle of " +
                                                                     h->node->path());
                                        return h->open ? h.get() : nullptr;
                                }
                // An unknown handle belongs to no volume, so the error goes to the first one,
                // where open_files_report() picks it up.
                if (!f.file_systems.empty())
                        f.file_systems.front()->errors.push_back("call on unknown file handle");
                return nullptr;
        }

        static uint64_t file_size(const FsNode *n) {
                // A test can make the reported size differ from the data. Just the info record
                // uses this value; read_node() goes by the real data.
                return n->reported_size ? *n->reported_size : n->data.size();
        }

        /* The EFI_FILE_INFO record of a node. */
        static std::vector<uint8_t> file_info(const FileSystem *fs, const FsNode *n) {
                // The root has an empty name. The record is the fixed part plus the name and its
                // NUL in 2-byte units, so "a.txt" adds 12 bytes.
                std::u16string name = n->parent ? n->name : u"";
                size_t size = offsetof(EFI_FILE_INFO, FileName) + (name.size() + 1) * 2;
                std::vector<uint8_t> rec(size, 0);
                EFI_FILE_INFO info{};
                info.Size = size;
                info.FileSize = n->directory ? 0 : file_size(n);
                // Rounds up to whole blocks: 1000 bytes at a block size of 512 give 1024, and 0
                // stays 0. The block size must not be 0.
                info.PhysicalSize = (info.FileSize + fs->block_size - 1) / fs->block_size * fs->block_size;
                EFI_TIME t{};
                t.Year = 2024;
                t.Month = 1;
                t.Day = 1;
                info.CreateTime = info.LastAccessTime = info.ModificationTime = t;
                info.Attribute = (n->attribute & ~EFI_FILE_DIRECTORY) |
                                 (n->directory ? EFI_FILE_DIRECTORY : 0);
                // The name has variable length and lies beyond the fixed fields, so the two parts
                // are copied separately, the name with its NUL.
                std::memcpy(rec.data(), &info, offsetof(EFI_FILE_INFO, FileName));
                std::memcpy(rec.data() + offsetof(EFI_FILE_INFO, FileName), name.c_str(),
                            (name.size() + 1) * 2);
                // Runs on the finished record, so a test can change any field or even the length;
                // hand_out() then goes by the changed length.
                if (fs->mangle_info)
                        fs->mangle_info(rec);
                return rec;
        }

        static std::vector<uint8_t> file_system_info(const FileSystem *fs) {
                size_t size = offsetof(EFI_FILE_SYSTEM_INFO, VolumeLabel) + (fs->label.size() + 1) * 2;
                std::vector<uint8_t> rec(size, 0);
                EFI_FILE_SYSTEM_INFO info{};
                info.Size = size;
                info.ReadOnly = fs->read_only;
                info.VolumeSize = fs->volume_size;
                info.FreeSpace = fs->free_space;
                info.BlockSize = fs->block_size;
                std::memcpy(rec.data(), &info, offsetof(EFI_FILE_SYSTEM_INFO, VolumeLabel));
                std::memcpy(rec.data() + offsetof(EFI_FILE_SYSTEM_INFO, VolumeLabel),
                            fs->label.c_str(), (fs->label.size() + 1) * 2);
                // The same hook serves file records and volume records, so a test's function has
                // to tell which kind it was given.
                if (fs->mangle_info)
                        fs->mangle_info(rec);
                return rec;
        }

        /* Copies a record out under the "buffer too small" rule. */
        static EFI_STATUS hand_out(const std::vector<uint8_t> &rec, size_t *size, void *buf) {
                // The size is checked before the buffer, so a caller may ask with size 0 and a
                // NULL buffer and learn the size it needs. Nothing is copied in that case.
                if (*size < rec.size()) {
                        *size = rec.size();
                        return EFI_BUFFER_TOO_SMALL;
                }
                if (!buf)
                        return EFI_INVALID_PARAMETER;
                std::memcpy(buf, rec.data(), rec.size());
                *size = Firmware::current().reported_size(rec.size(), *size);
                return EFI_SUCCESS;
        }

        /* The injected status of a member called on handle h (NULL: closed or unknown). */
        static EFI_STATUS injected(const char *member, const OpenFile *h) {
                // The path lets a test aim a failure at one file. For a bad handle it stays empty,
                // so such a call matches by member name at most.
                CallSite site{ member, {}, {}, {}, {}, {} };
                if (h)
                        site.file = h->node->path();
                return Firmware::current().injected(site);
        }

        static EFI_STATUS open(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **new_handle,
                               const CHAR16 *name, uint64_t mode, uint64_t attributes) {
                OpenFile *h = lookup(This);
                // The lookup comes before the injected status, so use of a closed handle is
                // recorded even when the call is made to fail. The other members with injection
                // keep this order.
                EFI_STATUS inj = injected("File.Open", h);
                if (inj != EFI_SUCCESS)
                        return inj;
                if (!h || !new_handle || !name)
                        return EFI_INVALID_PARAMETER;
                constexpr uint64_t rw = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;
                // Three combinations are accepted: read, read with write, and both with create.
                // Writing without reading is refused.
                if (mode != EFI_FILE_MODE_READ && mode != rw && mode != (rw | EFI_FILE_MODE_CREATE))
                        return EFI_INVALID_PARAMETER;
                FileSystem *fs = h->fs;
                if ((mode & EFI_FILE_MODE_WRITE) && fs->read_only)
                        return EFI_WRITE_PROTECTED;

                std::u16string path(name);
                // A leading backslash starts at the root. Otherwise the path is relative to the
                // handle's directory, or to the directory that contains the file when the handle
                // is a file.
                FsNode *n = (!path.empty() && path[0] == u'\\') ? &fs->root
                            : h->node->directory                 ? h->node
                                                                 : h->node->parent;
                // A slash is not a separator here, unlike in the paths that tests give to
                // add_file() and find().
                auto parts = split(path, false);
                for (size_t i = 0; i < parts.size(); i++) {
                        const std::u16string &part = parts[i];
                        bool last = i + 1 == parts.size();
                        // Checked before the dot components too, so a path that continues past a
                        // file fails even with "." or "..".
                        if (!n->directory)
                                return EFI_NOT_FOUND;
                        if (part == u".")
                                continue;
                        if (part == u"..") {
                                // Going above the root is an error and does not stay at the root.
                                if (!n->parent)
                                        return EFI_NOT_FOUND;
                                n = n->parent;
                                continue;
                        }
                        FsNode *c = child(n, part);
                        if (!c) {
                                // Create makes the last component alone. With \a\b\c where b is
                                // missing, the result is EFI_NOT_FOUND and no directory appears.
                                if (!last || !(mode & EFI_FILE_MODE_CREATE))
                                        return EFI_NOT_FOUND;
                                c = add_child(n, part, attributes & EFI_FILE_DIRECTORY);
                                c->attribute = attributes & EFI_FILE_VALID_ATTR & ~EFI_FILE_DIRECTORY;
                        }
                        n = c;
                }
                if ((mode & EFI_FILE_MODE_WRITE) && (n->attribute & EFI_FILE_READ_ONLY))
                        return EFI_ACCESS_DENIED;

                *new_handle = &fs->open_node(n, mode)->proto;
                return EFI_SUCCESS;
        }

        static EFI_STATUS close(EFI_FILE_PROTOCOL *This) {
                OpenFile *h = lookup(This);
                if (!h)
                        return EFI_INVALID_PARAMETER;
                // The record is kept and just marked, since lookup() needs it to recognize later
                // calls on the same pointer.
                h->open = false;
                return EFI_SUCCESS;
        }

        static EFI_STATUS remove(EFI_FILE_PROTOCOL *This) {
                OpenFile *h = lookup(This);
                if (!h)
                        return EFI_INVALID_PARAMETER;
                // Delete closes the handle whatever comes of it, so this precedes the checks and
                // the handle is no leak even when the warning is returned.
                h->open = false;
                FsNode *n = h->node;
                // The file stays when the volume or the handle is not writable, for the root, and
                // for a directory that still has entries.
                if (h->fs->read_only || !(h->mode & EFI_FILE_MODE_WRITE) || !n->parent ||
                    (n->directory && !n->children.empty()))
                        return EFI_WARN_DELETE_FAILURE;
                auto &siblings = n->parent->children;
                for (auto it = siblings.begin(); it != siblings.end(); ++it)
                        if (it->get() == n) {
                                // The node moves to deleted and is not destroyed, because other
                                // handles and this closed one still point to it. The move has to
                                // precede erase(), which removes the emptied slot.
                                h->fs->deleted.push_back(std::move(*it));
                                siblings.erase(it);
                                break;
                        }
                return EFI_SUCCESS;
        }

        static EFI_STATUS read(EFI_FILE_PROTOCOL *This, size_t *size, void *buf) {
                OpenFile *h = lookup(This);
                EFI_STATUS inj = injected("File.Read", h);
                if (!h || !size)
                        return EFI_INVALID_PARAMETER;
                // Saved now because read_node() overwrites *size with the result, and the log
                // wants both numbers.
                size_t asked = *size;
                EFI_STATUS s = inj != EFI_SUCCESS ? inj : read_node(h, size, buf);
                // Failed reads are logged as well, injected ones included, with 0 bytes. A call
                // with a bad handle or no size returns before this point.
                h->fs->reads.push_back({ h->node->path(), asked, s == EFI_SUCCESS ? *size : 0, s });
                return s;
        }

        static EFI_STATUS read_node(OpenFile *h, size_t *size, void *buf) {
                FsNode *n = h->node;
                if (n->directory) {
                        // For a directory the position is an index into its children, and each
                        // successful read returns one entry's info record. Size 0 with success
                        // marks the end of the listing.
                        if (h->position >= n->children.size()) {
                                *size = 0;
                                return EFI_SUCCESS;
                        }
                        EFI_STATUS s = hand_out(file_info(h->fs, n->children[h->position].get()),
                                                size, buf);
                        // The position stays on the entry when the buffer was too small, so the
                        // caller can retry with a larger one without skipping it.
                        if (s == EFI_SUCCESS)
                                h->position++;
                        return s;
                }
                if (h->position > n->data.size())
                        return EFI_DEVICE_ERROR; /* positioned beyond the end */
                // Cuts the request at the end of the data: with 100 bytes, position 96 and a
                // request for 16, count is 4. Exactly at the end count is 0, which is a successful
                // read. The check above keeps the subtraction from wrapping.
                size_t count = std::min<uint64_t>(*size, n->data.size() - h->position);
                if (count > 0 && !buf)
                        return EFI_INVALID_PARAMETER;
                if (count > 0)
                        std::memcpy(buf, n->data.data() + h->position, count);
                // Advances by the bytes really copied, independent of the size reported to the
                // caller, which a test can inflate.
                h->position += count;
                *size = Firmware::current().reported_size(count, *size) + h->fs->read_overreport;
                return EFI_SUCCESS;
        }

        static EFI_STATUS write(EFI_FILE_PROTOCOL *This, size_t *size, const void *buf) {
                OpenFile *h = lookup(This);
                EFI_STATUS inj = injected("File.Write", h);
                if (inj != EFI_SUCCESS)
                        return inj;
                if (!h || !size || (*size > 0 && !buf))
                        return EFI_INVALID_PARAMETER;
                // The kind of node is checked before the volume and the handle's mode, so a
                // directory gives EFI_UNSUPPORTED even on a read-only volume.
                if (h->node->directory)
                        return EFI_UNSUPPORTED;
                if (h->fs->read_only)
                        return EFI_WRITE_PROTECTED;
                if (!(h->mode & EFI_FILE_MODE_WRITE))
                        return EFI_ACCESS_DENIED;
                *size -= std::min(*size, h->fs->write_shortfall);
                auto &data = h->node->data;
                // The file grows when needed and a gap is filled with zeros: a 4-byte file written
                // with 2 bytes at position 10 becomes 12 bytes long, with bytes 4 to 9 zero. *size
                // already has the test's shortfall taken off.
                if (data.size() < h->position + *size)
                        data.resize(h->position + *size, 0);
                std::memcpy(data.data() + h->position, buf, *size);
                h->position += *size;
                return EFI_SUCCESS;
        }

        static EFI_STATUS get_position(EFI_FILE_PROTOCOL *This, uint64_t *position) {
                OpenFile *h = lookup(This);
                if (!h || !position)
                        return EFI_INVALID_PARAMETER;
                if (h->node->directory)
                        return EFI_UNSUPPORTED;
                *position = h->position;
                return EFI_SUCCESS;
        }

        static EFI_STATUS set_position(EFI_FILE_PROTOCOL *This, uint64_t position) {
                OpenFile *h = lookup(This);
                EFI_STATUS inj = injected("File.SetPosition", h);
                if (inj != EFI_SUCCESS)
                        return inj;
                if (!h)
                        return EFI_INVALID_PARAMETER;
                if (h->node->directory) {
                        /* Only a restart of the listing. */
                        if (position != 0)
                                return EFI_UNSUPPORTED;
                        h->position = 0;
                        return EFI_SUCCESS;
                }
                // The all-ones value means the end of the file. Other positions are taken
                // unchecked, even beyond the end: a read there fails, while a write extends the
                // file.
                h->position = position == UINT64_MAX ? h->node->data.size() : position;
                return EFI_SUCCESS;
        }

        static EFI_STATUS get_info(EFI_FILE_PROTOCOL *This, const EFI_GUID *type, size_t *size,
                                   void *buf) {
                OpenFile *h = lookup(This);
                EFI_STATUS inj = injected("File.GetInfo", h);
                if (inj != EFI_SUCCESS)
                        return inj;
                if (!h || !type || !size)
                        return EFI_INVALID_PARAMETER;
                // The GUID selects the record. The volume's record can be asked for through any
                // open handle of that volume, file or directory.
                if (efi_guid_equal(*type, EFI_FILE_INFO_ID))
                        return hand_out(file_info(h->fs, h->node), size, buf);
                if (efi_guid_equal(*type, EFI_FILE_SYSTEM_INFO_ID))
                        return hand_out(file_system_info(h->fs), size, buf);
                return EFI_UNSUPPORTED;
        }

        static EFI_STATUS set_info(EFI_FILE_PROTOCOL *This, const EFI_GUID *, size_t, const void *) {
                // No information can be changed through this fake; the lookup still records a call
                // on a closed or unknown handle.
                return lookup(This) ? EFI_UNSUPPORTED : EFI_INVALID_PARAMETER;
        }

        static EFI_STATUS flush(EFI_FILE_PROTOCOL *This) {
                OpenFile *h = lookup(This);
                EFI_STATUS inj = injected("File.Flush", h);
                if (inj != EFI_SUCCESS)
                        return inj;
                if (!h)
                        return EFI_INVALID_PARAMETER;
                // A directory can be flushed through any handle, a file just through one opened
                // for writing. The counter therefore counts accepted flushes, not attempts.
                if (!h->node->directory && !(h->mode & EFI_FILE_MODE_WRITE))
                        return EFI_ACCESS_DENIED;
                h->fs->flushes++;
                return EFI_SUCCESS;
        }

        static EFI_STATUS open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **root) {
                Firmware &f = Firmware::current();
                EFI_STATUS inj = f.injected("SimpleFileSystem.OpenVolume");
                if (inj != EFI_SUCCESS)
                        return inj;
                if (!root)
                        return EFI_INVALID_PARAMETER;
                for (auto &fs : f.file_systems)
                        if (&fs->protocol == This) {
                                // The root handle is writable unless the volume is read-only.
                                // open() checks the mode it is asked for and not that of the
                                // handle it starts from.
                                uint64_t mode = EFI_FILE_MODE_READ |
                                                (fs->read_only ? 0 : EFI_FILE_MODE_WRITE);
                                *root = &fs->open_node(&fs->root, mode)->proto;
                                return EFI_SUCCESS;
                        }
                return EFI_INVALID_PARAMETER;
        }
};

OpenFile *FileSystem::open_node(FsNode *node, uint64_t mode) {
        // Each call makes a new handle with its own position, also for a node that is already
        // open.
        auto h = std::make_unique<OpenFile>();
        h->proto.Revision = 0x00020000;
        h->proto.Open = FileServices::open;
        h->proto.Close = FileServices::close;
        h->proto.Delete = FileServices::remove;
        h->proto.Read = FileServices::read;
        h->proto.Write = FileServices::write;
        h->proto.GetPosition = FileServices::get_position;
        h->proto.SetPosition = FileServices::set_position;
        h->proto.GetInfo = FileServices::get_info;
        h->proto.SetInfo = FileServices::set_info;
        h->proto.Flush = FileServices::flush;
        h->fs = this;
        h->node = node;
        h->mode = mode;
        h->position = 0;
        h->open = true;
        // The firmware's callers hold the address of proto inside the record, so the record is
        // allocated separately and stays in place as the list grows. Closed handles are not
        // reused.
        handles.push_back(std::move(h));
        return handles.back().get();
}

FileSystem &Firmware::add_file_system(EFI_HANDLE handle) {
        if (!handle)
                handle = new_handle();
        // The volume has to be in its final place before the protocol is installed, since the
        // handle database and the open handles keep pointers into it.
        file_systems.push_back(std::make_unique<FileSystem>(handle));
        FileSystem &fs = *file_systems.back();
        fs.protocol.Revision = 0x00010000;
        fs.protocol.OpenVolume = FileServices::open_volume;
        install_protocol(handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &fs.protocol);
        return fs;
}

std::string Firmware::open_files_report() const {
        std::ostringstream o;
        // Lists handles still open and the misuse recorded by lookup(), volume by volume. The text
        // is empty when there is neither.
        for (auto &fs : file_systems) {
                for (auto &p : fs->open_paths())
                        o << "open file handle " << p << "\n";
                for (auto &e : fs->errors)
                        o << e << "\n";
        }
        return o.str();
}

} /* namespace fake */
