/* What a call left on the stack: after a function returns, the memory its frames used lies
 * below the caller's frame until something else is called. A snapshot of that memory, taken
 * right after the call and searched later, tells whether the callee wiped what it kept in
 * stack buffers. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace testhelp {

/* Runs fn and returns a copy of the size bytes of stack below this function's frame, where
 * fn's frames were. */
std::vector<uint8_t> stack_left_by(const std::function<void()> &fn, size_t size = 256 * 1024);

/* Whether pattern (non-empty) occurs in memory. */
bool holds(const std::vector<uint8_t> &memory, const std::vector<uint8_t> &pattern);

} /* namespace testhelp */
