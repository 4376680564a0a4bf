/* Events, timers, the watchdog and the reset for host tests, on a simulated clock: time
 * passes only inside WaitForEvent, which moves the clock to the first moment at which one of
 * the events it was given is signalled. A timer event is signalled at its trigger time; a
 * wait event is signalled while its source says so (a keyboard with a key that has arrived,
 * see fake-keyboard.h) and tells when it will be.
 *
 * The services are part of the core tables (CreateEvent, SetTimer, WaitForEvent, CheckEvent,
 * CloseEvent, SetWatchdogTimer; ResetSystem among the runtime services), set by the firmware's
 * constructor. ResetSystem does not return: it throws fake::Reset out of the scenario. A
 * WaitForEvent whose events can never be signalled answers EFI_DEVICE_ERROR and records the
 * problem in memory_errors, instead of hanging the test. Events left open count as leaks.
 *
 * Injection names: "CreateEvent", "SetTimer", "WaitForEvent", "CheckEvent", "CloseEvent",
 * "SetWatchdogTimer" (each with the service's name alone). */
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "fake-firmware.h"

namespace fake {

/* Thrown by ResetSystem. */
struct Reset {
        zl::EFI_RESET_TYPE type;
        zl::EFI_STATUS status;
};

struct Event {
        uint32_t type = 0;
        bool closed = false;
        /* Timers: armed until they fire; a fired timer stays signalled until a wait returns
         * it or CheckEvent sees it. */
        bool armed = false;
        uint64_t deadline_usec = 0;
        bool signalled = false;
        /* Wait events of a device: the first moment from `now` on at which the event is
         * signalled, or nothing while it never will be. */
        std::function<std::optional<uint64_t>(uint64_t now)> ready_at;
};

struct TimerArm {
        zl::EFI_EVENT event;
        uint32_t type;
        uint64_t trigger_time; /* in 100 ns units, as given */
        uint64_t at_usec;      /* the clock when it was armed */
};

struct WatchdogSet {
        size_t timeout_sec;
        uint64_t code;
        uint64_t at_usec;
};

struct Events : Unit {
        uint64_t now_usec = 0;
        std::vector<std::unique_ptr<Event>> events; /* every event ever made */
        std::vector<TimerArm> timer_arms;
        std::vector<WatchdogSet> watchdogs;
        /* The events of every WaitForEvent call, in order. */
        std::vector<std::vector<zl::EFI_EVENT>> waits;
        std::vector<Reset> resets;

        /* A wait event for a device (not made through CreateEvent, so it is no leak). */
        zl::EFI_EVENT new_wait_event(std::function<std::optional<uint64_t>(uint64_t now)> ready_at);
        /* The record of an event handed out, or NULL for one that never was. */
        Event *find(zl::EFI_EVENT e);
        /* Events made by CreateEvent and not closed, for the leak report. */
        size_t open_events() const;
        std::string leak_report() const override;
};

inline Events &events(Firmware &fw) {
        return fw.unit<Events>();
}

} /* namespace fake */
