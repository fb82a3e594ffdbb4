#pragma once

// The device in DSP mode: 4 MiB of DSP memory behind the status, command and
// sector feature reports, as the firmware answers them.

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hid_port.hpp"

namespace vdev {

HidDescription dsp_description(std::string serial = "DSP0001");

class DspModel final : public HidModel {
public:
    static constexpr std::uint32_t MEMORY_SIZE = 0x400000;
    static constexpr std::uint32_t READY = 9;
    static constexpr std::uint32_t CRC_ERROR = 10;

    struct Command {
        std::uint32_t code;
        std::uint32_t argument1;
        std::uint32_t argument2;
        std::uint32_t argument3;

        friend bool operator==(const Command&, const Command&) = default;
    };

    DspModel();

    std::optional<Bytes> get_feature(std::uint8_t report_id, std::size_t length) override;
    bool send_feature(std::span<const std::uint8_t> report) override;

    // Statuses answered one per status read, ahead of the device's own.
    void script_statuses(std::vector<std::uint32_t> statuses);
    // A busy device answers 0 to every status read.
    void stay_busy(bool busy);
    // The report ID that status answers carry.
    void answer_status_with_id(std::uint8_t report_id);
    // Flips a bit in each sector report the device receives from now on.
    void corrupt_received_data(bool corrupt);
    // What the reset command does; leaving the bus unless set.
    void on_reset(std::function<void(HidPort&)> action);
    // The device starts again: ready, with no read or write in progress; the memory is kept.
    void restart();

    Bytes memory(std::uint32_t address, std::size_t length) const;
    void load(std::uint32_t address, const Bytes& bytes);
    std::vector<Command> commands() const;
    // Data bytes that arrived in sector reports, within the length of their write command.
    std::size_t data_bytes_received() const;

private:
    std::uint32_t next_status();
    void run(const Command& command);

    mutable std::mutex mutex_;
    Bytes memory_;
    std::uint32_t status_ = READY;
    std::deque<std::uint32_t> scripted_;
    bool busy_ = false;
    std::uint8_t status_report_id_ = 1;
    bool corrupt_ = false;
    std::function<void(HidPort&)> reset_action_;
    std::vector<Command> commands_;
    std::size_t data_bytes_received_ = 0;

    // The read in progress: where the next sector report's data comes from and how much is left.
    std::uint32_t read_address_ = 0;
    std::uint32_t read_left_ = 0;
    // The write in progress: its command and the data bytes as they travelled.
    std::optional<Command> write_;
    Bytes received_;
};

}  // namespace vdev
