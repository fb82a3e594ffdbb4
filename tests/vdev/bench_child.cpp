// A separate program run against the bench by the bench's own tests: lists the
// supported devices through the library, one "vendor:product" line each.
#include <cstdio>

#include "device/context.hpp"

int main() {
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
