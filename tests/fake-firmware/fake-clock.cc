#include "fake-clock.h"

#include <stdexcept>

#include "fake-firmware.h"

namespace fake {

using namespace zl;

static Clock *current_clock = nullptr;

static EFI_STATUS get_next_monotonic_count(uint64_t *count) {
        EFI_STATUS inj = Firmware::current().injected("GetNextMonotonicCount");
        if (inj != EFI_SUCCESS)
                return inj;
        if (!count || !current_clock)
                return EFI_INVALID_PARAMETER;
        *count = current_clock->next_count++;
        return EFI_SUCCESS;
}

static EFI_STATUS get_time(EFI_TIME *time, EFI_TIME_CAPABILITIES *capabilities) {
        EFI_STATUS inj = Firmware::current().injected("GetTime");
        if (inj != EFI_SUCCESS)
                return inj;
        if (!time || !current_clock)
                return EFI_INVALID_PARAMETER;
        *time = current_clock->time;
        if (capabilities)
                *capabilities = { 1, 50'000'000, false };
        return EFI_SUCCESS;
}

Clock::Clock(Firmware &fw) {
        /* One clock per firmware; a later one takes over. */
        current_clock = this;
        fw.bs.GetNextMonotonicCount = get_next_monotonic_count;
        fw.rt.GetTime = get_time;
}

} /* namespace fake */
