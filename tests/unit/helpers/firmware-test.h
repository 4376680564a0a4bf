/* The fixture most host tests start from: a fresh fake firmware installed as ST/BS/RT, the
 * log module back at its start state, and a leak check at the end. */
#pragma once

#include <gtest/gtest.h>

#include "fake-firmware.h"

namespace testhelp {

struct FirmwareTest : ::testing::Test {
        fake::Firmware fw;
        /* A halt leaves whatever the code held at that moment; a test that halts on purpose
         * sets this, and then only double or unknown frees count. */
        bool allow_leaks = false;

        void SetUp() override;
        void TearDown() override;
};

} /* namespace testhelp */
