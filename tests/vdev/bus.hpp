#pragma once

// The virtual device bench: a USB bus in a umockdev testbed on which tests plug
// and unplug virtual devices that the real libusb and hidapi then find, open
// and talk to. The process must run under umockdev's preload library.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <umockdev.h>
}

#include "descriptors.hpp"
#include "hid_port.hpp"
#include "uevent_clients.hpp"
#include "usb_port.hpp"
#include "virtual_clock.hpp"

namespace vdev {

// What the bench changes in the process's environment (libusb's log level, its
// library for the processes it starts, and room for the testbed's own
// variable), done once per process while the bench has started no thread;
// every Bus calls it before it starts any.
void prepare_environment();

class Bus {
public:
    // Virtual: bench time is a VirtualClock installed as the library's clock for
    // the bus's life. Real: bench time is the steady clock, for child processes.
    enum class Time { Virtual, Real };

    explicit Bus(Time time = Time::Virtual);
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;
    ~Bus();

    // What the plugger does to a new port once it answers on its node, before
    // any client can find the device: scripted faults, and the plugger's own
    // record of the arrival, go in here, so that no client meets the device
    // without them.
    using PrepareUsb = std::function<void(UsbPort&)>;
    using PrepareHid = std::function<void(HidPort&)>;

    // Plugs a device into `slot` (1 to 89; 0 takes the lowest free one). libusb lists
    // the devices present when its context starts in ascending slot order; devices
    // plugged while a context runs come ahead of those, the newest first.
    UsbPort& plug(UsbDescription description, std::shared_ptr<UsbModel> model = nullptr, int slot = 0,
                  const PrepareUsb& prepare = {});
    // A HID device: its USB device node (class 0, one HID interface) with a hidraw
    // node below it, found by the HID layer once `prepare` has run.
    HidPort& plug_hid(HidDescription description, std::shared_ptr<HidModel> model = nullptr, int slot = 0,
                      const PrepareHid& prepare = {});
    void unplug(Port& port);

    // Runs `action` after `delay` of bench time.
    void after(qmx::clock::Duration delay, std::function<void(Bus&)> action);

    VirtualClock& clock();
    UMockdevTestbed* testbed() const { return testbed_; }
    // The testbed's root directory, where its /dev and /sys are.
    const std::string& root() const { return root_; }

    // What the test left behind: open handles, claimed interfaces, and libusb
    // devices still referenced or open when a libusb context ended.
    std::vector<std::string> leaks() const;

private:
    friend class Port;
    void remove_from_sysfs(Port& port);
    int take_slot(int slot);
    void add_records(const std::string& records);
    UsbPort& plug_usb_node(UsbDescription description, std::shared_ptr<UsbModel> model, int slot,
                           const PrepareUsb& prepare);
    void run_real_timers();

    UMockdevTestbed* testbed_;
    std::string root_;
    UeventClients uevent_clients_;
    Time time_;
    std::unique_ptr<VirtualClock> clock_;
    mutable std::recursive_mutex mutex_;
    std::vector<std::unique_ptr<Port>> ports_;
    std::map<int, Port*> slots_;
    int next_device_number_ = 2;
    int next_hidraw_ = 0;
    std::size_t libusb_log_start_;

    struct RealTimer {
        std::chrono::steady_clock::time_point due;
        std::function<void()> action;
    };
    std::mutex timers_mutex_;
    std::condition_variable timers_changed_;
    std::vector<RealTimer> real_timers_;
    bool stopping_ = false;
    std::thread timer_thread_;
};

}  // namespace vdev
