/* Pool and page allocation rules and the byte-span tests. */
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "fake-firmware.h"
#include "fake-freed-memory.h"
#include "helpers/firmware-test.h"

#include "boot/efi-string.h"
#include "boot/util.h"
#include "fundamental/memory-util.h"

using namespace zl;

namespace {

// The counters run from the start of a test, so tests that allocate more than once take a reading
// first and compare differences.
struct UtilTest : testhelp::FirmwareTest {
        /* Page calls as (kind, pages): AllocatePages and FreePages in order. */
        unsigned allocs() { return fw.calls["AllocatePages"]; }
        unsigned frees() { return fw.calls["FreePages"]; }
};

// A request for zero bytes still yields a block of its own, which has to be freed like any other.
TEST_F(UtilTest, PoolBlocksAreLoaderDataAndFreed) {
        void *p = xmalloc(0);
        void *q = xmalloc(100);
        ASSERT_TRUE(p && q);
        // fw.pool holds the live blocks by address; at() throws if the pointer is not one of them,
        // which would fail the test too.
        EXPECT_EQ(fw.pool.at(q).type, EfiLoaderData);
        EXPECT_EQ(fw.pool.at(q).size, 100u);
        pool_free(p);
        pool_free(q);
        unsigned before = fw.calls["FreePool"];
        pool_free(nullptr);
        EXPECT_EQ(fw.calls["FreePool"], before); /* no firmware call for NULL */
        EXPECT_EQ(fw.leak_report(), "");
}

// xmalloc() does not return NULL: a refused allocation ends in a halt, which is why its callers
// need no check. run_until_halt() returns the message, or nothing if the code ran through.
TEST_F(UtilTest, AllocationFailureHalts) {
        fw.fail(fake::call("AllocatePool"), EFI_OUT_OF_RESOURCES);
        auto m = fake::run_until_halt([] { xmalloc(16); });
        ASSERT_TRUE(m);
        EXPECT_NE(m->find("Assertion 'BS->AllocatePool(EfiLoaderData, size, &p) == EFI_SUCCESS' "
                          "failed at src/boot/util.cc:"),
                  std::string::npos)
                << *m;
        // The line number between the two fragments is left out, so edits to util.cc do not break
        // the test.
        EXPECT_NE(m->find("@xmalloc, halting."), std::string::npos) << *m;
}

// With a 64-bit size_t, SIZE_MAX / 2 + 1 is 2^63, and twice that wraps to 0. Unchecked, the
// request would succeed as an allocation of zero bytes and the caller would write past it.
TEST_F(UtilTest, MultiplyOverflowHaltsBeforeAllocating) {
        auto m = fake::run_until_halt([] { xmalloc_multiply(SIZE_MAX / 2 + 1, 2); });
        ASSERT_TRUE(m);
        EXPECT_NE(m->find("Assertion 'MUL_ASSIGN_SAFE(&size, n)' failed"), std::string::npos);

        /* With the message hidden, the halt itself formats nothing: no allocation at all. */
        assertion_in_progress = false;
        // At LOG_CRIT the assertion's text is suppressed, so any allocation counted from here on
        // would come from the halt or from the multiplication itself.
        log_max_level = LOG_CRIT;
        unsigned before = fw.calls["AllocatePool"];
        m = fake::run_until_halt([] { xmalloc_multiply(SIZE_MAX / 2 + 1, 2); });
        ASSERT_TRUE(m);
        EXPECT_EQ(fw.calls["AllocatePool"], before);
        // The level is a global and is put back for whatever runs next.
        log_max_level = LOG_INFO;
}

// The arguments are the block, its old size and its new size. A null block with old size 0 is a
// plain allocation and copies nothing.
TEST_F(UtilTest, Realloc) {
        void *a = xrealloc(nullptr, 0, 8);
        EXPECT_EQ(fw.calls["CopyMem"], 0u);
        ::memcpy(a, "abcdefgh", 8);
        // Shrinking from 8 to 4 copies the smaller of the two sizes; copying the old size would
        // write past the new block.
        char *b = static_cast<char *>(xrealloc(a, 8, 4));
        EXPECT_EQ(std::string(b, 4), "abcd");
        // The old block has been freed by the call, so a is dangling from here on.
        EXPECT_FALSE(fw.pool.count(a));
        pool_free(b);
        EXPECT_EQ(fw.leak_report(), "");

        // A null block that claims four bytes of content contradicts itself and halts, before
        // anything is read through the null pointer.
        auto m = fake::run_until_halt([] { xrealloc(nullptr, 4, 8); });
        ASSERT_TRUE(m);
        EXPECT_NE(m->find("Assertion 'p || old_size == 0' failed"), std::string::npos);
}

// Pages are 4096-byte aligned to begin with, so none of these alignments, 0 included, calls for
// extra pages: one request for exactly three, and nothing to trim.
TEST_F(UtilTest, AlignedPagesWithoutExtraAlignment) {
        for (size_t alignment : { 0, 1, 2, 4096 }) {
                // Readings for this round, because the counters keep adding up over the loop.
                unsigned a0 = allocs(), f0 = frees();
                PageAllocation p = xmalloc_aligned_pages(AllocateAnyPages, EfiLoaderCode, 3,
                                                         alignment, 0);
                EXPECT_EQ(allocs() - a0, 1u) << alignment;
                EXPECT_EQ(frees() - f0, 0u) << alignment;
                EXPECT_EQ(p.n_pages, 3u);
                EXPECT_EQ(fw.live_pages(), 3u);
                EXPECT_EQ(fw.pages.at(p.addr).type, EfiLoaderCode);
                page_allocation_free(&p);
                // Freeing also zeroes the count, so the record describes an empty run and a second
                // release does nothing.
                EXPECT_EQ(p.n_pages, 0u);
        }
        EXPECT_EQ(fw.leak_report(), "");
}

// Three pages at 8192 are cut from a run of five. If the run starts at 0x10000, the result starts
// there and the last two pages go back in one call. If it starts at 0x11000, the result starts at
// 0x12000: one page goes back in front and one behind, two calls.
TEST_F(UtilTest, AlignedPagesReleaseHeadAndTail) {
        struct Case {
                bool odd; /* the firmware hands out an odd multiple of 4096 */
                unsigned expected_frees;
        } cases[] = { { false, 1 }, { true, 2 } };
        for (const Case &c : cases) {
                // Forces the start address one way or the other, so both ways of trimming are
                // covered whatever the fake firmware would choose by itself.
                fw.pages_odd_alignment = c.odd;
                unsigned f0 = frees();
                PageAllocation p = xmalloc_aligned_pages(AllocateAnyPages, EfiLoaderCode, 3,
                                                         8192, 0);
                EXPECT_EQ(p.addr % 8192, 0u);
                EXPECT_EQ(frees() - f0, c.expected_frees) << c.odd;
                /* Exactly the three kept pages stay allocated, starting at the result. */
                EXPECT_EQ(fw.live_pages(), 3u);
                // Checks each page by address: a count of three alone would also hold if the wrong
                // pages had been given back.
                for (size_t i = 0; i < 3; i++)
                        EXPECT_TRUE(fw.pages.count(p.addr + i * 4096));
                page_allocation_free(&p);
                EXPECT_EQ(fw.leak_report(), "");
        }
}

// The surplus is obtained with a single larger request and not by trying again until an address
// fits.
TEST_F(UtilTest, AlignedPagesAskForFivePagesForThreeAt8K) {
        unsigned a0 = allocs();
        PageAllocation p = xmalloc_aligned_pages(AllocateAnyPages, EfiLoaderCode, 3, 8192, 0);
        EXPECT_EQ(allocs() - a0, 1u);
        /* 5 pages were handed out; 2 went back. */
        EXPECT_EQ(fw.live_pages(), 3u);
        page_allocation_free(&p);
}

// 3 is below the page size and 6144, which is 4096 + 2048, above it: the check has to come before
// the branch that treats small alignments as nothing special.
TEST_F(UtilTest, AlignmentNotPowerOfTwoHalts) {
        for (size_t alignment : { 3, 6144 }) {
                // The halt of the previous round came from inside an assertion; the flag is
                // cleared so that this round's assertion is reported as a first one.
                assertion_in_progress = false;
                auto m = fake::run_until_halt([&] {
                        xmalloc_aligned_pages(AllocateAnyPages, EfiLoaderCode, 1, alignment, 0);
                });
                ASSERT_TRUE(m);
                EXPECT_NE(m->find("Assertion 'ISPOWEROF2(alignment)' failed"), std::string::npos);
        }
}

// Both allocators halt when the firmware refuses. The messages differ in n_pages and total_pages,
// which shows which of the two requests failed.
TEST_F(UtilTest, PageFailureHalts) {
        fw.fail(fake::call("AllocatePages"), EFI_OUT_OF_RESOURCES);
        auto m = fake::run_until_halt([] { xmalloc_pages(AllocateAnyPages, EfiLoaderData, 2, 0); });
        ASSERT_TRUE(m);
        EXPECT_NE(m->find("'BS->AllocatePages(type, memory_type, n_pages, &addr) == EFI_SUCCESS'"),
                  std::string::npos)
                << *m;

        assertion_in_progress = false;
        // The failure is set up again for the second halt, after the first one has used it.
        fw.fail(fake::call("AllocatePages"), EFI_OUT_OF_RESOURCES);
        m = fake::run_until_halt([] {
                // 65536 exceeds the page size, so this takes the path that asks for surplus pages.
                xmalloc_aligned_pages(AllocateAnyPages, EfiLoaderData, 2, 65536, 0);
        });
        ASSERT_TRUE(m);
        EXPECT_NE(m->find("'BS->AllocatePages(type, memory_type, total_pages, &addr) == EFI_SUCCESS'"),
                  std::string::npos)
                << *m;
}

// A zeroed record stands for no pages, so owners can release it without asking first; the firmware
// is not called.
TEST_F(UtilTest, EmptyPageRunNeedsNoRelease) {
        PageAllocation p{};
        page_allocation_free(&p);
        EXPECT_EQ(frees(), 0u);
}

// Valid means that the length can be trusted: a null base is fine as long as the length is 0. Set
// means that there is something to read, so it needs a base and a length above 0. A null iovec
// pointer is therefore valid but not set.
TEST_F(UtilTest, IovecTests) {
        char byte;
        iovec empty{ nullptr, 0 }, set{ &byte, 1 }, zero_len{ &byte, 0 }, bad{ nullptr, 5 };
        EXPECT_TRUE(iovec_is_valid(nullptr));
        EXPECT_TRUE(iovec_is_valid(&empty));
        EXPECT_TRUE(iovec_is_valid(&zero_len));
        EXPECT_FALSE(iovec_is_valid(&bad));
        EXPECT_TRUE(iovec_is_set(&set));
        EXPECT_FALSE(iovec_is_set(&zero_len));
        EXPECT_FALSE(iovec_is_set(&bad));
        EXPECT_FALSE(iovec_is_set(nullptr));
}

// The usual (bytes + 4095) / 4096 wraps near the top: SIZE_MAX - 3 + 4095 becomes 4091, which
// gives 0 pages. The last two rows expect the true result, one more than SIZE_MAX / 4096.
TEST_F(UtilTest, SizeToPagesRoundsUpWithoutOverflow) {
        static const struct {
                size_t bytes, pages;
        } cases[] = {
                { 0, 0 },
                { 1, 1 },
                { EFI_PAGE_SIZE, 1 },
                { EFI_PAGE_SIZE + 1, 2 },
                { SIZE_MAX - 3, SIZE_MAX / EFI_PAGE_SIZE + 1 },
                { SIZE_MAX, SIZE_MAX / EFI_PAGE_SIZE + 1 },
        };
        for (const auto &c : cases)
                EXPECT_EQ(EFI_SIZE_TO_PAGES(c.bytes), c.pages) << c.bytes;
}

/* ---- the owners ---- */

TEST_F(UtilTest, PoolPtrOutFreesWhatItHeldAndTakeHandsItOn) {
        // The owner frees its block on destruction; out(), take() and reset() below are the ways
        // to change or give up that ownership earlier.
        PoolPtr<char> p(static_cast<char *>(xmalloc(8)));
        void *first = p.get();
        // out() returns the address of the owner's pointer for a function that fills in a result.
        // It empties the owner first, since the callee would overwrite the old pointer and the
        // block would be lost.
        char **slot = p.out();
        EXPECT_FALSE(fw.pool.count(first)); /* freed before the slot is handed out */
        EXPECT_EQ(*slot, nullptr);
        *slot = static_cast<char *>(xmalloc(4));
        char *q = p.take();
        // After take() the owner is empty and its destructor frees nothing; the block is now the
        // caller's to release.
        EXPECT_EQ(p.get(), nullptr);
        EXPECT_TRUE(fw.pool.count(q));
        pool_free(q);

        p.reset(static_cast<char *>(xmalloc(2)));
        void *old = p.get();
        // reset() frees the block held so far and adopts the new one.
        p.reset(static_cast<char *>(xmalloc(3)));
        EXPECT_FALSE(fw.pool.count(old));
        /* The fixture's leak check sees the last block freed at scope exit. */
}

/* An owner that a function hands back. */
PoolPtr<char> make_block(size_t n) {
        // The local owner is moved, or built in place, on return; either way the block survives
        // the end of this function.
        PoolPtr<char> p(static_cast<char *>(xmalloc(n)));
        return p;
}

// After a move there must be exactly one owner, or the same block would be freed twice at scope
// exit.
TEST_F(UtilTest, OwnersMoveWithoutFreeingTwice) {
        PoolPtr<char> a = make_block(5);
        EXPECT_EQ(fw.pool.at(a.get()).size, 5u);
        PoolPtr<char> b(static_cast<char *>(xmalloc(6)));
        void *b_block = b.get();
        b = std::move(a); /* b's own block goes, a's moves over */
        EXPECT_EQ(a.get(), nullptr);
        EXPECT_FALSE(fw.pool.count(b_block));
        EXPECT_EQ(fw.pool.at(b.get()).size, 5u);

        // The same rule for pages: here the owner is emptied by zeroing the page count, not by a
        // null pointer.
        PagesHolder pages(xmalloc_pages(AllocateAnyPages, EfiLoaderData, 2, 0));
        PagesHolder moved(std::move(pages));
        EXPECT_EQ(pages.pages.n_pages, 0u);
        EXPECT_EQ(moved.pages.n_pages, 2u);
        // out() releases the two pages at once, before the slot is written, so no live pages
        // remain.
        PageAllocation *slot = moved.out();
        EXPECT_EQ(slot->n_pages, 0u);
        EXPECT_EQ(fw.live_pages(), 0u);
        // The fake firmware notes releases of memory that is not allocated; an empty list means
        // that no move led to a double free.
        EXPECT_TRUE(fw.memory_errors.empty());
}

/* ---- secrets and growing arrays ---- */

const std::vector<uint8_t> secret_bytes = { 's', 'e', 'c', 'r', 'e', 't', '!', 0x5a };

// The ways out are move assignment, reset(), wipe(), the destructor, and take() followed by a new
// owner. Each freed block is recorded with its contents, so one that still held the secret would
// be found.
TEST_F(UtilTest, SecretPoolIsWipedOnEveryRoadOut) {
        auto &freed = fake::freed_memory(fw);
        freed.install();
        auto fill = [](char *p) { ::memcpy(p, secret_bytes.data(), secret_bytes.size()); };
        {
                // The owner remembers the size along with the pointer, because that is the length
                // it has to wipe.
                SecretPool<char> a = SecretPool<char>::xalloc(secret_bytes.size());
                fill(a);
                SecretPool<char> b = SecretPool<char>::xalloc(32);
                fill(b);
                b = zl::move(a); /* b's own block goes, wiped; a's moves over */
                EXPECT_EQ(a.get(), nullptr);
                EXPECT_EQ(a.size, 0u);
                EXPECT_EQ(b.size, secret_bytes.size());
                // One block so far: the 32 bytes b held before the assignment. The 8 bytes that
                // moved over are still live.
                EXPECT_EQ(freed.freed.size(), 1u);
                EXPECT_FALSE(freed.contains(secret_bytes)) << freed.where(secret_bytes);

                // Frees the 8-byte block, the second release. The size is passed along because the
                // owner cannot learn it from the pointer.
                b.reset(static_cast<char *>(xmalloc(16)), 16);
                fill(b);
                // Clears the contents but keeps the block, so it can be filled again.
                b.wipe();
                EXPECT_TRUE(zl::memeqbyte(0, b.get(), 16));
                // Filled once more, so that the destructor at the end of the scope has something
                // to wipe.
                fill(b);
        }
        // The 32-byte block, the 8-byte one and the 16-byte one. The moved-from a is empty and
        // adds none.
        EXPECT_EQ(freed.freed.size(), 3u);
        EXPECT_FALSE(freed.contains(secret_bytes)) << freed.where(secret_bytes);

        /* take() hands the block on as it is: the taker wipes it. */
        SecretPool<char> c = SecretPool<char>::xalloc(8);
        fill(c);
        char *taken = c.take();
        EXPECT_EQ(c.size, 0u);
        EXPECT_EQ(::memcmp(taken, secret_bytes.data(), 8), 0);
        // Adopts the raw pointer in a temporary owner with the right size, which wipes the block
        // and frees it.
        SecretPool<char>(taken, 8).reset();
        EXPECT_FALSE(freed.contains(secret_bytes));
}

// A secret kept by value has no block to watch, so the test inspects the object's own memory after
// each move and after its end.
TEST_F(UtilTest, SecretValueIsWipedWhenItGoesAndWhenItMoves) {
        // Built in raw storage so that the bytes can still be looked at once the object has been
        // destroyed. The alignment must be the object's own for the placement to be valid.
        alignas(Secret<uint8_t[8]>) unsigned char storage[sizeof(Secret<uint8_t[8]>)];
        auto *s = new (storage) Secret<uint8_t[8]>();
        EXPECT_TRUE(zl::memeqbyte(0, s->value, 8)); /* starts zeroed */
        ::memcpy(s->value, secret_bytes.data(), 8);
        // A move copies the bytes, since an array cannot change hands like a pointer, and then
        // clears the source; otherwise two copies would exist.
        Secret<uint8_t[8]> moved(std::move(*s));
        EXPECT_EQ(::memcmp(moved.value, secret_bytes.data(), 8), 0);
        EXPECT_TRUE(zl::memeqbyte(0, s->value, 8));
        /* Assigned over a value it held: the source's bytes take their place and the source
         * is wiped. */
        ::memcpy(s->value, secret_bytes.data(), 8);
        ::memset(moved.value, 0xc3, 8);
        moved = std::move(*s);
        EXPECT_EQ(::memcmp(moved.value, secret_bytes.data(), 8), 0);
        EXPECT_TRUE(zl::memeqbyte(0, s->value, 8));
        ::memcpy(s->value, secret_bytes.data(), 8);
        // Called by hand: an object made with placement new gets no automatic destructor call.
        s->~Secret();
        EXPECT_TRUE(zl::memeqbyte(0, storage, sizeof(storage)));
}

// Wiping has to precede FreePages, because afterwards the memory belongs to the firmware and may
// no longer be written.
TEST_F(UtilTest, SecretPagesAreWipedBeforeTheyGoBack) {
        PageAllocation a = xmalloc_pages(AllocateAnyPages, EfiLoaderData, 2, 0);
        auto *bytes = PHYSICAL_ADDRESS_TO_POINTER<uint8_t>(a.addr);
        ::memset(bytes, 0xa5, 2 * EFI_PAGE_SIZE);
        {
                // The owner takes a copy of the record; a keeps describing the same pages and is
                // needed again below.
                SecretPages held(a);
                /* FreePages is refused, so that the wiped pages can still be read. */
                fw.fail(fake::call("FreePages"), EFI_INVALID_PARAMETER);
        }
        EXPECT_TRUE(zl::memeqbyte(0, bytes, 2 * EFI_PAGE_SIZE));
        EXPECT_EQ(POINTER_TO_PHYSICAL_ADDRESS(bytes), a.addr);
        // The refused release left the pages allocated, so they are freed here a second time, now
        // successfully.
        page_allocation_free(&a);
}

// With the terminator counted, 15 names fit into 16 slots; the 16th needs 17 and the block grows
// by 15 to 31. The 31st leads to 46 and the 46th to 61, which also holds all 47.
TEST_F(UtilTest, PoolArrayGrowsByItsStepStaysTerminatedAndReleasesItsItems) {
        /* A name list: 16 slots at the first name, then 31, 46, ... (the terminator counted). */
        StringList names;
        EXPECT_TRUE(names.empty());
        std::vector<size_t> slots_seen;
        for (size_t i = 0; i < 47; i++) {
                names.push(xstrdup16(u"name"));
                ASSERT_EQ(names.size(), i + 1);
                EXPECT_EQ(names.get()[i + 1], nullptr); /* terminated at every moment */
                // The slot count is worked out from the real block size, so the growth is checked
                // without looking into the array's own fields.
                size_t slots = fw.pool.at(names.get()).size / sizeof(CHAR16 *);
                if (slots_seen.empty() || slots_seen.back() != slots)
                        slots_seen.push_back(slots);
        }
        EXPECT_EQ(slots_seen, (std::vector<size_t>{ 16, 31, 46, 61 }));
        size_t count = 0;
        // The loop covers the names and stops before the terminator; 47 rounds confirm that.
        for (CHAR16 *s : names) {
                EXPECT_EQ(strcmp16(s, u"name"), 0);
                count++;
        }
        EXPECT_EQ(count, 47u);
        StringList moved(std::move(names));
        EXPECT_EQ(names.size(), 0u);
        EXPECT_EQ(moved.size(), 47u);

        /* A record array: a new block of n + 1 records for the n + 1st, filled through the
         * firmware's copy (the n records, when there are any) and fill (the new one). */
        PoolArray<iovec> spans;
        for (size_t i = 0; i < 3; i++) {
                // Readings before each push, since the counters run on through the loop.
                unsigned copies = fw.calls["CopyMem"], fills = fw.calls["SetMem"];
                spans.push(iovec{ nullptr, i });
                EXPECT_EQ(fw.pool.at(spans.get()).size, (i + 1) * sizeof(iovec));
                // The first push has no earlier block, so there is nothing to copy. Each later one
                // copies once.
                EXPECT_EQ(fw.calls["CopyMem"] - copies, i > 0 ? 1u : 0u) << i;
                EXPECT_EQ(fw.calls["SetMem"] - fills, 1u) << i;
        }
        EXPECT_EQ(spans[2].iov_len, 2u);
        /* The fixture's leak check sees the 47 strings and the blocks released. */
}

// take() gives up the array together with the strings in it. The terminator lets
// free_string_array() find the end without a count; it returns null, which callers can assign back
// to their pointer.
TEST_F(UtilTest, StringListHandsOnAnArrayForFreeStringArray) {
        StringList names;
        names.push(xstrdup16(u"a"));
        names.push(xstrdup16(u"b"));
        CHAR16 **a = names.take();
        EXPECT_TRUE(names.empty());
        EXPECT_EQ(strcmp16(a[1], u"b"), 0);
        EXPECT_EQ(a[2], nullptr);
        EXPECT_EQ(free_string_array(a), nullptr);
        /* Nothing left for the fixture's leak check. */
}

// make_room() reports a failure that the caller can handle, while push() treats the same condition
// as fatal.
TEST_F(UtilTest, PoolArrayThatCannotGrowSaysSoAndPushHalts) {
        PoolArray<uint64_t> a;
        a.push(1);
        uint64_t *block = a.items;
        /* As if it had grown that far: the count, then the size in bytes, would overflow. */
        for (size_t full : { SIZE_MAX, SIZE_MAX / 8 }) {
                // With SIZE_MAX items the count plus one wraps to 0. With SIZE_MAX / 8, which is
                // 2^61 - 1, the count plus one is 2^61 and its size in bytes, times 8, wraps to 0.
                // Both must be caught before an allocation.
                a.n = a.slots = full;
                EXPECT_FALSE(a.make_room());
                EXPECT_EQ(a.items, block); /* nothing allocated, nothing lost */
        }
        auto m = fake::run_until_halt([&] { a.push(2); });
        ASSERT_TRUE(m);
        EXPECT_NE(m->find("Assertion 'grown' failed"), std::string::npos) << *m;
        // Restores the true count before the destructor runs, since the block holds a single item.
        a.n = a.slots = 1;
}

// Growing moves the items to a new block and frees the old one, so a secret would be left behind
// at each step if just the final block were wiped.
TEST_F(UtilTest, WipingPoolArrayLeavesNoSecretBehind) {
        auto &freed = fake::freed_memory(fw);
        freed.install();
        {
                // The items need no release of their own, hence the nullptr; wiping is switched on
                // in the growth settings.
                PoolArray<uint64_t, nullptr, PoolArrayGrowth{ .wipe = true }> a;
                uint64_t v;
                ::memcpy(&v, secret_bytes.data(), 8);
                for (size_t i = 0; i < 5; i++)
                        a.push(v); /* five blocks, four of them replaced on the way */
        }
        // Without a terminator the array grows by one item per push: four blocks replaced along
        // the way and the fifth freed at the end of the scope.
        EXPECT_EQ(freed.freed.size(), 5u);
        EXPECT_FALSE(freed.contains(secret_bytes)) << freed.where(secret_bytes);
}

// The counterpart of xmalloc() for callers that can deal with a refusal: it returns the firmware's
// status and takes the memory type as an argument.
TEST_F(UtilTest, PoolAllocReturnsTheRefusalAndAnEmptyOwner) {
        PoolPtr<char> p;
        EXPECT_EQ(pool_alloc(EfiACPIReclaimMemory, 24, &p), EFI_SUCCESS);
        EXPECT_EQ(fw.pool.at(p.get()).type, EfiACPIReclaimMemory);
        fw.fail(fake::call("AllocatePool"), EFI_OUT_OF_RESOURCES);
        std::vector<fake::CallSite> record;
        // Points at a local vector and is therefore reset right after the call that is being
        // recorded.
        fw.call_record = &record;
        EXPECT_EQ(pool_alloc(EfiLoaderData, 24, &p), EFI_OUT_OF_RESOURCES);
        fw.call_record = nullptr;
        // The owner is empty even though it held a block before the failed call, so a caller
        // cannot mistake the old contents for the new allocation.
        EXPECT_EQ(p.get(), nullptr);
        /* The old block was released after the attempt. */
        std::vector<std::string> services;
        for (const fake::CallSite &c : record)
                services.push_back(c.service);
        EXPECT_EQ(services, (std::vector<std::string>{ "AllocatePool", "FreePool" }));

        // An owner that knows its size gets it from the same call: 12 after success and back to 0
        // after a refusal, so pointer and size stay in step.
        SecretPool<char> s;
        EXPECT_EQ(pool_alloc(EfiLoaderData, 12, &s), EFI_SUCCESS);
        EXPECT_EQ(s.size, 12u);
        fw.fail(fake::call("AllocatePool"), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(pool_alloc(EfiLoaderData, 12, &s), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(s.get(), nullptr);
        EXPECT_EQ(s.size, 0u);
}

// A global, because Close is a plain function pointer and has no room for a captured counter. Each
// test that uses it starts by setting it to 0.
unsigned closes = 0;
EFI_STATUS count_close(EFI_FILE_PROTOCOL *) {
        closes++;
        return EFI_DEVICE_ERROR; /* a status the owner does not look at */
}

// The closes are counted across the three scopes: one for a handle that was moved, none for one
// that was taken, one for one replaced through out().
TEST_F(UtilTest, FileHandleClosesOnceUnlessTaken) {
        EFI_FILE_PROTOCOL file{};
        file.Close = count_close;
        closes = 0;
        {
                FileHandle h(&file);
                // Both handles are destroyed at the end of the scope, but h is empty by then, so
                // the file is closed once.
                FileHandle moved(std::move(h));
                EXPECT_EQ(h.get(), nullptr);
        }
        EXPECT_EQ(closes, 1u);
        {
                FileHandle h(&file);
                // take() hands the file back with the duty to close it, so the destructor leaves
                // it alone.
                EXPECT_EQ(h.take(), &file);
        }
        EXPECT_EQ(closes, 1u);
        {
                FileHandle h(&file);
                EFI_FILE_PROTOCOL **slot = h.out(); /* closes the one it held */
                EXPECT_EQ(closes, 2u);
                // The slot stays null, so the destructor that follows has nothing to close and the
                // count remains 2.
                EXPECT_EQ(*slot, nullptr);
        }
        EXPECT_EQ(closes, 2u);
}

// The guard copies the record when it is created and writes the copy back once, through restore()
// or, failing that, in its destructor.
TEST_F(UtilTest, LentRecordComesBackOnce) {
        struct Record {
                int a, b;
        } r = { 1, 2 };
        {
                Lent<Record> lent(&r);
                // Stands for the borrower overwriting the record while it is on loan.
                r = { 7, 8 };
                lent.restore();
                EXPECT_EQ(r.a, 1);
                r.b = 9; /* after the restore the record is the owner's again */
        }
        // Had the destructor restored a second time, b would be 2 again and the change made after
        // restore() would be lost.
        EXPECT_EQ(r.b, 9);
        {
                Lent<Record> lent(&r);
                // No restore() in this scope: the destructor has to undo the change and bring back
                // 1.
                r.a = 5;
        }
        EXPECT_EQ(r.a, 1);
}

} /* namespace */
