// A separate program run against the bench by the bench's own tests.
//   bench_child        lists the supported devices through the library, one
//                      "vendor:product" line each;
//   bench_child claim  claims interface 0 of the bus's first device through
//                      libusb, says "claimed" and ends at once, releasing and
//                      closing nothing, as a crashing host would.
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

int claim_and_exit() {
    libusb_context* context = nullptr;
    libusb_device** list = nullptr;
    libusb_device_handle* handle = nullptr;
    if (libusb_init(&context) != 0 || libusb_get_device_list(context, &list) < 1 || libusb_open(list[0], &handle) != 0 ||
        libusb_claim_interface(handle, 0) != 0) {
        std::fprintf(stderr, "cannot claim interface 0\n");
        return 1;
    }
    std::printf("claimed\n");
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
    if (argc > 1 && std::strcmp(argv[1], "claim") == 0) {
        return claim_and_exit();
    }
    if (argc > 2 && std::strcmp(argv[1], "contexts") == 0) {
        return contexts_one_after_another(argv[2]);
    }
    if (argc > 1 && std::strcmp(argv[1], "environment") == 0) {
        return environment_in_place();
    }
    return list_supported();
}
