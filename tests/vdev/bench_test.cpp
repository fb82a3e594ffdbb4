// The bench itself, driven through the real libusb and hidapi.
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <hidapi.h>
#include <libusb.h>

#include "bench_test.hpp"
#include "device/dsp_protocol.hpp"
#include "moving_device.hpp"
#include "support/spawned_child.hpp"
#include "support/thread_state.hpp"

extern char** environ;

namespace vdev {
namespace {

using std::chrono_literals::operator""ms;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Generous, so that a loaded machine does not turn an answer into a time-out.
constexpr unsigned TRANSFER_TIMEOUT_MS = 1000;
// What a test that waits for a time-out waits.
constexpr unsigned SILENCE_TIMEOUT_MS = 50;

// Answers vendor IN request 1 with its wValue and 0xAA, takes OUT request 2,
// never answers OUT request 3, stalls the rest, and sends on endpoint 0x81
// whatever the test queued.
class EchoModel : public UsbModel {
public:
    ControlReply control(const ControlSetup& setup, std::span<const std::uint8_t>) override {
        if (setup.request_type == 0xC0 && setup.request == 1) {
            return ControlReply::ack(
                {static_cast<std::uint8_t>(setup.value), static_cast<std::uint8_t>(setup.value >> 8), 0xAA});
        }
        if (setup.request_type == 0x40 && setup.request == 2) {
            return ControlReply::ack();
        }
        if (setup.request_type == 0x40 && setup.request == 3) {
            return ControlReply::silence();
        }
        return ControlReply::stall();
    }
    std::optional<Bytes> interrupt_in(std::uint8_t endpoint) override {
        std::lock_guard lock(mutex_);
        if (endpoint != 0x81 || pending_.empty()) {
            return std::nullopt;
        }
        Bytes packet = pending_.front();
        pending_.erase(pending_.begin());
        return packet;
    }
    void queue(Bytes packet) {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(packet));
    }

private:
    std::mutex mutex_;
    std::vector<Bytes> pending_;
};

UsbDescription vendor_device(std::uint16_t product = 0x5678) {
    UsbDescription d{0x1234, product};
    d.configurations = {Configuration{{Interface{0, {AltSetting{0xFF, 0, 0, {}, {Endpoint{0x81}, Endpoint{0x02}}}}}}}};
    return d;
}

// A libusb handle on the first device of the bus, closed at the end of the scope.
struct OpenHandle {
    explicit OpenHandle(libusb_context* context) {
        libusb_device** list = nullptr;
        ssize_t n = libusb_get_device_list(context, &list);
        if (n > 0) {
            libusb_open(list[0], &handle);
        }
        if (n >= 0) {
            libusb_free_device_list(list, 1);
        }
    }
    ~OpenHandle() {
        if (handle != nullptr) {
            libusb_close(handle);
        }
    }
    libusb_device_handle* handle = nullptr;
};

std::vector<std::pair<std::uint16_t, std::uint16_t>> listed(libusb_context* context) {
    std::vector<std::pair<std::uint16_t, std::uint16_t>> out;
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(context, &list);
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d{};
        libusb_get_device_descriptor(list[i], &d);
        out.emplace_back(d.idVendor, d.idProduct);
    }
    if (n >= 0) {
        libusb_free_device_list(list, 1);
    }
    return out;
}

class Bench : public BenchTest {};

TEST_F(Bench, ControlTransfersReachTheModelAndAreRecorded) {
    UsbPort& port = bus().plug(vendor_device(), std::make_shared<EchoModel>());
    OpenHandle open(context().usb());
    ASSERT_NE(open.handle, nullptr);

    std::uint8_t in[8] = {};
    EXPECT_EQ(libusb_control_transfer(open.handle, 0xC0, 1, 0x1234, 7, in, sizeof in, TRANSFER_TIMEOUT_MS), 3);
    EXPECT_EQ(in[0], 0x34);
    EXPECT_EQ(in[2], 0xAA);
    std::uint8_t out[] = {1, 2, 3};
    EXPECT_EQ(libusb_control_transfer(open.handle, 0x40, 2, 0, 0, out, sizeof out, TRANSFER_TIMEOUT_MS), 3);
    EXPECT_EQ(libusb_control_transfer(open.handle, 0x40, 9, 0, 0, nullptr, 0, TRANSFER_TIMEOUT_MS), LIBUSB_ERROR_PIPE);

    auto requests = port.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].setup, (ControlSetup{0xC0, 1, 0x1234, 7, 8}));
    EXPECT_EQ(requests[0].data, (Bytes{0x34, 0x12, 0xAA}));
    EXPECT_EQ(requests[1].data, (Bytes{1, 2, 3}));
    EXPECT_EQ(requests[2].setup.request, 9);
}

TEST_F(Bench, ScriptedFaultsHitTheMatchingRequestsOnly) {
    UsbPort& port = bus().plug(vendor_device(), std::make_shared<EchoModel>());
    port.inject(UsbFault{control_request(0xC0, 1), UsbFault::Action::Short, EIO, 1, 1});
    port.inject(UsbFault{control_request(0x40, 2), UsbFault::Action::Stall});
    OpenHandle open(context().usb());

    std::uint8_t in[8] = {};
    EXPECT_EQ(libusb_control_transfer(open.handle, 0xC0, 1, 0x1234, 0, in, sizeof in, TRANSFER_TIMEOUT_MS), 1);
    EXPECT_EQ(libusb_control_transfer(open.handle, 0xC0, 1, 0x1234, 0, in, sizeof in, TRANSFER_TIMEOUT_MS), 3);
    EXPECT_EQ(libusb_control_transfer(open.handle, 0x40, 2, 0, 0, nullptr, 0, TRANSFER_TIMEOUT_MS), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(libusb_control_transfer(open.handle, 0x40, 2, 0, 0, nullptr, 0, TRANSFER_TIMEOUT_MS), 0);
}

TEST_F(Bench, SilenceTimesOutAndLeavesTheDeviceUsable) {
    bus().plug(vendor_device(), std::make_shared<EchoModel>());
    OpenHandle open(context().usb());
    EXPECT_EQ(libusb_control_transfer(open.handle, 0x40, 3, 0, 0, nullptr, 0, SILENCE_TIMEOUT_MS),
              LIBUSB_ERROR_TIMEOUT);
    std::uint8_t in[3] = {};
    EXPECT_EQ(libusb_control_transfer(open.handle, 0xC0, 1, 0, 0, in, sizeof in, TRANSFER_TIMEOUT_MS), 3);
}

TEST_F(Bench, InterruptTransfersInBothDirections) {
    auto model = std::make_shared<EchoModel>();
    UsbPort& port = bus().plug(vendor_device(), model);
    OpenHandle open(context().usb());
    ASSERT_EQ(libusb_claim_interface(open.handle, 0), 0);

    model->queue({1, 2, 3});
    model->queue({4});
    std::uint8_t in[64] = {};
    int got = 0;
    EXPECT_EQ(libusb_interrupt_transfer(open.handle, 0x81, in, sizeof in, &got, TRANSFER_TIMEOUT_MS), 0);
    EXPECT_EQ(got, 3);
    EXPECT_EQ(libusb_interrupt_transfer(open.handle, 0x81, in, sizeof in, &got, TRANSFER_TIMEOUT_MS), 0);
    EXPECT_EQ(got, 1);
    EXPECT_EQ(libusb_interrupt_transfer(open.handle, 0x81, in, sizeof in, &got, SILENCE_TIMEOUT_MS),
              LIBUSB_ERROR_TIMEOUT);
    std::uint8_t out[] = {9, 8};
    EXPECT_EQ(libusb_interrupt_transfer(open.handle, 0x02, out, sizeof out, &got, TRANSFER_TIMEOUT_MS), 0);
    EXPECT_EQ(got, 2);
    EXPECT_EQ(libusb_release_interface(open.handle, 0), 0);

    std::vector<std::string> seen;
    for (const auto& request : port.requests()) {
        seen.push_back(request.to_string());
    }
    EXPECT_THAT(seen, ElementsAre("claim 0", "interrupt in 81 data 010203", "interrupt in 81 data 04",
                                  "interrupt out 02 data 0908", "release 0"));
}

TEST_F(Bench, RefusedClaimsAndFailingResets) {
    UsbPort& port = bus().plug(vendor_device());
    port.inject(UsbFault{claim_of(0), UsbFault::Action::Fail, EBUSY});
    port.inject(UsbFault{reset_request(), UsbFault::Action::Fail, ENODEV});
    OpenHandle open(context().usb());
    EXPECT_EQ(libusb_claim_interface(open.handle, 0), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(libusb_reset_device(open.handle), LIBUSB_ERROR_NOT_FOUND);
}

TEST_F(Bench, AnUnpluggedDeviceFailsItsOpenHandleAndLeavesTheList) {
    UsbPort& port = bus().plug(vendor_device(), std::make_shared<EchoModel>());
    OpenHandle open(context().usb());
    ASSERT_EQ(libusb_claim_interface(open.handle, 0), 0);
    bus().unplug(port);
    std::uint8_t in[3] = {};
    EXPECT_EQ(libusb_control_transfer(open.handle, 0xC0, 1, 0, 0, in, sizeof in, TRANSFER_TIMEOUT_MS),
              LIBUSB_ERROR_NO_DEVICE);
    EXPECT_THAT(listed(context().usb()), IsEmpty());
}

// Leaves the bus when told to by vendor request 4, after answering it, and comes
// back as another product.
class RestartingModel : public UsbModel {
public:
    ControlReply control(const ControlSetup& setup, std::span<const std::uint8_t>) override {
        if (setup.request != 4) {
            return ControlReply::stall();
        }
        port->leave_and_return(1500ms, [](Bus& bus) { bus.plug(vendor_device(0x9999)); });
        return ControlReply::ack();
    }
};

TEST_F(Bench, ADeviceComesBackAfterItsDelayOnTheVirtualClock) {
    bus().plug(vendor_device(), std::make_shared<RestartingModel>());
    {
        OpenHandle open(context().usb());
        EXPECT_EQ(libusb_control_transfer(open.handle, 0x40, 4, 0, 0, nullptr, 0, TRANSFER_TIMEOUT_MS), 0);
    }
    EXPECT_THAT(listed(context().usb()), IsEmpty());
    int pauses = 0;
    while (listed(context().usb()).empty() && pauses < 60) {
        qmx::clock::sleep_for(500ms);
        ++pauses;
    }
    EXPECT_EQ(pauses, 3);
    EXPECT_EQ(clock().elapsed(), 1500ms);
    EXPECT_THAT(listed(context().usb()), ElementsAre(std::pair<std::uint16_t, std::uint16_t>{0x1234, 0x9999}));
}

// Keeps the last feature report it was sent and answers it inverted; answers
// each output report with the report itself and a second one.
class FeatureModel : public HidModel {
public:
    std::optional<Bytes> get_feature(std::uint8_t report_id, std::size_t) override {
        Bytes answer = stored_.empty() ? Bytes{report_id} : stored_;
        for (std::size_t i = 1; i < answer.size(); ++i) {
            answer[i] = static_cast<std::uint8_t>(~answer[i]);
        }
        return answer;
    }
    bool send_feature(std::span<const std::uint8_t> report) override {
        stored_.assign(report.begin(), report.end());
        return true;
    }
    bool write(std::span<const std::uint8_t> report) override {
        port->push_input(Bytes(report.begin(), report.end()));
        port->push_input(Bytes{report[0], 0xEE});
        return true;
    }

private:
    Bytes stored_;
};

TEST_F(Bench, HidDevicesAnswerThroughHidraw) {
    HidPort& port = bus().plug_hid(HidDescription{0x0A12, 0x1012, "SERIAL7"}, std::make_shared<FeatureModel>());
    context();
    hid_device_info* found = hid_enumerate(0x0A12, 0x1012);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(std::wstring(found->serial_number), L"SERIAL7");
    EXPECT_EQ(found->next, nullptr);
    hid_free_enumeration(found);

    hid_device* device = hid_open(0x0A12, 0x1012, nullptr);
    ASSERT_NE(device, nullptr);
    const std::uint8_t feature[] = {3, 0x0F, 0xF0};
    EXPECT_EQ(hid_send_feature_report(device, feature, sizeof feature), 3);
    std::uint8_t answer[16] = {3};
    EXPECT_EQ(hid_get_feature_report(device, answer, sizeof answer), 3);
    EXPECT_EQ(answer[1], 0xF0);

    const std::uint8_t report[] = {0, 1, 2, 3};
    EXPECT_EQ(hid_write(device, report, sizeof report), 4);
    std::uint8_t in[64] = {};
    EXPECT_EQ(hid_read_timeout(device, in, sizeof in, 1000), 4);
    EXPECT_EQ(hid_read_timeout(device, in, sizeof in, 1000), 2);
    EXPECT_EQ(in[1], 0xEE);
    EXPECT_EQ(hid_read_timeout(device, in, sizeof in, static_cast<int>(SILENCE_TIMEOUT_MS)), 0);

    port.inject(HidFault{hid_request(HidRequest::Type::GetFeature), HidFault::Action::Fail});
    port.inject(HidFault{hid_request(HidRequest::Type::Write), HidFault::Action::Short, 2});
    EXPECT_EQ(hid_get_feature_report(device, answer, sizeof answer), -1);
    EXPECT_EQ(hid_write(device, report, sizeof report), 2);
    EXPECT_EQ(port.open_handles(), 1);
    hid_close(device);

    ASSERT_GE(port.requests().size(), 1u);
    EXPECT_EQ(port.requests()[0].to_string(), "send feature id 3 length 3 data 030FF0");
}

TEST_F(Bench, HidDevicesAreListedByLibusbToo) {
    bus().plug_hid(HidDescription{qmx::device::MAKER_VENDOR_ID, 0x0001});
    EXPECT_THAT(listed(context().usb()),
                ElementsAre(std::pair<std::uint16_t, std::uint16_t>{qmx::device::MAKER_VENDOR_ID, 0x0001}));
}

TEST_F(Bench, AnUnpluggedHidDeviceFailsItsHandle) {
    HidPort& port = bus().plug_hid(HidDescription{0x0A12, 0x1012}, std::make_shared<FeatureModel>());
    context();
    hid_device* device = hid_open(0x0A12, 0x1012, nullptr);
    ASSERT_NE(device, nullptr);
    bus().unplug(port);
    std::uint8_t answer[4] = {3};
    EXPECT_EQ(hid_get_feature_report(device, answer, sizeof answer), -1);
    hid_close(device);
    hid_device_info* found = hid_enumerate(0x0A12, 0x1012);
    EXPECT_EQ(found, nullptr);
    hid_free_enumeration(found);
    EXPECT_THAT(listed(context().usb()), IsEmpty());
}

TEST(BenchLeakCheck, ReportsHandlesClaimsAndReferencesLeftBehind) {
    Bus bus;
    bus.plug(vendor_device());
    libusb_context* context = nullptr;
    ASSERT_EQ(libusb_init(&context), 0);
    libusb_device** list = nullptr;
    ASSERT_EQ(libusb_get_device_list(context, &list), 1);
    libusb_device* kept = libusb_ref_device(list[0]);
    libusb_free_device_list(list, 1);
    libusb_device_handle* handle = nullptr;
    ASSERT_EQ(libusb_open(kept, &handle), 0);
    ASSERT_EQ(libusb_claim_interface(handle, 0), 0);

    EXPECT_THAT(bus.leaks(), Contains(HasSubstr("handle(s) still open")));
    EXPECT_THAT(bus.leaks(), Contains(HasSubstr("interface 0 is still claimed")));
    libusb_close(handle);
    libusb_exit(context);
    EXPECT_THAT(bus.leaks(), Contains(HasSubstr("still referenced")));
    libusb_unref_device(kept);
}

TEST(BenchLeakCheck, ACleanTestLeavesNothing) {
    Bus bus;
    bus.plug(vendor_device());
    libusb_context* context = nullptr;
    ASSERT_EQ(libusb_init(&context), 0);
    {
        OpenHandle open(context);
        ASSERT_NE(open.handle, nullptr);
        ASSERT_EQ(libusb_claim_interface(open.handle, 0), 0);
        ASSERT_EQ(libusb_release_interface(open.handle, 0), 0);
    }
    libusb_exit(context);
    EXPECT_THAT(bus.leaks(), IsEmpty());
}

std::size_t environment_size() {
    std::size_t size = 0;
    while (environ[size] != nullptr) {
        ++size;
    }
    return size;
}

// Runs the bench's child program with `arguments` in `environment` and gathers what it prints.
support::Captured run_child(std::vector<std::string> arguments = {}, char* const* environment = environ) {
    arguments.insert(arguments.begin(), QMX_BENCH_CHILD);
    return support::run_capturing_stdout(arguments, environment);
}

TEST_F(Bench, AChildProcessSeesTheBench) {
    bus().plug(UsbDescription{qmx::device::MAKER_VENDOR_ID, 0x0002});
    bus().plug(UsbDescription{0x1234, 0x0002});
    const support::Captured run = run_child();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "3a51:0002\n");
}

// Kernel behaviour: claims belong to the open file that made them.

TEST_F(Bench, ClosingAHandleEndsItsClaims) {
    UsbPort& port = bus().plug(vendor_device());
    {
        OpenHandle open(context().usb());
        ASSERT_EQ(libusb_claim_interface(open.handle, 0), 0);
    }
    EXPECT_THAT(port.leaks(), IsEmpty());
    OpenHandle again(context().usb());
    EXPECT_EQ(libusb_claim_interface(again.handle, 0), 0);
    EXPECT_EQ(libusb_release_interface(again.handle, 0), 0);
}

// The bench's child program holding interface 0 of the bus's first device until
// the test lets it go; it then reports what it finds (see bench_child.cpp).
class HoldingChild {
public:
    HoldingChild() : child_({QMX_BENCH_CHILD, "hold"}, environ) {
        printed_ = support::read_line(child_.output());
        EXPECT_EQ(printed_, "claimed\n");
    }

    // Ends its standard input, and gives its status and all it printed.
    support::Captured let_go() {
        child_.end_input();
        support::Captured run{child_.process().wait(child_.output(), &printed_), printed_};
        return run;
    }

private:
    support::PipedChild child_;
    std::string printed_;
};

TEST_F(Bench, AChildProcessClaimHoldsUntilTheChildEnds) {
    bus().plug(vendor_device());
    HoldingChild child;
    OpenHandle open(context().usb());
    EXPECT_EQ(libusb_claim_interface(open.handle, 0), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(child.let_go().status, 0);
    // The child released nothing: its claim ended with it.
    EXPECT_EQ(libusb_claim_interface(open.handle, 0), 0);
    EXPECT_EQ(libusb_release_interface(open.handle, 0), 0);
}

TEST_F(Bench, AnInterfaceClaimedThroughOneOpenFileIsBusyForAnother) {
    bus().plug(vendor_device());
    OpenHandle first(context().usb());
    std::optional<OpenHandle> second(std::in_place, context().usb());
    ASSERT_EQ(libusb_claim_interface(first.handle, 0), 0);
    EXPECT_EQ(libusb_claim_interface(second->handle, 0), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(libusb_release_interface(first.handle, 0), 0);
    EXPECT_EQ(libusb_claim_interface(second->handle, 0), 0);
    EXPECT_EQ(libusb_claim_interface(first.handle, 0), LIBUSB_ERROR_BUSY);
    // Closing a file ends its claims at once: a claim right after finds them gone.
    second.reset();
    EXPECT_EQ(libusb_claim_interface(first.handle, 0), 0);
    EXPECT_EQ(libusb_release_interface(first.handle, 0), 0);
}

// Kernel behaviour: a device that restarts while another process has it open.

TEST_F(Bench, ARestartFailsAnotherProcesssHandleAndTheDeviceComesBackForEveryone) {
    UsbPort& port = bus().plug(vendor_device(), std::make_shared<EchoModel>());
    EXPECT_THAT(listed(context().usb()), ElementsAre(std::pair<std::uint16_t, std::uint16_t>{0x1234, 0x5678}));
    HoldingChild child;
    port.leave_and_return(500ms, [](Bus& bus) { bus.plug(vendor_device(0x9999)); });
    qmx::clock::sleep_for(500ms);

    const support::Captured looked = child.let_go();
    EXPECT_EQ(looked.status, 0);
    EXPECT_EQ(looked.out, "claimed\nLIBUSB_ERROR_NO_DEVICE\n1234:9999\n");
    EXPECT_THAT(listed(context().usb()), ElementsAre(std::pair<std::uint16_t, std::uint16_t>{0x1234, 0x9999}));
}

// A client that forks while another of its threads opens a device path: every
// child ends, and finds the standard descriptors as the thread left them at
// the fork, none held for the thread's open (forking_client.c). The forks come
// one after another; umockdev's library and the bench's are in every open of
// the thread, so most forks meet one of them there.
constexpr int FORKS = 250;

TEST_F(Bench, AClientThatForksWhileAnotherOfItsThreadsOpensADevicePathHasUsableChildren) {
    for (const char* standard_descriptors : {"open", "closed"}) {
        SCOPED_TRACE(standard_descriptors);
        const support::Captured run =
            support::run_capturing_stdout({QMX_FORKING_CLIENT, std::to_string(FORKS), standard_descriptors}, environ);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, std::to_string(FORKS) + " children ended\n");
    }
}

// Under load: clients of the bench's uevents come and go while devices arrive
// and leave, and the bench still gives every client that stays every uevent.

// Each arrival takes a new device number, and libusb takes none above 255.
constexpr int ARRIVALS = 200;
constexpr int CONTEXTS_PER_PROCESS = 50;

TEST_F(Bench, ClientsComeAndGoWhileDevicesArriveAndLeave) {
    // A client that stays throughout.
    EXPECT_THAT(listed(context().usb()), IsEmpty());
    std::atomic<bool> arrivals_done{false};
    std::thread arrivals([&] {
        for (int arrival = 0; arrival < ARRIVALS; ++arrival) {
            bus().unplug(bus().plug(vendor_device()));
        }
        arrivals_done = true;
    });
    // libusb 1.0.26 leaks a device that arrives as its context ends, which the
    // sanitizers' leak check would report in the clients: none of the bench's.
    std::vector<std::string> variables{"ASAN_OPTIONS=detect_leaks=0"};
    variables.insert(variables.end(), environ, environ + environment_size());
    const std::vector<char*> environment = support::null_terminated(variables);
    while (!arrivals_done) {
        EXPECT_EQ(run_child({"contexts", std::to_string(CONTEXTS_PER_PROCESS)}, environment.data()).status, 0);
    }
    arrivals.join();
    bus().plug(vendor_device(0x9999));
    EXPECT_THAT(listed(context().usb()), ElementsAre(std::pair<std::uint16_t, std::uint16_t>{0x1234, 0x9999}));
}

// How many datagrams a socket's queue holds before a sender finds no room.
int datagram_queue_room() {
    int room = 0;
    std::ifstream("/proc/sys/net/unix/max_dgram_qlen") >> room;
    return room;
}

TEST_F(Bench, AClientSlowToReadGetsEveryUevent) {
    // A client as umockdev's preload library makes one: a socket event<N> in
    // the testbed's root, which is sent every uevent.
    const int client = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    const timeval patience{support::CHILD_DEADLINE.count(), 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = bus().root() + "/event99999";
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(bind(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    // One arrival more than the client's queue has room for.
    const int arrivals = datagram_queue_room() + 2;
    ASSERT_GT(arrivals, 2);
    const pid_t sender = ::gettid();
    std::atomic<int> arriving{0};
    int received = 0;
    std::thread reader([&] {
        // Not before the last arrival waits for room.
        while (arriving < arrivals || !support::is_sleeping(sender)) {
            std::this_thread::yield();
        }
        char uevent[8192];
        while (received < arrivals && recv(client, uevent, sizeof uevent, 0) > 0) {
            ++received;
        }
    });
    for (int arrival = 0; arrival < arrivals; ++arrival) {
        ++arriving;
        bus().plug(vendor_device());
    }
    reader.join();
    EXPECT_EQ(received, arrivals);
    close(client);
    unlink(path.c_str());
}

// Under load: a client that opens a device the moment its node appears, as a
// client woken by the device's uevent does, finds the device whole. The tests
// hold an arrival where its node is there: the bench's uevent sender, which
// runs once the device's node and records are written, waits for a client
// with no room.

// An arrival run on a thread of its own and held, once its node is written,
// by a uevent client whose queue is full, until the client reads.
class HeldArrival {
public:
    HeldArrival(const Bus& bus, const std::string& devnode, std::function<void()> arrive)
        : path_(bus.root() + "/event99999") {
        client_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path_.copy(address.sun_path, sizeof address.sun_path - 1);
        const auto* name = reinterpret_cast<const sockaddr*>(&address);
        if (client_ < 0 || bind(client_, name, sizeof address) != 0) {
            ADD_FAILURE() << "no uevent client: " << std::strerror(errno);
            return;
        }
        const bool full = fill(name, sizeof address);
        thread_ = std::thread([this, arrive = std::move(arrive)] {
            arriving_ = ::gettid();
            arrive();
            arrived_ = true;
        });
        const std::string node = bus.root() + devnode;
        const auto deadline = std::chrono::steady_clock::now() + support::CHILD_DEADLINE;
        while (!held_ && !arrived_ && std::chrono::steady_clock::now() < deadline) {
            held_ = full && arriving_ != 0 && support::is_sleeping(arriving_) && access(node.c_str(), F_OK) == 0;
            std::this_thread::sleep_for(1ms);
        }
    }
    HeldArrival(const HeldArrival&) = delete;
    HeldArrival& operator=(const HeldArrival&) = delete;
    ~HeldArrival() {
        finish();
        if (client_ >= 0) {
            close(client_);
            unlink(path_.c_str());
        }
    }

    // Whether the arrival is held with its node there.
    bool held() const { return held_; }

    // Reads what the client has until the arrival ends.
    void finish() {
        char uevent[8192];
        while (thread_.joinable() && !arrived_) {
            if (recv(client_, uevent, sizeof uevent, MSG_DONTWAIT) < 0) {
                std::this_thread::sleep_for(1ms);
            }
        }
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    // Fills the client's queue, from a socket of its own per datagram, so that
    // the queue, never a sender's buffer, runs out of room.
    bool fill(const sockaddr* name, socklen_t length) {
        const int most = 2 * datagram_queue_room() + 2;
        for (int filled = 0; filled < most; ++filled) {
            const int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const char datagram = 0;
            const bool sent = sendto(sender, &datagram, 1, MSG_DONTWAIT, name, length) == 1;
            const int error = errno;
            close(sender);
            if (!sent) {
                EXPECT_EQ(error, EAGAIN) << std::strerror(error);
                return error == EAGAIN;
            }
        }
        ADD_FAILURE() << "the uevent client's queue never filled";
        return false;
    }

    std::string path_;
    int client_ = -1;
    std::atomic<pid_t> arriving_{0};
    std::atomic<bool> arrived_{false};
    bool held_ = false;
    std::thread thread_;
};

// The claims made on `devnode` through a file of its own: 0 or an errno each.
std::vector<int> claims_on(const std::string& devnode, std::initializer_list<unsigned> interfaces) {
    std::vector<int> outcomes;
    const int file = open(devnode.c_str(), O_RDWR | O_CLOEXEC);
    for (unsigned interface : interfaces) {
        outcomes.push_back(ioctl(file, USBDEVFS_CLAIMINTERFACE, &interface) == 0 ? 0 : errno);
    }
    close(file);
    return outcomes;
}

std::vector<std::string> lines_of(const std::vector<UsbRequest>& requests) {
    std::vector<std::string> lines;
    for (const UsbRequest& request : requests) {
        lines.push_back(request.to_string());
    }
    return lines;
}

TEST_F(Bench, ADeviceAnswersOnItsNodeFromTheMomentTheNodeAppears) {
    UsbPort* plugged = nullptr;
    {
        // The first device on a bus takes device number 2.
        HeldArrival arrival(bus(), "/dev/bus/usb/001/002", [&] { plugged = &bus().plug(vendor_device()); });
        ASSERT_TRUE(arrival.held());
        EXPECT_THAT(claims_on("/dev/bus/usb/001/002", {0}), ElementsAre(0));
    }
    EXPECT_THAT(lines_of(plugged->requests()), ElementsAre("claim 0"));
}

// What the moving device relies on for its HID modes too, whose arrival no
// uevent holds once the HID layer can find them.
TEST_F(Bench, APlugPreparesItsPortBeforeAnyClientCanFindTheDevice) {
    context();
    bool node_there = true;
    const UsbPort& usb = bus().plug(vendor_device(), nullptr, 0, [&](const UsbPort& port) {
        node_there = access((bus().root() + port.devnode()).c_str(), F_OK) == 0;
    });
    EXPECT_FALSE(node_there);
    EXPECT_EQ(access((bus().root() + usb.devnode()).c_str(), F_OK), 0);

    hid_device_info* found_while_preparing = nullptr;
    bus().plug_hid(HidDescription{0x0A12, 0x1012, "SERIAL7"}, nullptr, 0,
                   [&](const HidPort&) { found_while_preparing = hid_enumerate(0x0A12, 0x1012); });
    hid_device_info* found = hid_enumerate(0x0A12, 0x1012);
    EXPECT_EQ(found_while_preparing, nullptr);
    EXPECT_NE(found, nullptr);
    hid_free_enumeration(found_while_preparing);
    hid_free_enumeration(found);
}

// A command that finds the moving device as it comes back and ends at once
// leaves it in the mode it found, as the state written after the run says.
TEST_F(Bench, AMovingDeviceIsWholeFromTheMomentItsNodeAppears) {
    MovingDevice moving(bus(), qmx::device::OperationMode::BTM);
    bus().unplug(moving.port());
    moving.clear_record();
    moving.fail_next_opens(1);
    // It came as device number 2, and comes back as 3.
    HeldArrival arrival(bus(), "/dev/bus/usb/001/003", [&] { moving.return_now(qmx::device::OperationMode::DFU); });
    ASSERT_TRUE(arrival.held());

    EXPECT_EQ(qmx::device::name(moving.mode()), "DFU");
    EXPECT_THAT(moving.record(), ElementsAre("DFU up"));
    EXPECT_THAT(claims_on("/dev/bus/usb/001/003", {0, 0}), ElementsAre(EBUSY, 0));
}

// Under load: umockdev's worker thread reads the environment as a bus starts.
// Were the environment's block moved meanwhile, it would read freed memory.

// Whether realloc() keeps a block that is already large enough where it is, as
// glibc's does; the allocators of AddressSanitizer and ThreadSanitizer move every block.
bool realloc_keeps_a_large_enough_block() {
    void* block = std::malloc(64);
    const auto before = reinterpret_cast<std::uintptr_t>(block);
    void* again = std::realloc(block, 64);
    const bool kept = reinterpret_cast<std::uintptr_t>(again) == before;
    std::free(again);
    return kept;
}

TEST(BenchEnvironment, StaysInItsBlockOnceTheBenchRunsAThread) {
    if (!realloc_keeps_a_large_enough_block()) {
        GTEST_SKIP() << "this allocator moves every block that realloc() is given";
    }
    // A fresh process without the variables that a bench sets; glibc sizes the
    // block in steps of two entries, so the runs differ by one variable.
    std::vector<std::string> variables;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string_view text(*variable);
        if (!text.starts_with("UMOCKDEV_DIR=") && !text.starts_with("LIBUSB_DEBUG=")) {
            variables.emplace_back(text);
        }
    }
    for (const bool one_more : {false, true}) {
        if (one_more) {
            variables.emplace_back("VDEV_ONE_MORE=1");
        }
        const std::vector<char*> environment = support::null_terminated(variables);
        const support::Captured run = run_child({"environment"}, environment.data());
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, "in place\n") << variables.size() << " variables";
    }
}

// Kernel behaviour: what sysfs shows.

std::string read_file(const std::string& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

TEST_F(Bench, SysfsAttributesEndWithALineFeedAndExistForTheDevicesStringsOnly) {
    UsbDescription description = vendor_device();
    description.serial.clear();
    UsbPort& port = bus().plug(description);
    const std::pair<const char*, const char*> attributes[] = {
        {"busnum", "1\n"},         {"idVendor", "1234\n"},      {"idProduct", "5678\n"},
        {"bDeviceClass", "00\n"},  {"manufacturer", "Bench\n"}, {"product", "Virtual device\n"},
        {"speed", "12\n"},         {"bConfigurationValue", "1\n"},
    };
    for (const auto& [name, value] : attributes) {
        EXPECT_EQ(read_file(port.syspath() + "/" + name), value) << name;
    }
    EXPECT_THAT(read_file(port.syspath() + "/devnum"), ::testing::EndsWith("\n"));
    EXPECT_FALSE(std::ifstream(port.syspath() + "/serial").is_open());
}

// Kernel behaviour: the standard requests a device answers.

TEST_F(Bench, TheDeviceAnswersItsStringDescriptors) {
    UsbDescription description = vendor_device();
    description.serial.clear();
    bus().plug(description);
    OpenHandle open(context().usb());
    ASSERT_NE(open.handle, nullptr);

    unsigned char text[64] = {};
    ASSERT_EQ(libusb_get_string_descriptor(open.handle, 0, 0, text, sizeof text), 4);
    EXPECT_THAT(std::vector<unsigned char>(text, text + 4), ElementsAre(4, 3, 0x09, 0x04));

    libusb_device_descriptor device{};
    ASSERT_EQ(libusb_get_device_descriptor(libusb_get_device(open.handle), &device), 0);
    EXPECT_EQ(device.iSerialNumber, 0);
    const auto ascii = [&](std::uint8_t index) {
        const int n = libusb_get_string_descriptor_ascii(open.handle, index, text, sizeof text);
        return n < 0 ? std::string(libusb_error_name(n)) : std::string(reinterpret_cast<char*>(text), n);
    };
    EXPECT_EQ(ascii(device.iManufacturer), "Bench");
    EXPECT_EQ(ascii(device.iProduct), "Virtual device");
    EXPECT_EQ(ascii(3), "LIBUSB_ERROR_PIPE");
}

// Under load: an answered request never times out, however late the host reaps it.

// Answers vendor IN request 1 and every interrupt IN only after `delay` of real
// time: a bench slower than the host's time-out, as a loaded machine makes it.
// With `leave`, the device also restarts on what it answers.
class SlowModel : public UsbModel {
public:
    SlowModel(std::chrono::milliseconds delay, bool leave) : delay_(delay), leave_(leave) {}

    ControlReply control(const ControlSetup& setup, std::span<const std::uint8_t>) override {
        if (setup.request_type != 0xC0 || setup.request != 1) {
            return ControlReply::stall();
        }
        answer_late();
        return ControlReply::ack({0x5A});
    }
    std::optional<Bytes> interrupt_in(std::uint8_t) override {
        answer_late();
        return Bytes{0xA5};
    }

private:
    void answer_late() {
        if (leave_) {
            port->leave();
        }
        // The point of this model: the bench takes longer than the host waits.
        std::this_thread::sleep_for(delay_);
    }

    std::chrono::milliseconds delay_;
    bool leave_;
};

// Far below what the slow model takes.
constexpr unsigned IMPATIENT_TIMEOUT_MS = 10;
constexpr std::chrono::milliseconds SLOW_ANSWER{200};

TEST_F(Bench, AnAnswerTheHostReapsAfterItsTimeOutStillArrives) {
    bus().plug(vendor_device(), std::make_shared<SlowModel>(SLOW_ANSWER, false));
    OpenHandle open(context().usb());
    ASSERT_EQ(libusb_claim_interface(open.handle, 0), 0);
    std::uint8_t in[4] = {};
    EXPECT_EQ(libusb_control_transfer(open.handle, 0xC0, 1, 0, 0, in, sizeof in, IMPATIENT_TIMEOUT_MS), 1);
    EXPECT_EQ(in[0], 0x5A);
    int got = 0;
    EXPECT_EQ(libusb_interrupt_transfer(open.handle, 0x81, in, sizeof in, &got, IMPATIENT_TIMEOUT_MS), 0);
    EXPECT_EQ(got, 1);
    EXPECT_EQ(in[0], 0xA5);
    EXPECT_EQ(libusb_release_interface(open.handle, 0), 0);
}

TEST_F(Bench, ADeviceThatRestartsAnswersFirstAndThenIsGone) {
    for (const bool interrupt : {false, true}) {
        SCOPED_TRACE(interrupt ? "interrupt IN" : "control");
        UsbPort& port = bus().plug(vendor_device(), std::make_shared<SlowModel>(SLOW_ANSWER, true));
        OpenHandle open(context().usb());
        ASSERT_EQ(libusb_claim_interface(open.handle, 0), 0);
        std::uint8_t in[4] = {};
        int got = 0;
        if (interrupt) {
            EXPECT_EQ(libusb_interrupt_transfer(open.handle, 0x81, in, sizeof in, &got, IMPATIENT_TIMEOUT_MS), 0);
            EXPECT_EQ(got, 1);
        } else {
            EXPECT_EQ(libusb_control_transfer(open.handle, 0xC0, 1, 0, 0, in, sizeof in, IMPATIENT_TIMEOUT_MS), 1);
        }
        EXPECT_FALSE(port.on_bus());
        EXPECT_THAT(listed(context().usb()), IsEmpty());
        EXPECT_EQ(libusb_control_transfer(open.handle, 0xC0, 1, 0, 0, in, sizeof in, TRANSFER_TIMEOUT_MS),
                  LIBUSB_ERROR_NO_DEVICE);
    }
}

// Leaves the bus when it is reset.
class LeavingOnResetModel : public UsbModel {
public:
    int reset() override {
        port->leave();
        return 0;
    }
};

TEST_F(Bench, AResetOfADeviceThatLeavesFailsAsTheKernelsDoes) {
    UsbPort& port = bus().plug(vendor_device(), std::make_shared<LeavingOnResetModel>());
    OpenHandle open(context().usb());
    ASSERT_EQ(libusb_claim_interface(open.handle, 0), 0);
    // libusb gives the interface back around the reset; ENODEV from the reset
    // tells it the device is gone, so it claims nothing again.
    EXPECT_EQ(libusb_reset_device(open.handle), LIBUSB_ERROR_NOT_FOUND);
    std::vector<std::string> seen;
    for (const auto& request : port.requests()) {
        seen.push_back(request.to_string());
    }
    EXPECT_THAT(seen, ElementsAre("claim 0", "release 0", "reset"));
    EXPECT_THAT(listed(context().usb()), IsEmpty());
}

// Restarts on feature report 9 and on output report 9, after taking it.
class RestartingHidModel : public HidModel {
public:
    bool send_feature(std::span<const std::uint8_t> report) override { return restart_on(report); }
    bool write(std::span<const std::uint8_t> report) override { return restart_on(report); }

private:
    bool restart_on(std::span<const std::uint8_t> report) {
        if (report.empty() || report[0] != 9) {
            return false;
        }
        port->leave();
        return true;
    }
};

TEST_F(Bench, AHidCommandThatRestartsTheDeviceIsTakenBeforeItLeaves) {
    for (const bool feature : {true, false}) {
        SCOPED_TRACE(feature ? "feature report" : "output report");
        HidPort& port = bus().plug_hid(HidDescription{0x0A12, 0x1012}, std::make_shared<RestartingHidModel>());
        context();
        hid_device* device = hid_open(0x0A12, 0x1012, nullptr);
        ASSERT_NE(device, nullptr);
        const std::uint8_t command[] = {9, 1, 2};
        EXPECT_EQ(feature ? hid_send_feature_report(device, command, sizeof command)
                          : hid_write(device, command, sizeof command),
                  3);
        EXPECT_FALSE(port.on_bus());
        EXPECT_EQ(hid_send_feature_report(device, command, sizeof command), -1);
        hid_close(device);
        hid_device_info* found = hid_enumerate(0x0A12, 0x1012);
        EXPECT_EQ(found, nullptr);
        hid_free_enumeration(found);
    }
}

// A bench run of any length holds: a device that leaves gives back all that its
// appearance took, what its clients' connections took too. umockdev's preload
// library ends a process that keeps more than fifty descriptors of device nodes
// open, so the run goes well past that.
constexpr int ROUND_TRIPS = 40;
// How often a test that waits for the bench to notice closed files looks again.
constexpr auto SETTLE_POLL = 10ms;

// What each descriptor this process has open links to.
std::vector<std::string> open_descriptors() {
    std::vector<std::string> targets;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        targets.push_back(std::filesystem::read_symlink(entry.path(), error).string());
    }
    return targets;
}

// The descriptors this process has open once they are no more than `expected`,
// or once the bench has had its time to notice the files closed before (it
// closes its ends of their connections then).
std::vector<std::string> open_descriptors_settling_to(std::size_t expected) {
    const auto deadline = std::chrono::steady_clock::now() + UsbPort::CLOSE_NOTICE_LIMIT;
    std::vector<std::string> open = open_descriptors();
    while (open.size() > expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(SETTLE_POLL);
        open = open_descriptors();
    }
    return open;
}

// A HID device in each of the modes that show one, used once through a file of its own.
struct HidRoundTrip {
    const char* mode;
    std::function<HidPort&(Bus&)> plug;
    std::function<void(hid_device*)> use;
};

TEST_F(Bench, ADeviceThatLeavesGivesBackAllItsAppearanceTook) {
    const std::vector<HidRoundTrip> hid_trips{
        {"SQIF", [](Bus& bus) -> HidPort& { return bus.plug_hid(SqifModel::description(), std::make_shared<SqifModel>()); },
         [](hid_device* device) {
             const std::uint8_t probe[] = {qmx::device::sqif::COMMAND_REPORT_ID, qmx::device::sqif::COMMAND_PROBE};
             EXPECT_EQ(hid_write(device, probe, sizeof probe), 2);
             std::uint8_t status[8] = {};
             EXPECT_EQ(hid_read_timeout(device, status, sizeof status, TRANSFER_TIMEOUT_MS), 3);
         }},
        {"DSP", [](Bus& bus) -> HidPort& { return bus.plug_hid(dsp_description(), std::make_shared<DspModel>()); },
         [](hid_device* device) {
             std::uint8_t status[qmx::device::dsp::STATUS_REPORT_SIZE] = {qmx::device::dsp::STATUS_REPORT_ID};
             EXPECT_EQ(hid_get_feature_report(device, status, sizeof status), static_cast<int>(sizeof status));
         }},
    };
    const auto round_trip = [&] {
        for (const HidRoundTrip& hid : hid_trips) {
            SCOPED_TRACE(hid.mode);
            HidPort& port = hid.plug(bus());
            hid_device* device = hid_open_path(port.devnode().c_str());
            ASSERT_NE(device, nullptr);
            hid.use(device);
            hid_close(device);
            port.leave();
        }
        UsbPort& usb = bus().plug(vendor_device());
        EXPECT_THAT(claims_on(usb.devnode(), {0}), ElementsAre(0));
        usb.leave();
    };
    // The first one also meets what the process sets up once and keeps: GLib's
    // worker thread, which umockdev's first sockets start as it can.
    round_trip();
    const std::vector<std::string> before = open_descriptors();
    for (int trip = 0; trip < ROUND_TRIPS; ++trip) {
        round_trip();
    }
    const std::vector<std::string> after = open_descriptors_settling_to(before.size());
    EXPECT_LE(after.size(), before.size()) << fmt::format("before: {}\nafter: {}", fmt::join(before, " "),
                                                          fmt::join(after, " "));
}

// Kernel behaviour: hidraw's input reports belong to the open file. Each file
// open on the node when a report arrives gets it in its own queue.

TEST_F(Bench, AnInputReportGoesToTheFilesOpenWhenItArrivesOnly) {
    HidPort& port = bus().plug_hid(HidDescription{0x0A12, 0x1012}, std::make_shared<FeatureModel>());
    context();
    const auto read_all = [](hid_device* device) {
        std::vector<Bytes> reports;
        std::uint8_t in[64] = {};
        int n = 0;
        while ((n = hid_read_timeout(device, in, sizeof in, SILENCE_TIMEOUT_MS)) > 0) {
            reports.emplace_back(in, in + n);
        }
        EXPECT_EQ(n, 0);
        return reports;
    };
    const auto write = [](hid_device* device, std::uint8_t tag) {
        const std::uint8_t report[] = {0, tag};
        EXPECT_EQ(hid_write(device, report, sizeof report), 2);
    };

    hid_device* first = hid_open_path(port.devnode().c_str());
    ASSERT_NE(first, nullptr);
    write(first, 0xA1);
    hid_device* second = hid_open_path(port.devnode().c_str());
    ASSERT_NE(second, nullptr);
    write(second, 0xB2);
    EXPECT_THAT(read_all(second), ElementsAre(Bytes{0, 0xB2}, Bytes{0, 0xEE}));
    EXPECT_THAT(read_all(first), ElementsAre(Bytes{0, 0xA1}, Bytes{0, 0xEE}, Bytes{0, 0xB2}, Bytes{0, 0xEE}));
    hid_close(second);

    // Left unread by a file that is then closed, as by a client killed while
    // the device answered it: the next file never sees it.
    write(first, 0xC3);
    hid_close(first);
    hid_device* next = hid_open_path(port.devnode().c_str());
    ASSERT_NE(next, nullptr);
    EXPECT_THAT(read_all(next), IsEmpty());
    write(next, 0xD4);
    EXPECT_THAT(read_all(next), ElementsAre(Bytes{0, 0xD4}, Bytes{0, 0xEE}));
    hid_close(next);
}

}  // namespace
}  // namespace vdev
