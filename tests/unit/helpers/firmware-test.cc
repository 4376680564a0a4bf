#include "helpers/firmware-test.h"

#include "boot/efi-log.h"

namespace testhelp {

void FirmwareTest::SetUp() {
        fw.install_globals();
        zl::log_max_level = zl::LOG_INFO;
        zl::log_message_count = 0;
        zl::assertion_in_progress = false;
}

void FirmwareTest::TearDown() {
        if (allow_leaks)
                EXPECT_EQ(fw.memory_errors, std::vector<std::string>{});
        else
                EXPECT_EQ(fw.leak_report(), "");
}

} /* namespace testhelp */
