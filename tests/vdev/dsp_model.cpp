/*
 * Models the DSP firmware's feature-report protocol over 4 MiB of memory that starts erased to
 * 0xFF. send_feature takes command reports, records each one and runs it through run(), except the
 * reset command, which goes to the port once the lock is released. Sector reports either feed the
 * write in progress or are served by get_feature from the read in progress. A write becomes memory
 * only when a later verify command matches its address, length and CRC. Status reads see busy
 * first, then scripted values, then the status that the last erase or verify left.
 */
#include "dsp_model.hpp"

#include <algorithm>

#include "device/context.hpp"
#include "port.hpp"
#include "support/reference_crc.hpp"

namespace vdev {
namespace {

constexpr std::size_t STATUS_REPORT_SIZE = 18;
constexpr std::size_t SECTOR_REPORT_SIZE = 0x802;
constexpr std::size_t SECTOR_DATA = 2048;

// Words travel as two 16-bit halves, high half first, each half low byte first: 0x11223344 becomes
// 22 11 44 33.
void put_word(Bytes& out, std::size_t offset, std::uint32_t value) {
    out[offset] = static_cast<std::uint8_t>(value >> 16);
    out[offset + 1] = static_cast<std::uint8_t>(value >> 24);
    out[offset + 2] = static_cast<std::uint8_t>(value);
    out[offset + 3] = static_cast<std::uint8_t>(value >> 8);
}

// Exact inverse of put_word, so a word the host packs the same way reads back unchanged.
std::uint32_t get_word(std::span<const std::uint8_t> in, std::size_t offset) {
    return static_cast<std::uint32_t>(in[offset + 2]) | static_cast<std::uint32_t>(in[offset + 3]) << 8 |
           static_cast<std::uint32_t>(in[offset]) << 16 | static_cast<std::uint32_t>(in[offset + 1]) << 24;
}

}  // namespace

HidDescription dsp_description(std::string serial) {
    HidDescription description{qmx::device::MAKER_VENDOR_ID, 0x0001, std::move(serial)};
    description.product = "Virtual DSP";
    return description;
}

DspModel::DspModel() : memory_(MEMORY_SIZE, 0xFF) {}

std::optional<Bytes> DspModel::get_feature(std::uint8_t report_id, std::size_t) {
    std::lock_guard lock(mutex_);
    if (report_id == 1) {
        Bytes answer(STATUS_REPORT_SIZE, 0);
        answer[0] = status_report_id_;
        put_word(answer, 2, next_status());
        return answer;
    }
    if (report_id == 2) {
        Bytes answer(SECTOR_REPORT_SIZE, 0);
        answer[0] = 2;
        // Each report carries at most 2048 bytes of the read. Once read_left_ reaches zero,
        // further sector reads answer all-zero data.
        const std::uint32_t part = std::min<std::uint32_t>(read_left_, SECTOR_DATA);
        for (std::uint32_t i = 0; i < part; ++i) {
            // Byte pairs are swapped, so memory byte 0 goes out second and byte 1 first; bytes
            // past the end of memory read as 0.
            const std::uint32_t address = (read_address_ + i) ^ 1;  // pair order on the wire
            answer[2 + i] = address < MEMORY_SIZE ? memory_[address] : 0;
        }
        read_address_ += part;
        read_left_ -= part;
        return answer;
    }
    return std::nullopt;
}

bool DspModel::send_feature(std::span<const std::uint8_t> report) {
    bool reset = false;
    std::function<void(HidPort&)> reset_action;
    {
        std::lock_guard lock(mutex_);
        // A command report needs the 0xAA marker and at least 18 bytes. Anything that is neither a
        // command nor a full sector report returns false, and the port answers that with EIO.
        if (report.size() >= STATUS_REPORT_SIZE && report[0] == 1 && report[1] == 0xAA) {
            const Command command{get_word(report, 2), get_word(report, 6), get_word(report, 10), get_word(report, 14)};
            commands_.push_back(command);
            // Code 6 is only recorded, not run, so run() never sees a reset.
            if (command.code == 6) {
                reset = true;
                reset_action = reset_action_;
            } else {
                run(command);
            }
        } else if (report.size() == SECTOR_REPORT_SIZE && report[0] == 2) {
            // Sector data that arrives with no write in progress is accepted but dropped.
            if (write_) {
                // Taking the smaller of the two keeps the subtraction from wrapping once received_
                // already holds the full length. Bytes past the length are ignored.
                const std::size_t want = write_->argument2 - std::min<std::size_t>(write_->argument2, received_.size());
                const std::size_t part = std::min(want, SECTOR_DATA);
                received_.insert(received_.end(), report.begin() + 2, report.begin() + 2 + static_cast<std::ptrdiff_t>(part));
                // Flipping the low bit of the last byte taken is enough to make the verify's CRC
                // miss.
                if (corrupt_ && part > 0) {
                    received_.back() ^= 1;
                }
                data_bytes_received_ += part;
            }
        } else {
            return false;
        }
    }
    // The device restarts after taking the command; the port may not be locked for that.
    if (reset && reset_action) {
        reset_action(*port);
    } else if (reset) {
        port->leave();
    }
    return true;
}

void DspModel::run(const Command& command) {
    switch (command.code) {
    case 1: {
        const auto end = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(std::uint64_t{command.argument1} + command.argument2, MEMORY_SIZE));
        if (command.argument1 < end) {
            std::fill(memory_.begin() + command.argument1, memory_.begin() + end, 0xFF);
        }
        status_ = READY;
        break;
    }
    case 2:
        read_address_ = command.argument1;
        read_left_ = command.argument2;
        break;
    case 3:
        write_ = command;
        received_.clear();
        break;
    case 0x0B: {
        // Memory is written only when the data came whole and its CRC-16/UMTS matches argument3.
        // Either way the write ends here, and another sector needs a new write command.
        const bool matches = write_ && write_->argument1 == command.argument1 &&
                             write_->argument2 == command.argument2 && received_.size() == command.argument2 &&
                             qmx::testing::reference_crc16_umts(received_) == command.argument3;
        if (matches) {
            for (std::size_t i = 0; i < received_.size(); ++i) {
                // Uses the same pair swap as reads, so a round trip returns the original bytes.
                const std::size_t address = (command.argument1 + i) ^ 1;
                if (address < MEMORY_SIZE) {
                    memory_[address] = received_[i];
                }
            }
        }
        status_ = matches ? READY : CRC_ERROR;
        write_.reset();
        break;
    }
    default:
        break;
    }
}

std::uint32_t DspModel::next_status() {
    // While busy, the device answers 0 and scripted statuses wait, unconsumed.
    if (busy_) {
        return 0;
    }
    if (!scripted_.empty()) {
        const std::uint32_t status = scripted_.front();
        scripted_.pop_front();
        return status;
    }
    return status_;
}

void DspModel::script_statuses(std::vector<std::uint32_t> statuses) {
    std::lock_guard lock(mutex_);
    scripted_.assign(statuses.begin(), statuses.end());
}

void DspModel::stay_busy(bool busy) {
    std::lock_guard lock(mutex_);
    busy_ = busy;
}

void DspModel::answer_status_with_id(std::uint8_t report_id) {
    std::lock_guard lock(mutex_);
    status_report_id_ = report_id;
}

void DspModel::corrupt_received_data(bool corrupt) {
    std::lock_guard lock(mutex_);
    corrupt_ = corrupt;
}

void DspModel::on_reset(std::function<void(HidPort&)> action) {
    std::lock_guard lock(mutex_);
    reset_action_ = std::move(action);
}

// Scripted statuses, busy, the recorded commands and the memory all survive a restart.
void DspModel::restart() {
    std::lock_guard lock(mutex_);
    status_ = READY;
    read_left_ = 0;
    write_.reset();
    received_.clear();
}

Bytes DspModel::memory(std::uint32_t address, std::size_t length) const {
    std::lock_guard lock(mutex_);
    return Bytes(memory_.begin() + address, memory_.begin() + address + static_cast<std::ptrdiff_t>(length));
}

void DspModel::load(std::uint32_t address, const Bytes& bytes) {
    std::lock_guard lock(mutex_);
    std::copy(bytes.begin(), bytes.end(), memory_.begin() + address);
}

std::vector<DspModel::Command> DspModel::commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

std::size_t DspModel::data_bytes_received() const {
    std::lock_guard lock(mutex_);
    return data_bytes_received_;
}

}  // namespace vdev
