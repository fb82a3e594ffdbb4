/*
 * A virtual DFU device: description() gives a device whose only interface carries a DFU functional
 * descriptor, and control() answers the class requests addressed to that interface by driving a
 * state machine. Downloaded blocks build up firmware_, and uploads read it back. Each status poll
 * moves the state on, and the setters script what those polls report: busy and manifestation
 * counts, silent polls, a failing block, a held manifestation and verbatim answers. Every member
 * is guarded by mutex_. reset() runs its callbacks without that lock held and makes the port
 * leave, or leave and return.
 */
#include "dfu_model.hpp"

#include <algorithm>
#include <utility>

#include "device/context.hpp"

namespace vdev {
namespace {

// bmRequestType values for class requests to an interface: 0x21 goes from host to device, 0xA1
// from device to host.
constexpr std::uint8_t CLASS_INTERFACE_OUT = 0x21;
constexpr std::uint8_t CLASS_INTERFACE_IN = 0xA1;
// The functional descriptor's attribute bits.
constexpr std::uint8_t CAN_DOWNLOAD = 0x01;
constexpr std::uint8_t CAN_UPLOAD = 0x02;

}  // namespace

DfuModel::DfuModel(Config config) : config_(config) {}

UsbDescription DfuModel::description() const {
    // The functional descriptor: type 0x21, the configured attributes, a detach timeout of 0x00FF,
    // the transfer size in little-endian order and DFU version 0x0110.
    const Bytes functional{9,
                           0x21,
                           config_.attributes,
                           0xFF,
                           0x00,
                           static_cast<std::uint8_t>(config_.transfer_size),
                           static_cast<std::uint8_t>(config_.transfer_size >> 8),
                           0x10,
                           0x01};
    UsbDescription description{qmx::device::MAKER_VENDOR_ID, config_.product_id};
    // One configuration with one interface, whose only setting is class 0xFE, subclass 1, protocol
    // 2, carries the functional descriptor and has no endpoints.
    description.configurations = {Configuration{{Interface{config_.interface, {AltSetting{0xFE, 0x01, 0x02, functional, {}}}}}}};
    return description;
}

void DfuModel::set_firmware(Bytes firmware) {
    std::lock_guard lock(mutex_);
    firmware_ = std::move(firmware);
}

Bytes DfuModel::firmware() const {
    std::lock_guard lock(mutex_);
    return firmware_;
}

std::uint8_t DfuModel::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void DfuModel::set_poll_timeout(std::uint32_t milliseconds) {
    std::lock_guard lock(mutex_);
    poll_timeout_ = milliseconds;
}

void DfuModel::set_busy_polls(int polls) {
    std::lock_guard lock(mutex_);
    busy_polls_ = polls;
}

void DfuModel::set_manifest_polls(int polls) {
    std::lock_guard lock(mutex_);
    manifest_polls_ = polls;
}

void DfuModel::set_manifest_silent_polls(int polls) {
    std::lock_guard lock(mutex_);
    silent_polls_ = polls;
}

void DfuModel::set_manifest_end(State state) {
    std::lock_guard lock(mutex_);
    manifest_end_ = state;
}

void DfuModel::hold_next_manifestation() {
    std::lock_guard lock(mutex_);
    hold_next_manifestation_ = true;
}

void DfuModel::release_manifestation() {
    std::lock_guard lock(mutex_);
    manifestation_held_ = false;
}

void DfuModel::fail_next_block(std::uint8_t status) {
    std::lock_guard lock(mutex_);
    next_block_failure_ = status;
}

void DfuModel::script_status(Bytes answer) {
    std::lock_guard lock(mutex_);
    scripted_.push_back(std::move(answer));
}

void DfuModel::return_after_reset(qmx::clock::Duration delay, std::function<void(Bus&)> come_back) {
    std::lock_guard lock(mutex_);
    return_delay_ = delay;
    come_back_ = std::move(come_back);
}

void DfuModel::on_reset(std::function<void(UsbPort&)> action) {
    std::lock_guard lock(mutex_);
    reset_action_ = std::move(action);
}

// Only the state machine goes back to Idle. The firmware, the configured counts and timeouts,
// scripted answers, a pending block failure and a pending hold all stay.
void DfuModel::restart() {
    std::lock_guard lock(mutex_);
    state_ = Idle;
    status_ = 0;
    upload_offset_ = 0;
    busy_left_ = 0;
    block_failure_.reset();
    manifest_left_ = 0;
    silent_left_ = 0;
    manifestation_held_ = false;
}

ControlReply DfuModel::control(const ControlSetup& setup, std::span<const std::uint8_t> data) {
    std::lock_guard lock(mutex_);
    // A request naming another interface stalls and leaves the state as it is.
    if (setup.index != config_.interface) {
        return ControlReply::stall();
    }
    if (setup.request_type == CLASS_INTERFACE_OUT && setup.request == Dnload) {
        return download(data);
    }
    if (setup.request_type == CLASS_INTERFACE_IN && setup.request == GetStatus) {
        return status();
    }
    if (setup.request_type == CLASS_INTERFACE_IN && setup.request == Upload) {
        return upload(setup);
    }
    if (setup.request_type == CLASS_INTERFACE_IN && setup.request == GetState) {
        return ControlReply::ack({state_});
    }
    if (setup.request_type == CLASS_INTERFACE_OUT && setup.request == Abort) {
        return abort();
    }
    if (setup.request_type == CLASS_INTERFACE_OUT && setup.request == ClrStatus) {
        // Taken in every state, not only in dfuERROR: a scripted error status
        // has the host clear a device whose own state machine is well.
        status_ = 0;
        if (state_ == Error) {
            state_ = Idle;
        }
        return ControlReply::ack();
    }
    // Any other class request to this interface is refused and puts the model in Error, while a
    // non-class request only stalls.
    if (setup.request_type == CLASS_INTERFACE_OUT || setup.request_type == CLASS_INTERFACE_IN) {
        return refuse();
    }
    return ControlReply::stall();
}

ControlReply DfuModel::refuse() {
    // The first error is kept: a second refused request leaves status_ as it was.
    if (state_ != Error) {
        state_ = Error;
        status_ = ERR_STALLED_PKT;
    }
    return ControlReply::stall();
}

ControlReply DfuModel::download(std::span<const std::uint8_t> data) {
    if ((state_ != Idle && state_ != DnloadIdle) || (config_.attributes & CAN_DOWNLOAD) == 0) {
        return refuse();
    }
    // A zero-length download starts manifestation. Its counts are loaded from the configured ones,
    // and a pending hold applies to this manifestation only.
    if (data.empty()) {
        state_ = ManifestSync;
        manifest_left_ = manifest_polls_;
        silent_left_ = silent_polls_;
        manifestation_held_ = std::exchange(hold_next_manifestation_, false);
        return ControlReply::ack();
    }
    // A scripted failure applies to this block alone. The failed block is not stored, and the
    // failure shows on a later status poll.
    block_failure_ = std::exchange(next_block_failure_, std::nullopt);
    if (!block_failure_) {
        // The first block after Idle starts a new image, and later blocks, sent from DnloadIdle,
        // append to it. Idle, 3 bytes, a poll, then 2 bytes leaves 5 bytes of firmware.
        if (state_ == Idle) {
            firmware_.clear();
        }
        firmware_.insert(firmware_.end(), data.begin(), data.end());
    }
    state_ = DnloadSync;
    busy_left_ = busy_polls_;
    return ControlReply::ack();
}

ControlReply DfuModel::status() {
    // Scripted answers go out verbatim, ahead of the state machine, and change no state.
    if (!scripted_.empty()) {
        Bytes answer = std::move(scripted_.front());
        scripted_.pop_front();
        return ControlReply::ack(std::move(answer));
    }
    if (state_ == DnloadSync || state_ == Dnbusy) {
        // A negative count reports busy on every poll. With busy_polls 2, the polls report Dnbusy,
        // Dnbusy, then DnloadIdle, or Error when the block failed.
        if (busy_left_ != 0) {
            if (busy_left_ > 0) {
                --busy_left_;
            }
            state_ = Dnbusy;
        } else if (block_failure_) {
            state_ = Error;
            status_ = *std::exchange(block_failure_, std::nullopt);
        } else {
            state_ = DnloadIdle;
        }
    } else if (state_ == ManifestSync || state_ == Manifest) {
        // A held manifestation stays in Manifest until release_manifestation. Silent polls then
        // get no reply, and only after them does the manifest countdown run, where a negative
        // count never ends.
        if (manifestation_held_) {
            state_ = Manifest;
            return ControlReply::ack(status_answer(HELD_POLL_TIMEOUT));
        }
        if (silent_left_ > 0) {
            --silent_left_;
            return ControlReply::silence();
        }
        if (manifest_left_ != 0) {
            if (manifest_left_ > 0) {
                --manifest_left_;
            }
            state_ = Manifest;
        } else {
            state_ = manifest_end_;
        }
    }
    // The answer is built after the state changes, so it carries the new state.
    return ControlReply::ack(status_answer(poll_timeout_));
}

ControlReply DfuModel::abort() {
    if (state_ != Idle && state_ != DnloadIdle && state_ != UploadIdle) {
        return refuse();
    }
    state_ = Idle;
    return ControlReply::ack();
}

Bytes DfuModel::status_answer(std::uint32_t poll_timeout) const {
    // Six bytes: the status, the poll timeout as 24 bits in little-endian order (1000 gives E8 03
    // 00), the state, and string index 0.
    return {status_,
            static_cast<std::uint8_t>(poll_timeout),
            static_cast<std::uint8_t>(poll_timeout >> 8),
            static_cast<std::uint8_t>(poll_timeout >> 16),
            state_,
            0};
}

ControlReply DfuModel::upload(const ControlSetup& setup) {
    if ((state_ != Idle && state_ != UploadIdle) || (config_.attributes & CAN_UPLOAD) == 0) {
        return refuse();
    }
    if (state_ == Idle) {
        upload_offset_ = 0;
        state_ = UploadIdle;
    }
    const std::size_t n = std::min<std::size_t>(setup.length, firmware_.size() - upload_offset_);
    const auto begin = firmware_.begin() + static_cast<std::ptrdiff_t>(upload_offset_);
    Bytes block(begin, begin + static_cast<std::ptrdiff_t>(n));
    upload_offset_ += n;
    // A short block ends the upload. Firmware of 100 bytes read 64 at a time gives 64 and then 36,
    // returning to Idle, while 128 bytes need a third, empty block.
    if (n < setup.length) {
        state_ = Idle;
    }
    return ControlReply::ack(std::move(block));
}

int DfuModel::reset() {
    std::optional<qmx::clock::Duration> delay;
    std::function<void(Bus&)> come_back;
    std::function<void(UsbPort&)> reset_action;
    {
        std::lock_guard lock(mutex_);
        delay = return_delay_;
        come_back = come_back_;
        reset_action = reset_action_;
    }
    // An on_reset action is used before return_after_reset, and a plain leave() happens only when
    // neither is set.
    if (reset_action) {
        reset_action(*port);
    } else if (delay) {
        port->leave_and_return(*delay, std::move(come_back));
    } else {
        port->leave();
    }
    return 0;
}

}  // namespace vdev
