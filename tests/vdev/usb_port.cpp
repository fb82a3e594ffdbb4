#include "usb_port.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <fmt/format.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

namespace vdev {
namespace {

usbdevfs_urb& urb_of(UMockdevIoctlData* data) { return *reinterpret_cast<usbdevfs_urb*>(data->data); }

// libusb polls the node, which umockdev backs with a regular file that is always
// ready, so it asks to reap in a tight loop; answering "nothing yet" after this
// pause keeps a waiting transfer from spinning a core.
constexpr guint EMPTY_REAP_PAUSE_MS = 1;

}  // namespace

std::string UsbRequest::to_string() const {
    switch (type) {
    case Type::Claim:
        return fmt::format("claim {}", number);
    case Type::Release:
        return fmt::format("release {}", number);
    case Type::Reset:
        return "reset";
    case Type::Control:
        return fmt::format("control {:02x} {:02x} value {:04x} index {:04x} length {} data {}", setup.request_type,
                           setup.request, setup.value, setup.index, setup.length, hex(data));
    case Type::InterruptIn:
        return fmt::format("interrupt in {:02x} data {}", number, hex(data));
    case Type::InterruptOut:
        return fmt::format("interrupt out {:02x} data {}", number, hex(data));
    }
    return "?";
}

ControlReply UsbModel::control(const ControlSetup&, std::span<const std::uint8_t>) { return ControlReply::stall(); }
std::optional<Bytes> UsbModel::interrupt_in(std::uint8_t) { return std::nullopt; }
void UsbModel::interrupt_out(std::uint8_t, std::span<const std::uint8_t>) {}
int UsbModel::claim(std::uint8_t) { return 0; }
void UsbModel::release(std::uint8_t) {}
int UsbModel::reset() { return 0; }

std::function<bool(const UsbRequest&)> control_request(std::uint8_t request_type, std::uint8_t request) {
    return [=](const UsbRequest& r) {
        return r.type == UsbRequest::Type::Control && r.setup.request_type == request_type &&
               r.setup.request == request;
    };
}

std::function<bool(const UsbRequest&)> claim_of(std::uint8_t interface) {
    return [=](const UsbRequest& r) { return r.type == UsbRequest::Type::Claim && r.number == interface; };
}

std::function<bool(const UsbRequest&)> interrupt_in_on(std::uint8_t endpoint) {
    return [=](const UsbRequest& r) { return r.type == UsbRequest::Type::InterruptIn && r.number == endpoint; };
}

std::function<bool(const UsbRequest&)> reset_request() {
    return [](const UsbRequest& r) { return r.type == UsbRequest::Type::Reset; };
}

namespace {

gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    return static_cast<UsbPort*>(self)->handle_ioctl(client);
}

}  // namespace

UsbPort::UsbPort(Bus& bus, std::string syspath, std::string devnode, UsbDescription description,
                 std::shared_ptr<UsbModel> model)
    : Port(bus, std::move(syspath), std::move(devnode)),
      description_(std::move(description)),
      model_(model ? std::move(model) : std::make_shared<UsbModel>()) {
    model_->port = this;
    UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(on_ioctl), this);
    attach(handler);
}

UsbPort::~UsbPort() {
    detach();
    std::lock_guard lock(mutex_);
    for (auto* queue : {&urbs_, &discarded_}) {
        for (Urb& urb : *queue) {
            release_urb(urb);
        }
    }
    if (model_->port == this) {
        model_->port = nullptr;
    }
}

void UsbPort::release_urb(Urb& urb) {
    g_object_unref(urb.urb);
    if (urb.buffer != nullptr) {
        g_object_unref(urb.buffer);
    }
}

void UsbPort::inject(UsbFault fault) {
    std::lock_guard lock(mutex_);
    faults_.push_back(std::move(fault));
}

std::vector<UsbRequest> UsbPort::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void UsbPort::clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

std::vector<std::string> UsbPort::leaks() const {
    std::vector<std::string> out = Port::leaks();
    std::lock_guard lock(mutex_);
    for (const auto& [client, interfaces] : claims_) {
        for (std::uint8_t interface : interfaces) {
            out.push_back(fmt::format("{}: interface {} is still claimed", devnode(), interface));
        }
    }
    return out;
}

void UsbPort::on_leave() {
    // Like the kernel: claims end with the device, and URBs in flight complete with ENODEV.
    claims_.clear();
    for (Urb& urb : urbs_) {
        urb_of(urb.urb).status = -ENODEV;
        urb.ready = true;
    }
}

std::optional<UsbFault> UsbPort::take_fault(const UsbRequest& request) {
    std::lock_guard lock(mutex_);
    return take_matching(faults_, request);
}

void UsbPort::record(UsbRequest request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
}

gboolean UsbPort::handle_ioctl(UMockdevIoctlClient* client) {
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    const bool reaping = request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY;
    const bool discarding = request == USBDEVFS_DISCARDURB;

    if (!on_bus() && !reaping && !discarding) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    if (reaping) {
        reap(client, arg);
        return TRUE;
    }

    GError* error = nullptr;
    UMockdevIoctlData* data = nullptr;
    if (_IOC_SIZE(request) > 0) {
        data = umockdev_ioctl_data_resolve(arg, 0, _IOC_SIZE(request), &error);
        if (data == nullptr) {
            g_clear_error(&error);
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return TRUE;
        }
    }

    switch (request) {
    case USBDEVFS_GET_CAPABILITIES:
        *reinterpret_cast<std::uint32_t*>(data->data) = USBDEVFS_CAP_BULK_CONTINUATION |
                                                         USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                                         USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
        umockdev_ioctl_client_complete(client, 0, 0);
        break;
    case USBDEVFS_GETDRIVER:  // no kernel driver is bound
        umockdev_ioctl_client_complete(client, -1, ENODATA);
        break;
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE: {
        const auto interface = static_cast<std::uint8_t>(*reinterpret_cast<unsigned*>(data->data));
        const bool claiming = request == USBDEVFS_CLAIMINTERFACE;
        UsbRequest seen{claiming ? UsbRequest::Type::Claim : UsbRequest::Type::Release, interface};
        record(seen);
        int refusal = 0;
        if (claiming) {
            auto fault = take_fault(seen);
            refusal = fault ? fault->error : model_->claim(interface);
        } else {
            model_->release(interface);
        }
        if (refusal == 0) {
            std::lock_guard lock(mutex_);
            if (claiming) {
                claims_[client].insert(interface);
            } else if (claims_[client].erase(interface) == 0) {
                refusal = EINVAL;
            }
        }
        umockdev_ioctl_client_complete(client, refusal ? -1 : 0, refusal);
        break;
    }
    case USBDEVFS_DISCONNECT_CLAIM:
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_SETINTERFACE:
        umockdev_ioctl_client_complete(client, 0, 0);
        break;
    case USBDEVFS_RESET: {
        UsbRequest seen{UsbRequest::Type::Reset};
        record(seen);
        auto fault = take_fault(seen);
        int result = fault ? fault->error : model_->reset();
        umockdev_ioctl_client_complete(client, result ? -1 : 0, result);
        break;
    }
    case USBDEVFS_SUBMITURB:
        submit(client, data);
        data = nullptr;  // owned by the URB now
        break;
    case USBDEVFS_DISCARDURB: {
        const gulong address = *reinterpret_cast<gulong*>(arg->data);
        bool found = false;
        {
            std::lock_guard lock(mutex_);
            for (auto it = urbs_.begin(); it != urbs_.end(); ++it) {
                if (it->client == client && it->urb->client_addr == address) {
                    urb_of(it->urb).status = -ENOENT;
                    discarded_.push_back(*it);
                    urbs_.erase(it);
                    found = true;
                    break;
                }
            }
        }
        umockdev_ioctl_client_complete(client, found ? 0 : -1, found ? 0 : EINVAL);
        break;
    }
    default:
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        break;
    }
    if (data != nullptr) {
        g_object_unref(data);
    }
    return TRUE;
}

void UsbPort::submit(UMockdevIoctlClient* client, UMockdevIoctlData* urb_data) {
    usbdevfs_urb& urb = urb_of(urb_data);
    Urb pending{client, urb_data, nullptr, false, std::nullopt};
    if (urb.buffer_length > 0) {
        GError* error = nullptr;
        pending.buffer = umockdev_ioctl_data_resolve(urb_data, offsetof(usbdevfs_urb, buffer),
                                                     static_cast<gsize>(urb.buffer_length), &error);
        g_clear_error(&error);
    }
    urb.status = 0;
    urb.actual_length = 0;
    int failure = 0;

    if (urb.type == USBDEVFS_URB_TYPE_CONTROL) {
        const std::uint8_t* b = pending.buffer->data;
        ControlSetup setup{b[0], b[1], static_cast<std::uint16_t>(b[2] | b[3] << 8),
                           static_cast<std::uint16_t>(b[4] | b[5] << 8), static_cast<std::uint16_t>(b[6] | b[7] << 8)};
        const std::size_t room = static_cast<std::size_t>(urb.buffer_length) - 8;
        std::span<const std::uint8_t> out;
        if (!setup.is_in()) {
            out = std::span(b + 8, std::min<std::size_t>(setup.length, room));
        }
        UsbRequest seen{UsbRequest::Type::Control, 0, setup, Bytes(out.begin(), out.end())};
        auto fault = take_fault(seen);
        ControlReply reply;
        if (!fault) {
            reply = model_->control(setup, out);
        } else if (fault->action == UsbFault::Action::Stall) {
            reply = ControlReply::stall();
        } else if (fault->action == UsbFault::Action::Silence) {
            reply = ControlReply::silence();
        } else if (fault->action == UsbFault::Action::Fail) {
            failure = fault->error;
        } else if (fault->action == UsbFault::Action::Vanish) {
            leave();
            failure = ENODEV;
        } else {
            reply = model_->control(setup, out);
            if (reply.data.size() > fault->length) {
                reply.data.resize(fault->length);
            }
        }
        if (failure == 0) {
            if (reply.kind == ControlReply::Kind::Stall) {
                urb.status = -EPIPE;
                pending.ready = true;
            } else if (reply.kind == ControlReply::Kind::Ack) {
                if (setup.is_in()) {
                    const std::size_t n = std::min({reply.data.size(), std::size_t{setup.length}, room});
                    if (n > 0) {
                        std::memcpy(pending.buffer->data + 8, reply.data.data(), n);
                    }
                    urb.actual_length = static_cast<int>(n);
                    seen.data = Bytes(reply.data.begin(), reply.data.begin() + static_cast<std::ptrdiff_t>(n));
                } else {
                    const bool cut = fault && fault->action == UsbFault::Action::Short;
                    urb.actual_length = static_cast<int>(cut ? std::min(out.size(), fault->length) : out.size());
                }
                pending.ready = true;
            }
        }
        record(std::move(seen));
    } else if ((urb.endpoint & 0x80) != 0) {
        // Answered when the host reaps it, so that data the model produces later still arrives.
        UsbRequest probe{UsbRequest::Type::InterruptIn, urb.endpoint};
        if (auto fault = take_fault(probe)) {
            if (fault->action == UsbFault::Action::Fail) {
                failure = fault->error;
            } else if (fault->action == UsbFault::Action::Vanish) {
                leave();
                failure = ENODEV;
            } else if (fault->action == UsbFault::Action::Short) {
                pending.short_length = fault->length;
            } else {
                pending.silenced = true;
            }
        }
    } else {
        Bytes out;
        if (pending.buffer != nullptr) {
            out.assign(pending.buffer->data, pending.buffer->data + urb.buffer_length);
        }
        UsbRequest seen{UsbRequest::Type::InterruptOut, urb.endpoint, {}, out};
        auto fault = take_fault(seen);
        record(seen);
        if (fault && fault->action == UsbFault::Action::Fail) {
            failure = fault->error;
        } else if (fault && fault->action == UsbFault::Action::Vanish) {
            leave();
            failure = ENODEV;
        } else if (!fault || fault->action != UsbFault::Action::Silence) {
            model_->interrupt_out(urb.endpoint, out);
            urb.actual_length = urb.buffer_length;
            pending.ready = true;
        }
    }

    if (failure != 0) {
        release_urb(pending);
        umockdev_ioctl_client_complete(client, -1, failure);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // A model may leave the bus while answering; what it answered still arrives.
        if (gone_ && !pending.ready) {
            urb.status = -ENODEV;
            pending.ready = true;
        }
        urbs_.push_back(pending);
    }
    umockdev_ioctl_client_complete(client, 0, 0);
}

bool UsbPort::complete_interrupt_in(Urb& pending) {
    usbdevfs_urb& urb = urb_of(pending.urb);
    if (pending.silenced) {
        return false;
    }
    std::optional<Bytes> packet = model_->interrupt_in(urb.endpoint);
    if (!packet) {
        return false;
    }
    std::size_t n = std::min(packet->size(), static_cast<std::size_t>(urb.buffer_length));
    if (pending.short_length) {
        n = std::min(n, *pending.short_length);
    }
    if (n > 0) {
        std::memcpy(pending.buffer->data, packet->data(), n);
    }
    urb.actual_length = static_cast<int>(n);
    urb.status = 0;
    record(UsbRequest{UsbRequest::Type::InterruptIn, urb.endpoint, {},
                      Bytes(packet->begin(), packet->begin() + static_cast<std::ptrdiff_t>(n))});
    return true;
}

void UsbPort::reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    std::optional<Urb> done;
    bool gone = false;
    {
        std::lock_guard lock(mutex_);
        for (auto it = discarded_.begin(); it != discarded_.end(); ++it) {
            if (it->client == client) {
                done = *it;
                discarded_.erase(it);
                break;
            }
        }
        if (!done) {
            for (auto it = urbs_.begin(); it != urbs_.end(); ++it) {
                if (it->client == client && it->ready) {
                    done = *it;
                    urbs_.erase(it);
                    break;
                }
            }
        }
        gone = gone_;
    }
    if (!done && !gone) {
        // Interrupt IN transfers are answered from the model only now; the model is
        // called without the port's lock, as it may leave the bus from here.
        std::vector<Urb> waiting;
        {
            std::lock_guard lock(mutex_);
            for (const Urb& urb : urbs_) {
                if (urb.client == client && !urb.ready) {
                    waiting.push_back(urb);
                }
            }
        }
        for (Urb& candidate : waiting) {
            if (urb_of(candidate.urb).type == USBDEVFS_URB_TYPE_CONTROL || !complete_interrupt_in(candidate)) {
                continue;
            }
            std::lock_guard lock(mutex_);
            auto it = std::find_if(urbs_.begin(), urbs_.end(), [&](const Urb& u) { return u.urb == candidate.urb; });
            if (it != urbs_.end()) {
                done = *it;
                urbs_.erase(it);
            }
            break;
        }
    }
    if (!done) {
        if (gone) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return;
        }
        g_object_ref(client);
        GSource* pause = g_timeout_source_new(EMPTY_REAP_PAUSE_MS);
        g_source_set_callback(
            pause,
            [](gpointer waiting_client) -> gboolean {
                auto* c = static_cast<UMockdevIoctlClient*>(waiting_client);
                umockdev_ioctl_client_complete(c, -1, EAGAIN);
                g_object_unref(c);
                return G_SOURCE_REMOVE;
            },
            client, nullptr);
        g_source_attach(pause, g_main_context_get_thread_default());
        g_source_unref(pause);
        return;
    }
    GError* error = nullptr;
    UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &error);
    g_clear_error(&error);
    if (slot == nullptr) {
        release_urb(*done);
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    umockdev_ioctl_data_set_ptr(slot, 0, done->urb);
    umockdev_ioctl_client_complete(client, 0, 0);
    g_object_unref(slot);
    release_urb(*done);
}

}  // namespace vdev
