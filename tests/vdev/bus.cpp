#include "bus.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <stdexcept>

#include <fmt/format.h>
#include <libusb.h>

namespace vdev {
namespace {

constexpr const char* CONTROLLER = "/sys/devices/pci0000:00/0000:00:14.0/usb1";
constexpr int BUS_NUMBER = 1;
// Two-digit port numbers, so that their sysfs paths sort as the numbers do.
constexpr int HIGHEST_PORT = 99;
constexpr int SLOT_COUNT = 89;
constexpr int USB_DEVICE_MAJOR = 189;
constexpr int HIDRAW_MAJOR = 240;
// Added and removed at once, to leave a free place in the environment's block.
constexpr const char* ENVIRONMENT_ROOM = "VDEV_ENVIRONMENT_ROOM";
// What names umockdev's preload library in LD_PRELOAD.
constexpr std::string_view UMOCKDEV_PRELOAD = "libumockdev-preload.so";

// libusb reports devices still referenced, or still open, only as warnings when
// its context ends; the bench collects them to fail the test that leaked.
std::mutex libusb_log_mutex;
std::vector<std::string> libusb_warnings;

void LIBUSB_CALL collect_libusb_log(libusb_context*, enum libusb_log_level level, const char* text) {
    if (level != LIBUSB_LOG_LEVEL_WARNING) {
        return;
    }
    std::lock_guard lock(libusb_log_mutex);
    libusb_warnings.emplace_back(text);
}

std::size_t start_libusb_log() {
    static const bool installed = [] {
        libusb_set_log_cb(nullptr, collect_libusb_log, LIBUSB_LOG_CB_GLOBAL);
        return true;
    }();
    (void)installed;
    std::lock_guard lock(libusb_log_mutex);
    return libusb_warnings.size();
}

// A new testbed, with the environment the bench needs set first: the testbed
// starts umockdev's worker thread, which reads the environment.
UMockdevTestbed* new_testbed() {
    prepare_environment();
    return umockdev_testbed_new();
}

std::string root_of(UMockdevTestbed* testbed) {
    gchar* root = umockdev_testbed_get_root_dir(testbed);
    std::string path(root);
    g_free(root);
    return path;
}

bool is_leak_warning(const std::string& text) {
    return text.find("still referenced") != std::string::npos ||
           text.find("left some devices open") != std::string::npos;
}

std::string usb_device_records(const std::string& syspath, const std::string& node, int device_number,
                               const UsbDescription& d) {
    const std::string descriptors = hex(sysfs_descriptors(d));
    const int minor = (BUS_NUMBER - 1) * 128 + device_number - 1;
    // As the kernel's, every attribute value ends with a line feed, and a string
    // attribute exists only for a string the device has.
    std::string strings;
    for (const auto& [index, name] : {std::pair{1, "manufacturer"}, {2, "product"}, {3, "serial"}}) {
        if (const std::string* text = described_string(d, static_cast<std::uint8_t>(index))) {
            strings += fmt::format("A: {}={}\\n\n", name, *text);
        }
    }
    return fmt::format(
        "P: {path}\n"
        "N: {node}={descriptors}\n"
        "E: DEVNAME=/dev/{node}\n"
        "E: DEVTYPE=usb_device\n"
        "E: DRIVER=usb\n"
        "E: PRODUCT={vendor:x}/{product:x}/{bcd:x}\n"
        "E: TYPE={cls}/{subcls}/{proto}\n"
        "E: BUSNUM={bus:03}\n"
        "E: DEVNUM={dev:03}\n"
        "E: MAJOR={major}\n"
        "E: MINOR={minor}\n"
        "E: SUBSYSTEM=usb\n"
        "A: busnum={bus}\\n\n"
        "A: devnum={dev}\\n\n"
        "A: speed=12\\n\n"
        "A: bConfigurationValue=1\\n\n"
        "A: bNumConfigurations={configs}\\n\n"
        "A: bDeviceClass={cls:02x}\\n\n"
        "A: idVendor={vendor:04x}\\n\n"
        "A: idProduct={product:04x}\\n\n"
        "A: bcdDevice={bcd:04x}\\n\n"
        "{strings}"
        "H: descriptors={descriptors}\n"
        "A: dev={major}:{minor}\\n\n\n",
        fmt::arg("path", syspath.substr(4)), fmt::arg("node", node), fmt::arg("descriptors", descriptors),
        fmt::arg("vendor", d.vendor_id), fmt::arg("product", d.product_id), fmt::arg("bcd", d.bcd_device),
        fmt::arg("cls", d.device_class), fmt::arg("subcls", d.device_subclass), fmt::arg("proto", d.device_protocol),
        fmt::arg("bus", BUS_NUMBER), fmt::arg("dev", device_number), fmt::arg("major", USB_DEVICE_MAJOR),
        fmt::arg("minor", minor), fmt::arg("configs", d.configurations.size()),
        fmt::arg("strings", strings));
}

UsbDescription usb_side_of(const HidDescription& hid) {
    const auto length = static_cast<std::uint16_t>(hid.report_descriptor.size());
    AltSetting setting{3, 0, 0, {9, 0x21, 0x11, 0x01, 0, 1, 0x22, static_cast<std::uint8_t>(length & 0xFF),
                                 static_cast<std::uint8_t>(length >> 8)},
                       {Endpoint{0x81}, Endpoint{0x02}}};
    UsbDescription usb{hid.vendor_id, hid.product_id};
    usb.configurations = {Configuration{{Interface{0, {setting}}}}};
    usb.manufacturer = hid.manufacturer;
    usb.product = hid.product;
    usb.serial = hid.serial;
    return usb;
}

// Puts the bench's library for its client processes (client_preload.cpp) into
// LD_PRELOAD just ahead of umockdev's, for every process the bench starts.
void preload_client_library() {
    const char* preload = std::getenv("LD_PRELOAD");
    const std::string_view library = VDEV_CLIENT_LIBRARY;
    std::string list = preload != nullptr ? preload : "";
    const std::size_t umockdev = list.find(UMOCKDEV_PRELOAD);
    if (umockdev == std::string::npos || list.find(library) != std::string::npos) {
        return;
    }
    // LD_PRELOAD's entries are separated by colons or spaces.
    const std::size_t separator = list.find_last_of(": ", umockdev);
    list.insert(separator == std::string::npos ? 0 : separator + 1, std::string(library) + ":");
    setenv("LD_PRELOAD", list.c_str(), 1);
}

}  // namespace

void prepare_environment() {
    // When glibc's setenv() adds a variable and the environment's block cannot
    // grow where it is, it moves the environment to a new block and frees the old
    // one: a thread inside getenv() at that moment reads freed memory and can
    // crash. umockdev's worker thread reads the environment as it starts, and
    // umockdev_testbed_new() sets UMOCKDEV_DIR after starting it. So the bench adds
    // its own variables before the first testbed and leaves room for UMOCKDEV_DIR:
    // unsetenv() never shrinks the block, so once a variable has been added and
    // removed, setting UMOCKDEV_DIR (again after each testbed removes it) fits in
    // the block as it is.
    static const bool prepared = [] {
        setenv("LIBUSB_DEBUG", "2", 1);
        preload_client_library();
        setenv(ENVIRONMENT_ROOM, "", 1);
        unsetenv(ENVIRONMENT_ROOM);
        return true;
    }();
    (void)prepared;
}

Bus::Bus(Time time)
    : testbed_(new_testbed()), root_(root_of(testbed_)),
      uevent_clients_(root_), time_(time), libusb_log_start_(start_libusb_log()) {
    // Only asked once the testbed exists: umockdev caches the answer.
    if (!umockdev_in_mock_environment()) {
        g_object_unref(testbed_);
        throw std::runtime_error("the bench needs umockdev's preload library: run under umockdev-wrapper");
    }
    if (time_ == Time::Virtual) {
        clock_ = std::make_unique<VirtualClock>();
        qmx::clock::install(*clock_);
    } else {
        timer_thread_ = std::thread([this] { run_real_timers(); });
    }
}

Bus::~Bus() {
    if (time_ == Time::Virtual) {
        qmx::clock::install_real();
    } else {
        {
            std::lock_guard lock(timers_mutex_);
            stopping_ = true;
        }
        timers_changed_.notify_all();
        timer_thread_.join();
    }
    // HID ports go first: each refers to its USB node.
    std::stable_partition(ports_.begin(), ports_.end(),
                          [](const auto& port) { return dynamic_cast<HidPort*>(port.get()) == nullptr; });
    while (!ports_.empty()) {
        ports_.pop_back();
    }
    g_object_unref(testbed_);
}

VirtualClock& Bus::clock() {
    if (!clock_) {
        throw std::logic_error("a bus on real time has no virtual clock");
    }
    return *clock_;
}

int Bus::take_slot(int slot) {
    if (slot == 0) {
        slot = 1;
        while (slots_.count(slot) != 0) {
            ++slot;
        }
    }
    if (slot < 1 || slot > SLOT_COUNT) {
        throw std::logic_error(fmt::format("the bench bus has slots 1 to {}", SLOT_COUNT));
    }
    if (slots_.count(slot) != 0) {
        throw std::logic_error(fmt::format("slot {} of the bench bus is taken", slot));
    }
    return slot;
}

void Bus::add_records(const std::string& records) {
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed_, records.c_str(), &error)) {
        std::string message = error != nullptr ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error("cannot add a device to the testbed: " + message + "\n" + records);
    }
}

UsbPort& Bus::plug_usb_node(UsbDescription description, std::shared_ptr<UsbModel> model, int slot,
                            const PrepareUsb& prepare) {
    slot = take_slot(slot);
    // A device that comes back gets a new address, as the kernel gives it.
    const int device_number = next_device_number_++;
    // libusb scans sysfs in ascending path order and puts each device it finds at
    // the head of its list, so the lowest slot takes the highest port number.
    const std::string syspath = fmt::format("{}/{}-{}", CONTROLLER, BUS_NUMBER, HIGHEST_PORT - slot);
    const std::string node = fmt::format("bus/usb/{:03}/{:03}", BUS_NUMBER, device_number);
    const std::string records = usb_device_records(syspath, node, device_number, description);
    // The node's handler listens before the node appears. umockdev's preload
    // library routes an open of a testbed node to the handler's socket when that
    // socket is there, to the testbed's default handler (which answers no USB
    // request) when it is not, and ends the client ("Failed to connect to ioctl
    // socket") when the socket is bound but not yet listening: a client that
    // finds the node as it arrives, as one woken by its uevent does, must find
    // its handler already there.
    auto port = std::make_unique<UsbPort>(*this, syspath, "/dev/" + node, std::move(description), std::move(model));
    UsbPort& plugged = *port;
    ports_.push_back(std::move(port));
    slots_[slot] = &plugged;
    if (prepare) {
        prepare(plugged);
    }
    add_records(records);
    return plugged;
}

UsbPort& Bus::plug(UsbDescription description, std::shared_ptr<UsbModel> model, int slot, const PrepareUsb& prepare) {
    std::lock_guard lock(mutex_);
    return plug_usb_node(std::move(description), std::move(model), slot, prepare);
}

HidPort& Bus::plug_hid(HidDescription description, std::shared_ptr<HidModel> model, int slot,
                       const PrepareHid& prepare) {
    std::lock_guard lock(mutex_);
    UsbPort& usb = plug_usb_node(usb_side_of(description), nullptr, slot, {});
    const int number = next_hidraw_++;
    const std::string interface = fmt::format("{}/{}:1.0", usb.syspath(), usb.syspath().substr(usb.syspath().rfind('/') + 1));
    const std::string hid = fmt::format("{}/0003:{:04X}:{:04X}.{:04X}", interface, description.vendor_id,
                                        description.product_id, number + 1);
    const std::string hidraw = fmt::format("{}/hidraw/hidraw{}", hid, number);
    const std::string records = fmt::format(
        "P: {hidraw}\n"
        "N: hidraw{n}\n"
        "E: DEVNAME=/dev/hidraw{n}\n"
        "E: MAJOR={major}\nE: MINOR={n}\nE: SUBSYSTEM=hidraw\n"
        "A: dev={major}:{n}\\n\n"
        "L: device=../../../{hid_name}\n\n"
        "P: {hid}\n"
        "E: DRIVER=hid-generic\n"
        "E: HID_NAME={manufacturer} {product_name}\n"
        "E: HID_PHYS=usb-0000:00:14.0-1/input0\n"
        "E: HID_UNIQ={serial}\n"
        "E: MODALIAS=hid:b0003g0001v{vendor:08X}p{product:08X}\n"
        "E: SUBSYSTEM=hid\n"
        "H: report_descriptor={rdesc}\n\n"
        "P: {interface}\n"
        "E: DEVTYPE=usb_interface\nE: DRIVER=usbhid\nE: PRODUCT={vendor:x}/{product:x}/100\nE: INTERFACE=3/0/0\n"
        "E: SUBSYSTEM=usb\n"
        "A: bInterfaceNumber=00\\n\nA: bInterfaceClass=03\\n\nA: bNumEndpoints=02\\n\n\n",
        fmt::arg("hidraw", hidraw.substr(4)), fmt::arg("n", number), fmt::arg("major", HIDRAW_MAJOR),
        fmt::arg("hid", hid.substr(4)), fmt::arg("hid_name", hid.substr(hid.rfind('/') + 1)), fmt::arg("interface", interface.substr(4)),
        fmt::arg("vendor", description.vendor_id), fmt::arg("product", description.product_id),
        fmt::arg("manufacturer", description.manufacturer), fmt::arg("product_name", description.product),
        fmt::arg("serial", description.serial), fmt::arg("rdesc", hex(description.report_descriptor)));
    add_records(records);
    const std::string devnode = fmt::format("/dev/hidraw{}", number);
    const int pty_master = umockdev_testbed_get_dev_fd(testbed_, devnode.c_str());
    const std::string hid_id = fmt::format("0003:{:08X}:{:08X}", description.vendor_id, description.product_id);
    auto port = std::make_unique<HidPort>(*this, hidraw, devnode, std::move(description), std::move(model), usb,
                                          pty_master);
    HidPort& plugged = *port;
    ports_.push_back(std::move(port));
    if (prepare) {
        prepare(plugged);
    }
    // The node answers its ioctls only once the port is attached, and a kernel
    // shows no hidraw node that does not answer: the HID layer, which skips a
    // device without its HID_ID, finds it from here on.
    umockdev_testbed_set_property(testbed_, hid.c_str(), "HID_ID", hid_id.c_str());
    return plugged;
}

void Bus::unplug(Port& port) { port.leave(); }

void Bus::remove_from_sysfs(Port& port) {
    std::lock_guard lock(mutex_);
    port.remove_from_sysfs(testbed_);
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
        if (it->second == &port) {
            slots_.erase(it);
            break;
        }
    }
}

void Bus::after(qmx::clock::Duration delay, std::function<void(Bus&)> action) {
    auto run = [this, action = std::move(action)] { action(*this); };
    if (clock_) {
        clock_->after(delay, std::move(run));
        return;
    }
    {
        std::lock_guard lock(timers_mutex_);
        real_timers_.push_back(RealTimer{std::chrono::steady_clock::now() + delay, std::move(run)});
    }
    timers_changed_.notify_all();
}

void Bus::run_real_timers() {
    std::unique_lock lock(timers_mutex_);
    while (!stopping_) {
        auto next = std::min_element(real_timers_.begin(), real_timers_.end(),
                                     [](const RealTimer& a, const RealTimer& b) { return a.due < b.due; });
        if (next == real_timers_.end()) {
            timers_changed_.wait(lock);
            continue;
        }
        if (next->due > std::chrono::steady_clock::now()) {
            timers_changed_.wait_until(lock, next->due);
            continue;
        }
        auto action = std::move(next->action);
        real_timers_.erase(next);
        lock.unlock();
        action();
        lock.lock();
    }
}

std::vector<std::string> Bus::leaks() const {
    std::vector<std::string> out;
    {
        std::lock_guard lock(mutex_);
        for (const auto& port : ports_) {
            auto found = port->leaks();
            out.insert(out.end(), found.begin(), found.end());
        }
    }
    std::lock_guard lock(libusb_log_mutex);
    for (std::size_t i = libusb_log_start_; i < libusb_warnings.size(); ++i) {
        if (is_leak_warning(libusb_warnings[i])) {
            out.push_back("libusb: " + libusb_warnings[i]);
        }
    }
    return out;
}

}  // namespace vdev
