/* The fake monotonic counter and real-time clock. */
#include "fake-clock.h"

namespace fake {

using namespace zl;

// Serves a monotonic count and a settable time from the current Firmware's Clock unit, once
// install() has put both routines into the service tables. Each asks for an injected status before
// it looks at its arguments, so an injected failure uses up no count.
static EFI_STATUS get_next_monotonic_count(uint64_t *count) {
        Firmware &f = Firmware::current();
        EFI_STATUS inj = f.injected("GetNextMonotonicCount");
        if (inj != EFI_SUCCESS)
                return inj;
        // A NULL count uses up no number either.
        if (!count)
                return EFI_INVALID_PARAMETER;
        *count = clock(f).next_count++;
        return EFI_SUCCESS;
}

static EFI_STATUS get_time(EFI_TIME *time, EFI_TIME_CAPABILITIES *capabilities) {
        Firmware &f = Firmware::current();
        EFI_STATUS inj = f.injected("GetTime");
        if (inj != EFI_SUCCESS)
                return inj;
        if (!time)
                return EFI_INVALID_PARAMETER;
        *time = clock(f).time;
        // The capabilities are optional; NULL skips them and the call still succeeds.
        if (capabilities)
                *capabilities = { 1, 50'000'000, false };
        return EFI_SUCCESS;
}

void Clock::install() {
        Firmware &f = Firmware::current();
        f.bs.GetNextMonotonicCount = get_next_monotonic_count;
        f.rt.GetTime = get_time;
}

} /* namespace fake */
