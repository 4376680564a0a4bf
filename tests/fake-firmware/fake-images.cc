/* LoadImage, StartImage and UnloadImage of PE images in memory, fake kernels, and a reader of
 * the initrd media device. */
#include <algorithm>
#include <cstring>
#include <sstream>

#include "fake-firmware.h"
#include "fake-shim.h"

#include "boot/arch.h"
#include "boot/pe.h"

namespace fake {

using namespace zl;

// Emulates the firmware's image services on PE files without running any code from them.
// load_image() takes the file from a buffer or a fake volume, checks it with parse_pe(), asks
// authenticate() for a verdict and lays the sections out in host memory owned by the firmware's
// image map. start_image() then calls the entry point, where the host's arch_call_image_entry()
// looks for a marker made by register_kernel() and runs the test's function of that index. An
// image has to be loaded before it can be started, and stays in the map until unload_image().
static constexpr uint32_t IMAGE_MEMORY_MAX = 16u << 20;

// A fake kernel's entry point holds these 12 bytes, without a NUL, followed by its 4-byte index.
static constexpr char KERNEL_MAGIC[12] = { 'Z', 'L', 'F', 'A', 'K', 'E', 'K', 'E', 'R', 'N', 'E', 'L' };

// Reads n bytes, at most 4, lowest first: 4D 5A gives 0x5A4D. Going byte by byte makes it
// independent of alignment and host byte order.
static uint32_t le(const uint8_t *p, size_t n) {
        uint32_t v = 0;
        for (size_t i = 0; i < n; i++)
                v |= uint32_t(p[i]) << (8 * i);
        return v;
}

// Copies a path node by node, including its end node, so that the result does not depend on the
// caller's memory. The length of each node is in its bytes 2 and 3; a null path gives an empty
// vector.
static std::vector<uint8_t> path_copy(const EFI_DEVICE_PATH *dp) {
        std::vector<uint8_t> v;
        if (!dp)
                return v;
        const uint8_t *p = reinterpret_cast<const uint8_t *>(dp);
        for (;;) {
                size_t len = le(p + 2, 2);
                if (len < 4)
                        return v; /* malformed: keep what was walked */
                v.insert(v.end(), p, p + len);
                if (p[0] == END_DEVICE_PATH_TYPE && p[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE)
                        return v;
                p += len;
        }
}

// A missing variable, one without data and one whose first byte is 0 all count as disabled.
bool Firmware::secure_boot_enabled() const {
        auto it = variables.find({ EFI_GLOBAL_VARIABLE, u"SecureBoot" });
        return it != variables.end() && !it->second.data.empty() && it->second.data[0] != 0;
}

// The sizes are compared first, so that memcmp() never reads beyond either image. A null buffer is
// not listed, even when the list holds an empty entry.
bool listed_image(const std::vector<std::vector<uint8_t>> &list, const void *buffer,
                  size_t size) {
        if (!buffer)
                return false;
        for (auto &b : list)
                if (b.size() == size && std::memcmp(b.data(), buffer, size) == 0)
                        return true;
        return false;
}

/* ---- a PE file, as far as the fake loader needs it ---- */

struct PeFacts {
        uint16_t machine;
        uint16_t subsystem;
        uint32_t entry_point;
        uint32_t size_of_image;
        uint32_t size_of_headers;
        std::vector<PeSectionHeader> sections;
};

static bool parse_pe(const uint8_t *b, size_t size, PeFacts *ret) {
        // The offset of the PE header is stored at byte 60, so 64 bytes are needed to read it.
        if (size < 64 || le(b, 2) != 0x5A4D)
                return false;
        size_t pe = le(b + 60, 4);
        // The 24 bytes are the signature and the file header, the 112 the fixed part of a 64-bit
        // optional header. Comparing pe with size first keeps the subtraction from wrapping.
        if (pe > size || size - pe < 24 + 112 || le(b + pe, 4) != 0x00004550)
                return false;
        // The facts are gathered in a local, so *ret is untouched when a later check fails.
        PeFacts f;
        f.machine = uint16_t(le(b + pe + 4, 2));
        size_t n = le(b + pe + 6, 2);
        // The section table follows the optional header, whose size the file states: with pe at
        // 128 and a size of 240, opt is 152 and the table starts at 392.
        size_t opt = pe + 24, soh = le(b + pe + 20, 2);
        if (le(b + opt, 2) != 0x20B)
                return false;
        f.entry_point = le(b + opt + 16, 4);
        f.subsystem = uint16_t(le(b + opt + 68, 2));
        f.size_of_image = le(b + opt + 56, 4);
        f.size_of_headers = le(b + opt + 60, 4);
        size_t table = opt + soh;
        if (table > size || n * sizeof(PeSectionHeader) > size - table)
                return false;
        // load_image() copies this many bytes from the file to the start of the image, so both
        // have to be large enough.
        if (f.size_of_headers > f.size_of_image || f.size_of_headers > size)
                return false;
        for (size_t i = 0; i < n; i++) {
                PeSectionHeader h;
                std::memcpy(&h, b + table + i * sizeof(h), sizeof(h));
                // The smaller size is what gets copied: of 0x200 raw bytes for a virtual size of
                // 0x123, only 0x123 count. A virtual size beyond the raw data is left as zeros in
                // memory.
                uint64_t raw = std::min(h.SizeOfRawData, h.VirtualSize);
                // The sums are made in 64 bits, because in 32 bits 0xFFFFF000 + 0x2000 would wrap
                // to 0x1000 and pass. load_image() relies on these bounds and copies the sections
                // without further checks.
                if (uint64_t(h.VirtualAddress) + h.VirtualSize > f.size_of_image ||
                    uint64_t(h.PointerToRawData) + raw > size)
                        return false;
                f.sections.push_back(h);
        }
        *ret = std::move(f);
        return true;
}

/* ---- boot services ---- */

static EFI_STATUS authenticate(Firmware &f, EFI_DEVICE_PATH *dp, void *buffer, size_t size,
                               BOOLEAN_BYTE boot_policy) {
        // With Secure Boot on and shim's loader protocol present, shim's verdict is final and the
        // security protocols below are not asked.
        if (f.secure_boot_enabled() && f.find_protocol_anywhere(SHIM_IMAGE_LOADER_GUID))
                return shim(f).verdict(buffer, size);
        EFI_SECURITY2_ARCH_PROTOCOL *s2 = static_cast<EFI_SECURITY2_ARCH_PROTOCOL *>(
                        f.find_protocol_anywhere(EFI_SECURITY2_ARCH_PROTOCOL_GUID));
        if (s2)
                return s2->FileAuthentication(s2, dp, buffer, size, boot_policy);
        EFI_SECURITY_ARCH_PROTOCOL *s = static_cast<EFI_SECURITY_ARCH_PROTOCOL *>(
                        f.find_protocol_anywhere(EFI_SECURITY_ARCH_PROTOCOL_GUID));
        // This protocol is given the path and no file contents, so it is asked only when there is
        // a path.
        if (s && dp)
                return s->FileAuthenticationState(s, 0, dp);
        return EFI_SUCCESS;
}

/* The file that a path names: a volume's device path followed by file-path nodes, whose names
 * are joined. */
static const FsNode *file_at_path(Firmware &f, const EFI_DEVICE_PATH *dp, EFI_HANDLE *ret_device) {
        std::vector<uint8_t> path = path_copy(dp);
        for (auto &fs : f.file_systems) {
                auto it = f.device_paths.find(fs->handle);
                // A volume path shorter than its 4-byte end node would make the subtraction below
                // wrap.
                if (it == f.device_paths.end() || it->second->size() < 4)
                        continue;
                // The end node is left out because the file's path goes on where the volume's
                // ends: of a 40-byte volume path, the first 36 bytes are compared.
                size_t prefix = it->second->size() - 4; /* without its end node */
                if (path.size() < prefix || !std::equal(it->second->begin(),
                                                        it->second->begin() + long(prefix), path.begin()))
                        continue;
                std::u16string name;
                size_t at = prefix;
                while (at + 4 <= path.size() && path[at] == MEDIA_DEVICE_PATH &&
                       path[at + 1] == MEDIA_FILEPATH_DP) {
                        size_t len = le(&path[at + 2], 2);
                        if (len < 4 || at + len > path.size())
                                break;
                        // Nodes are joined with one backslash unless the name so far ends in one:
                        // "\EFI" and "a.efi" give "\EFI\a.efi".
                        if (!name.empty() && name.back() != u'\\')
                                name += u'\\';
                        // The name starts behind the 4-byte node header and ends at a NUL or at
                        // the node's end. The test on i + 1 ignores a lone last byte of an
                        // odd-sized node.
                        for (size_t i = at + 4; i + 1 < at + len; i += 2) {
                                char16_t c = char16_t(path[i] | (path[i + 1] << 8));
                                if (c == 0)
                                        break;
                                name += c;
                        }
                        at += len;
                }
                // A path that names just the volume has no file to load, so the search goes on
                // with the next volume.
                if (name.empty())
                        continue;
                FsNode *node = fs->find(to_utf8(name));
                if (!node || node->directory)
                        continue;
                *ret_device = fs->handle;
                return node;
        }
        return nullptr;
}

/* The code type of an image by its subsystem: drivers run from boot-service or runtime code. */
static EFI_MEMORY_TYPE code_type(uint16_t subsystem) {
        switch (subsystem) {
        case 11:
                return EfiBootServicesCode;
        case 12:
                return EfiRuntimeServicesCode;
        default:
                return EfiLoaderCode;
        }
}

static EFI_STATUS load_image(BOOLEAN boot_policy, EFI_HANDLE parent, EFI_DEVICE_PATH *dp,
                             void *buffer, size_t size, EFI_HANDLE *ret_image) {
        Firmware &f = Firmware::current();
        EFI_STATUS inj = f.injected("LoadImage");
        if (inj != EFI_SUCCESS)
                return inj;
        if (!ret_image || !parent || !f.handles.count(parent))
                return EFI_INVALID_PARAMETER;
        /* Without a buffer the file comes from the volume that the path names. */
        EFI_HANDLE device = nullptr;
        // The device is set only on this way in. An image loaded from a buffer has a null
        // DeviceHandle, even when a path came with it.
        if (!buffer) {
                const FsNode *file = dp ? file_at_path(f, dp, &device) : nullptr;
                if (!file)
                        return EFI_NOT_FOUND;
                buffer = const_cast<uint8_t *>(file->data.data());
                size = file->data.size();
        }

        PeFacts pe;
        // The format is checked before authentication, so a malformed file gives EFI_LOAD_ERROR
        // whatever the verdict on it would be.
        if (!parse_pe(static_cast<const uint8_t *>(buffer), size, &pe))
                return EFI_LOAD_ERROR;
        // A machine of 0 may be loaded but not started: start_image() accepts ARM64 alone.
        if (pe.machine != MACHINE_TYPE_ARM64 && pe.machine != 0)
                return EFI_UNSUPPORTED;
        /* The memory of a test machine: a header that asks for more fails like a firmware
         * whose page allocation fails. */
        if (pe.size_of_image > IMAGE_MEMORY_MAX)
                return EFI_OUT_OF_RESOURCES;

        EFI_STATUS verdict = authenticate(f, dp, buffer, size, boot_policy);
        // EFI_SECURITY_VIOLATION does not stop the load: the image still gets a handle but is
        // marked as not trusted. Another failure ends the call before anything is created.
        if (verdict != EFI_SUCCESS && verdict != EFI_SECURITY_VIOLATION)
                return verdict;

        auto image = std::make_unique<LoadedImage>();
        /* Room behind the image so that a marker at its last bytes can still be read. */
        image->memory.assign(size_t(pe.size_of_image) + KERNEL_MARKER_SIZE, 0);
        const uint8_t *src = static_cast<const uint8_t *>(buffer);
        // The memory starts as zeros, so the gaps between sections and the parts without raw data
        // read as 0.
        std::memcpy(image->memory.data(), src, pe.size_of_headers);
        for (auto &h : pe.sections)
                std::memcpy(image->memory.data() + h.VirtualAddress, src + h.PointerToRawData,
                            std::min(h.SizeOfRawData, h.VirtualSize));
        image->file_path = path_copy(dp);
        image->machine = pe.machine;
        image->entry_point = pe.entry_point;
        image->trusted = verdict == EFI_SUCCESS;

        // FilePath and ImageBase point into vectors that the image owns, so neither may be resized
        // while the image is loaded.
        EFI_LOADED_IMAGE_PROTOCOL &r = image->record;
        r.Revision = 0x1000;
        r.ParentHandle = parent;
        r.SystemTable = f.system_table();
        r.FilePath = image->file_path.empty()
                        ? nullptr
                        : reinterpret_cast<EFI_DEVICE_PATH *>(image->file_path.data());
        r.ImageBase = image->memory.data();
        r.ImageSize = pe.size_of_image;
        r.DeviceHandle = device;
        r.ImageCodeType = code_type(pe.subsystem);
        r.ImageDataType = r.ImageCodeType == EfiLoaderCode ? EfiLoaderData
                          : r.ImageCodeType == EfiBootServicesCode ? EfiBootServicesData
                                                                   : EfiRuntimeServicesData;

        EFI_HANDLE h = f.new_handle();
        // The published address stays valid after the move into the map below, because moving the
        // unique_ptr does not move the LoadedImage it owns.
        f.install_protocol(h, EFI_LOADED_IMAGE_PROTOCOL_GUID, &image->record);
        f.images[h] = std::move(image);
        *ret_image = h;
        // With EFI_SECURITY_VIOLATION the caller also receives a handle and has to unload it, or
        // images_report() will list the image.
        return verdict;
}

static EFI_STATUS start_image(EFI_HANDLE handle, size_t *exit_data_size, CHAR16 **exit_data) {
        Firmware &f = Firmware::current();
        EFI_STATUS inj = f.injected("StartImage");
        if (inj != EFI_SUCCESS)
                return inj;
        auto it = f.images.find(handle);
        if (it == f.images.end())
                return EFI_INVALID_PARAMETER;
        LoadedImage &image = *it->second;
        // An image that failed authentication can be loaded and inspected, but its entry point is
        // never called from here.
        if (!image.trusted)
                return EFI_SECURITY_VIOLATION;
        if (image.machine != MACHINE_TYPE_ARM64)
                return EFI_UNSUPPORTED;
        // The entry point is an offset from the image base. The image is not unloaded here when
        // the call returns, whatever its status.
        return arch_call_image_entry(uintptr_t(image.record.ImageBase) + image.entry_point, handle,
                                     f.system_table());
}

static EFI_STATUS unload_image(EFI_HANDLE handle) {
        Firmware &f = Firmware::current();
        EFI_STATUS inj = f.injected("UnloadImage");
        if (inj != EFI_SUCCESS)
                return inj;
        auto it = f.images.find(handle);
        if (it == f.images.end())
                return EFI_INVALID_PARAMETER;
        // The handle goes before the image, because the protocol published on it points at the
        // record that erase() destroys.
        f.remove_handle(handle);
        f.images.erase(it);
        return EFI_SUCCESS;
}

static EFI_STATUS connect_controller(EFI_HANDLE controller, EFI_HANDLE *, EFI_DEVICE_PATH *,
                                     BOOLEAN recursive) {
        Firmware &f = Firmware::current();
        EFI_STATUS inj = f.injected("ConnectController");
        if (inj != EFI_SUCCESS)
                return inj;
        if (!f.handles.count(controller))
                return EFI_INVALID_PARAMETER;
        // Nothing is really connected; the call is only noted, with its recursive flag, for tests
        // to examine.
        f.connect_calls.push_back({ controller, recursive });
        return EFI_SUCCESS;
}

/* ---- Firmware members ---- */

void *Firmware::find_protocol_anywhere(const EFI_GUID &guid) const {
        // When several handles carry the protocol, the first in the map's order is taken, so the
        // result is definite only with a single one.
        for (auto &[h, list] : handles)
                for (auto &[g, p] : list)
                        if (efi_guid_equal(g, guid))
                                return p;
        return nullptr;
}

std::vector<uint8_t> Firmware::register_kernel(KernelEntry fn) {
        // The index is taken before the function is added and so is its position in the list.
        // Functions must not be removed or reordered while a marker is in use.
        uint32_t index = uint32_t(kernels.size());
        kernels.push_back(std::move(fn));
        std::vector<uint8_t> marker(KERNEL_MAGIC, KERNEL_MAGIC + sizeof(KERNEL_MAGIC));
        // The index is written low byte first, as le() reads it back: 258 becomes 02 01 00 00.
        for (int i = 0; i < 4; i++)
                marker.push_back(uint8_t(index >> (8 * i)));
        return marker;
}

void Firmware::set_secure_boot(bool enabled) {
        // Assigning through the key creates the variable or replaces it, so the switch can be
        // turned on and off within a test.
        variables[{ EFI_GLOBAL_VARIABLE, u"SecureBoot" }] = {
                EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                { uint8_t(enabled ? 1 : 0) } };
}

EFI_STATUS Firmware::read_initrd_device(std::vector<uint8_t> *ret) {
        // LocateDevicePath moves dp forward within this vector to what remains of the path, and
        // LoadFile is given that remainder. The vector must therefore live until the last call.
        std::vector<uint8_t> path = DevicePath().vendor_media(LINUX_INITRD_MEDIA_GUID).end();
        EFI_DEVICE_PATH *dp = reinterpret_cast<EFI_DEVICE_PATH *>(path.data());
        EFI_HANDLE handle = nullptr;
        EFI_STATUS s = bs.LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &dp, &handle);
        if (s != EFI_SUCCESS)
                return s;
        auto *lf = static_cast<EFI_LOAD_FILE2_PROTOCOL *>(
                        find_protocol(handle, EFI_LOAD_FILE2_PROTOCOL_GUID));
        if (!lf)
                return EFI_NOT_FOUND;
        // The first call has no buffer and asks for the size, so EFI_BUFFER_TOO_SMALL is the
        // expected answer. Success here would mean that there is nothing to read and is reported
        // as EFI_NOT_FOUND.
        size_t size = 0;
        s = lf->LoadFile(lf, dp, false, &size, nullptr);
        if (s != EFI_BUFFER_TOO_SMALL)
                return s == EFI_SUCCESS ? EFI_NOT_FOUND : s;
        std::vector<uint8_t> data(size);
        s = lf->LoadFile(lf, dp, false, &size, data.data());
        if (s != EFI_SUCCESS)
                return s;
        // The second call sets size to what it delivered, which can be less than the first one
        // announced; the vector is cut to it.
        data.resize(size);
        *ret = std::move(data);
        return EFI_SUCCESS;
}

std::string Firmware::images_report() const {
        std::ostringstream o;
        // An empty report means that each image was unloaded, so a test can simply compare the
        // result with an empty string.
        for (auto &[h, image] : images)
                o << "image " << h << " of " << image->record.ImageSize << " bytes still loaded\n";
        return o.str();
}

void Firmware::install_image_services() {
        bs.LoadImage = load_image;
        bs.StartImage = start_image;
        bs.UnloadImage = unload_image;
        bs.ConnectController = connect_controller;
}

} /* namespace fake */

/* The host twins of the cache maintenance and of the entry-point call. */
namespace zl {

// The host needs no cache maintenance for fake kernels, so the range is just recorded for a test
// to check.
void arch_sync_icache(const void *start, size_t size) {
        fake::Firmware::current().icache_syncs.push_back({ uintptr_t(start), size });
}

EFI_STATUS arch_call_image_entry(uintptr_t entry, EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
        fake::Firmware &f = fake::Firmware::current();
        // The call is recorded before the marker is looked at, so calls of a wrong address are
        // listed too.
        f.entry_calls.push_back({ entry, image });
        const uint8_t *p = reinterpret_cast<const uint8_t *>(entry);
        if (std::memcmp(p, fake::KERNEL_MAGIC, sizeof(fake::KERNEL_MAGIC)) == 0) {
                uint32_t index = fake::le(p + sizeof(fake::KERNEL_MAGIC), 4);
                // The index comes from the image's bytes and may name no registered function; such
                // a call is treated like a missing marker.
                if (index < f.kernels.size())
                        return f.kernels[index](image, system_table);
        }
        std::ostringstream o;
        o << "call of an entry point at 0x" << std::hex << entry << " that holds no fake kernel";
        // A wrong entry point is never jumped to. It is noted as a memory error, so the mistake
        // stays visible even if the caller ignores the status.
        f.memory_errors.push_back(o.str());
        return EFI_LOAD_ERROR;
}

} /* namespace zl */
