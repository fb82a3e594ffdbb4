#pragma once

// A USB device node answering usbdevfs requests the way the kernel does, with
// the device's behaviour delegated to a model.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "descriptors.hpp"
#include "gref.hpp"
#include "port.hpp"

namespace vdev {

struct ControlSetup {
    std::uint8_t request_type = 0;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint16_t length = 0;

    bool is_in() const { return (request_type & 0x80) != 0; }
    friend bool operator==(const ControlSetup&, const ControlSetup&) = default;
};

// A model's answer to a control request.
struct ControlReply {
    enum class Kind { Ack, Stall, Silence };
    Kind kind = Kind::Ack;
    Bytes data;  // an IN request's answer; cut to the request's length

    static ControlReply ack(Bytes data = {}) { return {Kind::Ack, std::move(data)}; }
    static ControlReply stall() { return {Kind::Stall, {}}; }
    // Never answered: the host's transfer times out.
    static ControlReply silence() { return {Kind::Silence, {}}; }
};

// One request as the device saw it.
struct UsbRequest {
    enum class Type { Claim, Release, Reset, Control, InterruptIn, InterruptOut };
    Type type;
    std::uint8_t number = 0;  // interface for Claim and Release, endpoint for interrupts
    ControlSetup setup{};     // Control only
    Bytes data{};             // OUT data, or the IN data delivered

    std::string to_string() const;
};

// The device's behaviour. Called on umockdev's worker thread, one request at a
// time; a model that tests also touch from their own thread guards its state.
class UsbModel {
public:
    virtual ~UsbModel() = default;
    virtual ControlReply control(const ControlSetup& setup, std::span<const std::uint8_t> data);
    // The next packet on an interrupt IN endpoint, or nothing while the device is silent.
    virtual std::optional<Bytes> interrupt_in(std::uint8_t endpoint);
    virtual void interrupt_out(std::uint8_t endpoint, std::span<const std::uint8_t> data);
    // 0 accepts the claim; an errno refuses it.
    virtual int claim(std::uint8_t interface);
    virtual void release(std::uint8_t interface);
    // USBDEVFS_RESET: 0 or an errno.
    virtual int reset();

    // The node the model is plugged in as; set by the bus, null until then.
    class UsbPort* port = nullptr;
};

// A fault scripted onto the requests that match it, before the model sees them.
struct UsbFault {
    enum class Action {
        Stall,    // control: the request stalls
        Silence,  // control or interrupt IN: never answered, the host times out
        Fail,     // the ioctl fails with `error` (a claim refused, a reset failing, a transfer error)
        Short,    // an IN answer cut to `length` bytes; a control OUT accepted only up to `length` bytes
        Vanish,   // the device leaves the bus instead of answering
    };
    std::function<bool(const UsbRequest&)> matches;
    Action action;
    int error = EIO;
    std::size_t length = 0;
    int times = 1;  // how many matching requests it hits; 0 for all of them
};

// Request matchers for faults and for searching the record.
std::function<bool(const UsbRequest&)> control_request(std::uint8_t request_type, std::uint8_t request);
std::function<bool(const UsbRequest&)> claim_of(std::uint8_t interface);
std::function<bool(const UsbRequest&)> interrupt_in_on(std::uint8_t endpoint);
std::function<bool(const UsbRequest&)> reset_request();

// As the kernel's, a claim belongs to the open file that made it: while it
// holds, another file's claim of the interface fails with EBUSY.
class UsbPort final : public Port {
public:
    UsbPort(Bus& bus, std::string syspath, std::string devnode, UsbDescription description,
            std::shared_ptr<UsbModel> model);
    ~UsbPort() override;

    const UsbDescription& description() const { return description_; }
    UsbModel& model() const { return *model_; }

    void inject(UsbFault fault);
    std::vector<UsbRequest> requests() const;
    void clear_requests();
    // Besides open handles: interfaces claimed through a file that is still open.
    // Claims end with the file that made them, as the kernel ends them, however
    // the file is closed (its process may have died); the bench notices a closed
    // file a moment later, so with no handle open in this process the check
    // waits for that notice (at most CLOSE_NOTICE_LIMIT).
    std::vector<std::string> leaks() const override;

    gboolean handle_ioctl(UMockdevIoctlClient* client);

    static constexpr std::chrono::seconds CLOSE_NOTICE_LIMIT{10};

private:
    // A submitted URB, as usbdevfs keeps it until the host reaps it.
    struct Urb {
        GRef<UMockdevIoctlClient> client;
        GRef<UMockdevIoctlData> urb;
        GRef<UMockdevIoctlData> buffer;           // empty for a zero-length transfer
        std::optional<std::size_t> short_length;  // interrupt IN cut by a fault
        bool silenced = false;                    // interrupt IN silenced by a fault
        std::optional<Departure> departure;       // the device leaves once the host has reaped it
    };

    void on_leave() override;
    std::optional<UsbFault> take_fault(const UsbRequest& request);
    void record(UsbRequest request);
    // The errno the request fails with, 0 for success.
    int claim(UMockdevIoctlClient* client, std::uint8_t interface);
    int release(UMockdevIoctlClient* client, std::uint8_t interface);
    bool claimed_by_another_file(UMockdevIoctlClient* client, std::uint8_t interface) const;
    // Answers a claim once umockdev has taken notice of the files closed before it.
    void claim_later(UMockdevIoctlClient* client, std::uint8_t interface);
    int reset();
    void submit(UMockdevIoctlClient* client, GRef<UMockdevIoctlData> urb_data);
    ControlReply answer_control(const ControlSetup& setup, std::span<const std::uint8_t> out,
                                const std::optional<UsbFault>& fault);
    int discard(UMockdevIoctlClient* client, gulong address);
    void reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    std::optional<Urb> take_completed(UMockdevIoctlClient* client);
    bool complete_interrupt_in(Urb& urb);
    // Ends what belongs to a file that was closed: its claims and URBs.
    void forget(UMockdevIoctlClient* client);
    bool claims_of_open_files() const;

    UsbDescription description_;
    std::shared_ptr<UsbModel> model_;
    // In flight, and completed but not yet reaped, in order of completion.
    std::deque<Urb> pending_;
    std::deque<Urb> completed_;
    std::vector<UsbFault> faults_;
    std::vector<UsbRequest> requests_;
    std::map<UMockdevIoctlClient*, std::pair<GRef<UMockdevIoctlClient>, std::set<std::uint8_t>>> claims_;
};

}  // namespace vdev
