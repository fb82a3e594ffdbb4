#pragma once

// The maker's device as one physical device in every mode: the BTM, DFU, SQIF
// and DSP models are its four faces, and their state (PS store, firmware,
// external flash, DSP memory) persists while it restarts. Each restart makes it
// leave the bus and come back, after a delay of bench time, in the mode the
// restart leads to:
//
//   from  restart                                  back in
//   BTM   reset message                            BTM
//   BTM   DFU detach (with the USB reset when      DFU
//         the device will not detach by itself)
//   BTM   mode key written with 5 / with 1         SQIF / DSP
//   DFU   USB reset                                BTM
//   SQIF  command 1                                BTM
//   DSP   command 6                                BTM

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "btm_model.hpp"
#include "bus.hpp"
#include "clock.hpp"
#include "device.hpp"
#include "dfu_model.hpp"
#include "dsp_model.hpp"
#include "sqif_model.hpp"

namespace vdev {

class MovingDevice {
public:
    using OperationMode = qmx::device::OperationMode;

    // How long the device stays away while it restarts, unless told otherwise.
    static constexpr qmx::clock::Duration DEFAULT_RETURN_DELAY = std::chrono::seconds(1);
    // Its product IDs under the maker's vendor ID: BTM even, DFU the next odd one.
    static constexpr std::uint16_t BTM_PRODUCT_ID = 0x0002;
    static constexpr std::uint16_t DFU_PRODUCT_ID = BTM_PRODUCT_ID | 1;

    struct Config {
        // Download, upload and will-detach; without will-detach (0x03) the device
        // waits for the USB reset after the detach.
        std::uint8_t dfu_attributes = 0x0B;
        std::uint16_t transfer_size = 1024;
        // The bus slot it takes each time it comes back, which fixes where libusb lists it.
        int slot = 1;
    };

    // Plugs the device into `bus` in `start` (not NA). The bus must outlive it.
    MovingDevice(Bus& bus, OperationMode start, Config config);
    MovingDevice(Bus& bus, OperationMode start) : MovingDevice(bus, start, Config{}) {}
    MovingDevice(const MovingDevice&) = delete;
    MovingDevice& operator=(const MovingDevice&) = delete;
    ~MovingDevice();

    // Knobs; each may be set at any time and holds until set again.
    void set_return_delay(qmx::clock::Duration delay);
    // Restarts are taken but the device stays on the bus: its old handle keeps answering.
    void never_leave(bool never);
    // The device leaves on its next restart and stays away.
    void never_return(bool never);
    // The device's next return waits for release_return() in place of the delay.
    void hold_next_return();
    // Brings the device whose return is held back in the mode its restart led
    // to; does nothing while no return is held.
    void release_return();
    // The next return shows `mode` in place of the one the restart leads to.
    void return_next_in(OperationMode mode);
    // The first `count` opens after the next return fail: BTM and DFU refuse the
    // claim (busy), DSP reports not ready, and SQIF shows its USB node without the
    // HID node for `count` enumeration pauses.
    void fail_next_opens(int count);

    // Comes back on the bus now in `mode`, as a device that vanished does once it
    // has started again. It must not be on the bus.
    void return_now(OperationMode mode);

    // The mode it shows on the bus, from before any client can find it there;
    // NA while it is away.
    OperationMode mode() const;
    // The node of its latest appearance on the bus.
    Port& port() const;
    UsbPort& usb_port() const;
    HidPort& hid_port() const;

    BtmModel& btm() const;
    DfuModel& dfu() const;
    SqifModel& sqif() const;
    DspModel& dsp() const;

    // Every appearance on the bus ("BTM up", ...) and, after each, the requests
    // the device saw in that mode, one line each: "PS get 02ad", "PS set 02ad
    // [0005]", "reset message", "DFU detach", "USB reset", "DFU dnload 0 (1024)",
    // "DFU getstatus", "DFU upload 3", "DFU clrstatus", "DFU abort", "SQIF command 2",
    // "DSP command 6", "DSP status", "DSP sector in", "DSP sector out".
    // Claims, releases and interrupt transfers are left out.
    std::vector<std::string> record() const;
    // Forgets the record so far; the next lines are those of later requests.
    void clear_record();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace vdev
