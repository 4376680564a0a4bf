/*
 * Installs a fresh fake firmware and resets the global log state before a test, then checks memory
 * use and injected failures after it. The console readings start from fw.console_lines(), and
 * those without the prefix pass each line through message_of().
 */
#include "helpers/firmware-test.h"

#include <algorithm>

#include "boot/efi-log.h"

namespace testhelp {

bool ends_with(const std::string &s, const std::string &tail) {
        return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The search for ": " starts at the '@', so the colon between path and line number is not taken:
// "a.cc:12@f: x: y" gives "x: y". Without an '@' or a ": " behind it, the line comes back whole.
std::string message_of(const std::string &line) {
        size_t at = line.find('@');
        size_t colon = at == std::string::npos ? at : line.find(": ", at);
        return colon == std::string::npos ? line : line.substr(colon + 2);
}

void FirmwareTest::SetUp() {
        fw.install_globals();
        // These are globals that outlive the fixture, so a value left by one test would reach the
        // next.
        zl::log_max_level = zl::LOG_INFO;
        zl::log_message_count = 0;
        zl::assertion_in_progress = false;
}

void FirmwareTest::TearDown() {
        if (allow_leaks)
                EXPECT_EQ(fw.memory_errors, std::vector<std::string>{});
        else
                EXPECT_EQ(fw.leak_report(), "");
        /* A target that no call matched means the test no longer drives the path it names.
         * In the misbehaving mode an earlier refusal may cut that path short. */
        if (!misbehaving())
                EXPECT_EQ(fw.unfired_injections(), std::vector<std::string>{});
}

std::string FirmwareTest::last_line() const {
        std::vector<std::string> l = fw.console_lines();
        return l.empty() ? std::string() : l.back();
}

std::vector<std::string> FirmwareTest::messages() const {
        std::vector<std::string> out;
        for (const std::string &l : fw.console_lines())
                out.push_back(message_of(l));
        return out;
}

std::string FirmwareTest::last_message() const {
        return message_of(last_line());
}

zl::EFI_STATUS FirmwareTest::soundly(const std::function<zl::EFI_STATUS()> &step) {
        // Inside the step misbehaving() is false; the saved amount is put back before the status
        // is returned.
        size_t saved = fw.size_overreport;
        fw.size_overreport = 0;
        zl::EFI_STATUS s = step();
        fw.size_overreport = saved;
        return s;
}

std::string firmware_mode_name(const ::testing::TestParamInfo<size_t> &info) {
        return info.param == 0 ? "sound" : "overreports_" + std::to_string(info.param);
}

bool FirmwareTest::shows(const std::string &line) const {
        std::vector<std::string> l = fw.console_lines();
        return std::find(l.begin(), l.end(), line) != l.end();
}

} /* namespace testhelp */
