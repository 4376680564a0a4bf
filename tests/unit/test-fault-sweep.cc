/* The whole boot sequence under every firmware fault it can meet: a full image (every section
 * kind, two profiles) on a firmware with a TPM2, a confidential-computing measurement protocol,
 * an RNG, SMBIOS, the memory-attribute protocol, a graphics output, a device tree with the
 * fix-up protocol and a GPT disk whose EFI system partition holds the image, an old random
 * seed, a boot-secret mixin, addons in both directories, credentials and extensions. The
 * sequence is recorded once; then each recorded call is failed in turn, with each status the
 * firmware really returns for that service, and every run must end in the kernel started with what it should get, a named
 * failure returned to the firmware, or the halt of an exhausted allocation, and must leave
 * nothing behind: no pool, pages, images, open files or protocol installed by the stub, and
 * no secret in memory it gave back. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <memory>
#include <sstream>

#include "fake-cc-measurement.h"
#include "fake-clock.h"
#include "fake-console-control.h"
#include "fake-devicetree.h"
#include "fake-disk.h"
#include "fake-firmware.h"
#include "fake-freed-memory.h"
#include "fake-graphics-output.h"
#include "fake-memory-attribute.h"
#include "fake-rng.h"
#include "fake-smbios.h"
#include "fake-tcg2.h"
#include "helpers/fdt-builder.h"
#include "helpers/firmware-test.h"
#include "helpers/kernel-image.h"
#include "helpers/pe-builder.h"
#include "helpers/seed-table.h"

#include "boot/efi-log.h"
#include "boot/devicetree.h"
#include "boot/efi-platform.h"
#include "boot/random-seed.h"
#include "boot/stub.h"
#include "boot/util.h"

using namespace zl;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr EFI_GUID ESP_UUID = {
        0x5e1f0a2b, 0x1c3d, 0x4e5f, { 0x90, 0x81, 0x72, 0x63, 0x54, 0x45, 0x36, 0x27 } };

Bytes pattern(uint8_t seed, size_t n) {
        Bytes b(n);
        uint32_t x = 0x9e3779b9u * (seed + 1);
        for (auto &c : b) {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                c = uint8_t(x);
        }
        return b;
}

/* A 2 x 1 24-bit bitmap: a red and a blue pixel. */
pe::Bytes two_pixel_bmp() {
        pe::Bytes b = { 'B', 'M', 62, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 2, 0, 0, 0,
                        1, 0, 0, 0, 1, 0, 24, 0 };
        b.resize(54);
        b.insert(b.end(), { 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0, 0 });
        return b;
}

std::string bytes_as_text(const std::vector<uint8_t> &b) {
        return std::string(b.begin(), b.end());
}

/* An addon file: a PE32+ image carrying these sections and no code. */
pe::Bytes addon(const std::vector<std::pair<std::string, std::string>> &sections) {
        pe::Builder b;
        for (auto &[name, data] : sections)
                b.section(name, std::string_view(data));
        return b.file();
}

/* Credentials beside the addons; secrets, as the boot secret is. */
const std::string CREDENTIAL = "credential-secret-0123456789abcdef";
const std::string GLOBAL_CREDENTIAL = "global-credential-fedcba9876543210";
Bytes bytes_of(const std::string &s) {
        return Bytes(s.begin(), s.end());
}
Bytes boot_secret_given(const Bytes &initrd);

/* What one boot ended in. */
struct Outcome {
        EFI_STATUS status = EFI_SUCCESS;
        std::optional<std::string> halt;
        bool kernel_ran = false;
        std::u16string load_options;
        EFI_STATUS initrd_status = EFI_NOT_FOUND;
        Bytes initrd;
        bool seed_table = false;
        std::vector<std::string> lines;
        std::string leaks;
        std::vector<std::string> memory_errors;
        std::vector<std::string> unfired;
        std::vector<std::string> secrets_freed;
        std::vector<std::string> left_installed;
        std::string dtb_left; /* the device-tree table after the boot, when there is one */
        size_t dtb_pages = 0;
        uint64_t dtb_address = 0;
        /* The calls of the sequence, and the index range [kernel_from, kernel_to) that the
         * fake kernel made itself (its read of the initrd device). */
        std::vector<fake::CallSite> record;
        size_t kernel_from = 0, kernel_to = 0;
};

/* The full image and firmware, made anew for every run. */
struct FullBoot {
        fake::Firmware fw;
        std::unique_ptr<fake::Disk> disk;
        fake::FileSystem *esp = nullptr;
        std::unique_ptr<fake::Smbios> smbios;
        pe::Builder builder;
        pe::Bytes image;
        pe::Bytes image_path = fake::DevicePath().file(u"\\EFI\\Linux\\uki.efi").end();
        pe::Layout layout;
        std::u16string options = u"@1 console=ttyAMA0 quiet";
        Outcome out;

        static inline const Bytes rng_bytes = pattern(1, 64);
        static inline const Bytes old_seed = pattern(2, 32);
        static inline const Bytes mixin = pattern(3, 32);
        static inline const Bytes loader_secret = pattern(4, 32);

        /* How many blocks had been freed when the stub halted: what the host's unwinding
         * frees after that a halted firmware never gets back. */
        std::optional<size_t> freed_at_halt;
        static inline FullBoot *current = nullptr;
        static inline EFI_STATUS (*firmware_stall)(size_t) = nullptr;
        static EFI_STATUS stall(size_t us) {
                if (us >= 60u * 1000 * 1000 && current && !current->freed_at_halt)
                        current->freed_at_halt = fake::freed_memory(current->fw).freed.size();
                return firmware_stall(us);
        }

        ~FullBoot() { current = nullptr; }
        FullBoot() {
                fw.install_globals();
                current = this;
                firmware_stall = fw.bs.Stall;
                fw.bs.Stall = stall;
                log_max_level = LOG_INFO;
                log_message_count = 0;
                assertion_in_progress = false;

                fake::clock(fw).install();
                fake::freed_memory(fw).install();
                fake::rng(fw).install(rng_bytes);
                fake::tcg2(fw).install();
                fake::cc_measurement(fw).install();
                fake::memory_attribute(fw).install();
                smbios = std::make_unique<fake::Smbios>(fw);
                smbios->install3(fake::SmbiosTable()
                                         .system(27, { "Zelmora" }, 1, 1, 0, 0)
                                         .baseboard({ "Board" }, 1, 1)
                                         .oem({ "k=v" })
                                         .end()
                                         .bytes);

                disk = std::make_unique<fake::Disk>(fw, 512, 8192,
                                                    fake::DevicePath().pci_root(0).pci(4, 0));
                disk->write_gpt({ { EFI_SYSTEM_PARTITION_GUID, ESP_UUID, 34, 8000, u"esp" } });
                esp = &disk->add_partition_volume(0);
                esp->add_file("\\loader\\random-seed", old_seed);
                esp->add_file("\\loader\\boot-secret-mixin", mixin);
                fw.variables[{ LOADER_VENDOR_GUID, u"LoaderBootSecret" }] = {
                        EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, loader_secret
                };

                fake::graphics_output(fw).install(4, 3);
                fake::console_control(fw).install(zl::EfiConsoleControlScreenText);
                fake::devicetree(fw).publish(fdt::tree_with_compatible({ "firmware,board" }));
                fake::devicetree(fw).install_fixup();
                /* Addons in both directories: the global one and the image's own. */
                esp->add_file("\\loader\\addons\\g.addon.efi",
                              addon({ { ".cmdline", "global-addon" },
                                      { ".initrd", "addon-initrd" },
                                      { ".dtb", bytes_as_text(fdt::tree_with_compatible({ "addon,board" })) } }));
                esp->add_file("\\EFI\\Linux\\uki.efi.extra.d\\s.addon.efi",
                              addon({ { ".cmdline", "sidecar-addon" }, { ".ucode", "addon-ucode" } }));
                /* Credentials and extensions in both places. */
                esp->add_file("\\EFI\\Linux\\uki.efi.extra.d\\x.cred", CREDENTIAL);
                esp->add_file("\\EFI\\Linux\\uki.efi.extra.d\\a.sysext.raw", "sysext-image");
                esp->add_file("\\EFI\\Linux\\uki.efi.extra.d\\b.confext.raw", "confext-image");
                esp->add_file("\\loader\\credentials\\g.cred", GLOBAL_CREDENTIAL);

                pe::Bytes marker = fw.register_kernel([this](EFI_HANDLE image, EFI_SYSTEM_TABLE *) {
                        out.kernel_ran = true;
                        out.kernel_from = out.record.size();
                        EFI_LOADED_IMAGE_PROTOCOL *li = nullptr;
                        if (fw.find_protocol(image, EFI_LOADED_IMAGE_PROTOCOL_GUID))
                                li = (EFI_LOADED_IMAGE_PROTOCOL *) fw.find_protocol(
                                        image, EFI_LOADED_IMAGE_PROTOCOL_GUID);
                        if (li && li->LoadOptions) {
                                out.load_options = std::u16string((const char16_t *) li->LoadOptions,
                                                                  li->LoadOptionsSize / 2);
                                while (!out.load_options.empty() && out.load_options.back() == 0)
                                        out.load_options.pop_back();
                        }
                        out.initrd_status = fw.read_initrd_device(&out.initrd);
                        out.seed_table = testhelp::seed_table(fw).has_value();
                        out.kernel_to = out.record.size();
                        return EFI_SUCCESS;
                });
                builder = pe::Builder()
                                  .section(".linux", testhelp::kernel_image(marker).file())
                                .section(".osrel", "ID=zelmora\nVERSION_ID=1\n")
                                .section(".cmdline", "root=/dev/vda")
                                .section(".initrd", "base-initrd")
                                .section(".ucode", "the-ucode")
                                .section(".splash", two_pixel_bmp())
                                .section(".dtb", fdt::tree_with_compatible({ "zelmora,board" }))
                                .section(".uname", "6.1.0-zelmora")
                                .section(".sbat", "sbat,1,SBAT Version,sbat,1,url\n")
                                .section(".pcrsig", "{}")
                                .section(".pcrpkey", "-----BEGIN PUBLIC KEY-----")
                                .profile("ID=zero\nTITLE=Zero")
                                .section(".cmdline", "profile-zero")
                                .profile("ID=one\nTITLE=One")
                                .section(".initrd", "profile-1-initrd");
                image = builder.image();
                layout = builder.layout();
                fw.set_loaded_image(image.data(), image.size());
                fw.loaded_image.DeviceHandle = esp->handle;
                fw.loaded_image.FilePath = reinterpret_cast<EFI_DEVICE_PATH *>(image_path.data());
                fw.loaded_image.LoadOptions = options.data();
                fw.loaded_image.LoadOptionsSize = (options.size() + 1) * 2;
        }

        /* The protocols on each handle before the boot, to tell what the stub left. */
        std::map<EFI_HANDLE, size_t> protocol_counts() const {
                std::map<EFI_HANDLE, size_t> m;
                for (auto &[h, list] : fw.handles)
                        m[h] = list.size();
                return m;
        }

        Outcome &boot(const std::optional<fake::Call> &target, EFI_STATUS status) {
                std::map<EFI_HANDLE, size_t> before = protocol_counts();
                fw.call_record = &out.record;
                if (target)
                        fw.fail(*target, status);
                out.halt = fake::run_until_halt(
                        [&] { out.status = stub_entry(fw.image_handle, fw.system_table()); });
                fw.call_record = nullptr;
                out.lines = fw.console_lines();

                for (auto &[h, list] : fw.handles) {
                        auto it = before.find(h);
                        size_t had = it == before.end() ? 0 : it->second;
                        for (size_t i = had; i < list.size(); i++)
                                out.left_installed.push_back(fake::Call("HandleProtocol")
                                                                     .protocol(list[i].first)
                                                                     .describe());
                }
                for (auto &t : fw.config_tables)
                        if (efi_guid_equal(t.VendorGuid, EFI_DTB_TABLE_GUID) &&
                            t.VendorTable != fake::devicetree(fw).firmware_tree.data())
                        {
                                const char *c = devicetree_get_compatible(t.VendorTable);
                                out.dtb_left = fw.pages.count(uint64_t(uintptr_t(t.VendorTable))) > 0
                                                       ? "a device tree in the stub's pages"
                                                       : "a device tree elsewhere";
                                out.dtb_left += std::string(" (") + (c ? c : "?") + ")";
                                /* Its pages, when they are the stub's (the one leak it is). */
                                auto it = fw.pages.find(uint64_t(uintptr_t(t.VendorTable)));
                                if (it != fw.pages.end()) {
                                        out.dtb_pages = it->second.n_pages;
                                        out.dtb_address = it->first;
                                }
                        }
                std::vector<uint8_t> initrd_after;
                if (fw.read_initrd_device(&initrd_after) != EFI_NOT_FOUND)
                        out.left_installed.push_back("the initrd device");

                fake::FreedMemory &watch = fake::freed_memory(fw);
                if (freed_at_halt)
                        watch.freed.resize(*freed_at_halt);
                Bytes new_seed;
                if (fake::FsNode *n = esp->find("\\loader\\random-seed"))
                        new_seed = n->data;
                std::map<std::string, Bytes> secrets = { { "RNG output", rng_bytes },
                                                         { "old seed file", old_seed },
                                                         { "new seed file", new_seed },
                                                         { "boot-secret mixin", mixin },
                                                         { "LoaderBootSecret", loader_secret },
                                                         { "credential", bytes_of(CREDENTIAL) },
                                                         { "global credential", bytes_of(GLOBAL_CREDENTIAL) },
                                                         { "boot secret given to the kernel",
                                                           boot_secret_given(out.initrd) } };
                for (auto &[what, bytes] : secrets) {
                        /* Any 16 bytes of a secret count. */
                        for (size_t at = 0; at + 16 <= bytes.size(); at += 16) {
                                Bytes part(bytes.begin() + long(at), bytes.begin() + long(at) + 16);
                                if (watch.contains(part)) {
                                        out.secrets_freed.push_back(what + ": " + watch.where(part));
                                        break;
                                }
                        }
                }

                testhelp::release_config_tables(fw);
                out.leaks = fw.leak_report();
                out.memory_errors = fw.memory_errors;
                out.unfired = fw.unfired_injections();
                return out;
        }
};

/* The image's own part of what the kernel gets: .ucode, then profile 1's .initrd, each padded
 * to 4 bytes as the join does. */
const std::string IMAGE_PART = std::string("the-ucode\0\0\0profile-1-initrd", 28);

/* The kernel's initrd taken apart: the microcode addon, the image's part, the archives the
 * stub generates (each a newc cpio), the initrd addon. */
struct InitrdView {
        bool ucode_addon = false;
        bool initrd_addon = false;
        std::string generated;
};
std::optional<InitrdView> split_initrd(std::string rest, const std::string &image_part) {
        InitrdView v;
        const std::string ucode_addon("addon-ucode\0", 12), initrd_addon("addon-initrd");
        if (rest.rfind(ucode_addon, 0) == 0) {
                v.ucode_addon = true;
                rest.erase(0, ucode_addon.size());
        }
        if (rest.rfind(image_part, 0) != 0)
                return std::nullopt;
        rest.erase(0, image_part.size());
        if (testhelp::ends_with(rest, initrd_addon)) {
                v.initrd_addon = true;
                rest.erase(rest.size() - initrd_addon.size());
        }
        if (!rest.empty() && rest.rfind("070701", 0) != 0)
                return std::nullopt;
        v.generated = rest;
        return v;
}

std::u16string command_line(bool global_addon, bool sidecar_addon) {
        std::u16string s = u"console=ttyAMA0 quiet";
        if (global_addon)
                s += u" global-addon";
        if (sidecar_addon)
                s += u" sidecar-addon";
        return s;
}

/* The boot secret in the kernel's boot-secret archive, or nothing. */
Bytes boot_secret_given(const Bytes &initrd) {
        const std::string name = ".extra/boot-secret";
        std::string all(initrd.begin(), initrd.end());
        size_t at = all.find(name + std::string(1, '\0'));
        if (at == std::string::npos)
                return {};
        size_t data = (at + name.size() + 1 + 3) / 4 * 4;
        if (data + 32 > all.size())
                return {};
        return Bytes(initrd.begin() + long(data), initrd.begin() + long(data) + 32);
}

/* The statuses a real firmware answers for a failed call of the service; none for those
 * that cannot fail in practice (freeing, the console, the clock's stall). */
std::vector<EFI_STATUS> statuses_for(const std::string &service) {
        static const std::map<std::string, std::vector<EFI_STATUS>> table = {
                { "AllocatePool", { EFI_OUT_OF_RESOURCES } },
                { "AllocatePages", { EFI_OUT_OF_RESOURCES } },
                { "FreePool", {} },
                { "FreePages", {} },
                { "Stall", {} },
                { "CloseEvent", {} },
                { "File.Close", {} },
                { "GetVariable", { EFI_NOT_FOUND, EFI_DEVICE_ERROR } },
                { "SetVariable", { EFI_DEVICE_ERROR, EFI_OUT_OF_RESOURCES, EFI_ACCESS_DENIED } },
                { "HandleProtocol", { EFI_UNSUPPORTED } },
                { "OpenProtocol", { EFI_UNSUPPORTED, EFI_ACCESS_DENIED } },
                { "LocateProtocol", { EFI_NOT_FOUND } },
                { "LocateHandleBuffer", { EFI_NOT_FOUND, EFI_OUT_OF_RESOURCES } },
                { "LocateDevicePath", { EFI_NOT_FOUND } },
                { "InstallProtocolInterface", { EFI_OUT_OF_RESOURCES } },
                { "InstallMultipleProtocolInterfaces", { EFI_OUT_OF_RESOURCES } },
                { "UninstallProtocolInterface", { EFI_ACCESS_DENIED, EFI_NOT_FOUND } },
                { "UninstallMultipleProtocolInterfaces", { EFI_ACCESS_DENIED, EFI_NOT_FOUND } },
                { "InstallConfigurationTable", { EFI_OUT_OF_RESOURCES } },
                { "LoadImage", { EFI_OUT_OF_RESOURCES, EFI_LOAD_ERROR, EFI_ACCESS_DENIED } },
                { "StartImage", { EFI_LOAD_ERROR, EFI_DEVICE_ERROR } },
                /* Unloading an image that was loaded and never started cannot fail. */
                { "UnloadImage", {} },
                { "File.Open", { EFI_NOT_FOUND, EFI_ACCESS_DENIED, EFI_DEVICE_ERROR, EFI_OUT_OF_RESOURCES } },
                { "File.Write", { EFI_DEVICE_ERROR, EFI_ACCESS_DENIED, EFI_VOLUME_FULL } },
                { "File.SetInfo", { EFI_DEVICE_ERROR, EFI_ACCESS_DENIED } },
                { "File.Flush", { EFI_DEVICE_ERROR, EFI_ACCESS_DENIED } },
                { "File.Delete", { EFI_DEVICE_ERROR, EFI_ACCESS_DENIED } },
                { "SimpleFileSystem.OpenVolume", { EFI_DEVICE_ERROR, EFI_ACCESS_DENIED, EFI_OUT_OF_RESOURCES } },
                { "MemoryAttribute.GetMemoryAttributes", { EFI_UNSUPPORTED, EFI_DEVICE_ERROR } },
                { "MemoryAttribute.SetMemoryAttributes", { EFI_UNSUPPORTED, EFI_ACCESS_DENIED } },
                { "MemoryAttribute.ClearMemoryAttributes", { EFI_UNSUPPORTED, EFI_ACCESS_DENIED } },
                { "Tcg2.HashLogExtendEvent", { EFI_DEVICE_ERROR, EFI_OUT_OF_RESOURCES } },
                { "CcMeasurement.HashLogExtendEvent", { EFI_DEVICE_ERROR, EFI_OUT_OF_RESOURCES } },
        };
        auto it = table.find(service);
        if (it != table.end())
                return it->second;
        /* Reads of disks, files and devices, the RNG, the clock, capabilities. */
        return { EFI_DEVICE_ERROR };
}

bool is_allocation(const std::string &service) {
        return service == "AllocatePool" || service == "AllocatePages";
}

std::string status_name(EFI_STATUS s) {
        std::ostringstream o;
        o << "0x" << std::hex << s;
        return o.str();
}

bool shows_message(const Outcome &o, const std::string &message) {
        return std::any_of(o.lines.begin(), o.lines.end(), [&](const std::string &l) {
                return testhelp::message_of(l) == message;
        });
}

/* The checks every run passes, whatever it ended in; the failed call named in what. */
void expect_clean_end(const Outcome &o, const std::string &what, const fake::Call *failed,
                      bool halt_allowed, const std::string &image_part = IMAGE_PART) {
        SCOPED_TRACE(what);
        EXPECT_EQ(o.memory_errors, std::vector<std::string>{});
        EXPECT_EQ(o.secrets_freed, std::vector<std::string>{});
        EXPECT_EQ(o.unfired, std::vector<std::string>{});
        if (o.halt) {
                /* An exhausted allocation halts; the stub holds what it held then. */
                EXPECT_TRUE(halt_allowed) << "halted: " << *o.halt;
                return;
        }
        /* The page of a device tree that stays installed (see below), the one leak then. */
        std::string dtb_leak;
        if (!o.dtb_left.empty() && o.dtb_pages == 1) {
                std::ostringstream a;
                a << "page 0x" << std::hex << o.dtb_address << " of a run of 1 pages\n";
                dtb_leak = a.str();
        }
        const EFI_GUID *guid = failed && failed->protocol_guid ? &*failed->protocol_guid : nullptr;
        bool withdrawal = failed && o.kernel_ran && guid &&
                          (failed->service == "UninstallMultipleProtocolInterfaces" ||
                           (failed->service == "HandleProtocol" &&
                            efi_guid_equal(*guid, EFI_LOAD_FILE2_PROTOCOL_GUID)));
        if (withdrawal && efi_guid_equal(*guid, EFI_DEVICE_PATH_PROTOCOL_GUID)) {
                /* The firmware refused to take the path off: it stays, the device without
                 * its LoadFile2 record is of no use, and the rest is released. */
                EXPECT_EQ(o.left_installed, std::vector<std::string>{ fake::Call("HandleProtocol")
                                                                              .protocol(EFI_DEVICE_PATH_PROTOCOL_GUID)
                                                                              .describe() });
                EXPECT_EQ(o.leaks, dtb_leak);
        } else if (withdrawal) {
                /* The record could not be looked up or taken off: the device is gone (its
                 * path went first), its record and the initrd memory are kept, as said. */
                EXPECT_TRUE(shows_message(o, "Initrd device could not be withdrawn, keeping its memory."));
                EXPECT_EQ(o.left_installed, std::vector<std::string>{ fake::Call("HandleProtocol")
                                                                              .protocol(EFI_LOAD_FILE2_PROTOCOL_GUID)
                                                                              .describe() });
        } else if (!o.dtb_left.empty()) {
                /* Two cases leave a device tree installed, in the stub's pages (their one
                 * leak): the firmware refused to put its table back (its entry still points
                 * at the stub's copy, which must stay then); or the addon's tree went over
                 * the image's .dtb, and undoing the last installation puts back the image's
                 * copy that it replaced, as the rules for device-tree addons have it. */
                bool refused = failed && failed->service == "InstallConfigurationTable";
                if (!refused) {
                        EXPECT_EQ(o.dtb_left, "a device tree in the stub's pages (zelmora,board)");
                        EXPECT_EQ(o.leaks, dtb_leak);
                } else {
                        /* Then also the image's copy that the addon's replaced stays. */
                        EXPECT_EQ(o.dtb_left.rfind("a device tree in the stub's pages", 0), 0u) << o.dtb_left;
                        EXPECT_TRUE(testing::internal::RE::FullMatch(
                                o.leaks, "(page 0x[0-9a-f]+ of a run of 1 pages\n){1,2}"))
                                << o.leaks;
                }
                EXPECT_EQ(o.left_installed, std::vector<std::string>{});
        } else {
                EXPECT_EQ(o.left_installed, std::vector<std::string>{});
                EXPECT_EQ(o.leaks, "");
        }
        if (o.kernel_ran) {
                /* It gets the command line and the initrd whole, whatever failed before; a
                 * fault in loading an addon may leave out that addon, its text and its
                 * initrd together. */
                EXPECT_EQ(o.initrd_status, EFI_SUCCESS);
                std::string initrd(o.initrd.begin(), o.initrd.end());
                std::optional<InitrdView> view = split_initrd(initrd, image_part);
                EXPECT_TRUE(view) << testing::PrintToString(initrd);
                /* Which addons' texts and which addons' initrds the kernel got. An addon
                 * initrd whose measurement failed is left out with its line. */
                std::optional<std::pair<bool, bool>> text;
                for (bool g : { true, false })
                        for (bool sc : { true, false })
                                if (o.load_options == command_line(g, sc))
                                        text = { g, sc };
                EXPECT_TRUE(text) << testing::PrintToString(o.load_options);
                if (view && text) {
                        std::pair<bool, bool> blobs = { view->initrd_addon, view->ucode_addon };
                        if (*text != blobs) {
                                bool unmeasured = std::any_of(o.lines.begin(), o.lines.end(), [](const std::string &l) {
                                        return testhelp::message_of(l).rfind("Unable to extend PCR 12 with ", 0) == 0;
                                });
                                EXPECT_TRUE(unmeasured) << testing::PrintToString(o.lines);
                                EXPECT_FALSE(blobs.first && !text->first);
                                EXPECT_FALSE(blobs.second && !text->second);
                        }
                }
                EXPECT_EQ(o.status, EFI_SUCCESS);
        } else {
                /* A named failure: an error status, with the line that names it. */
                EXPECT_NE(o.status, EFI_SUCCESS);
                EXPECT_FALSE(o.lines.empty());
        }
}

TEST(FaultSweep, TheUnfailedBootStartsTheKernelWithEverything) {
        FullBoot b;
        Outcome &o = b.boot(std::nullopt, EFI_SUCCESS);
        expect_clean_end(o, "no failure", nullptr, false);
        ASSERT_TRUE(o.kernel_ran);
        EXPECT_EQ(o.load_options, command_line(true, true));
        EXPECT_EQ(o.initrd_status, EFI_SUCCESS);
        std::optional<InitrdView> view = split_initrd(std::string(o.initrd.begin(), o.initrd.end()), IMAGE_PART);
        ASSERT_TRUE(view);
        EXPECT_TRUE(view->ucode_addon);
        EXPECT_TRUE(view->initrd_addon);
        /* The generated archives: the image's signature, key, os-release and profile, the
         * credentials, the extensions and the boot secret. */
        for (const char *name : { ".extra/tpm2-pcr-signature.json", ".extra/tpm2-pcr-public-key.pem",
                                  ".extra/os-release", ".extra/profile", ".extra/boot-secret" })
                EXPECT_NE(view->generated.find(name), std::string::npos) << name;
        for (const std::string &content : { CREDENTIAL, GLOBAL_CREDENTIAL, std::string("sysext-image"),
                                            std::string("confext-image") })
                EXPECT_NE(view->generated.find(content), std::string::npos) << content;
        EXPECT_EQ(boot_secret_given(o.initrd).size(), 32u);
        EXPECT_TRUE(o.seed_table);
        /* The fake kernel returns, which is all the stub reports. */
        ASSERT_EQ(o.lines.size(), 1u);
        EXPECT_EQ(testhelp::message_of(o.lines[0]), "Error starting kernel image: Success");
        /* Both measurement protocols saw the sections, the TPM the SMBIOS structures. */
        EXPECT_FALSE(fake::tcg2(b.fw).events_of(11).empty());
        EXPECT_FALSE(fake::tcg2(b.fw).events_of(1).empty());
        EXPECT_FALSE(fake::cc_measurement(b.fw).log.empty());
        /* The splash was drawn. */
        EXPECT_FALSE(fake::graphics_output(b.fw).blt_calls.empty());
        EXPECT_GT(o.record.size(), 50u);
}

/* The recorded boot is cut into shards so that ctest can run them side by side; each shard
 * fails the calls whose index modulo the shard count is its own. */
constexpr unsigned SHARDS = 4;

struct FaultSweep : ::testing::TestWithParam<unsigned> {};

TEST_P(FaultSweep, EveryCallFailedInTurn) {
        std::vector<fake::CallSite> record;
        size_t kernel_from, kernel_to;
        {
                FullBoot b;
                Outcome &o = b.boot(std::nullopt, EFI_SUCCESS);
                ASSERT_TRUE(o.kernel_ran);
                record = o.record;
                kernel_from = o.kernel_from;
                kernel_to = o.kernel_to;
        }

        unsigned failed_calls = 0, runs = 0, kernel_started = 0, named_failures = 0, halts = 0,
                 not_failable = 0;
        std::map<std::string, unsigned> per_service;
        for (size_t i = GetParam(); i < record.size(); i += SHARDS) {
                /* The fake kernel's own read of the initrd device is not the stub's call. */
                if (i >= kernel_from && i < kernel_to)
                        continue;
                std::vector<EFI_STATUS> statuses = statuses_for(record[i].service);
                if (statuses.empty()) {
                        not_failable++;
                        continue;
                }
                fake::Call target = fake::call_target(record, i);
                failed_calls++;
                per_service[record[i].service]++;
                for (EFI_STATUS status : statuses) {
                        std::string what = "call #" + std::to_string(i) + " " + target.describe() +
                                           " failed with " + status_name(status);
                        /* A sanitizer report ends the process: say first which run it was. */
                        if (std::getenv("ZL_SWEEP_TRACE"))
                                std::cerr << "sweep: " << what << std::endl;
                        FullBoot b;
                        Outcome &o = b.boot(target, status);
                        runs++;
                        expect_clean_end(o, what, &target, is_allocation(record[i].service) &&
                                                          status == EFI_OUT_OF_RESOURCES);
                        if (o.halt)
                                halts++;
                        else if (o.kernel_ran)
                                kernel_started++;
                        else
                                named_failures++;
                        if (HasFailure())
                                return;
                }
        }
        std::ostringstream o;
        o << "shard " << GetParam() << "/" << SHARDS << ": recorded " << record.size()
          << " calls, failed " << failed_calls << " of them in " << runs << " runs (kernel started "
          << kernel_started << ", named failure " << named_failures << ", halt " << halts << "); "
          << not_failable << " calls that cannot fail passed over, " << (kernel_to - kernel_from)
          << " of the kernel's own left alone\n";
        for (auto &[s, n] : per_service)
                o << "  " << s << ": " << n << "\n";
        std::cout << o.str();
        EXPECT_GT(failed_calls, 0u);
}

INSTANTIATE_TEST_SUITE_P(Shard, FaultSweep, ::testing::Range(0u, SHARDS));

/* ---- hostile images: the full image with one header field pushed to a limit ---- */

/* The index in the section table of the n-th (from 0) header of this name. */
size_t header_index(const pe::Layout &l, const std::string &name, unsigned n = 0) {
        for (size_t i = 0; i < l.headers.size(); i++)
                if (std::string((const char *) l.headers[i].Name, strnlen((const char *) l.headers[i].Name, 8)) == name &&
                    n-- == 0)
                        return i;
        throw std::logic_error("no section " + name);
}

void put32(pe::Bytes &b, size_t at, uint32_t v) {
        std::memcpy(b.data() + at, &v, 4);
}
void put16(pe::Bytes &b, size_t at, uint16_t v) {
        std::memcpy(b.data() + at, &v, 2);
}

struct Target {
        const char *name;
        unsigned n; /* which header of that name */
};

/* What the kernel gets when a section is passed over, or the failure named. */
struct HostileCase {
        std::string what;
        std::function<void(FullBoot &)> mangle;
        /* nullopt: the boot fails with status and message. */
        std::optional<std::string> initrd;
        EFI_STATUS status = EFI_SUCCESS;
        std::string message;
        /* Sections named and hashed into PCR 11 (each one two events); -1: not checked. */
        int measured = -1;
};

/* The image measures 11 sections (all present kinds but .pcrsig, and profile 1's .profile),
 * profile 1's .initrd laid over the base one. */
constexpr int ALL_MEASURED = 11;

std::vector<HostileCase> hostile_cases() {
        std::vector<HostileCase> cases;
        const std::string joined = std::string("the-ucode\0\0\0profile-1-initrd", 28);
        const std::string base_joined = std::string("the-ucode\0\0\0base-initrd\0", 24);
        /* What passing over each section means for the boot. */
        struct Passed {
                Target t;
                std::optional<std::string> initrd;
                std::string message;
                int measured;
        } passed[] = {
                { { ".linux", 0 }, std::nullopt, "Image lacks .linux section.", -1 },
                { { ".initrd", 1 }, base_joined, "", ALL_MEASURED },
                { { ".initrd", 0 }, joined, "", ALL_MEASURED },
                { { ".ucode", 0 }, std::string("profile-1-initrd"), "", ALL_MEASURED - 1 },
                { { ".osrel", 0 }, joined, "", ALL_MEASURED - 1 },
                { { ".cmdline", 0 }, joined, "", ALL_MEASURED - 1 },
                { { ".splash", 0 }, joined, "", ALL_MEASURED - 1 },
                { { ".dtb", 0 }, joined, "", ALL_MEASURED - 1 },
                { { ".uname", 0 }, joined, "", ALL_MEASURED - 1 },
                { { ".sbat", 0 }, joined, "", ALL_MEASURED - 1 },
                { { ".pcrsig", 0 }, joined, "", ALL_MEASURED },
                { { ".pcrpkey", 0 }, joined, "", ALL_MEASURED - 1 },
        };
        struct Limit {
                const char *what;
                std::function<void(pe::Bytes &, size_t header_at, const pe::Layout &)> set;
        } limits[] = {
                { "size zero", [](pe::Bytes &b, size_t h, const pe::Layout &) { put32(b, h + 8, 0); } },
                { "size one past the image",
                  [](pe::Bytes &b, size_t h, const pe::Layout &l) {
                          uint32_t va;
                          std::memcpy(&va, b.data() + h + 12, 4);
                          put32(b, h + 8, l.size_of_image - va + 1);
                  } },
                { "size 4 GiB", [](pe::Bytes &b, size_t h, const pe::Layout &) { put32(b, h + 8, UINT32_MAX); } },
                { "offset one past the image",
                  [](pe::Bytes &b, size_t h, const pe::Layout &l) { put32(b, h + 12, l.size_of_image); } },
                { "offset 4 GiB", [](pe::Bytes &b, size_t h, const pe::Layout &) { put32(b, h + 12, UINT32_MAX); } },
                { "offset and size 4 GiB",
                  [](pe::Bytes &b, size_t h, const pe::Layout &) {
                          put32(b, h + 8, UINT32_MAX);
                          put32(b, h + 12, UINT32_MAX);
                  } },
        };
        for (const Passed &p : passed)
                for (const Limit &lim : limits) {
                        Target t = p.t;
                        auto set = lim.set;
                        std::optional<std::string> initrd = p.initrd;
                        int measured = p.measured;
                        /* A header of size zero is located and reads as absent: in a profile
                         * it removes the base set's section of that name. */
                        if (std::string(lim.what) == "size zero" && std::string(t.name) == ".initrd" && t.n == 1) {
                                initrd = "the-ucode";
                                measured = ALL_MEASURED - 1;
                        }
                        cases.push_back({ std::string(t.name) + "#" + std::to_string(t.n) + " " + lim.what,
                                          [t, set](FullBoot &b) {
                                                  size_t i = header_index(b.layout, t.name, t.n);
                                                  set(b.image, b.layout.section_table_offset + i * 40, b.layout);
                                          },
                                          initrd, initrd ? EFI_SUCCESS : EFI_NOT_FOUND, p.message, measured });
                }

        /* Overlaps are taken as the headers say: the section is what lies there. */
        auto overlay = [](const char *name, unsigned n, const char *onto, unsigned m) {
                return [=](FullBoot &b) {
                        size_t i = header_index(b.layout, name, n), j = header_index(b.layout, onto, m);
                        size_t h = b.layout.section_table_offset + i * 40;
                        put32(b.image, h + 8, b.layout.headers[j].VirtualSize);
                        put32(b.image, h + 12, b.layout.headers[j].VirtualAddress);
                };
        };
        cases.push_back({ "profile .initrd overlapping .ucode", overlay(".initrd", 1, ".ucode", 0),
                          std::string("the-ucode\0\0\0the-ucode\0\0\0", 24), EFI_SUCCESS, "", ALL_MEASURED });
        cases.push_back({ ".ucode overlapping the profile .initrd", overlay(".ucode", 0, ".initrd", 1),
                          std::string("profile-1-initrd") + std::string("profile-1-initrd"), EFI_SUCCESS, "",
                          ALL_MEASURED });
        cases.push_back({ "profile .initrd overlapping the headers",
                          [](FullBoot &b) {
                                  size_t h = b.layout.section_table_offset + header_index(b.layout, ".initrd", 1) * 40;
                                  put32(b.image, h + 8, 2);
                                  put32(b.image, h + 12, 0);
                          },
                          std::string("the-ucode\0\0\0MZ\0\0", 16), EFI_SUCCESS, "", ALL_MEASURED });

        /* The count of sections. */
        auto count = [](std::function<uint16_t(const pe::Layout &)> n) {
                return [n](FullBoot &b) { put16(b.image, b.layout.e_lfanew + 6, n(b.layout)); };
        };
        cases.push_back({ "no sections", count([](const pe::Layout &) { return uint16_t(0); }), std::nullopt,
                          EFI_LOAD_ERROR, "Unable to locate PE section table: Load error" });
        cases.push_back({ "the last section cut off",
                          count([](const pe::Layout &l) { return uint16_t(l.headers.size() - 1); }),
                          base_joined /* profile 1 is its .profile alone now */, EFI_SUCCESS, "",
                          ALL_MEASURED });
        cases.push_back({ "one empty header more",
                          count([](const pe::Layout &l) { return uint16_t(l.headers.size() + 1); }), joined,
                          EFI_SUCCESS, "", ALL_MEASURED });
        cases.push_back({ "a table one past the image",
                          count([](const pe::Layout &l) {
                                  return uint16_t((l.size_of_image - l.section_table_offset) / 40 + 1);
                          }),
                          std::nullopt, EFI_LOAD_ERROR, "Unable to locate PE section table: Load error" });
        cases.push_back({ "65535 sections", count([](const pe::Layout &) { return uint16_t(0xffff); }),
                          std::nullopt, EFI_LOAD_ERROR, "Unable to locate PE section table: Load error" });

        /* The image size the headers claim. */
        auto size_of_image = [](uint32_t v) {
                return [v](FullBoot &b) { put32(b.image, b.layout.optional_header_offset + 56, v); };
        };
        cases.push_back({ "SizeOfImage zero", size_of_image(0), std::nullopt, EFI_NOT_FOUND,
                          "Image lacks .linux section." });
        cases.push_back({ "SizeOfImage 4 GiB", size_of_image(UINT32_MAX), joined, EFI_SUCCESS, "", ALL_MEASURED });
        /* Headers that claim more than the firmware loaded: a section in the claimed but not
         * loaded part is passed over, not read. */
        cases.push_back({ "SizeOfImage 4 GiB, a section beyond the loaded image",
                          [](FullBoot &b) {
                                  put32(b.image, b.layout.optional_header_offset + 56, UINT32_MAX);
                                  size_t h = b.layout.section_table_offset + header_index(b.layout, ".initrd", 1) * 40;
                                  put32(b.image, h + 8, 0x10000);
                                  put32(b.image, h + 12, uint32_t(b.image.size()));
                          },
                          base_joined, EFI_SUCCESS, "", ALL_MEASURED });
        return cases;
}

/* The image's part of the initrd, padded as the join does. */
std::string padded(std::string image_part) {
        image_part.resize((image_part.size() + 3) / 4 * 4, '\0');
        return image_part;
}

TEST(HostileImages, EachLimitEndsAsTheRulesSay) {
        for (const HostileCase &c : hostile_cases()) {
                SCOPED_TRACE(c.what);
                FullBoot b;
                c.mangle(b);
                Outcome &o = b.boot(std::nullopt, EFI_SUCCESS);
                std::string part = c.initrd ? padded(*c.initrd) : "";
                expect_clean_end(o, c.what, nullptr, false, part);
                if (c.initrd) {
                        EXPECT_TRUE(o.kernel_ran);
                        std::optional<InitrdView> view =
                                split_initrd(std::string(o.initrd.begin(), o.initrd.end()), part);
                        ASSERT_TRUE(view);
                        EXPECT_TRUE(view->ucode_addon && view->initrd_addon);
                } else {
                        EXPECT_FALSE(o.kernel_ran);
                        EXPECT_EQ(o.status, c.status);
                        EXPECT_TRUE(shows_message(o, c.message)) << testing::PrintToString(o.lines);
                }
                if (c.measured >= 0)
                        EXPECT_EQ(fake::tcg2(b.fw).events_of(11).size(), size_t(2 * c.measured));
        }
}

} /* namespace */
