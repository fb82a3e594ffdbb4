/*
 * Models one physical device that moves between four modes, sharing a single State that holds the
 * four models, the test knobs and a list of visits. plug() puts the device on the bus in one mode
 * and records a Visit once its port arrives. restart() is wired to every model's restart or reset
 * hook: it reads the knobs under the mutex, then leaves the bus and schedules plug() in the next
 * mode. record() turns each visit's port requests into text lines, using one formatter per mode.
 * Timers and hooks hold only a weak_ptr to State, so they do nothing once the MovingDevice is
 * destroyed.
 */
#include "moving_device.hpp"

#include <cerrno>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace vdev {
namespace {

using qmx::device::OperationMode;

// Reads a little-endian 16-bit word, or 0 when fewer than two bytes remain, so fields of a short
// message read as zero. Example: bytes 0x01 0x40 at offset 10 give 0x4001.
std::uint16_t get16(const Bytes& bytes, std::size_t offset) {
    return offset + 1 < bytes.size() ? static_cast<std::uint16_t>(bytes[offset] | bytes[offset + 1] << 8) : 0;
}

// A PS message or another request of the firmware in BTM mode, or nothing for
// the requests the record leaves out.
std::optional<std::string> btm_line(const UsbRequest& request) {
    if (request.type == UsbRequest::Type::Reset) {
        return "USB reset";
    }
    // Interrupt and other transfers are left out of the record, as are claims and releases.
    if (request.type != UsbRequest::Type::Control) {
        return std::nullopt;
    }
    const ControlSetup& setup = request.setup;
    if (setup.request_type == 0x21 && setup.request == 0) {
        return "DFU detach";
    }
    // Any other setup is logged raw, with both bytes as two hex digits.
    if (setup.request_type != 0x20 || setup.request != 0) {
        return fmt::format("control {:02x} {:02x}", setup.request_type, setup.request);
    }
    const Bytes& message = request.data;
    // Checked before the get/set test, so a reset message is never read as a PS get or set.
    if (get16(message, 10) == 0x4001) {
        return "reset message";
    }
    const std::uint16_t key = get16(message, 14);
    // A zero word at offset 4 means a get; otherwise it is a set, with the word count at offset 16
    // and the words from offset 20.
    if (get16(message, 4) == 0) {
        return fmt::format("PS get {:04x}", key);
    }
    std::vector<std::string> words;
    // The count is read from the message itself. Words past the end of the data read as 0000, so a
    // count of 3 over only one word of data prints "xxxx 0000 0000".
    for (std::size_t i = 0; i < get16(message, 16); ++i) {
        words.push_back(fmt::format("{:04x}", get16(message, 20 + 2 * i)));
    }
    return fmt::format("PS set {:04x} [{}]", key, fmt::join(words, " "));
}

std::optional<std::string> dfu_line(const UsbRequest& request) {
    if (request.type == UsbRequest::Type::Reset) {
        return "USB reset";
    }
    if (request.type != UsbRequest::Type::Control) {
        return std::nullopt;
    }
    const ControlSetup& setup = request.setup;
    // Only bRequest is switched on; request_type is not checked, so any request numbered 1 reads
    // as a dnload.
    switch (setup.request) {
    case 1:
        return fmt::format("DFU dnload {} ({})", setup.value, setup.length);
    case 2:
        return fmt::format("DFU upload {}", setup.value);
    case 3:
        return "DFU getstatus";
    case 4:
        return "DFU clrstatus";
    case 6:
        return "DFU abort";
    default:
        return fmt::format("control {:02x} {:02x}", setup.request_type, setup.request);
    }
}

std::optional<std::string> sqif_line(const HidRequest& request) {
    // Writes shorter than two bytes and all other request types are dropped; byte 1 is printed as
    // the command number.
    if (request.type != HidRequest::Type::Write || request.data.size() < 2) {
        return std::nullopt;
    }
    return fmt::format("SQIF command {}", request.data[1]);
}

std::optional<std::string> dsp_line(const HidRequest& request) {
    // Report ID 2 is a sector transfer in either direction. Every other request that is not a
    // SendFeature prints as a status.
    const bool sent = request.type == HidRequest::Type::SendFeature;
    if (request.report_id == 2) {
        return sent ? "DSP sector out" : "DSP sector in";
    }
    if (!sent) {
        return "DSP status";
    }
    const Bytes& d = request.data;
    // The code takes its low half from bytes 4–5 and its high half from bytes 2–3. Example: bytes
    // 2..5 = 00 00 06 00 give 6. A report shorter than six bytes gives 0.
    const std::uint32_t code =
        d.size() < 6 ? 0 : std::uint32_t{d[4]} | std::uint32_t{d[5]} << 8 | std::uint32_t{d[2]} << 16 | std::uint32_t{d[3]} << 24;
    return fmt::format("DSP command {}", code);
}

// Keeps the requests in order and skips those the formatter maps to nullopt.
template <typename Request, typename Line>
void append_lines(std::vector<std::string>& out, const std::vector<Request>& requests, Line line) {
    for (const Request& request : requests) {
        if (auto text = line(request)) {
            out.push_back(std::move(*text));
        }
    }
}

}  // namespace

// Shared so bus timers can hold weak_from_this() and find out whether the device still exists.
struct MovingDevice::State : std::enable_shared_from_this<State> {
    struct Visit {
        OperationMode mode;
        Port* port;
        bool announced;  // the record shows its "up" line
    };

    State(Bus& bus_in, Config config_in) : bus(bus_in), config(config_in) {}

    // Comes on the bus in `shown`; called from the constructor and from bus timers.
    void plug(OperationMode shown);
    // What every face of the device does in place of leaving when it restarts.
    void restart(Port& port, OperationMode next);

    Bus& bus;
    const Config config;
    // btm and dfu stay null until the MovingDevice constructor builds them from the config; sqif
    // and dsp are built here.
    std::shared_ptr<BtmModel> btm;
    std::shared_ptr<DfuModel> dfu;
    std::shared_ptr<SqifModel> sqif = std::make_shared<SqifModel>();
    std::shared_ptr<DspModel> dsp = std::make_shared<DspModel>();

    // Guards the knobs and visits. It is never held while calling into the bus or a port.
    mutable std::mutex mutex;
    qmx::clock::Duration return_delay = DEFAULT_RETURN_DELAY;
    bool never_leave = false;
    bool never_return = false;
    // A one-shot flag: the next restart that would come back consumes it and parks the mode in
    // held_return.
    bool hold_next_return = false;
    // The mode a held return shows once it is released.
    std::optional<OperationMode> held_return;
    std::optional<OperationMode> next_mode;
    // Consumed and zeroed by the next plug(), so only the first return after fail_next_opens()
    // fails.
    int failing_opens = 0;
    // mode(), port() and clear_record() read back(), so they need at least one visit on record.
    std::vector<Visit> visits;
};

void MovingDevice::State::plug(OperationMode shown) {
    int failing = 0;
    {
        std::lock_guard lock(mutex);
        failing = std::exchange(failing_opens, 0);
    }
    // The visit is on record, and the failing opens in place, before any client
    // can find the device: a client that uses it as it arrives and ends at once
    // finds it in its mode, in the record and in the state written after the run.
    const auto arrive = [this, shown](Port& port) {
        std::lock_guard lock(mutex);
        visits.push_back(Visit{shown, &port, true});
    };
    // Each BTM or DFU arrival injects a claim fault that fails `failing` times with EBUSY, then
    // records the visit.
    const auto refusing_claims_of = [&](std::uint8_t interface) {
        return [&, interface](UsbPort& usb) {
            if (failing > 0) {
                usb.inject(UsbFault{claim_of(interface), UsbFault::Action::Fail, EBUSY, 0, failing});
            }
            arrive(usb);
        };
    };
    switch (shown) {
    case OperationMode::BTM:
        // The loader that ran in SQIF or DSP mode sets the mode key back, or the
        // firmware would start in that mode again.
        if (auto key = btm->pskey(BtmModel::MODE_PSKEY); key && key->size() == 1 && (key->at(0) == 5 || key->at(0) == 1)) {
            btm->set_pskey(BtmModel::MODE_PSKEY, {0});
        }
        BtmModel::plug(bus, btm, true, config.slot, refusing_claims_of(btm->layout().vendor_interface));
        break;
    case OperationMode::DFU:
        dfu->restart();
        bus.plug(dfu->description(), dfu, config.slot, refusing_claims_of(dfu->config().interface));
        break;
    case OperationMode::SQIF:
        if (failing > 0) {
            // The SQIF transport finds its device through the HID layer alone, so the
            // loader fails its opens by showing its USB node without the HID node
            // for as many enumeration attempts.
            UsbPort& bare = bus.plug(UsbDescription{qmx::device::CHIP_VENDOR_ID, qmx::device::sqif::PRODUCT_ID},
                                     nullptr, config.slot);
            // Example: with failing = 3, the bare node stays for 3 enumeration pauses. It then
            // leaves and plug(SQIF) runs again; failing_opens is now 0, so that second plug takes
            // the HID path. The bare node is never recorded as a visit.
            bus.after(failing * qmx::device::ENUMERATION_PAUSE, [weak = weak_from_this(), &bare](Bus&) {
                bare.leave();
                if (auto state = weak.lock()) {
                    state->plug(OperationMode::SQIF);
                }
            });
            return;
        }
        bus.plug_hid(SqifModel::description(), sqif, config.slot, arrive);
        break;
    case OperationMode::DSP:
        dsp->restart();
        if (failing > 0) {
            // One zero status per failing open is scripted before the DSP node appears.
            dsp->script_statuses(std::vector<std::uint32_t>(static_cast<std::size_t>(failing), 0));
        }
        bus.plug_hid(dsp_description(), dsp, config.slot, arrive);
        break;
    case OperationMode::NA:
        throw std::logic_error("the moving device cannot show itself in NA");
    }
}

void MovingDevice::State::restart(Port& port, OperationMode next) {
    qmx::clock::Duration delay;
    OperationMode shown = next;
    bool comes_back = false;
    {
        std::lock_guard lock(mutex);
        // The device stays on the bus, so its old handle keeps answering.
        if (never_leave) {
            return;
        }
        comes_back = !never_return;
        delay = return_delay;
        // next_mode is consumed only when the device will come back; with never_return set it
        // waits for a later restart.
        if (next_mode && comes_back) {
            shown = *std::exchange(next_mode, std::nullopt);
        }
        if (comes_back && std::exchange(hold_next_return, false)) {
            // The parked mode is what release_return() plugs. The device leaves with no timer.
            held_return = shown;
            comes_back = false;
        }
    }
    if (!comes_back) {
        port.leave();
        return;
    }
    // Called while the device handles the request that restarts it: it answers,
    // leaves, and the delay runs from there.
    port.leave_and_return(delay, [weak = weak_from_this(), shown](Bus&) {
        if (auto state = weak.lock()) {
            state->plug(shown);
        }
    });
}

MovingDevice::MovingDevice(Bus& bus, OperationMode start, Config config)
    : state_(std::make_shared<State>(bus, config)) {
    BtmLayout layout;
    layout.product_id = BTM_PRODUCT_ID;
    // BTM and DFU both take the same attributes, so the detach behaviour in BTM matches the DFU
    // face.
    layout.dfu_attributes = config.dfu_attributes;
    state_->btm = std::make_shared<BtmModel>(layout);
    DfuModel::Config dfu;
    dfu.product_id = DFU_PRODUCT_ID;
    dfu.attributes = config.dfu_attributes;
    dfu.transfer_size = config.transfer_size;
    state_->dfu = std::make_shared<DfuModel>(dfu);

    const std::weak_ptr<State> weak = state_;
    state_->btm->on_restart([weak](UsbPort& port, OperationMode next) {
        if (auto state = weak.lock()) {
            state->restart(port, next);
        }
    });
    auto back_to_btm = [weak](Port& port) {
        if (auto state = weak.lock()) {
            state->restart(port, OperationMode::BTM);
        }
    };
    // DFU, SQIF and DSP resets always lead back to BTM; only BTM's hook chooses the next mode.
    state_->dfu->on_reset(back_to_btm);
    state_->sqif->on_reset(back_to_btm);
    state_->dsp->on_reset(back_to_btm);
    // Runs last, after every hook is wired, so a restart during the first plug reaches restart().
    state_->plug(start);
}

MovingDevice::~MovingDevice() = default;

void MovingDevice::set_return_delay(qmx::clock::Duration delay) {
    // Each knob setter only stores a value under the lock; it takes effect at the next restart or
    // plug.
    std::lock_guard lock(state_->mutex);
    state_->return_delay = delay;
}

void MovingDevice::never_leave(bool never) {
    std::lock_guard lock(state_->mutex);
    state_->never_leave = never;
}

void MovingDevice::never_return(bool never) {
    std::lock_guard lock(state_->mutex);
    state_->never_return = never;
}

void MovingDevice::hold_next_return() {
    std::lock_guard lock(state_->mutex);
    state_->hold_next_return = true;
}

void MovingDevice::release_return() {
    std::optional<OperationMode> held;
    {
        std::lock_guard lock(state_->mutex);
        held = std::exchange(state_->held_return, std::nullopt);
    }
    if (held) {
        // Called after the lock is released, because plug() takes the same non-recursive mutex.
        state_->plug(*held);
    }
}

void MovingDevice::return_next_in(OperationMode mode) {
    std::lock_guard lock(state_->mutex);
    state_->next_mode = mode;
}

void MovingDevice::fail_next_opens(int count) {
    std::lock_guard lock(state_->mutex);
    state_->failing_opens = count;
}

// Does not check that the device is away.
void MovingDevice::return_now(OperationMode mode) { state_->plug(mode); }

MovingDevice::OperationMode MovingDevice::mode() const {
    std::lock_guard lock(state_->mutex);
    const State::Visit& latest = state_->visits.back();
    // The latest visit's port decides the mode: once that port has left, the mode is NA.
    return latest.port->on_bus() ? latest.mode : OperationMode::NA;
}

Port& MovingDevice::port() const {
    std::lock_guard lock(state_->mutex);
    return *state_->visits.back().port;
}

UsbPort& MovingDevice::usb_port() const {
    // The face type is found from the latest port's dynamic type.
    auto* usb = dynamic_cast<UsbPort*>(&port());
    if (usb == nullptr) {
        throw std::logic_error("the moving device last showed itself as a HID device");
    }
    return *usb;
}

HidPort& MovingDevice::hid_port() const {
    auto* hid = dynamic_cast<HidPort*>(&port());
    if (hid == nullptr) {
        throw std::logic_error("the moving device last showed itself as a USB device");
    }
    return *hid;
}

BtmModel& MovingDevice::btm() const { return *state_->btm; }
DfuModel& MovingDevice::dfu() const { return *state_->dfu; }
SqifModel& MovingDevice::sqif() const { return *state_->sqif; }
DspModel& MovingDevice::dsp() const { return *state_->dsp; }

std::vector<std::string> MovingDevice::record() const {
    std::vector<State::Visit> visits;
    {
        std::lock_guard lock(state_->mutex);
        // Visits are copied under the lock; the ports' request lists are read after it is
        // released.
        visits = state_->visits;
    }
    std::vector<std::string> out;
    for (const State::Visit& visit : visits) {
        if (visit.announced) {
            out.push_back(fmt::format("{} up", qmx::device::name(visit.mode)));
        }
        switch (visit.mode) {
        case OperationMode::BTM:
            // The static_casts rely on BTM and DFU always being plugged as USB ports, and SQIF and
            // DSP through plug_hid.
            append_lines(out, static_cast<UsbPort*>(visit.port)->requests(), btm_line);
            break;
        case OperationMode::DFU:
            append_lines(out, static_cast<UsbPort*>(visit.port)->requests(), dfu_line);
            break;
        case OperationMode::SQIF:
            append_lines(out, static_cast<HidPort*>(visit.port)->requests(), sqif_line);
            break;
        case OperationMode::DSP:
            append_lines(out, static_cast<HidPort*>(visit.port)->requests(), dsp_line);
            break;
        case OperationMode::NA:
            break;
        }
    }
    return out;
}

void MovingDevice::clear_record() {
    std::lock_guard lock(state_->mutex);
    // Keeps only the latest visit, marked unannounced, and empties its port's requests. The next
    // record() then starts with later requests and no "up" line.
    State::Visit latest = state_->visits.back();
    latest.announced = false;
    state_->visits = {latest};
    if (auto* usb = dynamic_cast<UsbPort*>(latest.port)) {
        usb->clear_requests();
    } else {
        static_cast<HidPort*>(latest.port)->clear_requests();
    }
}

}  // namespace vdev
