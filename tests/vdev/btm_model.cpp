/*
 * Simulates the device's BTM firmware. PS messages arrive as class control requests, read or write
 * a key store, and each answer is queued for the interrupt IN endpoint, where the host fetches it.
 * A reset message, a DFU detach, or a write of a switch word to the mode key makes the device
 * leave the bus. Depending on the case it leaves at once, after its answer has been read, or at
 * the next USB reset. Test hooks can drop or malform answers, feed extra input or make idle reads
 * stall. One mutex guards all of this state and is released before leave_bus() runs.
 */
#include "btm_model.hpp"

#include <algorithm>
#include <utility>

#include "device/context.hpp"

namespace vdev {
namespace {

using qmx::device::OperationMode;

constexpr std::uint8_t PS_REQUEST_TYPE = 0x20;
constexpr std::uint8_t DFU_REQUEST_TYPE = 0x21;
constexpr std::uint8_t DFU_DETACH = 0;
constexpr std::uint16_t PS_VARIABLE_ID = 0x7003;
constexpr std::uint16_t RESET_VARIABLE_ID = 0x4001;
constexpr std::uint16_t GET = 0;
constexpr std::uint16_t SET = 2;
// Request layout: 0xFC00 at bytes 0-1, the 0xC2 marker at 3, the operation at 4, the sequence at 8
// and the variable id at 10. The payload starts at 14 and holds the key, the word count, two more
// bytes, then the words from payload byte 6.
constexpr std::size_t REQUEST_HEADER = 14;
constexpr std::size_t PS_PAYLOAD = 242;
// Answer words start at byte 19, so 118 words end at 19 + 2 * 118 = 255, exactly the 13 + 242
// bytes of an answer.
constexpr std::size_t MAX_WORDS = 118;
constexpr std::uint8_t WILL_DETACH = 0x08;
// Written to the mode key, these send the device into SQIF and DSP mode.
constexpr std::uint16_t SQIF_MODE = 5;
constexpr std::uint16_t DSP_MODE = 1;

// The mode a write of `value` to `key` sends the device into, if any.
std::optional<OperationMode> mode_switch(std::uint16_t key, const std::vector<std::uint16_t>& value) {
    // Only a one-word write to the mode key can switch; any other word leaves the mode unchanged.
    if (key != BtmModel::MODE_PSKEY || value.size() != 1) {
        return std::nullopt;
    }
    if (value[0] == SQIF_MODE) {
        return OperationMode::SQIF;
    }
    if (value[0] == DSP_MODE) {
        return OperationMode::DSP;
    }
    return std::nullopt;
}

// Little-endian, as every multi-byte field of the messages is.
std::uint16_t get16(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

void put16(Bytes& bytes, std::size_t offset, std::uint16_t value) {
    bytes[offset] = static_cast<std::uint8_t>(value);
    bytes[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

// Answer layout: 0xFF, the HCI length at 1, the 0xC2 marker at 2, the operation at 3, the length
// in words at 5, the sequence at 7, the variable id at 9, the status at 11, the key at 13, the
// word count at 15 and the words at 19.
void malform(Bytes& answer, BtmModel::Malformation malformation) {
    using M = BtmModel::Malformation;
    switch (malformation) {
    case M::TooShort:
        answer.resize(12);
        break;
    case M::Header:
        answer[0] = 0xFE;
        break;
    case M::HciLength:
        --answer[1];
        break;
    case M::Marker:
        answer[2] = 0xC3;
        break;
    case M::Operation:
        put16(answer, 3, 2);
        break;
    case M::MessageLength:
        ++answer[5];
        break;
    case M::VariableId:
        put16(answer, 9, RESET_VARIABLE_ID);
        break;
    case M::Status:
        put16(answer, 11, 1);
        break;
    // The headers stay consistent with 13 bytes: HCI length 13 - 2 = 11, message length (13 - 3) /
    // 2 = 5, but there is no room for a key.
    case M::PayloadTooSmall:
        answer.resize(13);
        answer[1] = 11;
        put16(answer, 5, 5);
        break;
    case M::Key:
        put16(answer, 13, static_cast<std::uint16_t>(get16(answer, 13) + 1));
        break;
    case M::WordCount:
        put16(answer, 15, MAX_WORDS + 1);
        break;
    }
}

}  // namespace

// The functional descriptor carries the layout's DFU attributes and its detach timeout as low byte
// then high byte.
UsbDescription btm_description(const BtmLayout& layout) {
    UsbDescription description{qmx::device::MAKER_VENDOR_ID, layout.product_id};
    const Bytes functional{9,
                           0x21,
                           layout.dfu_attributes,
                           static_cast<std::uint8_t>(layout.detach_timeout),
                           static_cast<std::uint8_t>(layout.detach_timeout >> 8),
                           0x00,
                           0x04,
                           0x10,
                           0x01};
    description.configurations = {Configuration{{
        Interface{layout.vendor_interface, {AltSetting{0xFF, 0x01, 0, {}, {Endpoint{layout.endpoint}}}}},
        Interface{layout.dfu_interface, {AltSetting{0xFE, 0x01, 1, functional, {}}}},
    }}};
    return description;
}

Bytes ps_answer(std::uint16_t sequence, std::uint16_t key, std::span<const std::uint16_t> words) {
    // For 255 bytes the HCI length is 253 and the message length is (255 - 3) / 2 = 126 words. The
    // status at byte 11 stays zero.
    Bytes answer(13 + PS_PAYLOAD, 0);
    answer[0] = 0xFF;
    answer[1] = static_cast<std::uint8_t>(answer.size() - 2);
    answer[2] = 0xC2;
    put16(answer, 3, 1);
    put16(answer, 5, static_cast<std::uint16_t>((answer.size() - 3) / 2));
    put16(answer, 7, sequence);
    put16(answer, 9, PS_VARIABLE_ID);
    put16(answer, 13, key);
    // The count is the full size of `words`, even when more than the 118 written words fit.
    put16(answer, 15, static_cast<std::uint16_t>(words.size()));
    for (std::size_t i = 0; i < words.size() && i < MAX_WORDS; ++i) {
        put16(answer, 19 + 2 * i, words[i]);
    }
    return answer;
}

BtmModel::BtmModel(BtmLayout layout) : BtmModel(layout, btm_description(layout)) {}

BtmModel::BtmModel(BtmLayout layout, UsbDescription description)
    : layout_(layout), description_(std::move(description)) {
    // The mode key starts as word 0, so a read of it before any write still finds a value.
    store_[MODE_PSKEY] = {0};
}

UsbPort& BtmModel::plug(Bus& bus, std::shared_ptr<BtmModel> model, bool stall_when_idle, int slot,
                        const Bus::PrepareUsb& prepare) {
    model->stall_when_idle(stall_when_idle);
    // The fault asks the model on every interrupt read, so a later stall_when_idle() or queued
    // input changes the outcome. `prepare` runs after the fault is injected, inside the bus's
    // preparation.
    return bus.plug(model->description(), model, slot, [&](UsbPort& port) {
        port.inject(UsbFault{[model](const UsbRequest& request) {
                                 return request.type == UsbRequest::Type::InterruptIn && model->idle_read_stalls();
                             },
                             UsbFault::Action::Fail, EPIPE, 0, 0});
        if (prepare) {
            prepare(port);
        }
    });
}

void BtmModel::set_pskey(std::uint16_t key, std::vector<std::uint16_t> words) {
    std::lock_guard lock(mutex_);
    store_[key] = std::move(words);
}

std::map<std::uint16_t, std::vector<std::uint16_t>> BtmModel::pskeys() const {
    std::lock_guard lock(mutex_);
    return store_;
}

std::optional<std::vector<std::uint16_t>> BtmModel::pskey(std::uint16_t key) const {
    std::lock_guard lock(mutex_);
    auto found = store_.find(key);
    if (found == store_.end()) {
        return std::nullopt;
    }
    return found->second;
}

void BtmModel::queue_input(Bytes packet) {
    std::lock_guard lock(mutex_);
    outgoing_.push_back({std::move(packet), std::nullopt});
}

void BtmModel::send_endlessly() {
    std::lock_guard lock(mutex_);
    endless_ = true;
}

// Replaces any remaining count rather than adding to it.
void BtmModel::drop_answers(int count) {
    std::lock_guard lock(mutex_);
    answers_to_drop_ = count;
}

void BtmModel::malform_answers(Malformation malformation, int count) {
    std::lock_guard lock(mutex_);
    malformation_ = malformation;
    // Once the count reaches zero the stored malformation no longer applies, even though it
    // remains set.
    answers_to_malform_ = count;
}

void BtmModel::stall_when_idle(bool stall) {
    std::lock_guard lock(mutex_);
    stall_when_idle_ = stall;
}

void BtmModel::on_return(qmx::clock::Duration delay, std::function<void(Bus&)> come_back) {
    std::lock_guard lock(mutex_);
    return_delay_ = delay;
    come_back_ = std::move(come_back);
}

bool BtmModel::idle_read_stalls() const {
    std::lock_guard lock(mutex_);
    return stall_when_idle_ && outgoing_.empty() && !endless_;
}

void BtmModel::on_restart(std::function<void(UsbPort&, qmx::device::OperationMode)> action) {
    std::lock_guard lock(mutex_);
    restart_action_ = std::move(action);
}

// The hooks are copied under the lock and called after it is released, so a hook can call the
// model's setters without deadlocking on mutex_. A restart action takes precedence over a return,
// and a plain leave applies only when neither is set.
void BtmModel::leave_bus(qmx::device::OperationMode next) {
    qmx::clock::Duration delay;
    std::function<void(Bus&)> come_back;
    std::function<void(UsbPort&, qmx::device::OperationMode)> restart_action;
    {
        std::lock_guard lock(mutex_);
        delay = return_delay_;
        come_back = come_back_;
        restart_action = restart_action_;
    }
    if (restart_action) {
        restart_action(*port, next);
    } else if (come_back) {
        port->leave_and_return(delay, std::move(come_back));
    } else {
        port->leave();
    }
}

ControlReply BtmModel::control(const ControlSetup& setup, std::span<const std::uint8_t> data) {
    // PS requests are taken whatever their index, while a detach counts only on the DFU interface.
    if (setup.request_type == PS_REQUEST_TYPE && setup.request == 0) {
        return ps_message(data);
    }
    if (setup.request_type == DFU_REQUEST_TYPE && setup.request == DFU_DETACH &&
        setup.index == layout_.dfu_interface) {
        // Without will-detach the device stays on the bus until the host's next USB reset, handled
        // by reset().
        if ((layout_.dfu_attributes & WILL_DETACH) != 0) {
            leave_bus(OperationMode::DFU);
        } else {
            std::lock_guard lock(mutex_);
            detach_pending_ = true;
        }
        return ControlReply::ack();
    }
    return ControlReply::stall();
}

ControlReply BtmModel::ps_message(std::span<const std::uint8_t> message) {
    if (message.size() < REQUEST_HEADER || get16(message, 0) != 0xFC00 || message[3] != 0xC2) {
        return ControlReply::stall();
    }
    const std::uint16_t operation = get16(message, 4);
    const std::uint16_t sequence = get16(message, 8);
    const std::uint16_t variable_id = get16(message, 10);
    // The reset message is acted on before the payload checks. No answer is queued, since the
    // device is gone.
    if (variable_id == RESET_VARIABLE_ID && operation == SET) {
        leave_bus(OperationMode::BTM);
        return ControlReply::ack();
    }
    const std::span<const std::uint8_t> payload = message.subspan(REQUEST_HEADER);
    if (variable_id != PS_VARIABLE_ID || payload.size() < 6 || (operation != GET && operation != SET)) {
        return ControlReply::stall();
    }
    const std::uint16_t key = get16(payload, 0);
    std::optional<OperationMode> switches_to;
    bool answered = false;
    {
        std::lock_guard lock(mutex_);
        // An answer with a bad status is the firmware refusing the request.
        const bool refused =
            answers_to_drop_ == 0 && answers_to_malform_ > 0 && malformation_ == Malformation::Status;
        std::vector<std::uint16_t> value;
        if (operation == SET) {
            // The smaller of the declared count and the words present is used. For example, a
            // declared 3 with 8 payload bytes gives (8 - 6) / 2 = 1 word.
            const std::size_t count = std::min<std::size_t>(get16(payload, 2), (payload.size() - 6) / 2);
            for (std::size_t i = 0; i < count; ++i) {
                value.push_back(get16(payload, 6 + 2 * i));
            }
            if (!refused) {
                store_[key] = value;
                switches_to = mode_switch(key, value);
            }
        } else if (auto found = store_.find(key); found != store_.end()) {
            value = found->second;
        }
        // A dropped answer still applies its write.
        if (answers_to_drop_ > 0) {
            --answers_to_drop_;
        } else {
            Bytes answer = ps_answer(sequence, key, value);
            if (malformation_ && answers_to_malform_ > 0) {
                malform(answer, *malformation_);
                --answers_to_malform_;
            }
            // The answer carries the mode switch, so interrupt_in() leaves the bus once the host
            // has read it.
            outgoing_.push_back({std::move(answer), switches_to});
            answered = true;
        }
    }
    // With no answer to send, a switching write restarts the device at once.
    if (switches_to && !answered) {
        leave_bus(*switches_to);
    }
    return ControlReply::ack();
}

std::optional<Bytes> BtmModel::interrupt_in(std::uint8_t endpoint) {
    if (endpoint != layout_.endpoint) {
        return std::nullopt;
    }
    Outgoing next;
    {
        std::lock_guard lock(mutex_);
        if (!outgoing_.empty()) {
            next = std::move(outgoing_.front());
            outgoing_.pop_front();
        } else if (endless_) {
            // With endless input set, a fixed short packet follows the queued ones on every read.
            return Bytes{0xFF, 0x02, 0x00, 0x00};
        } else {
            return std::nullopt;
        }
    }
    // The firmware sends the answer to a mode switch before it restarts.
    if (next.leave_for) {
        leave_bus(*next.leave_for);
    }
    return next.packet;
}

// A detach made without will-detach takes effect here, once, and the flag is cleared so a later
// reset does not leave again.
int BtmModel::reset() {
    bool detached = false;
    {
        std::lock_guard lock(mutex_);
        detached = std::exchange(detach_pending_, false);
    }
    if (detached) {
        leave_bus(OperationMode::DFU);
    }
    return 0;
}

}  // namespace vdev
