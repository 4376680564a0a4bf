/*
 * Runs the callable through the fake firmware and compares the captured halt message at both ends,
 * which leaves the line number between them free to change.
 */
#include "expect-assertion.h"

#include "fake-firmware.h"

#include "boot/efi-log.h"

namespace testhelp {

::testing::AssertionResult halts_with_assertion(const std::function<void()> &fn,
                                                const std::string &expr,
                                                const std::string &file,
                                                const std::string &function) {
        std::optional<std::string> m = fake::run_until_halt(fn);
        // Cleared ahead of the early returns, so a missing halt or a mismatch leaves the next
        // check the same starting state.
        zl::assertion_in_progress = false;
        if (!m)
                return ::testing::AssertionFailure() << "returned instead of halting";

        std::string head = "zelmora-boot: Assertion '" + expr + "' failed at " + file + ":";
        std::string tail = "@" + function + ", halting.";
        size_t at = m->find(head);
        // The size test must precede compare(): for a message shorter than tail the subtraction
        // would wrap and compare() would throw std::out_of_range.
        if (at == std::string::npos || m->size() < tail.size() ||
            m->compare(m->size() - tail.size(), tail.size(), tail) != 0)
                return ::testing::AssertionFailure() << "halted with: " << *m;
        return ::testing::AssertionSuccess();
}

} /* namespace testhelp */
