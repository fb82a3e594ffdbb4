/*
 * Emulates a usbdevfs node behind umockdev. handle_ioctl is bound to the handler's handle-ioctl
 * signal and answers most requests at once. SUBMITURB turns a URB into an Urb record that goes
 * either to completed_, when answered immediately, or to pending_. REAPURB hands completed records
 * back, or completes waiting interrupt IN transfers from the model. Injected faults are consumed
 * per request by take_fault, and every request is recorded for tests. A departure a model asks for
 * is held until the ioctl is answered, or for a URB until it is reaped. mutex_ guards the claims,
 * queues, faults and record, and model calls are made without it.
 */
#include "usb_port.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <thread>

#include <fmt/format.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

namespace vdev {
namespace {

// Valid only on data resolved at least as large as usbdevfs_urb, as SUBMITURB's argument is
// through _IOC_SIZE.
usbdevfs_urb& urb_of(UMockdevIoctlData* data) { return *reinterpret_cast<usbdevfs_urb*>(data->data); }

// libusb polls the node, which umockdev backs with a regular file that is always
// ready, so it asks to reap in a tight loop; answering "nothing yet" after this
// pause keeps a waiting transfer from spinning a core.
constexpr guint EMPTY_REAP_PAUSE_MS = 1;
// How often the leak check looks whether umockdev has noticed a closed file.
constexpr std::chrono::milliseconds CLOSE_NOTICE_POLL{1};

}  // namespace

// Example: a claim of interface 2 prints "claim 2", and a control read with type 0x80, request 6,
// value 0x0300, index 0x0409 and length 255 prints those fields in hex, followed by hex(data).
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
    // Reached only for a Type value outside its enumerators.
    return "?";
}

// The base model stalls every control request that standard_answer does not handle, never has
// interrupt IN data (so IN transfers stay pending), ignores OUT data and accepts every claim and
// reset.
ControlReply UsbModel::control(const ControlSetup&, std::span<const std::uint8_t>) { return ControlReply::stall(); }
std::optional<Bytes> UsbModel::interrupt_in(std::uint8_t) { return std::nullopt; }
void UsbModel::interrupt_out(std::uint8_t, std::span<const std::uint8_t>) {}
int UsbModel::claim(std::uint8_t) { return 0; }
void UsbModel::release(std::uint8_t) {}
int UsbModel::reset() { return 0; }

// The matchers compare only the fields named: control_request ignores value, index and data, and
// the others ignore everything but type and number.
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

// Returning TRUE tells umockdev that the request is handled, and every branch of handle_ioctl
// returns TRUE, including those that complete the client later.
gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    return static_cast<UsbPort*>(self)->handle_ioctl(client);
}

constexpr std::uint8_t STANDARD_DEVICE_IN = 0x80;
constexpr std::uint8_t GET_DESCRIPTOR = 6;
constexpr std::uint8_t STRING_DESCRIPTOR = 3;
constexpr std::uint16_t ENGLISH_US = 0x0409;

// A string descriptor: its text in UTF-16LE (the bench's texts are ASCII).
Bytes string_descriptor(const std::string& text) {
    // Example: "AB" gives {6, 3, 'A', 0, 'B', 0}. Each char becomes its low byte followed by zero,
    // so non-ASCII text is not converted to UTF-16.
    Bytes out{static_cast<std::uint8_t>(2 + 2 * text.size()), STRING_DESCRIPTOR};
    for (char c : text) {
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(0);
    }
    return out;
}

// The standard requests every device answers itself, whatever its firmware:
// the string descriptors, in the one language the device offers.
std::optional<ControlReply> standard_answer(const ControlSetup& setup, const UsbDescription& description) {
    // The value's high byte selects the descriptor type and its low byte the index; any other
    // request falls through to the model.
    if (setup.request_type != STANDARD_DEVICE_IN || setup.request != GET_DESCRIPTOR ||
        setup.value >> 8 != STRING_DESCRIPTOR) {
        return std::nullopt;
    }
    const auto index = static_cast<std::uint8_t>(setup.value);
    // Index 0 is the language table: {4, 3, 0x09, 0x04}, the one language.
    if (index == 0) {
        return ControlReply::ack({4, STRING_DESCRIPTOR, ENGLISH_US & 0xFF, ENGLISH_US >> 8});
    }
    // An index with no described text stalls, as does any index the description lacks.
    if (const std::string* text = described_string(description, index)) {
        return ControlReply::ack(string_descriptor(*text));
    }
    return ControlReply::stall();
}

}  // namespace

// A null model gets a base UsbModel. The model's port pointer is set so that it can reach the bus,
// for example to leave it.
UsbPort::UsbPort(Bus& bus, std::string syspath, std::string devnode, UsbDescription description,
                 std::shared_ptr<UsbModel> model)
    : Port(bus, std::move(syspath), std::move(devnode)),
      description_(std::move(description)),
      model_(model ? std::move(model) : std::make_shared<UsbModel>()) {
    model_->port = this;
    UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
    // The signal is connected before attach routes the node to the handler, so that the first
    // request already reaches handle_ioctl.
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(on_ioctl), this);
    // When a client's connection goes away, forget drops its claims and URBs, so that it neither
    // blocks other claims nor keeps a departure waiting.
    on_client_signal(handler, "client-vanished",
                     [](Port& port, UMockdevIoctlClient* client) { static_cast<UsbPort&>(port).forget(client); });
    attach(handler);
}

UsbPort::~UsbPort() {
    // detach runs first so that umockdev's loop can no longer reach the port. The model's
    // back-pointer is cleared only if it still points here, since the shared model may already
    // serve another port.
    detach();
    if (model_->port == this) {
        model_->port = nullptr;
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

// True while some connected client still holds at least one interface; claims of vanished clients
// do not count.
bool UsbPort::claims_of_open_files() const {
    std::lock_guard lock(mutex_);
    return std::any_of(claims_.begin(), claims_.end(), [](const auto& entry) {
        return client_connected(entry.first) && !entry.second.second.empty();
    });
}

std::vector<std::string> UsbPort::leaks() const {
    std::vector<std::string> out = Port::leaks();
    // With no descriptor left open in this process, any claim by a connected client belongs to a
    // file umockdev has not yet noticed closed, so the check waits up to CLOSE_NOTICE_LIMIT for
    // that notice before reporting.
    if (open_handles() == 0) {
        const auto deadline = std::chrono::steady_clock::now() + CLOSE_NOTICE_LIMIT;
        while (claims_of_open_files() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(CLOSE_NOTICE_POLL);
        }
    }
    std::lock_guard lock(mutex_);
    // One message per interface of each client still connected.
    for (const auto& [client, claim] : claims_) {
        if (!client_connected(client)) {
            continue;
        }
        for (std::uint8_t interface : claim.second) {
            out.push_back(fmt::format("{}: interface {} is still claimed", devnode(), interface));
        }
    }
    return out;
}

// Runs with mutex_ held, so it touches the containers directly. Pending URBs go to completed_ with
// -ENODEV, and handle_ioctl still lets REAPURB through off the bus, so the host can collect them.
void UsbPort::on_leave() {
    // Like the kernel: claims end with the device, and URBs in flight complete with ENODEV.
    claims_.clear();
    for (Urb& urb : pending_) {
        urb_of(urb.urb.get()).status = -ENODEV;
        completed_.push_back(std::move(urb));
    }
    pending_.clear();
}

// Departures are gathered under the lock and carried out only once mutex_ is released, as every
// depart call in this file is made.
void UsbPort::forget(UMockdevIoctlClient* client) {
    std::vector<Departure> departures;
    {
        std::lock_guard lock(mutex_);
        claims_.erase(client);
        for (auto* queue : {&pending_, &completed_}) {
            std::erase_if(*queue, [&](Urb& urb) {
                if (urb.client.get() != client) {
                    return false;
                }
                // A device that was to restart once the host had reaped the
                // answer restarts now: nobody will reap it.
                if (urb.departure) {
                    departures.push_back(std::move(*urb.departure));
                }
                return true;
            });
        }
    }
    for (Departure& departure : departures) {
        depart(std::move(departure));
    }
}

// take_matching gives the first matching fault and decrements its count, removing it when the
// count reaches zero; a count of 0 never runs out.
std::optional<UsbFault> UsbPort::take_fault(const UsbRequest& request) {
    std::lock_guard lock(mutex_);
    return take_matching(faults_, request);
}

void UsbPort::record(UsbRequest request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
}

// Handling covers the whole call, so a leave by the model anywhere inside becomes a departure. Off
// the bus only reap and discard still work, and everything else fails with ENODEV.
gboolean UsbPort::handle_ioctl(UMockdevIoctlClient* client) {
    const Handling handling(*this);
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
    if (discarding) {
        const int error = discard(client, *reinterpret_cast<gulong*>(arg->data));
        umockdev_ioctl_client_complete(client, error != 0 ? -1 : 0, error);
        return TRUE;
    }

    GRef<UMockdevIoctlData> data;
    // A request whose size is encoded in its number has its argument resolved from the client's
    // memory, and an unreadable one fails with EFAULT. A request of size 0, such as
    // USBDEVFS_RESET, leaves data empty.
    if (_IOC_SIZE(request) > 0) {
        GError* error = nullptr;
        data = GRef<UMockdevIoctlData>::adopt(umockdev_ioctl_data_resolve(arg, 0, _IOC_SIZE(request), &error));
        g_clear_error(&error);
        if (data.get() == nullptr) {
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return TRUE;
        }
    }
    // submit completes the client on every path itself.
    if (request == USBDEVFS_SUBMITURB) {
        submit(client, std::move(data));
        return TRUE;
    }

    int error = 0;
    switch (request) {
    case USBDEVFS_GET_CAPABILITIES:
        *reinterpret_cast<std::uint32_t*>(data.get()->data) =
            USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT |
            USBDEVFS_CAP_ZERO_PACKET;
        break;
    case USBDEVFS_GETDRIVER:  // no kernel driver is bound
        error = ENODATA;
        break;
    case USBDEVFS_CLAIMINTERFACE: {
        // The argument is an unsigned int, truncated to 8 bits, so for example interface 258
        // becomes 2.
        const auto interface = static_cast<std::uint8_t>(*reinterpret_cast<unsigned*>(data.get()->data));
        record(UsbRequest{UsbRequest::Type::Claim, interface});
        // The claim is recorded before it is decided. While another connected file holds the
        // interface, the answer waits for claim_later, so the client is not completed here.
        if (claimed_by_another_file(client, interface)) {
            claim_later(client, interface);
            return TRUE;
        }
        error = claim(client, interface);
        break;
    }
    case USBDEVFS_RELEASEINTERFACE:
        error = release(client, static_cast<std::uint8_t>(*reinterpret_cast<unsigned*>(data.get()->data)));
        break;
    // Accepted as successful with no effect on the model.
    case USBDEVFS_DISCONNECT_CLAIM:
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_SETINTERFACE:
        break;
    case USBDEVFS_RESET:
        error = reset();
        break;
    default:
        error = ENOTTY;
        break;
    }
    // Whatever the request made the device leave does so once it is answered.
    if (auto departure = take_departure()) {
        depart(std::move(*departure));
    }
    umockdev_ioctl_client_complete(client, error != 0 ? -1 : 0, error);
    return TRUE;
}

// The busy check is repeated because claim_later calls this directly. An injected fault's error
// replaces the model's decision, so a fault with error 0 grants the claim without asking the
// model.
int UsbPort::claim(UMockdevIoctlClient* client, std::uint8_t interface) {
    if (claimed_by_another_file(client, interface)) {
        return EBUSY;
    }
    auto fault = take_fault(UsbRequest{UsbRequest::Type::Claim, interface});
    if (const int refusal = fault ? fault->error : model_->claim(interface); refusal != 0) {
        return refusal;
    }
    std::lock_guard lock(mutex_);
    auto& [owner, interfaces] = claims_[client];
    // The first claim stores a reference to the client, keeping the raw pointer used as the map
    // key alive and unreused while the entry exists.
    if (owner.get() == nullptr) {
        owner = GRef<UMockdevIoctlClient>::share(client);
    }
    interfaces.insert(interface);
    return 0;
}

// The release is recorded and the model told even when this client holds no such claim; the result
// is then EINVAL.
int UsbPort::release(UMockdevIoctlClient* client, std::uint8_t interface) {
    record(UsbRequest{UsbRequest::Type::Release, interface});
    model_->release(interface);
    std::lock_guard lock(mutex_);
    auto it = claims_.find(client);
    return it != claims_.end() && it->second.second.erase(interface) != 0 ? 0 : EINVAL;
}

// A disconnected client's entry may linger until forget runs, so its claims are skipped here.
bool UsbPort::claimed_by_another_file(UMockdevIoctlClient* client, std::uint8_t interface) const {
    std::lock_guard lock(mutex_);
    return std::any_of(claims_.begin(), claims_.end(), [&](const auto& entry) {
        return entry.first != client && client_connected(entry.first) && entry.second.second.contains(interface);
    });
}

void UsbPort::claim_later(UMockdevIoctlClient* client, std::uint8_t interface) {
    // The bench learns that a file was closed on later turns of umockdev's main
    // loop, at its default priority. Once the loop has nothing more urgent to do,
    // every file closed before the claim was made is known to be closed.
    struct Claim {
        std::shared_ptr<Reachable> reachable;
        GRef<UMockdevIoctlClient> client;
        std::uint8_t interface;
    };
    // G_PRIORITY_LOW runs after the default-priority sources, including the notices of vanished
    // clients, per the comment above.
    GSource* turn = g_idle_source_new();
    g_source_set_priority(turn, G_PRIORITY_LOW);
    g_source_set_callback(
        turn,
        [](gpointer data) -> gboolean {
            const auto& claim = *static_cast<Claim*>(data);
            // The claim of a client that has vanished meanwhile is dropped.
            if (!client_connected(claim.client.get())) {
                return G_SOURCE_REMOVE;
            }
            // ENODEV answers the claim when the port has been destroyed or has left the bus by the
            // time the loop gets here.
            int error = ENODEV;
            {
                std::lock_guard lock(claim.reachable->mutex);
                auto* port = static_cast<UsbPort*>(claim.reachable->port);
                if (port != nullptr && port->on_bus()) {
                    error = port->claim(claim.client.get(), claim.interface);
                }
            }
            umockdev_ioctl_client_complete(claim.client.get(), error != 0 ? -1 : 0, error);
            return G_SOURCE_REMOVE;
        },
        new Claim{reachable_, GRef<UMockdevIoctlClient>::share(client), interface},
        [](gpointer data) { delete static_cast<Claim*>(data); });
    // The source is attached to the calling thread's default context, the one whose loop delivered
    // the claim request.
    g_source_attach(turn, g_main_context_get_thread_default());
    g_source_unref(turn);
}

int UsbPort::reset() {
    UsbRequest seen{UsbRequest::Type::Reset};
    record(seen);
    auto fault = take_fault(seen);
    // A matching fault's error replaces the model's reset result.
    const int result = fault ? fault->error : model_->reset();
    if (auto departure = take_departure()) {
        // Like the kernel's: a device that leaves the bus on its reset fails the reset.
        depart(std::move(*departure));
        return result != 0 ? result : ENODEV;
    }
    return result;
}

// Stall and Silence faults answer without asking the device. A Short fault cuts the reply, for
// example an 18-byte reply to 8 bytes with length 8.
ControlReply UsbPort::answer_control(const ControlSetup& setup, std::span<const std::uint8_t> out,
                                     const std::optional<UsbFault>& fault) {
    if (fault && fault->action == UsbFault::Action::Stall) {
        return ControlReply::stall();
    }
    if (fault && fault->action == UsbFault::Action::Silence) {
        return ControlReply::silence();
    }
    ControlReply reply;
    if (auto standard = standard_answer(setup, description_)) {
        reply = std::move(*standard);
    } else {
        reply = model_->control(setup, out);
    }
    if (fault && fault->action == UsbFault::Action::Short && reply.data.size() > fault->length) {
        reply.data.resize(fault->length);
    }
    return reply;
}

void UsbPort::submit(UMockdevIoctlClient* client, GRef<UMockdevIoctlData> urb_data) {
    usbdevfs_urb& urb = urb_of(urb_data.get());
    // Fields in order: the client reference, the URB data, an empty buffer, no short length, not
    // silenced and no departure.
    Urb submitted{GRef<UMockdevIoctlClient>::share(client), std::move(urb_data), {}, std::nullopt, false, std::nullopt};
    if (urb.buffer_length > 0) {
        GError* error = nullptr;
        submitted.buffer = GRef<UMockdevIoctlData>::adopt(umockdev_ioctl_data_resolve(
            submitted.urb.get(), offsetof(usbdevfs_urb, buffer), static_cast<gsize>(urb.buffer_length), &error));
        g_clear_error(&error);
        // The buffer is read from the client, which may have died since it asked.
        if (submitted.buffer.get() == nullptr) {
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return;
        }
    }
    urb.status = 0;
    urb.actual_length = 0;
    std::optional<UsbFault> fault;
    bool answered = false;

    if (urb.type == USBDEVFS_URB_TYPE_CONTROL) {
        const std::uint8_t* b = submitted.buffer.get()->data;
        // The 8-byte setup packet is little-endian: bytes 80 06 00 03 09 04 FF 00 give type 0x80,
        // request 6, value 0x0300, index 0x0409 and length 255.
        const ControlSetup setup{b[0], b[1], static_cast<std::uint16_t>(b[2] | b[3] << 8),
                                 static_cast<std::uint16_t>(b[4] | b[5] << 8),
                                 static_cast<std::uint16_t>(b[6] | b[7] << 8)};
        // The room is the buffer left after the setup packet, where data is read or written.
        const std::size_t room = static_cast<std::size_t>(urb.buffer_length) - 8;
        std::span<const std::uint8_t> out;
        // OUT data is the smaller of wLength and the room, so the model never reads past the
        // buffer.
        if (!setup.is_in()) {
            out = std::span(b + 8, std::min<std::size_t>(setup.length, room));
        }
        UsbRequest seen{UsbRequest::Type::Control, 0, setup, Bytes(out.begin(), out.end())};
        fault = take_fault(seen);
        // Fail and Vanish bypass the device. A Silence reply is neither stall nor ack, so answered
        // stays false and the URB waits in pending_ until it is discarded or the device leaves.
        if (!fault || (fault->action != UsbFault::Action::Fail && fault->action != UsbFault::Action::Vanish)) {
            const ControlReply reply = answer_control(setup, out, fault);
            if (reply.kind == ControlReply::Kind::Stall) {
                urb.status = -EPIPE;
                answered = true;
            } else if (reply.kind == ControlReply::Kind::Ack) {
                if (setup.is_in()) {
                    // Example: an 18-byte reply to wLength 9 copies 9 bytes. The record then holds
                    // what the host got, not the whole reply.
                    const std::size_t n = std::min({reply.data.size(), std::size_t{setup.length}, room});
                    if (n > 0) {
                        std::memcpy(submitted.buffer.get()->data + 8, reply.data.data(), n);
                    }
                    urb.actual_length = static_cast<int>(n);
                    seen.data = Bytes(reply.data.begin(), reply.data.begin() + static_cast<std::ptrdiff_t>(n));
                } else {
                    // A Short fault on a control write reports fewer bytes taken than were sent.
                    const bool cut = fault && fault->action == UsbFault::Action::Short;
                    urb.actual_length = static_cast<int>(cut ? std::min(out.size(), fault->length) : out.size());
                }
                answered = true;
            }
        }
        record(std::move(seen));
    } else if ((urb.endpoint & 0x80) != 0) {
        fault = take_fault(UsbRequest{UsbRequest::Type::InterruptIn, urb.endpoint});
        // A Short fault caps the length, and any other fault keeps the model from ever completing
        // the transfer.
        if (fault && fault->action == UsbFault::Action::Short) {
            submitted.short_length = fault->length;
        } else if (fault) {
            submitted.silenced = true;
        }
        // Data the device has ready completes the transfer at once; later data
        // completes it when the host next reaps.
        answered = complete_interrupt_in(submitted);
    } else {
        Bytes out;
        if (submitted.buffer.get() != nullptr) {
            out.assign(submitted.buffer.get()->data, submitted.buffer.get()->data + urb.buffer_length);
        }
        UsbRequest seen{UsbRequest::Type::InterruptOut, urb.endpoint, {}, out};
        fault = take_fault(seen);
        record(seen);
        // Under Short and Stall faults the data still reaches the model and the URB completes with
        // its full length; Silence leaves it pending unseen.
        if (!fault || fault->action == UsbFault::Action::Short || fault->action == UsbFault::Action::Stall) {
            model_->interrupt_out(urb.endpoint, out);
            urb.actual_length = urb.buffer_length;
            answered = true;
        }
    }

    // A Fail fault fails the submit ioctl itself, and the URB is never queued.
    if (fault && fault->action == UsbFault::Action::Fail) {
        umockdev_ioctl_client_complete(client, -1, fault->error);
        return;
    }
    // Vanish leaves the bus at once with no return, and the submit fails with ENODEV.
    if (fault && fault->action == UsbFault::Action::Vanish) {
        depart({});
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return;
    }
    // A departure the model asked for here waits on this URB until the host reaps it or its client
    // vanishes.
    submitted.departure = take_departure();
    {
        std::lock_guard lock(mutex_);
        (answered ? completed_ : pending_).push_back(std::move(submitted));
    }
    umockdev_ioctl_client_complete(client, 0, 0);
}

bool UsbPort::complete_interrupt_in(Urb& pending) {
    usbdevfs_urb& urb = urb_of(pending.urb.get());
    // A silenced transfer never completes from the model, and with no packet ready the URB stays
    // pending.
    if (pending.silenced) {
        return false;
    }
    std::optional<Bytes> packet = model_->interrupt_in(urb.endpoint);
    if (!packet) {
        return false;
    }
    // Example: a 64-byte buffer and a 3-byte packet give 3, and a short length of 1 gives 1.
    std::size_t n = std::min(packet->size(), static_cast<std::size_t>(urb.buffer_length));
    if (pending.short_length) {
        n = std::min(n, *pending.short_length);
    }
    if (n > 0) {
        std::memcpy(pending.buffer.get()->data, packet->data(), n);
    }
    urb.actual_length = static_cast<int>(n);
    urb.status = 0;
    record(UsbRequest{UsbRequest::Type::InterruptIn, urb.endpoint, {},
                      Bytes(packet->begin(), packet->begin() + static_cast<std::ptrdiff_t>(n))});
    return true;
}

int UsbPort::discard(UMockdevIoctlClient* client, gulong address) {
    // Like the kernel: only a URB still in flight can be discarded. One that has
    // completed stays to be reaped with its answer, so an answer the host reaps
    // late is never turned into a cancellation.
    std::lock_guard lock(mutex_);
    auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Urb& urb) {
        return urb.client.get() == client && urb.urb.get()->client_addr == address;
    });
    if (it == pending_.end()) {
        return EINVAL;
    }
    // The discarded URB gets -ENOENT as its status and is handed back by a later reap.
    urb_of(it->urb.get()).status = -ENOENT;
    completed_.push_back(std::move(*it));
    pending_.erase(it);
    return 0;
}

std::optional<UsbPort::Urb> UsbPort::take_completed(UMockdevIoctlClient* client) {
    std::lock_guard lock(mutex_);
    // The oldest completed URB of this client comes first, so each client reaps in completion
    // order.
    auto it = std::find_if(completed_.begin(), completed_.end(),
                           [&](const Urb& urb) { return urb.client.get() == client; });
    if (it == completed_.end()) {
        return std::nullopt;
    }
    Urb done = std::move(*it);
    completed_.erase(it);
    return done;
}

void UsbPort::reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    std::optional<Urb> done = take_completed(client);
    if (!done && on_bus()) {
        // Interrupt IN transfers still in flight get what the device has produced
        // since; the model is called without the port's lock.
        std::vector<Urb> waiting;
        {
            std::lock_guard lock(mutex_);
            // These copies share their URB data with the queued records. The lock is dropped while
            // the model runs, so the record is looked up again by URB pointer, in case it was
            // discarded or forgotten meanwhile.
            std::copy_if(pending_.begin(), pending_.end(), std::back_inserter(waiting), [&](const Urb& urb) {
                return urb.client.get() == client && urb_of(urb.urb.get()).type != USBDEVFS_URB_TYPE_CONTROL;
            });
        }
        for (Urb& candidate : waiting) {
            if (!complete_interrupt_in(candidate)) {
                continue;
            }
            // A departure the model asked for while producing the packet travels with this URB to
            // be carried out when it is reaped.
            auto departure = take_departure();
            std::lock_guard lock(mutex_);
            auto it = std::find_if(pending_.begin(), pending_.end(),
                                   [&](const Urb& urb) { return urb.urb.get() == candidate.urb.get(); });
            if (it != pending_.end()) {
                done = std::move(*it);
                done->departure = std::move(departure);
                pending_.erase(it);
            }
            // Only the first transfer that gets data is handed back; any others wait for later
            // reaps.
            break;
        }
    }
    if (!done) {
        // Off the bus, with nothing left to reap, the host gets ENODEV.
        if (!on_bus()) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return;
        }
        // The client is referenced until the timeout fires and answers EAGAIN after
        // EMPTY_REAP_PAUSE_MS.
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
    // The argument is the host's pointer-sized out-parameter; set_ptr stores in it the client
    // address of the reaped URB, so the host gets back the very URB it submitted.
    auto slot = GRef<UMockdevIoctlData>::adopt(umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &error));
    g_clear_error(&error);
    if (slot.get() == nullptr) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    // The host has its answer; a device that restarts on it leaves now, before
    // the host learns that the transfer completed.
    if (done->departure) {
        depart(std::move(*done->departure));
    }
    umockdev_ioctl_data_set_ptr(slot.get(), 0, done->urb.get());
    umockdev_ioctl_client_complete(client, 0, 0);
}

}  // namespace vdev
