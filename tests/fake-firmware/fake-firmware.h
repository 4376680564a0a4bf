/* A simulated UEFI firmware for host tests: real, inspectable behaviour behind the boot and
 * runtime service tables, so that the stub's code runs unchanged against it.
 *
 * One Firmware object is current at a time (the constructor makes it current). It owns the
 * system table, the console, the memory bookkeeping, the handle database, the configuration
 * tables and the variable store. Any service can be told to fail through fail().
 *
 * A halt of the stub (its endless 60 s stall) throws fake::Halt out of the scenario; the
 * message the stub printed before it stays readable in the console record. */
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "boot/efi.h"
#include "fake-device-path.h"
#include "fake-files.h"
#include "fake-images.h"

namespace zl {
/* Orders GUIDs so that they can key maps. */
bool operator<(const EFI_GUID &a, const EFI_GUID &b);
} /* namespace zl */

namespace fake {

using zl::CHAR16;
using zl::EFI_GUID;
using zl::EFI_HANDLE;
using zl::EFI_STATUS;

/* Thrown by Stall(60 s): the stub halted. */
struct Halt {
        std::string message; /* the last console line the stub wrote, in UTF-8 */
};

std::string to_utf8(const std::u16string &s);
std::u16string to_utf16(const std::string &s);


struct ConsoleWrite {
        std::u16string text;
        int32_t attribute; /* the attribute in effect when the text was written */
};

struct PoolBlock {
        size_t size;
        zl::EFI_MEMORY_TYPE type;
};

struct PageRun {
        uint64_t addr;
        size_t n_pages;
        zl::EFI_MEMORY_TYPE type;
};

struct Variable {
        uint32_t attributes;
        std::vector<uint8_t> data;
};

struct Injection {
        EFI_STATUS status;
        unsigned skip;  /* let this many calls pass first */
        unsigned count; /* then fail this many (0: every later call) */
};

class Firmware {
public:
        Firmware();
        ~Firmware();
        Firmware(const Firmware &) = delete;
        Firmware &operator=(const Firmware &) = delete;

        static Firmware &current();

        zl::EFI_SYSTEM_TABLE *system_table() { return &st_; }
        /* Points zl::ST, zl::BS and zl::RT at this firmware, as the entry point would. */
        void install_globals();

        /* ---- failure injection ---- */
        /* Makes the named service ("AllocatePool", "HandleProtocol", ...) return status. */
        void fail(const std::string &service, EFI_STATUS status, unsigned skip = 0,
                  unsigned count = 1);
        /* Used by the services: the injected status for this call, or EFI_SUCCESS. */
        EFI_STATUS injected(const std::string &service);
        /* Number of calls made to each service. */
        std::map<std::string, unsigned> calls;

        /* ---- console ---- */
        std::vector<ConsoleWrite> writes;
        std::vector<size_t> attributes_set; /* every SetAttribute argument, in order */
        zl::EFI_SIMPLE_TEXT_OUTPUT_MODE console_mode{};
        /* All text written, in UTF-8. */
        std::string console_text() const;
        /* The text split into lines at CR LF / LF, without the terminators. */
        std::vector<std::string> console_lines() const;
        void clear_console();

        /* ---- time ---- */
        std::vector<uint64_t> stalls; /* microseconds of every Stall call */

        /* ---- memory ---- */
        std::map<void *, PoolBlock> pool;     /* live pool blocks */
        std::map<uint64_t, PageRun> pages;    /* live pages, one entry per 4 KiB page */
        std::vector<std::string> memory_errors; /* double frees, unknown frees */
        /* Page allocations return addresses that are an odd multiple of 4096 when set. */
        bool pages_odd_alignment = false;
        /* Live pool blocks and pages, as text, for leak reports. */
        std::string leak_report() const;
        size_t live_pool_blocks() const { return pool.size(); }
        size_t live_pages() const { return pages.size(); }

        /* ---- handles and protocols ---- */
        EFI_HANDLE new_handle();
        void install_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface);
        void *find_protocol(EFI_HANDLE handle, const EFI_GUID &guid) const;
        std::map<EFI_HANDLE, std::vector<std::pair<EFI_GUID, void *>>> handles;

        /* ---- RNG ---- */
        /* Installs EFI_RNG_PROTOCOL that hands out these bytes, repeated. */
        void install_rng(std::vector<uint8_t> bytes);
        std::vector<uint8_t> rng_bytes;

        /* ---- configuration tables ---- */
        std::vector<zl::EFI_CONFIGURATION_TABLE> config_tables;
        void sync_config_tables();

        /* ---- variables ---- */
        std::map<std::pair<EFI_GUID, std::u16string>, Variable> variables;

        /* ---- the stub's own image ---- */
        /* The address the stack guard mixes in when there is no RNG protocol. */
        uintptr_t image_load_address = 0x40000000;

        /* ---- the image handle with its loaded-image record ---- */
        EFI_HANDLE image_handle = nullptr;
        zl::EFI_LOADED_IMAGE_PROTOCOL loaded_image{};
        /* Installs a loaded-image record for image_handle over the given bytes. */
        void set_loaded_image(const void *base, size_t size);

        /* ---- device paths (fake-device-path.cc) ---- */
        /* Installs EFI_DEVICE_PATH_PROTOCOL on handle over a copy of path (bytes ending in an
         * end node), replacing an earlier one. LocateDevicePath matches against these. */
        void set_device_path(EFI_HANDLE handle, const std::vector<uint8_t> &path);
        std::map<EFI_HANDLE, std::unique_ptr<std::vector<uint8_t>>> device_paths;
        /* Installs EFI_DEVICE_PATH_TO_TEXT_PROTOCOL (see device_path_text()); every answer is
         * recorded. Injection names: "ConvertDevicePathToText", "ConvertDeviceNodeToText"
         * (an injected failure answers NULL). */
        void install_device_path_to_text();
        std::vector<DevicePathToTextCall> device_path_to_text_calls;

        /* ---- file systems (fake-files.cc) ---- */
        /* A new empty volume: EFI_SIMPLE_FILE_SYSTEM_PROTOCOL on handle (a new one when NULL). */
        FileSystem &add_file_system(EFI_HANDLE handle = nullptr);
        std::vector<std::unique_ptr<FileSystem>> file_systems;
        /* File handles left open and calls on closed handles, as text; empty when clean. Part
         * of leak_report(). */
        std::string open_files_report() const;

        /* ---- the generic timer (host twin at the end of fake-firmware.cc) ---- */
        /* CNTVCT_EL0 reads timer_counter plus timer_rate_hz ticks per second stalled so far,
         * or the next value of counter_script while it holds any; CNTFRQ_EL0 reads
         * timer_frequency_register. Reads are counted in calls["CNTVCT_EL0"] and
         * calls["CNTFRQ_EL0"]. */
        uint64_t timer_counter = 0;
        uint64_t timer_rate_hz = 0;
        uint64_t timer_frequency_register = 0;
        std::deque<uint64_t> counter_script;
        uint64_t timer_counter_now();
        /* Sets the services of the files above; called by the constructor. */
        void install_storage_services();

        /* ---- images and the kernel hand-off (fake-images.cc) ---- */
        /* LoadImage/StartImage/UnloadImage of PE images from a source buffer (loading from a
         * path alone answers EFI_NOT_FOUND). LoadImage consults the security hooks as PI
         * firmware does: FileAuthentication when Security2 is installed, else
         * FileAuthenticationState; under Secure Boot with shim's image loader installed,
         * shim's Verify instead. StartImage of a machine other than ARM64 answers
         * EFI_UNSUPPORTED. Images still loaded count as leaks. Injection names: "LoadImage",
         * "StartImage", "UnloadImage". */
        std::map<EFI_HANDLE, std::unique_ptr<LoadedImage>> images;
        /* The marker to put at the entry point of an image so that entering it runs fn. */
        std::vector<uint8_t> register_kernel(KernelEntry fn);
        std::vector<KernelEntry> kernels;
        std::vector<EntryCall> entry_calls;
        /* Every arch_sync_icache() range, in order. */
        std::vector<std::pair<uintptr_t, size_t>> icache_syncs;
        /* EFI_MEMORY_ATTRIBUTE_PROTOCOL, recording every call. Injection names:
         * "GetMemoryAttributes", "SetMemoryAttributes", "ClearMemoryAttributes". */
        void install_memory_attribute_protocol();
        std::vector<MemoryAttributeCall> memory_attribute_calls;
        /* The PI security protocols. Their own hooks approve everything while Secure Boot is
         * off; under it FileAuthentication approves the buffers in signed_images and
         * FileAuthenticationState answers security_state_status. */
        void install_security_protocols(bool security, bool security2);
        zl::EFI_SECURITY_ARCH_PROTOCOL security_arch{};
        zl::EFI_SECURITY2_ARCH_PROTOCOL security2_arch{};
        std::vector<std::vector<uint8_t>> signed_images;
        EFI_STATUS security_state_status = zl::EFI_SECURITY_VIOLATION;
        std::vector<SecurityCall> security_calls;
        /* Sets or clears the SecureBoot variable (one byte). */
        void set_secure_boot(bool enabled);
        /* Shim: the lock protocol, whose Verify approves the buffers in shim_signed_images
         * (each size it is given is recorded), and the image-loader protocol (presence). */
        void install_shim_lock();
        void install_shim_image_loader();
        std::vector<std::vector<uint8_t>> shim_signed_images;
        std::vector<uint32_t> shim_verify_sizes;
        zl::SHIM_LOCK_PROTOCOL shim_lock{};
        /* Reads the initrd media device as the kernel's EFI entry does: LocateDevicePath of
         * LINUX_INITRD_MEDIA for LoadFile2, a size probe, then the read. */
        EFI_STATUS read_initrd_device(std::vector<uint8_t> *ret);
        /* Images still loaded, as text, for leak reports. */
        std::string images_report() const;
        /* The first interface of guid on any handle, or NULL. */
        void *find_protocol_anywhere(const EFI_GUID &guid) const;
        /* Sets the services of the images above; called by the constructor. */
        void install_image_services();

        zl::EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out{};
        zl::EFI_BOOT_SERVICES bs{};
        zl::EFI_RUNTIME_SERVICES rt{};

private:
        zl::EFI_SYSTEM_TABLE st_{};
        std::u16string vendor_ = u"Zelmora Fake Firmware";
        std::map<std::string, Injection> injections_;
        std::vector<std::unique_ptr<uint8_t>> handle_storage_;
        zl::EFI_RNG_PROTOCOL rng_{};
        size_t rng_pos_ = 0;
        std::vector<std::pair<void *, size_t>> page_arenas_;

        friend struct Services;
};

/* Runs fn; returns the halt message when it halted, nothing when it returned. */
std::optional<std::string> run_until_halt(const std::function<void()> &fn);

} /* namespace fake */
