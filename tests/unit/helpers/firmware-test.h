/* The fixture most host tests start from: a fresh fake firmware installed as ST/BS/RT, the
 * log module back at its start state, and at the end a leak check and a check that every
 * injected failure hit a call. Also the console readings that tests share. */
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake-firmware.h"

namespace testhelp {

/* Whether s ends with tail. */
bool ends_with(const std::string &s, const std::string &tail);

/* A console line without its "path:line@function: " prefix (a line without one as it is). */
std::string message_of(const std::string &line);

struct FirmwareTest : ::testing::Test {
        fake::Firmware fw;
        /* A halt leaves whatever the code held at that moment; a test that halts on purpose
         * sets this, and then only double or unknown frees count. */
        bool allow_leaks = false;

        void SetUp() override;
        void TearDown() override;

        /* The console lines, the last one ("" when none), and both without their
         * "path:line@function: " prefix. */
        std::vector<std::string> lines() const { return fw.console_lines(); }
        std::string last_line() const;
        std::vector<std::string> messages() const;
        std::string last_message() const;
        /* Whether the console shows this line, whole. */
        bool shows(const std::string &line) const;
};

} /* namespace testhelp */
