// A separate program run against the bench by the bench's own tests.
//   bench_child        lists the supported devices through the library, one
//                      "vendor:product" line each;
//   bench_child hold   claims interface 0 of the bus's first device through
//                      libusb and says "claimed"; once its standard input ends,
//                      says how a vendor request on that handle ends (libusb's
//                      error name, or "answered"), lists the devices its context
//                      now sees, one "vendor:product" line each, and ends,
//                      releasing and closing nothing, as a crashing host would.
//   bench_child contexts N
//                      starts and ends N libusb contexts one after another:
//                      each is a client of the bench's uevents while it lasts.
//   bench_child environment
//                      makes two buses in turn in this fresh process and says
//                      "in place" if the environment's block stayed where the
//                      bench put it before its first thread, "moved" if not.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <libusb.h>

#include "device/context.hpp"
#include "bus.hpp"

namespace {

// Generous, so that a loaded machine does not turn an answer into a time-out.
constexpr unsigned TRANSFER_TIMEOUT_MS = 1000;

int list_supported() {
    auto context = qmx::device::Context::create();
    if (!context) {
        std::fprintf(stderr, "%s\n", context.error().to_string().c_str());
        return 1;
    }
    auto list = qmx::device::DeviceList::open(*context);
    if (!list) {
        std::fprintf(stderr, "%s\n", list.error().to_string().c_str());
        return 1;
    }
    while (auto device = list->next_supported()) {
        std::printf("%04x:%04x\n", device->descriptor.idVendor, device->descriptor.idProduct);
    }
    return 0;
}

// A handle on the bus's first device with interface 0 claimed, or null.
libusb_device_handle* claim_first_device(libusb_context* context) {
    libusb_device** list = nullptr;
    libusb_device_handle* handle = nullptr;
    const bool claimed = libusb_get_device_list(context, &list) >= 1 && libusb_open(list[0], &handle) == 0 &&
                         libusb_claim_interface(handle, 0) == 0;
    if (list != nullptr) {
        libusb_free_device_list(list, 1);
    }
    if (!claimed) {
        std::fprintf(stderr, "cannot claim interface 0\n");
        return nullptr;
    }
    std::printf("claimed\n");
    std::fflush(stdout);
    return handle;
}

int hold_then_look() {
    libusb_context* context = nullptr;
    libusb_device_handle* handle = nullptr;
    if (libusb_init(&context) != 0 || (handle = claim_first_device(context)) == nullptr) {
        return 1;
    }
    while (std::getchar() != EOF) {
    }
    unsigned char answer[3] = {};
    const int request = libusb_control_transfer(handle, 0xC0, 1, 0, 0, answer, sizeof answer, TRANSFER_TIMEOUT_MS);
    std::printf("%s\n", request < 0 ? libusb_error_name(request) : "answered");
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor{};
        libusb_get_device_descriptor(list[i], &descriptor);
        std::printf("%04x:%04x\n", descriptor.idVendor, descriptor.idProduct);
    }
    std::fflush(stdout);
    std::_Exit(0);
}

int contexts_one_after_another(const char* count) {
    for (int made = std::atoi(count); made > 0; --made) {
        libusb_context* context = nullptr;
        if (libusb_init(&context) != 0) {
            std::fprintf(stderr, "cannot start a libusb context\n");
            return 1;
        }
        libusb_exit(context);
    }
    return 0;
}

int environment_in_place() {
    vdev::prepare_environment();
    char** const prepared = environ;
    bool in_place = true;
    for (int made = 0; made < 2; ++made) {
        vdev::Bus bus;
        in_place = in_place && environ == prepared;
    }
    std::printf(in_place && environ == prepared ? "in place\n" : "moved\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "hold") == 0) {
        return hold_then_look();
    }
    if (argc > 2 && std::strcmp(argv[1], "contexts") == 0) {
        return contexts_one_after_another(argv[2]);
    }
    if (argc > 1 && std::strcmp(argv[1], "environment") == 0) {
        return environment_in_place();
    }
    return list_supported();
}
