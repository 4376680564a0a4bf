/* The watch over freed pool blocks. */
#include "fake-freed-memory.h"

#include <algorithm>
#include <sstream>

namespace fake {

using namespace zl;

// Keeps a copy of pool blocks as they are freed, so that a test can search their last contents.
// install() puts watched_free_pool() into the boot services table and saves the function it
// replaces; each later free copies the block if the pool map knows it and then goes on to the
// saved function. contains() and where() search the copies through matches().
static EFI_STATUS watched_free_pool(void *buffer) {
        Firmware &f = Firmware::current();
        FreedMemory &w = freed_memory(f);
        auto it = f.pool.find(buffer);
        // The size comes from the pool map, so a pointer that is not in it is passed on without a
        // copy.
        if (it != f.pool.end()) {
                const uint8_t *p = static_cast<const uint8_t *>(buffer);
                w.freed.emplace_back(p, p + it->second.size);
        }
        return w.firmware_free_pool(buffer);
}

void FreedMemory::install() {
        Firmware &f = Firmware::current();
        // A second install() must not save the watch itself as the firmware's function, or each
        // free would call itself without end.
        if (f.bs.FreePool != watched_free_pool) {
                firmware_free_pool = f.bs.FreePool;
                f.bs.FreePool = watched_free_pool;
        }
}

static std::vector<size_t> matches(const std::vector<uint8_t> &block,
                                   const std::vector<uint8_t> &pattern) {
        std::vector<size_t> at;
        if (pattern.empty() || block.size() < pattern.size())
                return at;
        // Restarting one byte after each hit also finds overlapping matches: the pattern 0 0 in
        // the block 0 0 0 is found at 0 and at 1.
        for (auto i = block.begin();
             (i = std::search(i, block.end(), pattern.begin(), pattern.end())) != block.end(); ++i)
                at.push_back(size_t(i - block.begin()));
        return at;
}

bool FreedMemory::contains(const std::vector<uint8_t> &pattern) const {
        for (auto &b : freed)
                if (!matches(b, pattern).empty())
                        return true;
        return false;
}

std::string FreedMemory::where(const std::vector<uint8_t> &pattern) const {
        std::ostringstream o;
        for (size_t i = 0; i < freed.size(); i++)
                for (size_t at : matches(freed[i], pattern))
                        o << "freed block " << i << " (" << freed[i].size() << " bytes) at " << at << "\n";
        return o.str();
}

} /* namespace fake */
