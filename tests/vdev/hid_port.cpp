#include "hid_port.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "bus.hpp"
#include "usb_port.hpp"

namespace vdev {

Bytes vendor_report_descriptor() {
    return {
        0x06, 0x00, 0xFF,  // usage page: vendor defined
        0x09, 0x01,        // usage 1
        0xA1, 0x01,        // collection: application
        0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,  // bytes
        0x09, 0x02, 0x96, 0x00, 0x04, 0x81, 0x02,  // input: 1024 bytes
        0x09, 0x03, 0x96, 0x00, 0x04, 0x91, 0x02,  // output: 1024 bytes
        0x09, 0x04, 0x96, 0x02, 0x08, 0xB1, 0x02,  // feature: 2050 bytes
        0xC0,
    };
}

std::string HidRequest::to_string() const {
    static constexpr const char* TYPE_NAMES[] = {"get feature", "send feature", "write", "read"};
    return fmt::format("{} id {} length {} data {}", TYPE_NAMES[static_cast<int>(type)], report_id, length, hex(data));
}

std::optional<Bytes> HidModel::get_feature(std::uint8_t, std::size_t) { return std::nullopt; }
bool HidModel::send_feature(std::span<const std::uint8_t>) { return false; }
bool HidModel::write(std::span<const std::uint8_t>) { return false; }

std::function<bool(const HidRequest&)> hid_request(HidRequest::Type type) {
    return [=](const HidRequest& r) { return r.type == type; };
}

namespace {

gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    return static_cast<HidPort*>(self)->handle_ioctl(client);
}
gboolean on_read(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    return static_cast<HidPort*>(self)->handle_read(client);
}
gboolean on_write(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    return static_cast<HidPort*>(self)->handle_write(client);
}

}  // namespace

HidPort::HidPort(Bus& bus, std::string syspath, std::string devnode, HidDescription description,
                 std::shared_ptr<HidModel> model, UsbPort& usb_node, int pty_master)
    : Port(bus, std::move(syspath), std::move(devnode)),
      description_(std::move(description)),
      model_(model ? std::move(model) : std::make_shared<HidModel>()),
      usb_node_(usb_node),
      pty_master_(pty_master) {
    model_->port = this;
    // The node is a pseudo-terminal, a byte stream that would merge reports: reports
    // travel through the read handler one at a time, and a token byte on the
    // terminal only wakes the host's poll(). The port reads the token through the
    // master, not through the node's path, which would make it a client of the bench.
    token_reader_ = ioctl(pty_master_, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    char terminal[PATH_MAX];
    if (token_reader_ < 0 || ptsname_r(pty_master_, terminal, sizeof terminal) != 0) {
        throw std::runtime_error(fmt::format("cannot reach the terminal of {}: {}", this->devnode(), std::strerror(errno)));
    }
    terminal_ = terminal;
    UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(on_ioctl), this);
    g_signal_connect(handler, "handle-read", G_CALLBACK(on_read), this);
    g_signal_connect(handler, "handle-write", G_CALLBACK(on_write), this);
    on_client_signal(handler, "client-connected",
                     [](Port& port, UMockdevIoctlClient* client) { static_cast<HidPort&>(port).open_file(client); });
    on_client_signal(handler, "client-vanished",
                     [](Port& port, UMockdevIoctlClient* client) { static_cast<HidPort&>(port).close_file(client); });
    attach(handler);
}

HidPort::~HidPort() {
    detach();
    std::lock_guard lock(mutex_);
    close_terminal();
    if (model_->port == this) {
        model_->port = nullptr;
    }
}

int HidPort::open_handles() const {
    std::lock_guard lock(mutex_);
    // The port's own token reader does not count.
    return descriptors_open_on(terminal_, token_reader_);
}

void HidPort::push_input(Bytes report) {
    std::lock_guard lock(mutex_);
    if (gone_) {
        return;
    }
    for (auto& [client, file] : open_files_) {
        file.input.push_back(report);
    }
    show_readiness();
}

void HidPort::open_file(UMockdevIoctlClient* client) {
    std::lock_guard lock(mutex_);
    if (!gone_) {
        open_files_.emplace(client, OpenFile{GRef<UMockdevIoctlClient>::share(client), {}});
    }
}

void HidPort::close_file(UMockdevIoctlClient* client) {
    std::lock_guard lock(mutex_);
    open_files_.erase(client);
    show_readiness();
}

void HidPort::show_readiness() {
    const bool ready = std::any_of(open_files_.begin(), open_files_.end(),
                                   [](const auto& entry) { return !entry.second.input.empty(); });
    if (ready == ready_ || pty_master_ < 0) {
        return;
    }
    char token = 't';
    [[maybe_unused]] auto moved = ready ? ::write(pty_master_, &token, 1) : ::read(token_reader_, &token, 1);
    ready_ = ready;
}

void HidPort::close_terminal() {
    if (pty_master_ < 0) {
        return;
    }
    ::close(token_reader_);
    ::close(pty_master_);
    token_reader_ = -1;
    pty_master_ = -1;
    // The testbed maps each terminal it made to its node's device number, and
    // keeps the entry past the node: a terminal the system makes next with the
    // same number would find it there and end the testbed.
    std::string entry = terminal_;
    std::replace(entry.begin(), entry.end(), '/', '_');
    ::unlink((bus().root() + "/dev/.ptymap/" + entry).c_str());
}

void HidPort::inject(HidFault fault) {
    std::lock_guard lock(mutex_);
    faults_.push_back(std::move(fault));
}

std::vector<HidRequest> HidPort::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void HidPort::clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

void HidPort::on_leave() { open_files_.clear(); }

void HidPort::on_removed() {
    // The testbed made the terminal for the node and never closes it. Its
    // clients' ends hang up, as a kernel's hidraw node does once its device has gone.
    std::lock_guard lock(mutex_);
    close_terminal();
}

void HidPort::remove_from_sysfs(UMockdevTestbed* testbed) {
    Port::remove_from_sysfs(testbed);
    // The HID device and the USB interface above the hidraw node go too, child
    // first, so that the slot can take a device with the same interface again.
    const std::string hid = syspath().substr(0, syspath().rfind("/hidraw/"));
    const std::string interface = hid.substr(0, hid.rfind('/'));
    for (const std::string& path : {hid, interface}) {
        umockdev_testbed_uevent(testbed, path.c_str(), "remove");
        umockdev_testbed_remove_device(testbed, path.c_str());
    }
    usb_node_.leave();
}

std::optional<HidFault> HidPort::take_fault(const HidRequest& request) {
    std::lock_guard lock(mutex_);
    return take_matching(faults_, request);
}

void HidPort::record(HidRequest request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
}

void HidPort::deliver(UMockdevIoctlClient* client, const Bytes& report) {
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    const std::size_t n = std::min(report.size(), static_cast<std::size_t>(arg->data_len));
    std::memcpy(arg->data, report.data(), n);
    umockdev_ioctl_client_complete(client, static_cast<glong>(n), 0);
}

void HidPort::complete(UMockdevIoctlClient* client, long result, int error) {
    // The host gets its answer from a device that, if the request restarted it,
    // has left the bus by the time the host sees it.
    if (auto departure = take_departure()) {
        depart(std::move(*departure));
    }
    umockdev_ioctl_client_complete(client, result, error);
}

gboolean HidPort::handle_ioctl(UMockdevIoctlClient* client) {
    const Handling handling(*this);
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    const std::size_t size = _IOC_SIZE(request);
    if (!on_bus()) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    GError* error = nullptr;
    UMockdevIoctlData* data =
        size > 0 ? umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, size, &error) : nullptr;
    g_clear_error(&error);
    if (_IOC_TYPE(request) != 'H' || (size > 0 && data == nullptr)) {
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        if (data != nullptr) {
            g_object_unref(data);
        }
        return TRUE;
    }

    long result = -1;
    int failure = 0;
    if (request == HIDIOCGRDESCSIZE) {
        *reinterpret_cast<int*>(data->data) = static_cast<int>(description_.report_descriptor.size());
        result = 0;
    } else if (request == HIDIOCGRDESC) {
        auto* descriptor = reinterpret_cast<hidraw_report_descriptor*>(data->data);
        descriptor->size = static_cast<__u32>(description_.report_descriptor.size());
        std::memcpy(descriptor->value, description_.report_descriptor.data(), description_.report_descriptor.size());
        result = 0;
    } else if (request == HIDIOCGRAWINFO) {
        auto* info = reinterpret_cast<hidraw_devinfo*>(data->data);
        info->bustype = 3;  // BUS_USB
        info->vendor = static_cast<__s16>(description_.vendor_id);
        info->product = static_cast<__s16>(description_.product_id);
        result = 0;
    } else if (_IOC_NR(request) == _IOC_NR(HIDIOCSFEATURE(0))) {
        HidRequest seen{HidRequest::Type::SendFeature, data->data[0], Bytes(data->data, data->data + size), size};
        auto fault = take_fault(seen);
        record(seen);
        if (fault && fault->action == HidFault::Action::Vanish) {
            leave();
            failure = ENODEV;
        } else if (fault && fault->action == HidFault::Action::Fail) {
            failure = EIO;
        } else if (model_->send_feature(seen.data)) {
            result = fault ? static_cast<long>(fault->length) : static_cast<long>(size);
        } else {
            failure = EIO;
        }
    } else if (_IOC_NR(request) == _IOC_NR(HIDIOCGFEATURE(0))) {
        HidRequest seen{HidRequest::Type::GetFeature, data->data[0], {}, size};
        auto fault = take_fault(seen);
        std::optional<Bytes> answer;
        if (fault && fault->action == HidFault::Action::Vanish) {
            leave();
        } else if (!fault || fault->action != HidFault::Action::Fail) {
            answer = model_->get_feature(seen.report_id, size);
        }
        if (answer) {
            std::size_t n = std::min(answer->size(), size);
            if (fault) {
                n = std::min(n, fault->length);
            }
            std::memcpy(data->data, answer->data(), n);
            seen.data.assign(answer->begin(), answer->begin() + static_cast<std::ptrdiff_t>(n));
            result = static_cast<long>(n);
        } else {
            failure = fault && fault->action == HidFault::Action::Vanish ? ENODEV : EIO;
        }
        record(seen);
    } else {
        failure = ENOTTY;
    }
    complete(client, result, failure);
    if (data != nullptr) {
        g_object_unref(data);
    }
    return TRUE;
}

gboolean HidPort::handle_write(UMockdevIoctlClient* client) {
    const Handling handling(*this);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    const auto size = static_cast<std::size_t>(arg->data_len);
    if (!on_bus()) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    HidRequest seen{HidRequest::Type::Write, size > 0 ? arg->data[0] : std::uint8_t{0}, Bytes(arg->data, arg->data + size),
                    size};
    auto fault = take_fault(seen);
    record(seen);
    if (fault && fault->action == HidFault::Action::Vanish) {
        leave();
        complete(client, -1, ENODEV);
    } else if (fault && fault->action == HidFault::Action::Fail) {
        complete(client, -1, EIO);
    } else if (!model_->write(seen.data)) {
        complete(client, -1, EIO);
    } else {
        complete(client, static_cast<glong>(fault ? fault->length : size), 0);
    }
    return TRUE;
}

gboolean HidPort::handle_read(UMockdevIoctlClient* client) {
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    HidRequest seen{HidRequest::Type::Read, 0, {}, static_cast<std::size_t>(arg->data_len)};
    auto fault = take_fault(seen);
    std::lock_guard lock(mutex_);
    if (gone_) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    auto file = open_files_.find(client);
    if (file == open_files_.end() || file->second.input.empty()) {
        // The node's terminal polls readable while any file has a report, and a
        // file that has none may meet it so: the bench answers as to a
        // non-blocking file, which hidapi, polling before it reads, takes as no
        // report yet. A blocking read would wait past the reader's time-out.
        umockdev_ioctl_client_complete(client, -1, EAGAIN);
        return TRUE;
    }
    Bytes report = std::move(file->second.input.front());
    file->second.input.pop_front();
    show_readiness();
    if (fault && fault->action == HidFault::Action::Fail) {
        requests_.push_back(seen);
        umockdev_ioctl_client_complete(client, -1, EIO);
        return TRUE;
    }
    if (fault) {
        report.resize(std::min(report.size(), fault->length));
    }
    seen.report_id = report.empty() ? 0 : report[0];
    seen.data = report;
    requests_.push_back(seen);
    deliver(client, report);
    return TRUE;
}

}  // namespace vdev
