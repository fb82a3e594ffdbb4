#pragma once

// The device in BTM mode: its normal firmware, answering PS messages sent as
// class requests with GetResp messages on its interrupt IN endpoint, and
// leaving the bus when it is reset, detached or switched to another mode.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "bus.hpp"
#include "clock.hpp"
#include "device.hpp"
#include "usb_port.hpp"

namespace vdev {

// Where the firmware's two interfaces sit in its configuration.
struct BtmLayout {
    std::uint16_t product_id = 0x0002;
    std::uint8_t vendor_interface = 0;
    std::uint8_t dfu_interface = 1;
    std::uint8_t endpoint = 0x81;
    // Download, upload and will-detach.
    std::uint8_t dfu_attributes = 0x0B;
    std::uint16_t detach_timeout = 0x00FF;
};

// The vendor interface (class 0xFF, subclass 0x01, interrupt IN endpoint) and
// the DFU run-time interface (class 0xFE, subclass 0x01, protocol 1, with its
// functional descriptor), in that order.
UsbDescription btm_description(const BtmLayout& layout = {});

// A well-formed GetResp answer carrying `words` for `key`, its payload filled up
// to the 242 bytes a request's payload has.
Bytes ps_answer(std::uint16_t sequence, std::uint16_t key, std::span<const std::uint16_t> words);

class BtmModel final : public UsbModel {
public:
    static constexpr std::uint16_t MODE_PSKEY = 0x02AD;

    // Answers that break one of the host's answer checks each.
    enum class Malformation {
        TooShort,
        Header,
        HciLength,
        Marker,
        Operation,
        MessageLength,
        VariableId,
        Status,
        PayloadTooSmall,
        Key,
        WordCount,
    };

    explicit BtmModel(BtmLayout layout = {});
    // A device described otherwise, whose firmware still uses `layout`'s endpoint and interfaces.
    BtmModel(BtmLayout layout, UsbDescription description);

    // Plugs a BTM device with this model into the bus. With `stall_when_idle` a read
    // on the interrupt endpoint while the device has nothing to send stalls at
    // once instead of timing out after the host's 100 ms; the host's drain ends
    // on either, and tests are spared the wait.
    static UsbPort& plug(Bus& bus, std::shared_ptr<BtmModel> model, bool stall_when_idle = true, int slot = 0,
                         const Bus::PrepareUsb& prepare = {});

    const BtmLayout& layout() const { return layout_; }
    const UsbDescription& description() const { return description_; }

    void set_pskey(std::uint16_t key, std::vector<std::uint16_t> words);
    std::optional<std::vector<std::uint16_t>> pskey(std::uint16_t key) const;
    // The whole PS store, by key.
    std::map<std::uint16_t, std::vector<std::uint16_t>> pskeys() const;

    // Input the device had already sent when the host opened it, one transfer each.
    void queue_input(Bytes packet);
    // The device sends input for ever.
    void send_endlessly();
    // The next `count` PS requests are taken but never answered.
    void drop_answers(int count);
    // The next `count` answers are malformed. A write answered with a bad status
    // is refused: the key keeps its value.
    void malform_answers(Malformation malformation, int count = 1);
    void stall_when_idle(bool stall);
    // What shows itself on the bus `delay` after the device left it.
    void on_return(qmx::clock::Duration delay, std::function<void(Bus&)> come_back);
    // What the firmware does in place of leaving when it restarts into `next`: BTM
    // after the reset message, DFU after the detach, SQIF or DSP after the mode
    // key's switch word.
    void on_restart(std::function<void(UsbPort&, qmx::device::OperationMode next)> action);

    ControlReply control(const ControlSetup& setup, std::span<const std::uint8_t> data) override;
    std::optional<Bytes> interrupt_in(std::uint8_t endpoint) override;
    int reset() override;

private:
    struct Outgoing {
        Bytes packet;
        // The answer to a write that switches the mode: the mode the device restarts into once it is sent.
        std::optional<qmx::device::OperationMode> leave_for = std::nullopt;
    };

    ControlReply ps_message(std::span<const std::uint8_t> message);
    bool idle_read_stalls() const;
    void leave_bus(qmx::device::OperationMode next);

    BtmLayout layout_;
    UsbDescription description_;
    mutable std::mutex mutex_;
    std::map<std::uint16_t, std::vector<std::uint16_t>> store_;
    std::deque<Outgoing> outgoing_;
    bool endless_ = false;
    bool stall_when_idle_ = false;
    bool detach_pending_ = false;
    int answers_to_drop_ = 0;
    std::optional<Malformation> malformation_;
    int answers_to_malform_ = 0;
    qmx::clock::Duration return_delay_{};
    std::function<void(Bus&)> come_back_;
    std::function<void(UsbPort&, qmx::device::OperationMode)> restart_action_;
};

}  // namespace vdev
