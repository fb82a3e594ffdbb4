#pragma once

// The library's hold on the one supported device on the bus: which operation
// mode it is in, the transport of that mode, the mode switches with the
// enumeration that finds the device again after each restart, and every
// operation a user asks for by name.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "device/btm.hpp"
#include "device/context.hpp"
#include "device/dfu.hpp"
#include "device/dsp.hpp"
#include "device/error.hpp"
#include "device/progress.hpp"
#include "device/sqif.hpp"

namespace qmx::device {

// The numbers are what the C interface's status call returns.
enum class OperationMode : std::uint8_t { NA = 0, BTM = 1, DFU = 2, SQIF = 3, DSP = 4 };

// "NA", "BTM", "DFU", "SQIF" or "DSP"; "NA" for a number outside the modes.
std::string_view name(OperationMode mode) noexcept;

// Enumeration attempts of Device::open: one, without a pause.
inline constexpr unsigned OPEN_ATTEMPTS = 1;
// Enumeration attempts after a restart or a mode switch.
inline constexpr unsigned RESTART_ATTEMPTS = 60;
// The pause before every enumeration attempt but the first.
inline constexpr std::chrono::milliseconds ENUMERATION_PAUSE{500};
// Time-out of the status request that probes a DFU connection.
inline constexpr std::chrono::milliseconds DFU_PROBE_TIMEOUT{1000};
// How often a device in DFU mode that no request brings back to dfuIDLE (one
// waiting for its reset after a manifestation) is restarted and entered afresh
// before a transfer; a device still not idle then is refused.
inline constexpr unsigned DFU_IDLE_RESTARTS = 1;
// The single word written to the mode PS key to send the device into SQIF or DSP mode.
inline constexpr std::uint16_t SQIF_MODE_WORD = 5;
inline constexpr std::uint16_t DSP_MODE_WORD = 1;

// The transport of the current mode; the alternative's index is the mode's number.
using Connection = std::variant<std::monostate, BtmDevice, DfuDevice, SqifDevice, DspDevice>;

// One opened device on a borrowed Context, which must outlive it. Movable, not
// copyable; a moved-from Device holds no connection (NA).
//
// The mode switches (enter_btm, enter_dfu, enter_sqif, enter_dsp) are private:
// the transport they give lives inside the Device and is valid only until the
// Device's next operation, so no reference to it ever leaves the Device. The
// operations below are the only way to reach a transport.
class Device {
public:
    // A Device on `context`, found by one enumeration attempt in whatever mode
    // the device shows.
    static Result<Device> open(const Context& context);

    Device(Device&& other) noexcept;
    Device& operator=(Device&& other) noexcept;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    ~Device() = default;

    // Closes the connection (releasing claimed interfaces and the handle); the
    // Device is then in NA. Sends nothing, logs nothing.
    void close() noexcept;

    // The mode as far as the library knows it, without any I/O.
    OperationMode mode() const noexcept;
    // The mode in which the open connection answers its probe; NA when it does
    // not. Never fails and leaves the connection as it was.
    OperationMode status();
    // Restarts the device from its current mode and finds it again, in whatever
    // mode it comes back.
    Result<void> reset();

    // Reads `key` into the front of `buffer` in BTM mode; gives the number of words.
    Result<std::size_t> read_pskey(std::uint16_t key, std::span<std::uint16_t> buffer);
    Result<void> write_pskey(std::uint16_t key, std::span<const std::uint16_t> words);

    // The image operations: enter the mode, do the work, and restart the device
    // after success only (dump_btm restarts it whatever the upload gave).
    Result<void> flash_btm(std::span<const std::uint8_t> image, const ProgressCallback& progress);
    Result<std::vector<std::uint8_t>> dump_btm(const ProgressCallback& progress);
    Result<void> flash_sqif(std::span<const std::uint8_t> xuv, const ProgressCallback& progress);
    Result<void> flash_dsp(std::span<const std::uint8_t> ff, const ProgressCallback& progress);
    Result<void> write_dsp(std::uint32_t address, std::span<const std::uint8_t> data,
                           const ProgressCallback& progress);
    Result<void> read_dsp(std::uint32_t address, std::span<std::uint8_t> buffer, const ProgressCallback& progress);

private:
    explicit Device(const Context& context) noexcept : context_(&context) {}

    // Searches the bus in up to `attempts` attempts until the one supported
    // device is open, in whatever mode it shows.
    Result<void> enumerate(unsigned attempts);
    // Whether the open connection still answers; false in NA.
    bool probe();
    // Restarts the device without enumerating.
    Result<void> send_restart();

    // Bring the device into a mode and give that mode's transport, which stays
    // valid until the next call on this Device.
    Result<BtmDevice*> enter_btm();
    // Gives the DfuDevice in dfuIDLE, ready for a transfer from its start.
    Result<DfuDevice*> enter_dfu();
    // Into DFU mode, the device as it is found there.
    Result<DfuDevice*> switch_to_dfu();
    Result<SqifDevice*> enter_sqif();
    Result<DspDevice*> enter_dsp();
    // From BTM into SQIF or DSP mode by writing `mode_word` to the mode PS key.
    Result<void> switch_by_mode_key(OperationMode wanted, std::uint16_t mode_word);
    // The restart that follows a successful image operation; a failed `work` is
    // given back as it is.
    Result<void> restart_after(Result<void> work);

    const Context* context_;
    Connection connection_;
};

}  // namespace qmx::device
