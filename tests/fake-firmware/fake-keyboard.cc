/* The fake keyboards. */
#include "fake-keyboard.h"

#include "fake-events.h"

namespace fake {

using namespace zl;

// Each keyboard is a queue of timed key presses, and whether a key is there depends on the
// simulated clock alone. Both read functions find their device by comparing the protocol pointer
// with those of the registered devices, ask this method for the front key, copy it out and remove
// it. The wait events look at the same queue, so a key taken through one protocol is gone for the
// other as well.
const Key *KeyDevice::arrived() const {
        if (queue.empty())
                return nullptr;
        uint64_t now = events(Firmware::current()).now_usec;
        // Only the front key is looked at, so queue order wins over arrival times: with keys at
        // 500 and then 200, nothing has arrived at 300, and both are readable from 500 on.
        return queue.front().at_usec <= now ? &queue.front() : nullptr;
}

static KeyDevice *device_of_simple(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *p) {
        for (auto &d : keyboard(Firmware::current()).devices)
                if (&d->simple == p)
                        return d.get();
        return nullptr;
}

static KeyDevice *device_of_ex(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *p) {
        for (auto &d : keyboard(Firmware::current()).devices)
                if (&d->ex == p)
                        return d.get();
        return nullptr;
}

static EFI_STATUS reset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, BOOLEAN) {
        return EFI_SUCCESS;
}

static EFI_STATUS reset_ex(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *, BOOLEAN) {
        return EFI_SUCCESS;
}

static EFI_STATUS read_key_stroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *key) {
        EFI_STATUS inj = Firmware::current().injected("ConIn.ReadKeyStroke");
        if (inj != EFI_SUCCESS)
                return inj;
        KeyDevice *d = device_of_simple(This);
        if (!d || !key)
                return EFI_INVALID_PARAMETER;
        // The pointer refers into the queue, so the fields must be copied before pop_front()
        // destroys the key.
        const Key *k = d->arrived();
        if (!k)
                return EFI_NOT_READY;
        key->ScanCode = k->scan;
        key->UnicodeChar = k->unicode;
        d->queue.pop_front();
        d->reads++;
        return EFI_SUCCESS;
}

static EFI_STATUS read_key_stroke_ex(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, EFI_KEY_DATA *data) {
        EFI_STATUS inj = Firmware::current().injected("InputEx.ReadKeyStrokeEx");
        if (inj != EFI_SUCCESS)
                return inj;
        KeyDevice *d = device_of_ex(This);
        if (!d || !data)
                return EFI_INVALID_PARAMETER;
        const Key *k = d->arrived();
        if (!k)
                return EFI_NOT_READY;
        data->Key.ScanCode = k->scan;
        data->Key.UnicodeChar = k->unicode;
        data->KeyState.KeyShiftState = k->shift_state;
        data->KeyState.KeyToggleState = 0;
        d->queue.pop_front();
        d->reads++;
        return EFI_SUCCESS;
}

/* A new device whose two wait events are signalled while a key has arrived. */
static KeyDevice &new_device(Firmware &f) {
        Keyboard &kb = keyboard(f);
        kb.devices.push_back(std::make_unique<KeyDevice>());
        KeyDevice *d = kb.devices.back().get();
        // Gives the time at which the event is due, or nothing for an empty queue. At now = 250 a
        // key stamped 100 yields 250 and one stamped 900 yields 900. Capturing the raw pointer
        // works because the device is held by unique_ptr and stays put when the vector grows.
        auto ready = [d](uint64_t now) -> std::optional<uint64_t> {
                if (d->queue.empty())
                        return std::nullopt;
                return std::max(d->queue.front().at_usec, now);
        };
        d->simple.Reset = reset;
        d->simple.ReadKeyStroke = read_key_stroke;
        d->simple.WaitForKey = events(f).new_wait_event(ready);
        d->ex.Reset = reset_ex;
        d->ex.ReadKeyStrokeEx = read_key_stroke_ex;
        d->ex.WaitForKeyEx = events(f).new_wait_event(ready);
        d->handle = f.new_handle();
        return *d;
}

KeyDevice &Keyboard::install_console(bool with_ex) {
        Firmware &f = Firmware::current();
        KeyDevice &d = new_device(f);
        f.system_table()->ConsoleInHandle = d.handle;
        f.system_table()->ConIn = &d.simple;
        f.install_protocol(d.handle, EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, &d.simple);
        // The extended interface is filled in either way; without this step it is merely not
        // published on the handle.
        if (with_ex)
                f.install_protocol(d.handle, EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID, &d.ex);
        return d;
}

KeyDevice &Keyboard::install_extra() {
        Firmware &f = Firmware::current();
        KeyDevice &d = new_device(f);
        f.install_protocol(d.handle, EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID, &d.ex);
        return d;
}

} /* namespace fake */
