#include "fake-freed-memory.h"

#include <algorithm>
#include <sstream>

#include "fake-firmware.h"

namespace fake {

using namespace zl;

static FreedMemoryWatch *current_watch = nullptr;

FreedMemoryWatch::FreedMemoryWatch(Firmware &fw) : fw_(fw), original_(fw.bs.FreePool) {
        current_watch = this;
        fw.bs.FreePool = free_pool;
}

FreedMemoryWatch::~FreedMemoryWatch() {
        fw_.bs.FreePool = original_;
        if (current_watch == this)
                current_watch = nullptr;
}

EFI_STATUS FreedMemoryWatch::free_pool(void *buffer) {
        FreedMemoryWatch *w = current_watch;
        auto it = w->fw_.pool.find(buffer);
        if (it != w->fw_.pool.end()) {
                const uint8_t *p = static_cast<const uint8_t *>(buffer);
                w->freed.emplace_back(p, p + it->second.size);
        }
        return w->original_(buffer);
}

static std::vector<size_t> matches(const std::vector<uint8_t> &block,
                                   const std::vector<uint8_t> &pattern) {
        std::vector<size_t> at;
        if (pattern.empty() || block.size() < pattern.size())
                return at;
        for (auto i = block.begin(); (i = std::search(i, block.end(), pattern.begin(), pattern.end())) != block.end(); ++i)
                at.push_back(size_t(i - block.begin()));
        return at;
}

bool FreedMemoryWatch::contains(const std::vector<uint8_t> &pattern) const {
        for (auto &b : freed)
                if (!matches(b, pattern).empty())
                        return true;
        return false;
}

std::string FreedMemoryWatch::where(const std::vector<uint8_t> &pattern) const {
        std::ostringstream o;
        for (size_t i = 0; i < freed.size(); i++)
                for (size_t at : matches(freed[i], pattern))
                        o << "freed block " << i << " (" << freed[i].size() << " bytes) at " << at << "\n";
        return o.str();
}

} /* namespace fake */
