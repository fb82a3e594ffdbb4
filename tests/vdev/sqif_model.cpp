/*
 * Models the SQIF loader's command protocol as a HID model. write() takes each output report,
 * records its command and passes it to the optional hook. RESET runs the reset action, or leaves
 * the bus if none is set. Every other command is applied to the partition state by execute() and
 * answered through port->push_input with status reports, unless a scripted answer replaces them or
 * stay_busy makes keep_busy send busy reports on the bench clock for good. All state sits under
 * mutex_, and the hook and reset action are called only after it is released.
 */
#include "sqif_model.hpp"

#include <algorithm>
#include <chrono>

#include "bus.hpp"

namespace vdev {
namespace {

constexpr std::uint8_t PROBE = 0;
constexpr std::uint8_t RESET = 1;
constexpr std::uint8_t ERASE_PARTITION = 2;
constexpr std::uint8_t WRITE = 3;
constexpr std::uint8_t MANIFEST = 5;

constexpr std::uint8_t DONE = 0;
constexpr std::uint8_t BUSY = 1;
constexpr std::uint8_t FAILED = 2;

// The gap between busy reports for a command registered with stay_busy, measured on the bench
// clock rather than wall time.
constexpr std::chrono::milliseconds BUSY_POLL{5};

// Output report 1 of up to 1022 bytes, input report 2 of 2 bytes.
Bytes sqif_report_descriptor() {
    return {
        0x06, 0x00, 0xFF,  // usage page: vendor defined
        0x09, 0x01,        // usage 1
        0xA1, 0x01,        // collection: application
        0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,  // bytes
        0x85, 0x01, 0x09, 0x02, 0x96, 0xFE, 0x03, 0x91, 0x02,  // report 1, output: 1022 bytes
        0x85, 0x02, 0x09, 0x03, 0x95, 0x02, 0x81, 0x02,        // report 2, input: 2 bytes
        0xC0,
    };
}

}  // namespace

HidDescription SqifModel::description() {
    HidDescription d{0x0A12, 0x1012};
    d.product = "Virtual SQIF loader";
    d.report_descriptor = sqif_report_descriptor();
    return d;
}

bool SqifModel::write(std::span<const std::uint8_t> report) {
    // A report shorter than two bytes, or whose first byte is not 1, is refused with false before
    // anything is recorded.
    if (report.size() < 2 || report[0] != 0x01) {
        return false;
    }
    const std::uint8_t command = report[1];
    std::function<void(std::uint8_t)> hook;
    std::function<void(HidPort&)> reset_action;
    {
        // The hook and reset action are copied under the lock and called after it is released, so
        // either can call back into the model (on_command, answer_next, commands) without locking
        // the non-recursive mutex_ twice.
        std::lock_guard lock(mutex_);
        commands_.push_back(command);
        hook = hook_;
        reset_action = reset_action_;
    }
    if (hook) {
        hook(command);
    }
    // RESET skips execute, scripted answers and stay_busy, and gets no status report; with no
    // action set, leave() during the request defers the departure until the request completes.
    if (command == RESET) {
        if (reset_action) {
            reset_action(*port);
        } else {
            port->leave();
        }
        return true;
    }
    // The payload is whatever follows the report ID and the command byte.
    const bool accepted = execute(command, report.subspan(2));

    // For example, an accepted WRITE yields {0x02, 3, 0} and a refused one yields {0x02, 3, 2}.
    std::vector<Bytes> answer{status(command, accepted ? DONE : FAILED)};
    bool busy_forever = false;
    {
        std::lock_guard lock(mutex_);
        // A scripted answer is used only once and replaces the status whether or not execute
        // accepted the command.
        if (auto scripted = scripted_.find(command); scripted != scripted_.end()) {
            answer = std::move(scripted->second);
            scripted_.erase(scripted);
        }
        // stay_busy takes precedence: a scripted answer consumed just above is then never pushed.
        busy_forever = std::find(always_busy_.begin(), always_busy_.end(), command) != always_busy_.end();
    }
    if (busy_forever) {
        keep_busy(command);
        return true;
    }
    for (Bytes& report_out : answer) {
        port->push_input(std::move(report_out));
    }
    return true;
}

// Each run pushes one BUSY report and schedules itself again after BUSY_POLL, so DONE or FAILED
// never follows.
void SqifModel::keep_busy(std::uint8_t command) {
    port->push_input(status(command, BUSY));
    port->bus().clock().after(BUSY_POLL, [this, command] { keep_busy(command); });
}

// The whole switch runs under mutex_, so the flash state changes atomically with respect to the
// accessors.
bool SqifModel::execute(std::uint8_t command, std::span<const std::uint8_t> data) {
    std::lock_guard lock(mutex_);
    switch (command) {
        case PROBE:
            return data.empty();
        case ERASE_PARTITION:
            // Erase takes exactly the single byte 0x00, which is partition 0. It empties the
            // partition, opens it to writes and clears any earlier manifest.
            if (data.size() != 1 || data[0] != 0x00) {
                return false;
            }
            partition_.clear();
            erased_ = true;
            manifested_ = false;
            return true;
        case WRITE: {
            // WRITE needs an erase with no manifest since. Its payload starts with a big-endian
            // 16-bit length.
            if (data.size() < 2 || !erased_ || manifested_) {
                return false;
            }
            // Example: data {0x00, 0x03, a, b, c} gives length 3, which equals 5 - 2, so a, b and
            // c are appended.
            const std::size_t length = (std::size_t{data[0]} << 8) | data[1];
            if (length != data.size() - 2) {
                return false;
            }
            partition_.insert(partition_.end(), data.begin() + 2, data.end());
            return true;
        }
        case MANIFEST:
            // MANIFEST needs exactly the byte 0x03 and a prior erase; it does not require any
            // write, so the partition may be empty.
            if (data.size() != 1 || data[0] != 0x03 || !erased_) {
                return false;
            }
            manifested_ = true;
            return true;
        // RESET returns before reaching execute, so only unknown commands end up here.
        default:
            return false;
    }
}

void SqifModel::answer_next(std::uint8_t command, std::vector<Bytes> reports) {
    std::lock_guard lock(mutex_);
    // A second call for the same command replaces the first script; only the next matching command
    // consumes it.
    scripted_[command] = std::move(reports);
}

void SqifModel::stay_busy(std::uint8_t command) {
    std::lock_guard lock(mutex_);
    // Only membership is checked, so adding a command twice has no further effect.
    always_busy_.push_back(command);
}

void SqifModel::on_command(std::function<void(std::uint8_t)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

void SqifModel::on_reset(std::function<void(HidPort&)> action) {
    std::lock_guard lock(mutex_);
    reset_action_ = std::move(action);
}

std::vector<std::uint8_t> SqifModel::commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

Bytes SqifModel::partition() const {
    std::lock_guard lock(mutex_);
    return partition_;
}

bool SqifModel::erased() const {
    std::lock_guard lock(mutex_);
    return erased_;
}

bool SqifModel::manifested() const {
    std::lock_guard lock(mutex_);
    return manifested_;
}

}  // namespace vdev
