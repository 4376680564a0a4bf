/* The fake events, timers, watchdog and reset. */
#include "fake-events.h"

#include <sstream>

namespace fake {

using namespace zl;

// The list owns the event, and the returned handle is its address. That address stays valid when
// the vector grows, because the vector holds pointers and not the events themselves.
EFI_EVENT Events::new_wait_event(std::function<std::optional<uint64_t>(uint64_t now)> ready_at) {
        auto e = std::make_unique<Event>();
        e->type = EVT_NOTIFY_WAIT;
        e->ready_at = std::move(ready_at);
        events.push_back(std::move(e));
        return events.back().get();
}

// Compares addresses without following e, so a handle that was never made here can be looked up
// too. Closed events are still found; callers that care check closed themselves.
Event *Events::find(EFI_EVENT e) {
        for (auto &p : events)
                if (p.get() == e)
                        return p.get();
        return nullptr;
}

size_t Events::open_events() const {
        size_t n = 0;
        // Device events carry a ready_at source and belong to the fake device, so they are left
        // out of the leak count.
        for (auto &e : events)
                n += !e->closed && !e->ready_at;
        return n;
}

std::string Events::leak_report() const {
        size_t n = open_events();
        if (n == 0)
                return {};
        std::ostringstream o;
        o << n << " event(s) never closed\n";
        return o.str();
}

/* Timers whose trigger time has come fire. */
static void fire_due_timers(Events &ev) {
        // Goes over all timers and not just those being waited for, so a timer that comes due
        // during a wait on something else stays signalled for a later wait. Disarming it makes it
        // fire once per SetTimer.
        for (auto &e : ev.events)
                if (!e->closed && e->armed && e->deadline_usec <= ev.now_usec) {
                        e->armed = false;
                        e->signalled = true;
                }
}

/* The first moment from now on at which e is signalled. */
static std::optional<uint64_t> signalled_at(const Events &ev, const Event &e) {
        // A device event is judged by its source alone; the flags below belong to events made by
        // CreateEvent.
        if (e.ready_at)
                return e.ready_at(ev.now_usec);
        if (e.signalled)
                return ev.now_usec;
        // A deadline already behind the clock counts as now, so the clock does not run backwards.
        // With the clock at 500 a deadline of 300 gives 500, and one of 900 gives 900.
        if (e.armed)
                return std::max(e.deadline_usec, ev.now_usec);
        return std::nullopt;
}

/* An event the code may use: made here and not closed. A bad one is recorded. */
static Event *usable(Firmware &f, EFI_EVENT handle, const char *service) {
        // Callers turn the NULL into EFI_INVALID_PARAMETER, while the entry in memory_errors keeps
        // the mistake visible even if the code under test ignores that status.
        Event *e = events(f).find(handle);
        if (!e || e->closed) {
                std::ostringstream o;
                o << service << " of an unknown or closed event " << handle;
                f.memory_errors.push_back(o.str());
                return nullptr;
        }
        return e;
}

static EFI_STATUS create_event(uint32_t type, EFI_TPL, void (*notify)(EFI_EVENT, void *), void *,
                               EFI_EVENT *ret) {
        Firmware &f = Firmware::current();
        EFI_STATUS inj = f.injected("CreateEvent");
        if (inj != EFI_SUCCESS)
                return inj;
        // An event with a notify type needs a notify function; a plain timer event may come
        // without one.
        if (!ret || ((type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) && !notify))
                return EFI_INVALID_PARAMETER;
        Events &ev = events(f);
        auto e = std::make_unique<Event>();
        e->type = type;
        ev.events.push_back(std::move(e));
        *ret = ev.events.back().get();
        return EFI_SUCCESS;
}

static EFI_STATUS set_timer(EFI_EVENT handle, uint32_t type, uint64_t trigger) {
        Firmware &f = Firmware::current();
        EFI_STATUS inj = f.injected("SetTimer");
        if (inj != EFI_SUCCESS)
                return inj;
        Event *e = usable(f, handle, "SetTimer");
        if (!e || !(e->type & EVT_TIMER) || type > TimerRelative)
                return EFI_INVALID_PARAMETER;
        Events &ev = events(f);
        // Recorded before the type is looked at, so that tests see cancellations among the arms
        // too.
        ev.timer_arms.push_back({ handle, type, trigger, ev.now_usec });
        if (type == TimerCancel) {
                e->armed = false;
                return EFI_SUCCESS;
        }
        /* A periodic timer fires once here: nothing waits twice on one arming. */
        e->armed = true;
        // The trigger is in 100 ns units and the clock in microseconds: 50000 means 5000 µs from
        // now. Arming again replaces the earlier deadline.
        e->deadline_usec = ev.now_usec + trigger / 10;
        return EFI_SUCCESS;
}

static EFI_STATUS wait_for_event(size_t n, EFI_EVENT *list, size_t *index) {
        Firmware &f = Firmware::current();
        EFI_STATUS inj = f.injected("WaitForEvent");
        if (inj != EFI_SUCCESS)
                return inj;
        if (n == 0 || !list || !index)
                return EFI_INVALID_PARAMETER;
        Events &ev = events(f);
        // The list is kept before its events are checked, so a call refused below because of a bad
        // event still shows up in waits.
        ev.waits.emplace_back(list, list + n);

        // The first pass finds the earliest moment without changing any event. With the clock at
        // 100, a timer due at 5000 and a key arriving at 300, first becomes 300.
        std::optional<uint64_t> first;
        for (size_t i = 0; i < n; i++) {
                Event *e = usable(f, list[i], "WaitForEvent");
                if (!e)
                        return EFI_INVALID_PARAMETER;
                if (e->type & EVT_NOTIFY_SIGNAL)
                        return EFI_UNSUPPORTED;
                std::optional<uint64_t> t = signalled_at(ev, *e);
                if (t && (!first || *t < *first))
                        first = t;
        }
        if (!first) {
                f.memory_errors.push_back("WaitForEvent on events that are never signalled");
                return EFI_DEVICE_ERROR;
        }

        // The clock must move before the timers fire, since firing compares deadlines with it. The
        // second pass then asks again at the new time and so finds the event that set first.
        ev.now_usec = *first;
        fire_due_timers(ev);
        /* As the firmware does, the first signalled event of the list is the answer. */
        for (size_t i = 0; i < n; i++) {
                Event *e = ev.find(list[i]);
                std::optional<uint64_t> t = signalled_at(ev, *e);
                if (t && *t <= ev.now_usec) {
                        // Just the returned event is reset. Others signalled at the same moment
                        // keep their state and are returned by later waits. A device event is not
                        // affected, as its source decides.
                        e->signalled = false;
                        *index = i;
                        return EFI_SUCCESS;
                }
        }
        return EFI_DEVICE_ERROR; /* not reached */
}

static EFI_STATUS check_event(EFI_EVENT handle) {
        Firmware &f = Firmware::current();
        EFI_STATUS inj = f.injected("CheckEvent");
        if (inj != EFI_SUCCESS)
                return inj;
        Event *e = usable(f, handle, "CheckEvent");
        if (!e || (e->type & EVT_NOTIFY_SIGNAL))
                return EFI_INVALID_PARAMETER;
        Events &ev = events(f);
        // CheckEvent does not advance the clock; it fires what is already due. A device event that
        // becomes ready later is therefore still EFI_NOT_READY.
        fire_due_timers(ev);
        std::optional<uint64_t> t = signalled_at(ev, *e);
        if (!t || *t > ev.now_usec)
                return EFI_NOT_READY;
        e->signalled = false;
        return EFI_SUCCESS;
}

static EFI_STATUS close_event(EFI_EVENT handle) {
        Firmware &f = Firmware::current();
        EFI_STATUS inj = f.injected("CloseEvent");
        if (inj != EFI_SUCCESS)
                return inj;
        Event *e = usable(f, handle, "CloseEvent");
        if (!e)
                return EFI_INVALID_PARAMETER;
        // The record stays in the list, so a later use of the handle is recognized as use of a
        // closed event. Disarming keeps the timer from firing.
        e->closed = true;
        e->armed = false;
        return EFI_SUCCESS;
}

static EFI_STATUS set_watchdog_timer(size_t timeout, uint64_t code, size_t, CHAR16 *) {
        Firmware &f = Firmware::current();
        EFI_STATUS inj = f.injected("SetWatchdogTimer");
        if (inj != EFI_SUCCESS)
                return inj;
        Events &ev = events(f);
        // No countdown runs: the setting is noted with the clock's time for tests to compare,
        // whatever the timeout is.
        ev.watchdogs.push_back({ timeout, code, ev.now_usec });
        return EFI_SUCCESS;
}

static void reset_system(EFI_RESET_TYPE type, EFI_STATUS status, size_t, void *) {
        Firmware &f = Firmware::current();
        // The count and the record are made before the throw, because nothing after it runs.
        f.calls["ResetSystem"]++;
        events(f).resets.push_back({ type, status });
        throw Reset{ type, status };
}

void Firmware::install_event_services() {
        bs.CreateEvent = create_event;
        bs.SetTimer = set_timer;
        bs.WaitForEvent = wait_for_event;
        bs.CheckEvent = check_event;
        bs.CloseEvent = close_event;
        bs.SetWatchdogTimer = set_watchdog_timer;
        rt.ResetSystem = reset_system;
}

} /* namespace fake */
