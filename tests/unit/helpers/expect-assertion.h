/* Checks that code stops the stub through a failed assertion. */
#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace testhelp {

/* Runs fn, which must halt with the assertion message for expr, raised in function of file
 * (a path such as "src/boot/efi-string.cc"). Clears the module's assertion-in-progress state
 * afterwards so that one test can check several halts. Use as
 * EXPECT_TRUE(halts_with_assertion(...)). */
::testing::AssertionResult halts_with_assertion(const std::function<void()> &fn,
                                                const std::string &expr,
                                                const std::string &file,
                                                const std::string &function);

} /* namespace testhelp */
