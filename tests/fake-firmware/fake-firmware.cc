/*
 * Stands in for UEFI boot, runtime and console services so that boot code can run in an ordinary
 * host process. The constructor fills the service tables with static functions, and each of those
 * reaches the single live Firmware object, where memory, handles, variables, console output and
 * call counts are kept for tests to inspect. Most services first pass an injection gate, which
 * counts the call and may answer with a status a test has planned. install_globals must run before
 * code that uses the ST, BS and RT globals. A long enough stall ends the scenario by throwing
 * Halt, which run_until_halt turns into a result.
 */
#include "fake-firmware.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <stdexcept>

#include "boot/util.h"
#include "fake-disk.h"

namespace zl {
// Orders GUIDs by their raw bytes, so they can be part of keys in ordered containers. The order
// has no meaning beyond being consistent. It stands in the namespace of EFI_GUID so that
// argument-dependent lookup finds it from inside the standard library.
bool operator<(const EFI_GUID &a, const EFI_GUID &b) {
        return std::memcmp(&a, &b, sizeof(EFI_GUID)) < 0;
}
} /* namespace zl */

namespace fake {

using namespace zl;

// The service functions have C signatures with no context argument, so they find their state
// through this pointer. The constructor sets it and the destructor clears it, which lets tests
// create one firmware after another.
static Firmware *current_fw = nullptr;


std::string to_utf8(const std::u16string &s) {
        std::string out;
        for (char16_t c : s) {
                if (c < 0x80)
                        out += char(c);
                else if (c < 0x800) {
                        // Two-byte form: the upper bits go in the lead byte, the low six in the
                        // continuation byte. U+00E9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 =
                        // 0xA9.
                        out += char(0xC0 | (c >> 6));
                        out += char(0x80 | (c & 0x3F));
                } else {
                        // Three-byte form for the remaining units: U+20AC gives 0xE2, 0x82, 0xAC.
                        out += char(0xE0 | (c >> 12));
                        out += char(0x80 | ((c >> 6) & 0x3F));
                        out += char(0x80 | (c & 0x3F));
                }
        }
        return out;
}

std::u16string to_utf16(const std::string &s) {
        std::u16string out;
        for (size_t i = 0; i < s.size();) {
                unsigned char c = s[i];
                // Each branch advances i by at least one, so the loop ends on malformed input too.
                // The length tests keep a sequence cut off at the end of the string from reading
                // past it.
                if (c < 0x80) {
                        out += char16_t(c);
                        i += 1;
                } else if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) {
                        out += char16_t(((c & 0x1F) << 6) | (s[i + 1] & 0x3F));
                        i += 2;
                } else if ((c & 0xF0) == 0xE0 && i + 2 < s.size()) {
                        // The reverse of the three-byte form in to_utf8: 0xE2 0x82 0xAC gives
                        // 0x2000 | 0x0080 | 0x002C = 0x20AC.
                        out += char16_t(((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) |
                                        (s[i + 2] & 0x3F));
                        i += 3;
                } else {
                        // A byte that starts no form handled above, or whose sequence is cut
                        // short, becomes one unit of the same value.
                        out += char16_t(c);
                        i += 1;
                }
        }
        return out;
}

// Returns the message carried by Halt, or nullopt when fn returned by itself, so a test can tell a
// halt with an empty message from a normal return. Other exceptions pass through to the caller.
std::optional<std::string> run_until_halt(const std::function<void()> &fn) {
        try {
                fn();
        } catch (const Halt &h) {
                return h.message;
        }
        return std::nullopt;
}

/* The service implementations. Each looks up the current firmware. */
struct Services {
        static Firmware &fw() { return Firmware::current(); }

// Returns from the enclosing service when an injection is due, so it has to stand before the
// service changes any state: an injected failure then leaves the firmware as it was. The argument
// may be a plain service name or a CallSite, as injected() is overloaded for both. The gate also
// counts the call, before the arguments are checked, so calls with bad arguments are counted as
// well.
#define FAKE_ENTER(name)                                                                      \
        do {                                                                                  \
                EFI_STATUS _inj = fw().injected(name);                                        \
                if (_inj != EFI_SUCCESS)                                                      \
                        return _inj;                                                          \
        } while (0)

        /* Console. */
        static EFI_STATUS output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *s) {
                Firmware &f = fw();
                // Counted by hand instead of through FAKE_ENTER, so an injection on this service
                // does not fire and the call does not enter call_record.
                f.calls["ConOut.OutputString"]++;
                std::u16string text(s);
                // Each write keeps the attribute in force at that moment, so a later SetAttribute
                // does not change the colour recorded for earlier text.
                f.writes.push_back({ text, f.console_mode.Attribute });
                // The cursor follows carriage return and line feed separately: a line feed alone
                // moves down and keeps the column. There is no wrapping at the right edge and no
                // scrolling.
                for (char16_t c : text) {
                        if (c == u'\r')
                                f.console_mode.CursorColumn = 0;
                        else if (c == u'\n')
                                f.console_mode.CursorRow++;
                        else
                                f.console_mode.CursorColumn++;
                }
                return EFI_SUCCESS;
        }
        static EFI_STATUS set_attribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, size_t attr) {
                Firmware &f = fw();
                f.calls["ConOut.SetAttribute"]++;
                // Keeps the history of attributes beside the current value, so a test can see a
                // colour that was set and then restored.
                f.attributes_set.push_back(attr);
                f.console_mode.Attribute = int32_t(attr);
                return EFI_SUCCESS;
        }
        static EFI_STATUS clear_screen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *) {
                FAKE_ENTER("ConOut.ClearScreen");
                fw().console_mode.CursorColumn = 0;
                fw().console_mode.CursorRow = 0;
                return EFI_SUCCESS;
        }
        static EFI_STATUS enable_cursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN visible) {
                FAKE_ENTER("ConOut.EnableCursor");
                fw().console_mode.CursorVisible = visible;
                return EFI_SUCCESS;
        }
        static EFI_STATUS set_cursor_position(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, size_t col,
                                              size_t row) {
                FAKE_ENTER("ConOut.SetCursorPosition");
                fw().console_mode.CursorColumn = int32_t(col);
                fw().console_mode.CursorRow = int32_t(row);
                return EFI_SUCCESS;
        }
        static EFI_STATUS con_reset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN) {
                return EFI_SUCCESS;
        }

        /* Time. */
        static EFI_STATUS stall(size_t usec) {
                Firmware &f = fw();
                // Also counted by hand, so a stall cannot be made to fail.
                f.calls["Stall"]++;
                // Recorded before the halt test below, so the final stall is visible to tests as
                // well. The sum of this list drives timer_counter_now: stalling is what makes
                // simulated time pass, while no real time is spent.
                f.stalls.push_back(usec);
                if (usec == 60'000'000) {
                        /* The stub's halt loop: end the scenario here. */
                        std::vector<std::string> lines = f.console_lines();
                        // Unwinds through the code under test, which would otherwise loop forever.
                        // The message is the last console line, or an empty string when nothing
                        // was printed.
                        throw Halt{ lines.empty() ? std::string() : lines.back() };
                }
                return EFI_SUCCESS;
        }

        /* Pool memory. */
        static EFI_STATUS allocate_pool(EFI_MEMORY_TYPE type, size_t size, void **buffer) {
                FAKE_ENTER("AllocatePool");
                if (!buffer)
                        return EFI_INVALID_PARAMETER;
                // Simulates a firmware that refuses large blocks: with a threshold of 4096, a
                // request for 4095 bytes succeeds and one for 4096 fails. A threshold of zero
                // turns this off.
                if (fw().pool_refused_from && size >= fw().pool_refused_from)
                        return EFI_OUT_OF_RESOURCES;
                // A request for zero bytes still gets a block of its own, because malloc(0) may
                // return NULL, which would be taken for exhaustion. The size recorded below stays
                // zero.
                void *p = std::malloc(size ? size : 1);
                if (!p)
                        return EFI_OUT_OF_RESOURCES;
                // This record is what lets FreePool recognise the block and leak_report list it.
                // The size is needed again for poisoning.
                fw().pool[p] = { size, type };
                *buffer = p;
                return EFI_SUCCESS;
        }
        static EFI_STATUS free_pool(void *p) {
                FAKE_ENTER("FreePool");
                Firmware &f = fw();
                // The pointer is looked up before its memory is touched, so a double free or a
                // foreign pointer is reported and not dereferenced.
                auto it = f.pool.find(p);
                if (it == f.pool.end()) {
                        std::ostringstream o;
                        o << "FreePool of unknown or already freed block " << p;
                        f.memory_errors.push_back(o.str());
                        return EFI_INVALID_PARAMETER;
                }
                /* Poison the block so that a use after free shows. */
                std::memset(p, 0xAF, it->second.size);
                std::free(p);
                // Dropping the record makes a second FreePool of the same address an error, and
                // keeps the destructor from freeing the block again.
                f.pool.erase(it);
                return EFI_SUCCESS;
        }

        /* Pages: every allocation gets its own arena; pages are tracked one by one so that
         * partial releases work as on real firmware. */
        static EFI_STATUS allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE mtype,
                                         size_t n, EFI_PHYSICAL_ADDRESS *memory) {
                FAKE_ENTER("AllocatePages");
                Firmware &f = fw();
                if (!memory || type >= MaxAllocateType)
                        return EFI_INVALID_PARAMETER;
                if (type == AllocateAddress)
                        return EFI_NOT_FOUND; /* fixed addresses are not simulated */
                // Rounds up to an even page count with room for at least two spare pages: n = 1
                // gives 4 pages, n = 2 gives 4, n = 3 gives 6. It must be even because
                // aligned_alloc wants a size that is a multiple of the alignment, here two pages.
                // The spare room lets the run start one page in.
                size_t bytes = (n + 3) / 2 * 2 * EFI_PAGE_SIZE; /* n + 2 pages, even */
                void *arena = std::aligned_alloc(2 * EFI_PAGE_SIZE, bytes);
                if (!arena)
                        return EFI_OUT_OF_RESOURCES;
                // A non-zero fill makes code that relies on zeroed pages show itself.
                std::memset(arena, 0xCD, bytes);
                // The arena is owned from here on and is released by the destructor, so the
                // refusal further down needs no cleanup of its own.
                f.page_arenas_.push_back({ arena, bytes });
                uint64_t addr = uint64_t(uintptr_t(arena));
                // The arena starts on a two-page boundary, so adding one page gives an address
                // aligned to 4 KiB but not to 8 KiB. This exposes code that expects more than page
                // alignment.
                if (f.pages_odd_alignment)
                        addr += EFI_PAGE_SIZE;
                // For this type *memory is an input, the highest address the run may touch, so it
                // is read before the result overwrites it. The comparison uses the last byte: two
                // pages at 0x10000 end at 0x11FFF, so a limit of 0x11FFF is still accepted.
                if (type == AllocateMaxAddress && addr + n * EFI_PAGE_SIZE - 1 > *memory)
                        return EFI_NOT_FOUND;
                // Each page remembers the start and length of its run, so that leak_report can say
                // what a leftover page belonged to.
                for (size_t i = 0; i < n; i++)
                        f.pages[addr + i * EFI_PAGE_SIZE] = { addr, n, mtype };
                *memory = addr;
                return EFI_SUCCESS;
        }
        static EFI_STATUS free_pages(EFI_PHYSICAL_ADDRESS addr, size_t n) {
                FAKE_ENTER("FreePages");
                Firmware &f = fw();
                // The whole range is checked before anything is removed, so a refused call leaves
                // the records unchanged.
                for (size_t i = 0; i < n; i++)
                        if (!f.pages.count(addr + i * EFI_PAGE_SIZE)) {
                                std::ostringstream o;
                                o << "FreePages of unallocated page 0x" << std::hex
                                  << addr + i * EFI_PAGE_SIZE;
                                f.memory_errors.push_back(o.str());
                                return EFI_NOT_FOUND;
                        }
                // Only the records go; the arena stays mapped until the firmware is destroyed.
                // Freeing the middle page of a run of three leaves the first and third on record.
                for (size_t i = 0; i < n; i++)
                        f.pages.erase(addr + i * EFI_PAGE_SIZE);
                return EFI_SUCCESS;
        }

        static void copy_mem(void *d, const void *s, size_t n) {
                fw().calls["CopyMem"]++;
                // memmove is used because the UEFI CopyMem service allows source and destination
                // to overlap.
                std::memmove(d, s, n);
        }
        static void set_mem(void *p, size_t n, uint8_t v) {
                fw().calls["SetMem"]++;
                std::memset(p, v, n);
        }

        /* Protocols. */
        /* A call that names protocols (and perhaps a handle). */
        static CallSite site(const char *service, std::vector<EFI_GUID> protocols,
                             std::optional<EFI_HANDLE> handle = std::nullopt) {
                return CallSite{ service, std::move(protocols), handle, {}, {}, {} };
        }
        // A NULL GUID gives an empty list, because the call site is built before the service
        // checks its arguments. Such a call matches no target that names a protocol.
        static std::vector<EFI_GUID> guids(const EFI_GUID *guid) {
                return guid ? std::vector<EFI_GUID>{ *guid } : std::vector<EFI_GUID>{};
        }

        static EFI_STATUS handle_protocol(EFI_HANDLE h, const EFI_GUID *guid, void **iface) {
                FAKE_ENTER(site("HandleProtocol", guids(guid), h));
                if (!guid || !iface)
                        return EFI_INVALID_PARAMETER;
                void *p = fw().find_protocol(h, *guid);
                if (!p)
                        return EFI_UNSUPPORTED;
                *iface = p;
                return EFI_SUCCESS;
        }
        static EFI_STATUS open_protocol(EFI_HANDLE h, const EFI_GUID *guid, void **iface,
                                        EFI_HANDLE, EFI_HANDLE, uint32_t) {
                FAKE_ENTER(site("OpenProtocol", guids(guid), h));
                void *p = fw().find_protocol(h, *guid);
                if (!p)
                        return EFI_UNSUPPORTED;
                if (iface)
                        *iface = p;
                return EFI_SUCCESS;
        }
        static EFI_STATUS locate_protocol(const EFI_GUID *guid, void *, void **iface) {
                FAKE_ENTER(site("LocateProtocol", guids(guid)));
                if (!guid || !iface)
                        return EFI_INVALID_PARAMETER;
                // Takes the first match in the order of the handle container. When several handles
                // carry the protocol, which one is returned is not a promise to rely on.
                for (auto &[h, list] : fw().handles)
                        for (auto &[g, p] : list)
                                if (efi_guid_equal(g, *guid)) {
                                        *iface = p;
                                        return EFI_SUCCESS;
                                }
                return EFI_NOT_FOUND;
        }
        static EFI_STATUS install_protocol_interface(EFI_HANDLE *h, const EFI_GUID *guid,
                                                     EFI_INTERFACE_TYPE, void *iface) {
                // The call site carries the handle as it was on entry, so a call that asks for a
                // new handle is recorded with a null one.
                FAKE_ENTER(site("InstallProtocolInterface", guids(guid),
                                std::optional<EFI_HANDLE>(h ? *h : nullptr)));
                Firmware &f = fw();
                if (!h || !guid)
                        return EFI_INVALID_PARAMETER;
                // A null *h asks for a new handle. Any other value must already be known, so a
                // stale handle is refused and not brought back to life.
                if (!*h)
                        *h = f.new_handle();
                else if (!f.handles.count(*h))
                        return EFI_INVALID_PARAMETER;
                // A handle holds at most one interface per GUID through this service.
                // Firmware::install_protocol does not check that itself, so the check has to come
                // first.
                if (f.find_protocol(*h, *guid))
                        return EFI_INVALID_PARAMETER;
                f.install_protocol(*h, *guid, iface);
                return EFI_SUCCESS;
        }
        static EFI_STATUS uninstall_protocol_interface(EFI_HANDLE h, const EFI_GUID *guid,
                                                       void *iface) {
                FAKE_ENTER(site("UninstallProtocolInterface", guids(guid), h));
                Firmware &f = fw();
                auto it = f.handles.find(h);
                if (it == f.handles.end() || !guid)
                        return EFI_INVALID_PARAMETER;
                auto &list = it->second;
                // Both the GUID and the interface pointer must match, so a caller cannot remove an
                // interface that someone else installed under the same GUID.
                for (auto p = list.begin(); p != list.end(); ++p)
                        if (efi_guid_equal(p->first, *guid) && p->second == iface) {
                                list.erase(p);
                                // A handle ends with its last protocol. Its storage is kept, so
                                // new_handle cannot give the same address to another handle while
                                // a test still holds this one.
                                if (list.empty())
                                        f.handles.erase(it);
                                return EFI_SUCCESS;
                        }
                return EFI_NOT_FOUND;
        }
        /* The (GUID, interface) pairs of a multiple-protocol call, up to the NULL GUID. */
        static std::vector<std::pair<EFI_GUID, void *>> protocol_pairs(va_list ap) {
                std::vector<std::pair<EFI_GUID, void *>> items;
                for (;;) {
                        const EFI_GUID *g = va_arg(ap, const EFI_GUID *);
                        // The terminator has no interface after it, so the loop must leave before
                        // reading another argument.
                        if (!g)
                                return items;
                        void *iface = va_arg(ap, void *);
                        items.push_back({ *g, iface });
                }
        }
        static std::vector<EFI_GUID> guids(const std::vector<std::pair<EFI_GUID, void *>> &items) {
                std::vector<EFI_GUID> v;
                for (auto &[g, p] : items)
                        v.push_back(g);
                return v;
        }
        static EFI_STATUS install_multiple(EFI_HANDLE *h, ...) {
                Firmware &f = fw();
                va_list ap;
                va_start(ap, h);
                // The arguments are copied out and va_end is called before FAKE_ENTER, because the
                // gate may return from the function and also needs the GUIDs for its call site.
                std::vector<std::pair<EFI_GUID, void *>> items = protocol_pairs(ap);
                va_end(ap);
                FAKE_ENTER(site("InstallMultipleProtocolInterfaces", guids(items),
                                std::optional<EFI_HANDLE>(h ? *h : nullptr)));
                if (!h)
                        return EFI_INVALID_PARAMETER;
                EFI_HANDLE target = *h ? *h : nullptr;
                // All pairs are checked against an existing handle before the first is installed,
                // so a refused call installs none of them. A new handle has no protocols yet and
                // needs no such check.
                if (target) {
                        if (!f.handles.count(target))
                                return EFI_INVALID_PARAMETER;
                        for (auto &[g, p] : items)
                                if (f.find_protocol(target, g))
                                        return EFI_ALREADY_STARTED;
                } else
                        target = f.new_handle();
                for (auto &[g, p] : items)
                        f.install_protocol(target, g, p);
                *h = target;
                return EFI_SUCCESS;
        }
        static EFI_STATUS uninstall_multiple(EFI_HANDLE h, ...) {
                Firmware &f = fw();
                va_list ap;
                va_start(ap, h);
                std::vector<std::pair<EFI_GUID, void *>> items = protocol_pairs(ap);
                va_end(ap);
                FAKE_ENTER(site("UninstallMultipleProtocolInterfaces", guids(items), h));
                auto it = f.handles.find(h);
                if (it == f.handles.end())
                        return EFI_INVALID_PARAMETER;
                // First pass: every pair must be installed with exactly this interface. Removal
                // starts only afterwards, so one wrong pair leaves the handle complete.
                for (auto &[g, p] : items)
                        if (f.find_protocol(h, g) != p)
                                return EFI_INVALID_PARAMETER;
                for (auto &[g, p] : items) {
                        auto &list = f.handles[h];
                        for (auto q = list.begin(); q != list.end(); ++q)
                                if (efi_guid_equal(q->first, g)) {
                                        // Erasing invalidates the iterator, hence the break
                                        // straight after it.
                                        list.erase(q);
                                        break;
                                }
                }
                // Done after the loop, because the removal loop looks the handle up again for each
                // pair and operator[] would create it anew if it were gone.
                if (f.handles[h].empty())
                        f.handles.erase(h);
                return EFI_SUCCESS;
        }
        static EFI_STATUS locate_handle_buffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid,
                                               void *, size_t *n, EFI_HANDLE **buffer) {
                FAKE_ENTER(site("LocateHandleBuffer", guids(guid)));
                Firmware &f = fw();
                if (!n || !buffer)
                        return EFI_INVALID_PARAMETER;
                std::vector<EFI_HANDLE> found;
                for (auto &[h, list] : f.handles) {
                        // A search for all handles ignores the GUID. The other search types are
                        // treated as a search by protocol, where a NULL GUID finds nothing.
                        if (type == AllHandles) {
                                found.push_back(h);
                                continue;
                        }
                        for (auto &[g, p] : list)
                                if (guid && efi_guid_equal(g, *guid)) {
                                        found.push_back(h);
                                        // Stops at the first match, so a handle is listed once.
                                        break;
                                }
                }
                if (found.empty())
                        return EFI_NOT_FOUND;
                void *mem;
                // The list comes from the simulated pool through the service itself. The caller
                // therefore has to release it with FreePool or it appears in leak_report, and an
                // injection on AllocatePool or the size threshold can make this call fail too.
                EFI_STATUS s = allocate_pool(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE), &mem);
                if (s != EFI_SUCCESS)
                        return s;
                // The outputs are set after this point, so a failed call leaves the caller's count
                // and pointer alone.
                std::memcpy(mem, found.data(), found.size() * sizeof(EFI_HANDLE));
                *n = found.size();
                *buffer = static_cast<EFI_HANDLE *>(mem);
                return EFI_SUCCESS;
        }
        static EFI_STATUS install_configuration_table(const EFI_GUID *guid, void *table) {
                FAKE_ENTER("InstallConfigurationTable");
                Firmware &f = fw();
                if (!guid)
                        return EFI_INVALID_PARAMETER;
                // A known GUID is replaced or, with a null table, removed; an unknown one is
                // appended below, or answered with EFI_NOT_FOUND when there is nothing to remove.
                for (auto it = f.config_tables.begin(); it != f.config_tables.end(); ++it)
                        if (efi_guid_equal(it->VendorGuid, *guid)) {
                                if (table)
                                        it->VendorTable = table;
                                else
                                        f.config_tables.erase(it);
                                // The system table holds the address and count of this vector's
                                // elements, so both must be refreshed after each change.
                                f.sync_config_tables();
                                return EFI_SUCCESS;
                        }
                if (!table)
                        return EFI_NOT_FOUND;
                f.config_tables.push_back({ *guid, table });
                f.sync_config_tables();
                return EFI_SUCCESS;
        }
        static EFI_STATUS calculate_crc32(const void *data, size_t size, uint32_t *crc) {
                FAKE_ENTER("CalculateCrc32");
                if (!data || !crc || size == 0)
                        return EFI_INVALID_PARAMETER;
                *crc = crc32(data, size);
                return EFI_SUCCESS;
        }
        static EFI_STATUS get_next_monotonic_count(uint64_t *count) {
                FAKE_ENTER("GetNextMonotonicCount");
                // A function-level static: the count goes on across Firmware objects in the same
                // process, so tests can compare two values but should not expect a given start.
                static uint64_t n = 0;
                if (!count)
                        return EFI_INVALID_PARAMETER;
                *count = n++;
                return EFI_SUCCESS;
        }

        /* Variables. */
        static CallSite variable_site(const char *service, const CHAR16 *name, const EFI_GUID *guid) {
                // Arguments that are NULL leave their field unset, so the call can still be
                // counted and recorded before the service refuses it.
                CallSite s{ service, {}, {}, {}, {}, {} };
                if (name)
                        s.variable = std::u16string(name);
                if (guid)
                        s.vendor = *guid;
                return s;
        }
        static EFI_STATUS get_variable(const CHAR16 *name, const EFI_GUID *guid,
                                       uint32_t *attrs, size_t *size, void *data) {
                FAKE_ENTER(variable_site("GetVariable", name, guid));
                Firmware &f = fw();
                if (!name || !guid || !size)
                        return EFI_INVALID_PARAMETER;
                auto it = f.variables.find({ *guid, std::u16string(name) });
                if (it == f.variables.end())
                        return EFI_NOT_FOUND;
                const Variable &v = it->second;
                // The usual size query: for a variable of 5 bytes, a call with *size = 0 and no
                // buffer sets *size to 5 and returns EFI_BUFFER_TOO_SMALL. The attributes are not
                // written in that case.
                if (*size < v.data.size()) {
                        *size = v.data.size();
                        return EFI_BUFFER_TOO_SMALL;
                }
                // Comes after the size test so that a size query may pass a NULL buffer. A NULL
                // buffer with enough claimed room is an error, unless the variable is empty and
                // there is nothing to copy.
                if (!data && !v.data.empty())
                        return EFI_INVALID_PARAMETER;
                if (!v.data.empty())
                        std::memcpy(data, v.data.data(), v.data.size());
                *size = f.reported_size(v.data.size(), *size);
                if (attrs)
                        *attrs = v.attributes;
                return EFI_SUCCESS;
        }
        static EFI_STATUS set_variable(const CHAR16 *name, const EFI_GUID *guid, uint32_t attrs,
                                       size_t size, const void *data) {
                FAKE_ENTER(variable_site("SetVariable", name, guid));
                Firmware &f = fw();
                if (!name || !guid || name[0] == 0)
                        return EFI_INVALID_PARAMETER;
                auto key = std::make_pair(*guid, std::u16string(name));
                // Zero size or zero attributes means delete, and deleting a variable that does not
                // exist is reported. This is tested before the data pointer, because a delete may
                // pass NULL.
                if (size == 0 || attrs == 0) {
                        if (!f.variables.erase(key))
                                return EFI_NOT_FOUND;
                        return EFI_SUCCESS;
                }
                if (!data)
                        return EFI_INVALID_PARAMETER;
                const uint8_t *p = static_cast<const uint8_t *>(data);
                // Copies the bytes, so the caller may reuse its buffer. An existing variable is
                // replaced whole, attributes included.
                f.variables[key] = { attrs, std::vector<uint8_t>(p, p + size) };
                return EFI_SUCCESS;
        }

        /* Every service that a test did not expect: recorded, and refused. */
        static EFI_STATUS unsupported() { return EFI_UNSUPPORTED; }
};

// Refuses a second live instance, because the static services could not tell which of the two a
// call belongs to.
Firmware::Firmware() {
        if (current_fw)
                throw std::logic_error("only one fake firmware at a time");
        current_fw = this;

        con_out.Reset = Services::con_reset;
        con_out.OutputString = Services::output_string;
        con_out.SetAttribute = Services::set_attribute;
        con_out.ClearScreen = Services::clear_screen;
        con_out.EnableCursor = Services::enable_cursor;
        con_out.SetCursorPosition = Services::set_cursor_position;
        // The protocol points at the same record the services update, so code reading con_out.Mode
        // sees the current cursor and attribute.
        con_out.Mode = &console_mode;
        console_mode.MaxMode = 1;
        console_mode.Attribute = int32_t(EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK));
        console_mode.CursorVisible = true;

        bs.Hdr.Signature = UINT64_C(0x56524553544f4f42);
        bs.Hdr.Revision = (2 << 16) | 70;
        bs.Hdr.HeaderSize = sizeof(bs);
        bs.AllocatePages = Services::allocate_pages;
        bs.FreePages = Services::free_pages;
        bs.AllocatePool = Services::allocate_pool;
        bs.FreePool = Services::free_pool;
        bs.HandleProtocol = Services::handle_protocol;
        bs.OpenProtocol = Services::open_protocol;
        bs.LocateProtocol = Services::locate_protocol;
        bs.InstallProtocolInterface = Services::install_protocol_interface;
        bs.UninstallProtocolInterface = Services::uninstall_protocol_interface;
        bs.InstallMultipleProtocolInterfaces = Services::install_multiple;
        bs.UninstallMultipleProtocolInterfaces = Services::uninstall_multiple;
        bs.LocateHandleBuffer = Services::locate_handle_buffer;
        bs.InstallConfigurationTable = Services::install_configuration_table;
        bs.Stall = Services::stall;
        bs.CopyMem = Services::copy_mem;
        bs.SetMem = Services::set_mem;
        bs.CalculateCrc32 = Services::calculate_crc32;
        bs.GetNextMonotonicCount = Services::get_next_monotonic_count;

        rt.Hdr.Signature = UINT64_C(0x56524553544e5552);
        rt.Hdr.HeaderSize = sizeof(rt);
        rt.GetVariable = Services::get_variable;
        rt.SetVariable = Services::set_variable;

        st_.Hdr.Signature = UINT64_C(0x5453595320494249);
        st_.Hdr.Revision = (2 << 16) | 70;
        st_.Hdr.HeaderSize = sizeof(st_);
        st_.FirmwareVendor = vendor_.data();
        st_.FirmwareRevision = 0x10000;
        st_.ConOut = &con_out;
        // Standard error shares the console object, so text sent there lands in the same record,
        // in order with normal output.
        st_.StdErr = &con_out;
        st_.BootServices = &bs;
        st_.RuntimeServices = &rt;
        // Gives the system table its initial count and pointer; with no tables yet these are zero
        // and NULL.
        sync_config_tables();

        // The handle that stands for the running image; set_loaded_image later attaches the loaded
        // image protocol to it.
        image_handle = new_handle();
        install_storage_services();
        install_image_services();
        install_event_services();
}

Firmware::~Firmware() {
        // Blocks freed through FreePool have left this map, so this releases what the code under
        // test leaked.
        for (auto &[p, b] : pool)
                std::free(p);
        // FreePages removes page records without releasing memory, so every arena is released
        // here.
        for (auto &[a, n] : page_arenas_)
                std::free(a);
        // The globals may point into this object, so they are cleared before it goes away.
        zl::ST = nullptr;
        zl::BS = nullptr;
        zl::RT = nullptr;
        current_fw = nullptr;
}

// Throws when no firmware exists, so a service called outside a test's firmware fails with a
// message and not through a null reference.
Firmware &Firmware::current() {
        if (!current_fw)
                throw std::logic_error("no fake firmware");
        return *current_fw;
}

// Kept apart from construction: a test can set up the tables first, then let the boot code see
// them.
void Firmware::install_globals() {
        zl::ST = &st_;
        zl::BS = &bs;
        zl::RT = &rt;
}

/* ---- failure injection ---- */

Call &Call::protocol(const EFI_GUID &guid) {
        protocol_guid = guid;
        return *this;
}

// Without a vendor GUID the target matches a variable of this name under any vendor.
Call &Call::variable(std::u16string name) {
        variable_name = std::move(name);
        return *this;
}

Call &Call::variable(std::u16string name, const EFI_GUID &vendor_guid) {
        variable_name = std::move(name);
        vendor = vendor_guid;
        return *this;
}

Call &Call::handle(EFI_HANDLE h) {
        handle_value = h;
        return *this;
}

Call &Call::file(std::string path) {
        file_path = std::move(path);
        return *this;
}

// Counting from 1 matters: fail() stores n - 1 as the number of calls to let through, and zero
// would wrap round to a huge value that keeps the injection from firing.
Call &Call::nth(unsigned n) {
        if (n == 0)
                throw std::logic_error("fake::call(...).nth() counts from 1");
        ordinal = n;
        return *this;
}

// How many matching calls fail once the ordinal is reached. Zero means no limit, since injected()
// counts down positive values only.
Call &Call::times(unsigned n) {
        count = n;
        return *this;
}

std::string Call::describe() const {
        std::ostringstream o;
        o << service << "(";
        // Stays empty until the first qualifier is printed, so separators appear only between
        // qualifiers, as in "GetVariable(variable=Foo) #2".
        const char *sep = "";
        if (protocol_guid) {
                o << sep << "protocol=" << guid_text(*protocol_guid);
                sep = ", ";
        }
        if (variable_name) {
                o << sep << "variable=" << to_utf8(*variable_name);
                sep = ", ";
        }
        if (vendor) {
                o << sep << "vendor=" << guid_text(*vendor);
                sep = ", ";
        }
        if (handle_value) {
                o << sep << "handle=" << *handle_value;
                sep = ", ";
        }
        if (file_path) {
                o << sep << "file=" << *file_path;
                sep = ", ";
        }
        o << ") #" << ordinal;
        return o.str();
}

/* The services whose calls carry each kind of qualifier. */
static bool takes_protocol(const std::string &s) {
        static const std::set<std::string> names = {
                "HandleProtocol", "OpenProtocol", "LocateProtocol", "LocateDevicePath",
                "LocateHandleBuffer", "InstallProtocolInterface", "UninstallProtocolInterface",
                "InstallMultipleProtocolInterfaces", "UninstallMultipleProtocolInterfaces",
        };
        return names.count(s) > 0;
}

// LocateProtocol and LocateHandleBuffer are left out because their call sites carry no handle, so
// a handle qualifier could not match them.
static bool takes_handle(const std::string &s) {
        return s == "HandleProtocol" || s == "OpenProtocol" || s == "InstallProtocolInterface" ||
               s == "UninstallProtocolInterface" || s == "InstallMultipleProtocolInterfaces" ||
               s == "UninstallMultipleProtocolInterfaces";
}

static bool takes_variable(const std::string &s) {
        return s == "GetVariable" || s == "SetVariable";
}

static bool takes_file(const std::string &s) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test: "File.Read" passes, "SimpleFileSystem.OpenVolume" does not.
        return s.rfind("File.", 0) == 0;
}

// A qualifier that is not set matches every call. One that is set needs the call to carry that
// value, so a call without it does not match.
bool call_matches(const Call &t, const CallSite &site) {
        if (t.service != site.service)
                return false;
        // A call may name several protocols; one equal GUID among them is enough.
        if (t.protocol_guid &&
            std::none_of(site.protocols.begin(), site.protocols.end(),
                         [&](const EFI_GUID &g) { return efi_guid_equal(g, *t.protocol_guid); }))
                return false;
        if (t.handle_value && (!site.handle || *site.handle != *t.handle_value))
                return false;
        if (t.variable_name && (!site.variable || *site.variable != *t.variable_name))
                return false;
        if (t.vendor && (!site.vendor || !efi_guid_equal(*site.vendor, *t.vendor)))
                return false;
        if (t.file_path && (!site.file || *site.file != *t.file_path))
                return false;
        return true;
}

// A qualifier the service does not carry could not match any call, and the test would pass without
// exercising its failure. Throwing makes that mistake visible at once.
void Firmware::fail(const Call &target, EFI_STATUS status) {
        if ((target.protocol_guid && !takes_protocol(target.service)) ||
            (target.handle_value && !takes_handle(target.service)) ||
            ((target.variable_name || target.vendor) && !takes_variable(target.service)) ||
            (target.file_path && !takes_file(target.service)))
                throw std::logic_error("a qualifier that " + target.service + " does not take: " +
                                       target.describe());
        // The ordinal becomes a number of matching calls to let through: nth(3) stores 2. With
        // times(2) the third and fourth matching calls then fail and the fifth succeeds.
        injections_.push_back({ target, status, target.ordinal - 1, target.count });
}

// A site with a name alone, for services without qualifiers; only targets without qualifiers match
// it.
EFI_STATUS Firmware::injected(const std::string &service) {
        return injected(CallSite{ service, {}, {}, {}, {}, {} });
}

// Turns entry i of a recorded run into a target that hits the same call when the run is repeated.
// For the variables A, B, A read in that order, i = 2 gives variable A with ordinal 2, not 3,
// because the read of B does not match. The handle is left out, as its value is a heap address
// that can differ between runs. An index past the end makes at() throw.
Call call_target(const std::vector<CallSite> &record, size_t i) {
        const CallSite &site = record.at(i);
        Call target(site.service);
        if (!site.protocols.empty())
                target.protocol_guid = site.protocols.front();
        target.variable_name = site.variable;
        target.vendor = site.vendor;
        target.file_path = site.file;
        unsigned n = 0;
        // Includes i itself, which matches its own target, so n is at least 1 as nth() requires.
        for (size_t j = 0; j <= i; j++)
                if (call_matches(target, record[j]))
                        n++;
        return target.nth(n);
}

EFI_STATUS Firmware::injected(const CallSite &site) {
        // Counted and recorded before any injection is looked at, so calls that are made to fail
        // are included.
        calls[site.service]++;
        if (call_record)
                call_record->push_back(site);
        EFI_STATUS answer = EFI_SUCCESS;
        // Indexes of used-up injections are collected and erased after the loop, because erasing
        // inside it would shift the entries still to be visited.
        std::vector<size_t> spent;
        for (size_t i = 0; i < injections_.size(); i++) {
                Injection &inj = injections_[i];
                if (!call_matches(inj.target, site))
                        continue;
                // Each injection keeps its own countdown and sees each matching call, including
                // those that another injection makes fail. Two injections on the same service with
                // nth(1) and nth(2) therefore fail the first and the second call.
                if (inj.skip > 0) {
                        inj.skip--;
                        continue;
                }
                /* Later injections win over earlier ones due on the same call. */
                answer = inj.status;
                inj.fired = true;
                // A count of zero means no limit, so such an injection stays. Otherwise the last
                // permitted failure marks it for removal.
                if (inj.count > 0 && --inj.count == 0)
                        spent.push_back(i);
        }
        // Erases from the highest index down, so the smaller indexes still to be erased stay
        // valid: for {0, 2}, entry 2 goes first.
        for (auto it = spent.rbegin(); it != spent.rend(); ++it)
                injections_.erase(injections_.begin() + long(*it));
        return answer;
}

// Lists planned failures that no call reached, such as one whose ordinal was higher than the
// number of calls. Used-up injections have already been removed, and those with must_fire unset
// are passed over.
std::vector<std::string> Firmware::unfired_injections() const {
        std::vector<std::string> v;
        for (auto &inj : injections_)
                if (!inj.fired && inj.target.must_fire)
                        v.push_back(inj.target.describe());
        return v;
}

// Joins the writes before anything splits them, so a line printed in several OutputString calls
// comes out as one.
std::string Firmware::console_text() const {
        std::u16string all;
        for (auto &w : writes)
                all += w.text;
        return to_utf8(all);
}

// Carriage returns are dropped and line feeds end lines. Blank lines are kept, and text after the
// last line feed counts as a line only if there is some: "a\r\n\r\nb" gives "a", "" and "b", and
// "a\r\n" gives "a" alone.
std::vector<std::string> Firmware::console_lines() const {
        std::vector<std::string> lines;
        std::string cur;
        bool any = false;
        for (char c : console_text()) {
                if (c == '\r')
                        continue;
                if (c == '\n') {
                        lines.push_back(cur);
                        cur.clear();
                        any = false;
                        continue;
                }
                cur += c;
                any = true;
        }
        if (any)
                lines.push_back(cur);
        return lines;
}

// Forgets the recorded output and attribute history. The current attribute, the cursor, the call
// counts and the stalls stay, so a test can look at what follows without resetting time.
void Firmware::clear_console() {
        writes.clear();
        attributes_set.clear();
}

// An empty result means that nothing was found, so a test can compare it with "". Besides leftover
// memory it includes bad frees and the reports on images, open files and the attached units.
std::string Firmware::leak_report() const {
        std::ostringstream o;
        for (auto &[p, b] : pool)
                o << "pool block " << p << " of " << b.size << " bytes\n";
        // One line per page, not per run, as a run may have been released in part. The stream
        // stays in hexadecimal until told otherwise, hence the switch back for the page count.
        for (auto &[a, r] : pages)
                o << "page 0x" << std::hex << a << std::dec << " of a run of " << r.n_pages
                  << " pages\n";
        for (auto &e : memory_errors)
                o << e << "\n";
        o << images_report();
        o << open_files_report();
        for (auto &[tag, unit] : units_)
                o << unit->leak_report();
        return o.str();
}

// A handle is the address of a one-byte allocation, which makes it unique and non-null for as long
// as the storage is kept.
EFI_HANDLE Firmware::new_handle() {
        handle_storage_.push_back(std::make_unique<uint8_t>(0));
        EFI_HANDLE h = handle_storage_.back().get();
        // Creates the entry with an empty protocol list; without it the services would treat the
        // handle as unknown.
        handles[h];
        return h;
}

// Unlike the removal of a handle's last protocol, this also drops its device path and frees its
// storage. The address may then be reused by a later handle, so callers must not keep the old
// value.
void Firmware::remove_handle(EFI_HANDLE handle) {
        handles.erase(handle);
        device_paths.erase(handle);
        std::erase_if(handle_storage_, [&](const std::unique_ptr<uint8_t> &s) { return s.get() == handle; });
}

// Adds without checking for a duplicate, and creates the handle's entry if it is missing.
// find_protocol returns the first match, so a second entry with the same GUID stays hidden behind
// the first.
void Firmware::install_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface) {
        handles[handle].push_back({ guid, interface });
}

void *Firmware::find_protocol(EFI_HANDLE handle, const EFI_GUID &guid) const {
        auto it = handles.find(handle);
        if (it == handles.end())
                return nullptr;
        for (auto &[g, p] : it->second)
                if (efi_guid_equal(g, guid))
                        return p;
        return nullptr;
}

// Growing the vector can move its elements and leave the system table with a stale pointer, so
// this must follow each change to config_tables, also one made directly by a test.
void Firmware::sync_config_tables() {
        st_.NumberOfTableEntries = config_tables.size();
        st_.ConfigurationTable = config_tables.empty() ? nullptr : config_tables.data();
}

void Firmware::set_loaded_image(const void *base, size_t size) {
        loaded_image.Revision = 0x1000;
        loaded_image.SystemTable = &st_;
        loaded_image.ImageBase = const_cast<void *>(base);
        loaded_image.ImageSize = size;
        loaded_image.ImageCodeType = EfiLoaderCode;
        loaded_image.ImageDataType = EfiLoaderData;
        // The protocol points at the member, so a repeated call updates the fields in place and
        // needs no second installation. The memory at base is referenced, not copied, and must
        // outlive its use by the code under test.
        if (!find_protocol(image_handle, EFI_LOADED_IMAGE_PROTOCOL_GUID))
                install_protocol(image_handle, EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_image);
}

} /* namespace fake */

/* The host twin of the image's own load address. */
namespace zl {
uintptr_t image_load_address(void) {
        return fake::Firmware::current().image_load_address;
}
} /* namespace zl */

/* The host twin of the generic timer registers. It lives here, beside the one above, so that
 * the static link always finds it. */
namespace fake {
// Scripted values come first, one per read, which lets a test play any sequence, such as a counter
// that jumps or stands still. Once the script is empty, the counter is timer_counter plus the
// ticks for all stalls so far, so reading it does not advance it.
uint64_t Firmware::timer_counter_now() {
        calls["CNTVCT_EL0"]++;
        if (!counter_script.empty()) {
                uint64_t v = counter_script.front();
                counter_script.pop_front();
                return v;
        }
        // The wide type keeps the product from overflowing, and multiplying before dividing keeps
        // short stalls: at 19,200,000 Hz a stall of 5 microseconds gives 96,000,000 / 1,000,000 =
        // 96 ticks, where dividing first would give 0.
        unsigned __int128 stalled = 0;
        for (uint64_t usec : stalls)
                stalled += usec;
        return timer_counter + uint64_t(stalled * timer_rate_hz / 1000000);
}
} /* namespace fake */

namespace zl {
uint64_t arch_read_counter(void) {
        return fake::Firmware::current().timer_counter_now();
}
uint64_t arch_read_counter_frequency(void) {
        fake::Firmware &f = fake::Firmware::current();
        f.calls["CNTFRQ_EL0"]++;
        // A separate field from timer_rate_hz, which drives the counter, so a test can let the
        // reported frequency differ from the real rate.
        return f.timer_frequency_register;
}
bool arch_confidential_guest(void) {
        return fake::Firmware::current().confidential_guest;
}
} /* namespace zl */
