/* Device trees: the root compatible walk, matching, installing with the firmware's fix-ups
 * and putting the previous table back. */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "fake-devicetree.h"
#include "fake-firmware.h"
#include "helpers/expect-assertion.h"
#include "helpers/fdt-builder.h"
#include "helpers/firmware-test.h"

#include "boot/devicetree.h"
#include "boot/efi-platform.h"
#include "boot/util.h"

using namespace zl;
using testhelp::halts_with_assertion;

namespace {

/* A tree copied to a buffer at a chosen misalignment. */
struct Placed {
        // Whole 64-bit words give the buffer an alignment of 8, so shift alone decides how far p
        // is off. The two spare words leave room for the shift: 100 bytes take 100 / 8 + 2 = 14
        // words or 112 bytes, and with a shift of 3 the copy ends at 103.
        std::vector<uint64_t> storage;
        // Points into storage, so it is good only while this object lives. A copied Placed would
        // still point into the buffer of the one it was copied from.
        const uint8_t *p;
        Placed(const fdt::Bytes &b, size_t shift = 0) : storage(b.size() / 8 + 2) {
                p = reinterpret_cast<const uint8_t *>(storage.data()) + shift;
                // The cast only undoes the const of p; the words underneath belong to a vector
                // that is not const.
                std::memcpy(const_cast<uint8_t *>(p), b.data(), b.size());
        }
};

// Runs the walk on a fresh copy of the tree and turns the answer into a std::string while t still
// lives, so the result does not depend on the buffer. A null answer becomes "<null>", which lets
// the tables compare and print it like any other value.
std::string compat_of(const fdt::Bytes &b, size_t shift = 0) {
        Placed t(b, shift);
        const char *c = devicetree_get_compatible(t.p);
        return c ? std::string(c) : std::string("<null>");
}

// Takes the tree by value and overwrites one big-endian 32-bit header field at a byte offset. The
// caller's tree stays as it was, so one good tree can serve many broken variants.
fdt::Bytes with_header(fdt::Bytes b, size_t offset, uint32_t v) {
        fdt::put_be32(b, offset, v);
        return b;
}

// One tree and the answer expected for it; the name is printed when the comparison fails.
struct CompatibleCase {
        const char *name;
        fdt::Bytes tree;
        std::string compatible; /* "<null>": none */
};

// The rows go from trees that are well formed, through values that cannot be used as a string, to
// headers whose offsets and sizes contradict each other. Where a row expects a string, the walk
// has to step over something first: nop tokens, or a property it cannot name. The property with
// name offset 0x1000 is such a case: its four value bytes are skipped and the real compatible
// after it still answers "b".
std::vector<CompatibleCase> compatible_cases() {
        // Both strings sit in one property value, and the header rows below each change a single
        // field of this tree, so a "<null>" there comes from that field alone.
        fdt::Bytes good = fdt::tree_with_compatible({ "acme,board", "acme,family" });
        // The cut rows count bytes of the structure block. Opening the unnamed root takes 8: the
        // token and an empty name padded to 4. A property header takes 12: token, length and name
        // offset. So 8 + 12 + 4 ends the block four bytes into the value, and 8 + 8 ends it before
        // the name offset. In the overflow row, adding 0xFFFFFFF0 in 32 bits wraps: an offset of
        // 0x80 would give an end of 0x70, which looks as if it were inside the tree.
        return {
                { "first_string_of_the_list", good, "acme,board" },
                { "nops_before_and_between",
                  fdt::Builder().nop().begin_node("").nop().prop_strings("model", { "m" }).nop()
                          .prop_strings("compatible", { "acme,nop" }).end_node().end().build(),
                  "acme,nop" },
                { "after_the_first_child",
                  fdt::Builder().begin_node("").begin_node("cpus").end_node()
                          .prop_strings("compatible", { "acme,late" }).end_node().end().build(),
                  "<null>" },
                { "root_with_a_name",
                  fdt::Builder().begin_node("x").prop_strings("compatible", { "a" }).end_node()
                          .end().build(),
                  "<null>" },
                { "no_compatible",
                  fdt::Builder().begin_node("").prop_strings("model", { "m" }).end_node().end()
                          .build(),
                  "<null>" },
                { "value_of_length_0",
                  fdt::Builder().begin_node("").prop("compatible", {}).end_node().end().build(),
                  "<null>" },
                { "value_without_nul",
                  fdt::Builder().begin_node("").prop("compatible", { 'a', 'b', 'c', 'd' })
                          .end_node().end().build(),
                  "<null>" },
                { "end_node_first",
                  fdt::Builder().end_node().begin_node("").prop_strings("compatible", { "a" })
                          .end().build(),
                  "<null>" },
                { "bad_magic", with_header(good, 0, 0xd00dfeee), "<null>" },
                { "strings_beyond_totalsize",
                  with_header(good, fdt::SIZE_DT_STRINGS, fdt::get_be32(good, fdt::SIZE_DT_STRINGS) + 1),
                  "<null>" },
                { "strings_size_overflows", with_header(good, fdt::SIZE_DT_STRINGS, 0xFFFFFFF0u),
                  "<null>" },
                { "struct_offset_unaligned",
                  with_header(good, fdt::OFF_DT_STRUCT, fdt::get_be32(good, fdt::OFF_DT_STRUCT) + 2),
                  "<null>" },
                { "struct_size_unaligned",
                  with_header(good, fdt::SIZE_DT_STRUCT, fdt::get_be32(good, fdt::SIZE_DT_STRUCT) - 2),
                  "<null>" },
                { "struct_into_strings",
                  with_header(good, fdt::SIZE_DT_STRUCT, fdt::get_be32(good, fdt::SIZE_DT_STRUCT) + 4),
                  "<null>" },
                { "struct_empty", with_header(good, fdt::SIZE_DT_STRUCT, 0), "<null>" },
                /* The block ends inside the compatible property's value. */
                { "value_cut_by_the_block",
                  with_header(fdt::Builder().begin_node("").prop_strings("compatible", { "acme,long-name" })
                                      .build(),
                              fdt::SIZE_DT_STRUCT, 8 + 12 + 4),
                  "<null>" },
                { "prop_header_cut",
                  with_header(fdt::Builder().begin_node("").prop_strings("compatible", { "a" }).build(),
                              fdt::SIZE_DT_STRUCT, 8 + 8),
                  "<null>" },
                { "name_offset_beyond_strings",
                  fdt::Builder().begin_node("").word(3).word(4).word(0x1000).word(0x61000000)
                          .prop_strings("compatible", { "b" }).end_node().end().build(),
                  "b" },
                { "running_off_the_block",
                  with_header(fdt::Builder().begin_node("").nop().nop().build(), fdt::SIZE_DT_STRUCT, 16),
                  "<null>" },
        };
}

// Every row is placed with shift 0, so a "<null>" here is never due to alignment; UnalignedTree
// covers that.
TEST(DevicetreeCompatible, Table) {
        for (const CompatibleCase &c : compatible_cases())
                EXPECT_EQ(compat_of(c.tree), c.compatible) << c.name;
}

// Checks the walk against a tree made by the real compiler and not by the Builder of these tests,
// with cells, a model and child nodes around the property.
TEST(DevicetreeCompatible, TreeCompiledByDtc) {
        fdt::Bytes b = fdt::compile_dts(R"(/dts-v1/;
/ {
        #address-cells = <2>;
        #size-cells = <2>;
        model = "dtc board";
        compatible = "zelmora,dtc-board", "zelmora,generic";
        chosen { };
        memory@40000000 { device_type = "memory"; reg = <0 0x40000000 0 0x1000000>; };
};
)");
        // Stops here if the compiler gave nothing: Placed would then hold just 16 zero bytes,
        // fewer than the 40 of a tree header.
        ASSERT_FALSE(b.empty());
        EXPECT_EQ(compat_of(b), "zelmora,dtc-board");
        Placed t(b);
        EXPECT_EQ(devicetree_match_by_compatible(t.p, b.size(), "zelmora,dtc-board"), EFI_SUCCESS);
        // "zelmora,generic" is in the tree, but as the second string, so it does not match.
        EXPECT_EQ(devicetree_match_by_compatible(t.p, b.size(), "zelmora,generic"), EFI_NOT_FOUND);
}

// The same tree is read at shift 0 first, which shows that the later refusals come from the
// address and not from the content.
TEST(DevicetreeCompatible, UnalignedTree) {
        fdt::Bytes good = fdt::tree_with_compatible({ "acme,board" });
        EXPECT_EQ(compat_of(good, 0), "acme,board");
        // The buffer starts on a multiple of 8, so these shifts give each nonzero remainder modulo
        // 4.
        for (size_t shift : { 1, 2, 3 }) {
                EXPECT_EQ(compat_of(good, shift), "<null>") << shift;
                Placed t(good, shift);
                // A misplaced tree is an error of the argument and is kept apart from
                // EFI_NOT_FOUND, the answer for a readable tree with another name.
                EXPECT_EQ(devicetree_match_by_compatible(t.p, good.size(), "acme,board"),
                          EFI_INVALID_PARAMETER);
        }
}

// Separates the two ways of not matching: EFI_NOT_FOUND when the tree was read and its first
// string differs, EFI_INVALID_PARAMETER when there is no usable string to compare or the length
// cannot hold the tree.
TEST(DevicetreeCompatible, Matching) {
        fdt::Bytes good = fdt::tree_with_compatible({ "acme,board", "acme,family" });
        Placed t(good);
        EXPECT_EQ(devicetree_match_by_compatible(t.p, good.size(), "acme,board"), EFI_SUCCESS);
        /* Only the first string counts; a prefix is no match. */
        EXPECT_EQ(devicetree_match_by_compatible(t.p, good.size(), "acme,family"), EFI_NOT_FOUND);
        EXPECT_EQ(devicetree_match_by_compatible(t.p, good.size(), "acme,boar"), EFI_NOT_FOUND);
        // The other direction of the prefix case: here the tree's string is the shorter one, so a
        // comparison limited to its length would wrongly match.
        EXPECT_EQ(devicetree_match_by_compatible(t.p, good.size(), "acme,board2"), EFI_NOT_FOUND);
        // A null name is answered with a status, whereas a null tree halts with an assertion; see
        // ArgumentAssertions.
        EXPECT_EQ(devicetree_match_by_compatible(t.p, good.size(), nullptr), EFI_INVALID_PARAMETER);
        /* totalsize above the length given, and shorter than a header. */
        EXPECT_EQ(devicetree_match_by_compatible(t.p, good.size() - 1, "acme,board"),
                  EFI_INVALID_PARAMETER);
        // The tree header is 40 bytes long, so 39 is the largest length that cannot hold one.
        EXPECT_EQ(devicetree_match_by_compatible(t.p, 39, "acme,board"), EFI_INVALID_PARAMETER);
        // A well-formed tree whose root has no compatible also gives EFI_INVALID_PARAMETER, not
        // EFI_NOT_FOUND.
        fdt::Bytes none = fdt::Builder().begin_node("").end_node().end().build();
        Placed n(none);
        EXPECT_EQ(devicetree_match_by_compatible(n.p, none.size(), "acme,board"),
                  EFI_INVALID_PARAMETER);
}

// Two trees with different compatibles, so that a test can tell whose tree is in the configuration
// table, and a state that each test gets zeroed because the fixture is built anew.
struct DevicetreeTest : testhelp::FirmwareTest {
        fdt::Bytes firmware = fdt::tree_with_compatible({ "firmware,board" });
        fdt::Bytes ours = fdt::tree_with_compatible({ "ours,board" });
        DevicetreeState state = {};

        // Asks the fake firmware each time, so it shows the table as it is at the moment of the
        // call.
        const void *table() { return fake::current_devicetree(fw); }
        /* The pages of the state, by their record in the fake firmware. */
        size_t pages_of(const DevicetreeState &s) {
                size_t n = 0;
                // Counts runs, not pages: an allocation of four pages adds 1, just as one of a
                // single page does.
                for (auto &[addr, run] : fw.pages)
                        if (run.addr == s.addr)
                                n++;
                return n;
        }
};

// The plain round trip: the tree is copied to pages of its own, the table is pointed at the copy,
// and the uninstall reverses both.
TEST_F(DevicetreeTest, InstallWithoutFixupAndUninstall) {
        fake::devicetree(fw).publish(firmware);
        // Taken before the install, since afterwards the table leads to the copy.
        const void *orig = table();
        ASSERT_EQ(devicetree_install_from_memory(&state, ours.data(), ours.size()), EFI_SUCCESS);

        EXPECT_EQ(state.orig, orig);
        EXPECT_EQ(state.pages, 1u);
        EXPECT_EQ(table(), (const void *) (uintptr_t) state.addr);
        EXPECT_EQ(std::memcmp(table(), ours.data(), ours.size()), 0);
        // Asserted before the lookup below, because operator[] would add an empty record for an
        // address that is not there.
        ASSERT_EQ(fw.pages.count(state.addr), 1u);
        // Memory of this type survives the exit from boot services until the operating system has
        // read the tables in it, which a tree handed to a kernel needs.
        EXPECT_EQ(fw.pages[state.addr].type, EfiACPIReclaimMemory);

        devicetree_uninstall(&state);
        EXPECT_EQ(table(), orig);
        // No pages means that the state holds nothing. The second uninstall below starts from this
        // and must not reach the firmware at all, which the call counter shows.
        EXPECT_EQ(state.pages, 0u);
        EXPECT_EQ(fw.live_pages(), 0u);
        /* A second uninstall does nothing. */
        unsigned calls = fw.calls["InstallConfigurationTable"];
        devicetree_uninstall(&state);
        EXPECT_EQ(fw.calls["InstallConfigurationTable"], calls);
}

// Lengths on both sides of a page boundary: 1 and 4096 take one page, 4097 takes two, and 3 * 4096
// takes exactly three.
TEST_F(DevicetreeTest, PagesCoverTheLength) {
        for (size_t len : { size_t(1), size_t(4096), size_t(4097), size_t(3 * 4096) }) {
                DevicetreeState s = {};
                ASSERT_EQ(devicetree_allocate(&s, len), EFI_SUCCESS);
                EXPECT_EQ(s.pages, (len + 4095) / 4096) << len;
                // Freed by hand, as nothing was installed and these states live only for one pass.
                EXPECT_EQ(fw.bs.FreePages(s.addr, s.pages), EFI_SUCCESS);
        }
        fw.fail(fake::call("AllocatePages"), EFI_OUT_OF_RESOURCES);
        // Filled with recognisable values instead of zeros, so that a write by the failing call
        // would show. A state may already describe an earlier copy, and a failed allocation must
        // not make it lose that.
        DevicetreeState s = { 0x1234, 7, nullptr };
        EXPECT_EQ(devicetree_allocate(&s, 10), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(s.pages, 7u);
        EXPECT_EQ(s.addr, 0x1234u);
}

// With no table before the install, orig stays null, and restoring it means removing the entry: a
// null table passed to InstallConfigurationTable deletes it.
TEST_F(DevicetreeTest, WithoutAnyTableUninstallRemovesTheEntry) {
        ASSERT_EQ(devicetree_install_from_memory(&state, ours.data(), ours.size()), EFI_SUCCESS);
        EXPECT_EQ(state.orig, nullptr);
        ASSERT_NE(table(), nullptr);
        devicetree_uninstall(&state);
        EXPECT_EQ(table(), nullptr);
        EXPECT_EQ(fw.live_pages(), 0u);
}

// As long as the table still points at the copy, freeing its pages would leave the firmware
// publishing memory that can be handed out again. So a failed restore must keep both the pages and
// the record of them, and a later uninstall can try again.
TEST_F(DevicetreeTest, FailedRestoreKeepsThePages) {
        ASSERT_EQ(devicetree_install_from_memory(&state, ours.data(), ours.size()), EFI_SUCCESS);
        DevicetreeState before = state;
        // The armed failure is spent on one call: the first uninstall meets it and the second gets
        // through.
        fw.fail(fake::call("InstallConfigurationTable"), EFI_NOT_FOUND);
        devicetree_uninstall(&state);
        EXPECT_EQ(state.pages, before.pages);
        EXPECT_EQ(state.addr, before.addr);
        EXPECT_EQ(pages_of(state), 1u);
        EXPECT_NE(table(), nullptr);
        /* Once the firmware cooperates, the copy goes. */
        devicetree_uninstall(&state);
        EXPECT_EQ(table(), nullptr);
        EXPECT_EQ(fw.live_pages(), 0u);
}

TEST_F(DevicetreeTest, FailedInstallWithoutAFirmwareTreeFreesTheCopy) {
        /* No tree to restore: the uninstall removes an entry that the failed install never
         * made, which the firmware answers with EFI_NOT_FOUND; nothing points at the copy. */
        fw.fail(fake::call("InstallConfigurationTable"), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(devicetree_install_from_memory(&state, ours.data(), ours.size()), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(table(), nullptr);
        // The failed install does not free its page itself. It stays recorded in the state, and
        // the uninstall is what gives it back, so a caller has to run it after a failure too.
        EXPECT_EQ(fw.live_pages(), 1u);
        // The removal is answered with EFI_NOT_FOUND here, the same status as in
        // FailedRestoreKeepsThePages, yet here the pages must go and there they must stay. The
        // status alone does not settle it; what differs is whether the table still points at the
        // copy.
        devicetree_uninstall(&state);
        EXPECT_EQ(state.pages, 0u);
        EXPECT_EQ(fw.live_pages(), 0u);
        EXPECT_EQ(table(), nullptr);
}

// The fix-up works in place on the copy, before the table is seen by anyone, and is told how much
// room it has.
TEST_F(DevicetreeTest, FixupGetsThePagesCapacityAndTheFlags) {
        fake::Devicetree &d = fake::devicetree(fw);
        d.install_fixup();
        // The fake writes these bytes at offset 40, right behind the tree header, so the tests can
        // see that the installed tree is the one that was fixed up.
        d.fixup_stamp = { 'F', 'I', 'X' };
        ASSERT_EQ(devicetree_install_from_memory(&state, ours.data(), ours.size()), EFI_SUCCESS);
        ASSERT_EQ(d.fixup_calls.size(), 1u);
        EXPECT_EQ(d.fixup_calls[0].fdt, (void *) (uintptr_t) state.addr);
        // The capacity is the whole page and not ours.size(), which leaves the firmware room to
        // let the tree grow.
        EXPECT_EQ(d.fixup_calls[0].buffer_size, 4096u);
        EXPECT_EQ(d.fixup_calls[0].flags, EFI_DT_APPLY_FIXUPS | EFI_DT_RESERVE_MEMORY);
        EXPECT_EQ(std::memcmp((const uint8_t *) table() + 40, "FIX", 3), 0);
        devicetree_uninstall(&state);
        EXPECT_EQ(fw.live_pages(), 0u);
}

// When the fix-up answers that the buffer is too small, the install allocates a run of the size
// asked for, copies the tree, frees the first run and calls the fix-up a second time.
TEST_F(DevicetreeTest, FixupAskingForMoreMovesTheTreeOnce) {
        fake::Devicetree &d = fake::devicetree(fw);
        d.publish(firmware);
        d.install_fixup();
        // One byte more than three pages, so the new run has to be rounded up to four: 12289 bytes
        // become 16384.
        d.ask_for = { 3 * 4096 + 1 };
        d.fixup_stamp = { 'F', 'I', 'X' };
        ASSERT_EQ(devicetree_install_from_memory(&state, ours.data(), ours.size()), EFI_SUCCESS);

        ASSERT_EQ(d.fixup_calls.size(), 2u);
        EXPECT_EQ(d.fixup_calls[1].buffer_size, 4u * 4096);
        // Only the addresses are compared; the memory of the first call has been freed by now.
        EXPECT_NE(d.fixup_calls[0].fdt, d.fixup_calls[1].fdt);
        EXPECT_EQ(d.fixup_calls[1].fdt, (void *) (uintptr_t) state.addr);
        EXPECT_EQ(state.pages, 4u);
        /* The first copy is gone; the second holds the tree, fixed up. */
        EXPECT_EQ(fw.live_pages(), 4u);
        EXPECT_EQ(table(), (const void *) (uintptr_t) state.addr);
        // The copy is compared in three pieces: the 40 header bytes, the 3 stamped ones, and
        // everything from 43 on. Together they show that the move took the whole tree along and
        // that only the stamp differs.
        EXPECT_EQ(std::memcmp(table(), ours.data(), 40), 0);
        EXPECT_EQ(std::memcmp((const uint8_t *) table() + 40, "FIX", 3), 0);
        EXPECT_EQ(std::memcmp((const uint8_t *) table() + 43, ours.data() + 43, ours.size() - 43), 0);

        devicetree_uninstall(&state);
        EXPECT_EQ(table(), d.firmware_tree.data());
        EXPECT_EQ(fw.live_pages(), 0u);
}

// The size asked for is only a wish of the firmware. If it is smaller than the tree, the tree's
// own length has to win, or the copy would be cut.
TEST_F(DevicetreeTest, FixupAskingForLessThanTheTreeStillKeepsTheTree) {
        fake::Devicetree &d = fake::devicetree(fw);
        d.install_fixup();
        // Longer than one page, with a real tree in front and zeros behind it. The length passed
        // in, not the tree's own size, says how much must be kept.
        fdt::Bytes big(5000, 0);
        std::copy(ours.begin(), ours.end(), big.begin());
        // Taken as it is, 10 would round up to one page of 4096 bytes, too little for the 5000
        // that were installed; two pages are expected.
        d.ask_for = { 10 };
        ASSERT_EQ(devicetree_install_from_memory(&state, big.data(), big.size()), EFI_SUCCESS);
        EXPECT_EQ(state.pages, 2u);
        EXPECT_EQ(std::memcmp(table(), big.data(), big.size()), 0);
        devicetree_uninstall(&state);
}

/* Every failure of an install: the status comes back, the firmware's table stays, and the
 * uninstall that the boot sequence runs frees whatever pages the state recorded. */
struct FailureRow {
        const char *name;
        // Gets the firmware as an argument and is run only just before the install, so that no
        // row's failure is armed while another row runs.
        std::function<void(fake::Firmware &)> arm;
        EFI_STATUS status;
        // The calls that the fake recorded. A Fixup that fails by injection is not recorded: the
        // "fixup" row expects 0, and the row failing on the second call expects 1.
        size_t fixup_calls;
};

TEST_F(DevicetreeTest, EveryFailureRow) {
        // The rows follow the order of the install: allocation, fix-up, move to a larger run,
        // table. In "fixup_again_too_small" the first call asks for 8192, gets it, and then asks
        // for 16384; the install gives up there, since it moves the tree only once.
        const std::vector<FailureRow> rows = {
                { "allocation",
                  [](fake::Firmware &f) { f.fail(fake::call("AllocatePages"), EFI_OUT_OF_RESOURCES); },
                  EFI_OUT_OF_RESOURCES, 0 },
                { "fixup",
                  [](fake::Firmware &f) { f.fail(fake::call("DtFixup.Fixup"), EFI_DEVICE_ERROR); },
                  EFI_DEVICE_ERROR, 0 },
                { "fixup_again_too_small",
                  [](fake::Firmware &f) { fake::devicetree(f).ask_for = { 8192, 16384 }; },
                  EFI_BUFFER_TOO_SMALL, 2 },
                { "fixup_second_call",
                  [](fake::Firmware &f) {
                          fake::devicetree(f).ask_for = { 8192 };
                          // The first call has to run normally to ask for 8192 bytes; the failure
                          // then meets the call made after the move.
                          f.fail(fake::call("DtFixup.Fixup").nth(2), EFI_PROTOCOL_ERROR);
                  },
                  EFI_PROTOCOL_ERROR, 1 },
                { "allocation_for_the_move",
                  [](fake::Firmware &f) {
                          fake::devicetree(f).ask_for = { 8192 };
                          // The first allocation is for the copy itself, the second for the larger
                          // run, so the state still has the first copy to give back.
                          f.fail(fake::call("AllocatePages").nth(2), EFI_OUT_OF_RESOURCES);
                  },
                  EFI_OUT_OF_RESOURCES, 1 },
                { "free_of_the_old_copy",
                  [](fake::Firmware &f) {
                          fake::devicetree(f).ask_for = { 8192 };
                          // The first FreePages of the install is the one for the old copy. By
                          // then the state has to record the new run, because the uninstall frees
                          // that one and only the old page remains.
                          f.fail(fake::call("FreePages"), EFI_INVALID_PARAMETER);
                  },
                  EFI_INVALID_PARAMETER, 1 },
                { "install_table",
                  [](fake::Firmware &f) {
                          // One recorded fix-up is expected here, which shows that the tree is
                          // fixed up before it is published.
                          f.fail(fake::call("InstallConfigurationTable"), EFI_OUT_OF_RESOURCES);
                  },
                  EFI_OUT_OF_RESOURCES, 1 },
        };
        fake::Devicetree &d = fake::devicetree(fw);
        d.publish(firmware);
        d.install_fixup();
        for (const FailureRow &r : rows) {
                SCOPED_TRACE(r.name);
                size_t before_pages = fw.live_pages();
                d.fixup_calls.clear();
                // Cleared before arm runs, because some rows fill it; sizes left from an earlier
                // row would make this one move its tree too.
                d.ask_for.clear();
                DevicetreeState s = {};
                r.arm(fw);
                EXPECT_EQ(devicetree_install_from_memory(&s, ours.data(), ours.size()), r.status);
                EXPECT_EQ(d.fixup_calls.size(), r.fixup_calls);
                // Checked before the uninstall as well: a failed install must not have replaced
                // the firmware's table even for a while that the caller could see.
                EXPECT_EQ(table(), d.firmware_tree.data());
                devicetree_uninstall(&s);
                EXPECT_EQ(table(), d.firmware_tree.data());
                EXPECT_EQ(s.pages, 0u);
                /* A failed free of the old copy leaves that copy behind, as the firmware
                 * refused to take it. */
                size_t left = std::string(r.name) == "free_of_the_old_copy" ? 1 : 0;
                EXPECT_EQ(fw.live_pages(), before_pages + left);
                // Frees what the row left, so that the stray page does not last beyond it.
                if (left)
                        for (auto it = fw.pages.begin(); it != fw.pages.end();) {
                                // Address and length are copied out first, because FreePages takes
                                // the record away that they are read from.
                                uint64_t a = it->second.addr;
                                size_t n = it->second.n_pages;
                                ++it;
                                (void) fw.bs.FreePages(a, n);
                                // Starts again from the front after each free. The loop ends only
                                // because every FreePages removes a run, which holds as the armed
                                // failure was already spent during the install.
                                it = fw.pages.begin();
                        }
        }
}

// Both installs go through one state, which has room for a single copy. The second install takes
// the first copy as its orig, so one uninstall goes back one step and not to the firmware's tree.
TEST_F(DevicetreeTest, SecondInstallIsUndoneAloneFirstStaysInPlace) {
        fake::devicetree(fw).publish(firmware);
        fdt::Bytes addon = fdt::tree_with_compatible({ "addon,board" });
        ASSERT_EQ(devicetree_install_from_memory(&state, ours.data(), ours.size()), EFI_SUCCESS);
        // The second install overwrites the state, so this is the only record left of the first
        // run and the only way to free it at the end.
        DevicetreeState first = state;
        ASSERT_EQ(devicetree_install_from_memory(&state, addon.data(), addon.size()), EFI_SUCCESS);
        EXPECT_EQ(state.orig, (void *) (uintptr_t) first.addr);
        devicetree_uninstall(&state);
        EXPECT_EQ(table(), (const void *) (uintptr_t) first.addr);
        EXPECT_EQ(fw.live_pages(), 1u);
        EXPECT_EQ(fw.bs.FreePages(first.addr, first.pages), EFI_SUCCESS);
}

/* A second install through the state of a first that fails before it has pages of its own
 * leaves the state on the first copy, so that the uninstall puts the firmware's tree back. */
TEST_F(DevicetreeTest, SecondInstallFailingBeforeItsPagesLeavesTheState) {
        fake::Devicetree &d = fake::devicetree(fw);
        d.publish(firmware);
        fake::FileSystem &fs = fw.add_file_system();
        fs.add_file("\\dtb\\ok.dtb", ours);
        // One byte below the smallest file that is accepted; InstallFromFile tests both sides of
        // that limit.
        fs.add_file("\\dtb\\27.dtb", fdt::Bytes(27, 0x11));
        EFI_FILE_PROTOCOL *root = nullptr;
        ASSERT_EQ(open_volume(fs.handle, &root), EFI_SUCCESS);
        // Each install arms its own failure inside the lambda. Armed any earlier, it would hit the
        // first install of the loop, which has to succeed.
        struct Row {
                const char *name;
                std::function<EFI_STATUS()> install;
                EFI_STATUS status;
        } rows[] = {
                { "allocation, from memory",
                  [&] {
                          fw.fail(fake::call("AllocatePages"), EFI_OUT_OF_RESOURCES);
                          return devicetree_install_from_memory(&state, ours.data(), ours.size());
                  },
                  EFI_OUT_OF_RESOURCES },
                { "allocation, from a file",
                  [&] {
                          fw.fail(fake::call("AllocatePages"), EFI_OUT_OF_RESOURCES);
                          return devicetree_install(&state, root, u"\\dtb\\ok.dtb");
                  },
                  EFI_OUT_OF_RESOURCES },
                { "file open", [&] { return devicetree_install(&state, root, u"\\dtb\\none.dtb"); },
                  EFI_NOT_FOUND },
                { "info read",
                  [&] {
                          // Limited to this file, so that queries on other files cannot use up the
                          // failure.
                          fw.fail(fake::call("File.GetInfo").file("\\dtb\\ok.dtb"), EFI_DEVICE_ERROR);
                          return devicetree_install(&state, root, u"\\dtb\\ok.dtb");
                  },
                  EFI_DEVICE_ERROR },
                { "size check", [&] { return devicetree_install(&state, root, u"\\dtb\\27.dtb"); },
                  EFI_INVALID_PARAMETER },
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                state = {};
                ASSERT_EQ(devicetree_install_from_memory(&state, ours.data(), ours.size()), EFI_SUCCESS);
                DevicetreeState first = state;
                EXPECT_EQ(r.install(), r.status);
                EXPECT_EQ(state.addr, first.addr);
                EXPECT_EQ(state.pages, first.pages);
                // Still the firmware's tree and not the first copy, unlike after a second install
                // that succeeds. This is why one uninstall is enough to get all the way back.
                EXPECT_EQ(state.orig, first.orig);
                EXPECT_EQ(table(), (const void *) (uintptr_t) first.addr);
                devicetree_uninstall(&state);
                EXPECT_EQ(table(), d.firmware_tree.data());
                EXPECT_EQ(fw.live_pages(), 0u);
        }
        root->Close(root);
}

// The statuses tell which side is at fault: EFI_UNSUPPORTED when the firmware has no tree or none
// with a compatible, EFI_INVALID_PARAMETER when the tree passed in is unusable, and EFI_NOT_FOUND
// when both can be read but differ.
TEST_F(DevicetreeTest, MatchFirmware) {
        Placed t(ours);
        EXPECT_FALSE(firmware_has_devicetree());
        EXPECT_EQ(devicetree_match_firmware(t.p, ours.size()), EFI_UNSUPPORTED);

        // A tree without a compatible still counts as present for firmware_has_devicetree, though
        // there is nothing to match against.
        fake::devicetree(fw).publish(fdt::Builder().begin_node("").end_node().end().build());
        EXPECT_TRUE(firmware_has_devicetree());
        EXPECT_EQ(devicetree_match_firmware(t.p, ours.size()), EFI_UNSUPPORTED);

        fake::devicetree(fw).publish(fdt::tree_with_compatible({ "ours,board" }));
        EXPECT_EQ(devicetree_match_firmware(t.p, ours.size()), EFI_SUCCESS);
        fake::devicetree(fw).publish(firmware);
        EXPECT_EQ(devicetree_match_firmware(t.p, ours.size()), EFI_NOT_FOUND);
        // The firmware's tree is in order here; 20 bytes are simply too few for the header of the
        // other one.
        EXPECT_EQ(devicetree_match_firmware(t.p, 20), EFI_INVALID_PARAMETER);
}

TEST_F(DevicetreeTest, InstallFromFile) {
        fake::devicetree(fw).publish(firmware);
        fake::FileSystem &fs = fw.add_file_system();
        // Filler bytes that form no tree. With no fix-up protocol installed, the 28-byte file is
        // accepted all the same, so the install looks at the size and leaves the content to its
        // callers.
        fdt::Bytes f28(28, 0x11), f27(27, 0x11);
        fs.add_file("\\dtb\\ok.dtb", ours);
        fs.add_file("\\dtb\\28.dtb", f28);
        fs.add_file("\\dtb\\27.dtb", f27);
        EFI_FILE_PROTOCOL *root = nullptr;
        ASSERT_EQ(open_volume(fs.handle, &root), EFI_SUCCESS);

        ASSERT_EQ(devicetree_install(&state, root, u"\\dtb\\ok.dtb"), EFI_SUCCESS);
        EXPECT_EQ(std::memcmp(table(), ours.data(), ours.size()), 0);
        devicetree_uninstall(&state);
        EXPECT_EQ(table(), fake::devicetree(fw).firmware_tree.data());

        ASSERT_EQ(devicetree_install(&state, root, u"\\dtb\\28.dtb"), EFI_SUCCESS);
        devicetree_uninstall(&state);
        EXPECT_EQ(devicetree_install(&state, root, u"\\dtb\\27.dtb"), EFI_INVALID_PARAMETER);
        EXPECT_EQ(devicetree_install(&state, root, u"\\dtb\\none.dtb"), EFI_NOT_FOUND);

        // The read comes after the size check. Whatever the failed install had recorded by then,
        // the uninstall below has to leave the firmware's table in place and no page behind.
        fw.fail(fake::call("File.Read").file("\\dtb\\ok.dtb"), EFI_DEVICE_ERROR);
        EXPECT_EQ(devicetree_install(&state, root, u"\\dtb\\ok.dtb"), EFI_DEVICE_ERROR);
        devicetree_uninstall(&state);
        EXPECT_EQ(table(), fake::devicetree(fw).firmware_tree.data());
        EXPECT_EQ(fw.live_pages(), 0u);
        root->Close(root);
}

// The upper limit is 32 MiB inclusive: that size fills 33554432 / 4096 = 8192 pages, and one byte
// more is refused before a page is taken.
TEST_F(DevicetreeTest, InstallFromFileSizeLimits) {
        fake::FileSystem &fs = fw.add_file_system();
        fs.add_file("\\max.dtb", fdt::Bytes(32 * 1024 * 1024, 0));
        fs.add_file("\\over.dtb", fdt::Bytes(32 * 1024 * 1024 + 1, 0));
        EFI_FILE_PROTOCOL *root = nullptr;
        ASSERT_EQ(open_volume(fs.handle, &root), EFI_SUCCESS);
        EXPECT_EQ(devicetree_install(&state, root, u"\\over.dtb"), EFI_INVALID_PARAMETER);
        EXPECT_EQ(fw.live_pages(), 0u);
        ASSERT_EQ(devicetree_install(&state, root, u"\\max.dtb"), EFI_SUCCESS);
        EXPECT_EQ(state.pages, 8192u);
        devicetree_uninstall(&state);
        root->Close(root);
}

// The expected texts are the asserted expression, the file and the function, so renaming a
// parameter such as dtb in the code under test means changing them here too.
TEST_F(DevicetreeTest, ArgumentAssertions) {
        // A call that halts does not reach its own clean-up, so leaks are accepted in this test.
        allow_leaks = true;
        const char *f = "src/boot/devicetree.cc";
        EXPECT_TRUE(halts_with_assertion([] { devicetree_get_compatible(nullptr); }, "dtb", f,
                                         "devicetree_get_compatible"));
        // The length of 40 is enough for a header, which leaves the null pointer as the only thing
        // wrong.
        EXPECT_TRUE(halts_with_assertion([] { devicetree_match_by_compatible(nullptr, 40, "a"); },
                                         "dtb", f, "devicetree_match_by_compatible"));
        EXPECT_TRUE(halts_with_assertion([&] { devicetree_allocate(nullptr, 1); }, "state", f,
                                         "devicetree_allocate"));
        // This call and the next each break one half of the condition: a null buffer with a
        // length, then a real buffer with length 0.
        EXPECT_TRUE(halts_with_assertion([&] { devicetree_install_from_memory(&state, nullptr, 1); },
                                         "dtb_buffer && dtb_length > 0", f,
                                         "devicetree_install_from_memory"));
        EXPECT_TRUE(halts_with_assertion([&] { devicetree_install_from_memory(&state, ours.data(), 0); },
                                         "dtb_buffer && dtb_length > 0", f,
                                         "devicetree_install_from_memory"));
}

} /* namespace */
