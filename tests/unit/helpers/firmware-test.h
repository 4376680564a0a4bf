/* The fixture most host tests start from: a fresh fake firmware installed as ST/BS/RT, the
 * log module back at its start state, and at the end a leak check and a check that every
 * injected failure hit a call. Also the console readings that tests share. */
#pragma once

#include <gtest/gtest.h>

#include <functional>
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
        std::string last_line() const;
        std::vector<std::string> messages() const;
        std::string last_message() const;
        /* Whether the console shows this line, whole. */
        bool shows(const std::string &line) const;

        /* ---- the misbehaving mode (see InEveryMode) ---- */
        bool misbehaving() const { return fw.size_overreport != 0; }
        /* The status of a call whose firmware answer reports a size: the sound one, or in
         * the misbehaving mode the refusal of the over-reported size. */
        zl::EFI_STATUS or_refused(zl::EFI_STATUS sound,
                                  zl::EFI_STATUS refusal = zl::EFI_DEVICE_ERROR) const {
                return misbehaving() ? refusal : sound;
        }
        /* Runs a step that sets the scene against a sound firmware, whatever the mode. */
        zl::EFI_STATUS soundly(const std::function<zl::EFI_STATUS()> &step);
};

/* Runs each TEST_P of a fixture once against a sound firmware and once for each amount of
 * the misbehaving mode, in which every reported size exceeds what was written and the
 * buffer given by that many bytes: 1 and 2 land on the sizes that the integer and string
 * readers accept, 64 well past. Instantiate with INSTANTIATE_FIRMWARE_MODES(Fixture). */
template <typename Base> struct InEveryMode : Base, ::testing::WithParamInterface<size_t> {
        void SetUp() override {
                Base::SetUp();
                this->fw.size_overreport = this->GetParam();
        }
};

std::string firmware_mode_name(const ::testing::TestParamInfo<size_t> &info);

#define INSTANTIATE_FIRMWARE_MODES(fixture)                                                   \
        INSTANTIATE_TEST_SUITE_P(Firmware, fixture, ::testing::Values(size_t(0), size_t(1),   \
                                                                      size_t(2), size_t(64)), \
                                 testhelp::firmware_mode_name)

} /* namespace testhelp */
