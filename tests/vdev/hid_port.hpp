#pragma once

// A hidraw node answering hidapi's requests (feature reports, output report
// writes, input report reads) with the device's behaviour delegated to a model.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "descriptors.hpp"
#include "gref.hpp"
#include "port.hpp"

namespace vdev {

class UsbPort;

// A vendor-defined collection without numbered reports: hidapi then passes
// report ID 0 in front of every report, as the maker's devices expect.
Bytes vendor_report_descriptor();

struct HidDescription {
    std::uint16_t vendor_id;
    std::uint16_t product_id;
    std::string serial = "BENCH0002";
    std::string manufacturer = "Bench";
    std::string product = "Virtual HID device";
    Bytes report_descriptor = vendor_report_descriptor();
};

struct HidRequest {
    enum class Type { GetFeature, SendFeature, Write, Read };
    Type type;
    std::uint8_t report_id = 0;
    Bytes data;               // what was sent, or what was answered
    std::size_t length = 0;   // the host's buffer or report length

    std::string to_string() const;
};

// The device's behaviour; called on umockdev's worker thread, one request at a time.
class HidModel {
public:
    virtual ~HidModel() = default;
    // The answer to a feature report request, starting with the report ID; nothing fails it.
    virtual std::optional<Bytes> get_feature(std::uint8_t report_id, std::size_t length);
    // false fails the request.
    virtual bool send_feature(std::span<const std::uint8_t> report);
    virtual bool write(std::span<const std::uint8_t> report);

    // The node the model is plugged in as; set by the bus, null until then.
    class HidPort* port = nullptr;
};

struct HidFault {
    enum class Action {
        Fail,   // the request fails (EIO)
        Short,  // a read or feature answer cut to `length` bytes; a write that reports `length` bytes
        Vanish,  // feature reports and writes: the device leaves the bus instead of answering
    };
    std::function<bool(const HidRequest&)> matches;
    Action action;
    std::size_t length = 0;
    int times = 1;  // 0 for all matching requests
};

std::function<bool(const HidRequest&)> hid_request(HidRequest::Type type);

class HidPort final : public Port {
public:
    HidPort(Bus& bus, std::string syspath, std::string devnode, HidDescription description,
            std::shared_ptr<HidModel> model, UsbPort& usb_node, int pty_master);
    ~HidPort() override;

    const HidDescription& description() const { return description_; }
    HidModel& model() const { return *model_; }
    UsbPort& usb_node() const { return usb_node_; }

    // An input report from the device: as the kernel's hidraw does, every file
    // open on the node at that moment gets it in its own queue, and each read()
    // returns exactly one.
    void push_input(Bytes report);
    void inject(HidFault fault);
    std::vector<HidRequest> requests() const;
    void clear_requests();

    int open_handles() const override;

    gboolean handle_ioctl(UMockdevIoctlClient* client);
    gboolean handle_read(UMockdevIoctlClient* client);
    gboolean handle_write(UMockdevIoctlClient* client);

private:
    // A file open on the node, and the input reports that arrived while it was
    // open and that it has not read yet.
    struct OpenFile {
        GRef<UMockdevIoctlClient> client;
        std::deque<Bytes> input;
    };

    void open_file(UMockdevIoctlClient* client);
    void close_file(UMockdevIoctlClient* client);
    // Has the node poll readable while any open file has a report to read.
    void show_readiness();
    void close_terminal();
    void on_leave() override;
    void on_removed() override;
    void remove_from_sysfs(UMockdevTestbed* testbed) override;
    std::optional<HidFault> take_fault(const HidRequest& request);
    void record(HidRequest request);
    void deliver(UMockdevIoctlClient* client, const Bytes& report);
    void complete(UMockdevIoctlClient* client, long result, int error);

    HidDescription description_;
    std::shared_ptr<HidModel> model_;
    UsbPort& usb_node_;
    // The node is the slave end of a pseudo-terminal, `terminal_`; the port holds
    // its master and a reader of the slave's input of its own.
    int pty_master_;
    int token_reader_ = -1;
    std::string terminal_;
    bool ready_ = false;
    std::map<UMockdevIoctlClient*, OpenFile> open_files_;
    std::vector<HidFault> faults_;
    std::vector<HidRequest> requests_;
};

}  // namespace vdev
