/* A simulated UEFI firmware for host tests: real, inspectable behaviour behind the boot and
 * runtime service tables, so that the stub's code runs unchanged against it.
 *
 * One Firmware object is current at a time (the constructor makes it current). It owns the
 * system table, the console, the memory bookkeeping, the handle database, the configuration
 * tables and the variable store. Any service can be told to fail through fail(), naming its
 * target by service and, where the service has one, by protocol, variable, handle or file:
 *
 *         fw.fail(fake::call("HandleProtocol").protocol(EFI_LOADED_IMAGE_PROTOCOL_GUID),
 *                 EFI_UNSUPPORTED);
 *         fw.fail(fake::call("GetVariable").variable(u"LoaderFeatures").nth(2), EFI_DEVICE_ERROR);
 *
 * The ordinal counts only the calls that match the target, from the fail() call on, so that
 * a module that adds a call of its own elsewhere does not move the failure.
 *
 * Protocols beyond the core (RNG, the memory-attribute protocol, the PI security protocols,
 * shim's, device-path-to-text, and those to come) are units of their own, each in its own
 * fake-<name>.h/.cc, installed only by the tests that need them. A unit:
 *   - is a struct deriving from fake::Unit that holds the protocol record and what the test
 *     inspects; `fake::rng(fw)` style accessors return the one unit of the firmware (made on
 *     first use through fw.unit<U>(), freed with the firmware), and its install() puts the
 *     protocol on a handle (fw.new_handle(), fw.install_protocol(handle, guid, interface));
 *   - finds its firmware in its member functions through Firmware::current();
 *   - starts each member with Firmware::current().injected("Protocol.Member") (for example
 *     "Rng.GetRNG", "Tcg2.HashLogExtendEvent"): that counts the call in calls["Protocol.Member"]
 *     and answers the status a test injected with fake::call("Protocol.Member"), or
 *     EFI_SUCCESS. A member with a finer target passes a CallSite instead (and fail() learns
 *     that the member takes that qualifier);
 *   - answers every size it reports through fw.reported_size(), so that it takes part in
 *     the misbehaving mode.
 *
 * Misbehaving mode: with size_overreport set, every service that reports a size (GetVariable,
 * File.Read of files and directories, File.GetInfo, LoadFile2 publishers) reports that many
 * bytes more than the larger of what it wrote and the buffer it was given.
 *
 * A halt of the stub (its endless 60 s stall) throws fake::Halt out of the scenario; the
 * message the stub printed before it stays readable in the console record. */
#pragma once

#include <algorithm>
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

/* The target of an injected failure: a service ("AllocatePool", "HandleProtocol", ...) or a
 * protocol member ("File.Read", "Rng.GetRNG", ...), narrowed by what the call names. A
 * qualifier the service does not take is refused by fail(). */
class Call {
public:
        explicit Call(std::string service) : service(std::move(service)) {}

        /* Services that take a protocol GUID (HandleProtocol, OpenProtocol, LocateProtocol,
         * LocateDevicePath, LocateHandleBuffer, Install/Uninstall(Multiple)ProtocolInterface(s)):
         * only calls that name this GUID (for the multiple forms: among others). */
        Call &protocol(const EFI_GUID &guid);
        /* GetVariable, SetVariable: only this name, and with a vendor only that vendor's. */
        Call &variable(std::u16string name);
        Call &variable(std::u16string name, const EFI_GUID &vendor);
        /* HandleProtocol, OpenProtocol, Install/Uninstall...: only calls on this handle. */
        Call &handle(EFI_HANDLE handle);
        /* File.* members: only calls on a handle of the file at this path ("\d\a"). */
        Call &file(std::string path);
        /* Fail the n-th matching call from now on (1: the next one). */
        Call &nth(unsigned n);
        /* Fail this many matching calls in a row (the default 1); 0: every one. */
        Call &times(unsigned n);
        Call &every() { return times(0); }
        /* A call that sound code never makes: the target may stay unmatched (a test that
         * proves a call is not repeated arms the repeat). */
        Call &if_reached() {
                must_fire = false;
                return *this;
        }

        /* "HandleProtocol(protocol=..., handle=...)": for reports. */
        std::string describe() const;

        std::string service;
        std::optional<EFI_GUID> protocol_guid;
        std::optional<std::u16string> variable_name;
        std::optional<EFI_GUID> vendor;
        std::optional<EFI_HANDLE> handle_value;
        std::optional<std::string> file_path;
        unsigned ordinal = 1;
        unsigned count = 1;
        bool must_fire = true;
};

inline Call call(std::string service) {
        return Call(std::move(service));
}

/* What a service tells about one call, to be matched against the targets. */
struct CallSite {
        std::string service;
        std::vector<EFI_GUID> protocols;
        std::optional<EFI_HANDLE> handle;
        std::optional<std::u16string> variable;
        std::optional<EFI_GUID> vendor;
        std::optional<std::string> file;
};

/* Whether target matches a call (its ordinal and count aside). */
bool call_matches(const Call &target, const CallSite &site);

/* A target that names the call record[i] again in a rerun of the same sequence: its service,
 * its protocol (the first one it names), variable and vendor, and file, with the ordinal of
 * that call among the recorded ones the target matches. Handles are left out, since they are
 * new addresses in every run. */
Call call_target(const std::vector<CallSite> &record, size_t i);

struct Injection {
        Call target;
        EFI_STATUS status;
        unsigned skip;  /* matching calls still to let pass */
        unsigned count; /* then fail this many (0: every later one) */
        bool fired = false;
};

/* The base of a protocol unit (see the top of this file). */
struct Unit {
        virtual ~Unit() = default;
        /* What the unit still holds that the code should have released, as text lines; part
         * of the firmware's leak_report(). */
        virtual std::string leak_report() const { return {}; }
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
        /* Makes the calls that target matches return status. Injections are independent:
         * each counts its own matching calls; when several are due on one call, the one set
         * last answers. */
        void fail(const Call &target, EFI_STATUS status);
        /* Used by the services and protocol units: counts the call in calls[] and gives the
         * injected status for it, or EFI_SUCCESS. The first form is a call with no finer
         * target than its service or member name. */
        EFI_STATUS injected(const std::string &service);
        EFI_STATUS injected(const CallSite &site);
        /* Injections whose target no call ever matched, described; empty when all fired.
         * FirmwareTest checks it at the end of every test. */
        std::vector<std::string> unfired_injections() const;
        /* Number of calls made to each service or protocol member. */
        std::map<std::string, unsigned> calls;
        /* When set, every call that injected() sees is appended here with its full target,
         * in order, so that a test can name each one again with call_target(). */
        std::vector<CallSite> *call_record = nullptr;

        /* ---- misbehaving mode ---- */
        /* Bytes that every size-reporting service adds to its answer (see the top). */
        size_t size_overreport = 0;
        /* The size a service reports after writing `wrote` bytes into a buffer of `given`. */
        size_t reported_size(size_t wrote, size_t given) const {
                return size_overreport ? std::max(wrote, given) + size_overreport : wrote;
        }

        /* ---- protocol units ---- */
        /* The one unit of type U of this firmware, made on first use. */
        template <typename U> U &unit() {
                std::unique_ptr<Unit> &slot = units_[&unit_tag<U>];
                if (!slot)
                        slot = std::make_unique<U>();
                return static_cast<U &>(*slot);
        }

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
        /* A firmware short of pool: AllocatePool refuses every block of at least this many
         * bytes with EFI_OUT_OF_RESOURCES (0: none is refused). */
        size_t pool_refused_from = 0;
        /* Live pool blocks and pages, as text, for leak reports. */
        std::string leak_report() const;
        size_t live_pool_blocks() const { return pool.size(); }
        size_t live_pages() const { return pages.size(); }

        /* ---- handles and protocols ---- */
        EFI_HANDLE new_handle();
        void install_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface);
        void *find_protocol(EFI_HANDLE handle, const EFI_GUID &guid) const;
        /* Takes handle away with every protocol on it and its device path, and frees it, so
         * that a harness that makes handles anew for every input holds no more of them. */
        void remove_handle(EFI_HANDLE handle);
        std::map<EFI_HANDLE, std::vector<std::pair<EFI_GUID, void *>>> handles;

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
        /* What zl::arch_confidential_guest() answers (the image's answer is always false). */
        bool confidential_guest = false;
        uint64_t timer_counter_now();
        /* Sets the services of the files above; called by the constructor. */
        void install_storage_services();

        /* ---- images and the kernel hand-off (fake-images.cc) ---- */
        /* LoadImage/StartImage/UnloadImage of PE images from a source buffer or, without one,
         * from the file that the path names on a fake volume (a volume's device path followed
         * by file-path nodes; the image's DeviceHandle is then that volume; any other path
         * answers EFI_NOT_FOUND). The code type follows the PE subsystem: 11 boot-service
         * code, 12 runtime code, else loader code. LoadImage consults the security hooks as PI
         * firmware does: FileAuthentication when Security2 is installed, else
         * FileAuthenticationState (fake-security.h); under Secure Boot with shim's image
         * loader installed, shim's verdict instead (fake-shim.h). An image whose SizeOfImage
         * exceeds 16 MiB (the memory of the test machine) gets EFI_OUT_OF_RESOURCES.
         * StartImage of a machine other than ARM64 answers EFI_UNSUPPORTED. Images still
         * loaded count as leaks.
         * Injection names: "LoadImage", "StartImage", "UnloadImage". */
        std::map<EFI_HANDLE, std::unique_ptr<LoadedImage>> images;
        /* The marker to put at the entry point of an image so that entering it runs fn. */
        std::vector<uint8_t> register_kernel(KernelEntry fn);
        std::vector<KernelEntry> kernels;
        std::vector<EntryCall> entry_calls;
        /* Every arch_sync_icache() range, in order. */
        std::vector<std::pair<uintptr_t, size_t>> icache_syncs;
        /* Sets or clears the SecureBoot variable (one byte); whether it is set. */
        void set_secure_boot(bool enabled);
        bool secure_boot_enabled() const;
        /* Reads the initrd media device as the kernel's EFI entry does: LocateDevicePath of
         * LINUX_INITRD_MEDIA for LoadFile2, a size probe, then the read. */
        EFI_STATUS read_initrd_device(std::vector<uint8_t> *ret);
        /* Images still loaded, as text, for leak reports. */
        std::string images_report() const;
        /* The first interface of guid on any handle, or NULL. */
        void *find_protocol_anywhere(const EFI_GUID &guid) const;
        /* Sets the services of the images above; called by the constructor. */
        void install_image_services();
        /* ConnectController calls: the controller and whether recursively, in order.
         * Injection name: "ConnectController". */
        std::vector<std::pair<EFI_HANDLE, bool>> connect_calls;

        /* ---- events, timers, the watchdog and the reset (fake-events.h) ---- */
        /* Sets those services; called by the constructor. */
        void install_event_services();

        zl::EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out{};
        zl::EFI_BOOT_SERVICES bs{};
        zl::EFI_RUNTIME_SERVICES rt{};

private:
        zl::EFI_SYSTEM_TABLE st_{};
        std::u16string vendor_ = u"Zelmora Fake Firmware";
        std::vector<Injection> injections_;
        std::vector<std::unique_ptr<uint8_t>> handle_storage_;
        template <typename U> static inline char unit_tag = 0;
        std::map<const char *, std::unique_ptr<Unit>> units_;
        std::vector<std::pair<void *, size_t>> page_arenas_;

        friend struct Services;
};

/* Runs fn; returns the halt message when it halted, nothing when it returned. */
std::optional<std::string> run_until_halt(const std::function<void()> &fn);

} /* namespace fake */
