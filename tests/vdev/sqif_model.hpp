#pragma once

// The device in SQIF mode: a HID device that takes command output reports and
// answers with 3-byte status input reports, in front of an external flash whose
// partition 0 is erased, written in order and manifested.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <vector>

#include "descriptors.hpp"
#include "hid_port.hpp"

namespace vdev {

class SqifModel final : public HidModel {
public:
    // The device as the HID layer lists it: vendor 0x0A12, product 0x1012.
    static HidDescription description();

    static Bytes status(std::uint8_t command, std::uint8_t status) { return {0x02, command, status}; }

    bool write(std::span<const std::uint8_t> report) override;

    // The reports that answer the next `command` in place of its usual status,
    // in order; none leaves the command without an answer. The command still
    // acts on the flash.
    void answer_next(std::uint8_t command, std::vector<Bytes> reports);
    // Every later `command` is answered with busy, one report for each 5 ms of
    // bench time from its arrival: the device never finishes it.
    void stay_busy(std::uint8_t command);
    // Called with each command as it arrives, before it is answered.
    void on_command(std::function<void(std::uint8_t)> hook);
    // What the reset command does; leaving the bus unless set.
    void on_reset(std::function<void(HidPort&)> action);

    // The commands in the order they arrived.
    std::vector<std::uint8_t> commands() const;
    // What partition 0 holds: the written bytes since its last erase.
    Bytes partition() const;
    bool erased() const;
    bool manifested() const;

private:
    // The command's effect on the flash; false for a command the device refuses.
    bool execute(std::uint8_t command, std::span<const std::uint8_t> data);
    void keep_busy(std::uint8_t command);

    mutable std::mutex mutex_;
    std::vector<std::uint8_t> commands_;
    std::map<std::uint8_t, std::vector<Bytes>> scripted_;
    std::vector<std::uint8_t> always_busy_;
    std::function<void(std::uint8_t)> hook_;
    std::function<void(HidPort&)> reset_action_;
    Bytes partition_;
    bool erased_ = false;
    bool manifested_ = false;
};

}  // namespace vdev
