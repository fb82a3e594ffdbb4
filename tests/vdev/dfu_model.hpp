#pragma once

// The device in DFU mode: the maker's vendor ID with an odd product ID, one DFU
// interface with its functional descriptor, and the USB DFU 1.1 state machine
// behind it, with a firmware store that downloads fill and uploads read. It
// answers DFU_GETSTATE and DFU_ABORT too, as DFU 1.1 requires.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "usb_port.hpp"

namespace vdev {

class DfuModel final : public UsbModel {
public:
    // DFU 1.1 states and status codes the model uses.
    enum State : std::uint8_t {
        Idle = 2,
        DnloadSync = 3,
        Dnbusy = 4,
        DnloadIdle = 5,
        ManifestSync = 6,
        Manifest = 7,
        ManifestWaitReset = 8,
        UploadIdle = 9,
        Error = 10,
    };
    // DFU 1.1 class requests.
    enum Request : std::uint8_t {
        Detach = 0,
        Dnload = 1,
        Upload = 2,
        GetStatus = 3,
        ClrStatus = 4,
        GetState = 5,
        Abort = 6,
    };
    static constexpr std::uint8_t ERR_STALLED_PKT = 0x0F;
    static constexpr int FOREVER = -1;

    struct Config {
        std::uint16_t product_id = 0x0011;
        std::uint8_t interface = 0;
        std::uint8_t attributes = 0x0B;  // download, upload, will detach
        std::uint16_t transfer_size = 1024;
    };

    explicit DfuModel(Config config);
    DfuModel() : DfuModel(Config{}) {}

    UsbDescription description() const;
    const Config& config() const { return config_; }

    void set_firmware(Bytes firmware);
    Bytes firmware() const;
    std::uint8_t state() const;
    void set_poll_timeout(std::uint32_t milliseconds);
    // How many status requests of each block answer dnBUSY first; `FOREVER` never ends.
    void set_busy_polls(int polls);
    // How many status requests during manifestation answer dfuMANIFEST first.
    void set_manifest_polls(int polls);
    // How many status requests during manifestation go unanswered first (each
    // costs the host its transfer time-out in real time).
    void set_manifest_silent_polls(int polls);
    // Where manifestation ends: ManifestWaitReset or Idle.
    void set_manifest_end(State state);
    // The next manifestation answers dfuMANIFEST, asking for polls
    // HELD_POLL_TIMEOUT apart, until release_manifestation(); a restart ends it.
    void hold_next_manifestation();
    // Lets a held manifestation go on; does nothing while none is held.
    void release_manifestation();
    static constexpr std::uint32_t HELD_POLL_TIMEOUT = 20;  // milliseconds
    // The next block is refused: the status request that ends it (after its
    // busy polls) finds the device in dfuERROR with this status.
    void fail_next_block(std::uint8_t status);
    // Raw answers given, in order, to the next status requests in place of the state machine's.
    void script_status(Bytes answer);
    // What a USB reset does: leave the bus (so the reset fails with ENODEV), and
    // with a hook come back as it says.
    void return_after_reset(qmx::clock::Duration delay, std::function<void(Bus&)> come_back);
    // What a USB reset does in place of leaving the bus.
    void on_reset(std::function<void(UsbPort&)> action);
    // The device starts again: the state machine is back in dfuIDLE with no error,
    // and the firmware is kept.
    void restart();

    ControlReply control(const ControlSetup& setup, std::span<const std::uint8_t> data) override;
    int reset() override;

private:
    ControlReply download(std::span<const std::uint8_t> data);
    ControlReply status();
    ControlReply upload(const ControlSetup& setup);
    // Back to dfuIDLE from the states that allow it; elsewhere a stall, and dfuERROR.
    ControlReply abort();
    // A request the state does not allow: a stall, and dfuERROR.
    ControlReply refuse();
    Bytes status_answer(std::uint32_t poll_timeout) const;

    const Config config_;
    mutable std::mutex mutex_;
    Bytes firmware_;
    std::uint8_t state_ = Idle;
    std::uint8_t status_ = 0;
    std::uint32_t poll_timeout_ = 0;
    int busy_polls_ = 0;
    int busy_left_ = 0;
    int manifest_polls_ = 0;
    int manifest_left_ = 0;
    int silent_polls_ = 0;
    int silent_left_ = 0;
    State manifest_end_ = ManifestWaitReset;
    bool hold_next_manifestation_ = false;
    bool manifestation_held_ = false;
    std::optional<std::uint8_t> next_block_failure_;
    std::optional<std::uint8_t> block_failure_;  // of the block being written
    std::deque<Bytes> scripted_;
    std::size_t upload_offset_ = 0;
    std::optional<qmx::clock::Duration> return_delay_;
    std::function<void(Bus&)> come_back_;
    std::function<void(UsbPort&)> reset_action_;
};

}  // namespace vdev
