// A separate program that the bench's host runs in its self-test: opens the
// device through the library, runs one operation and prints the mode the
// device is in afterwards, or the error on standard error with status 1.
//   device_child status | reset | flash-btm FILE
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "device.hpp"

namespace {

using qmx::device::Context;
using qmx::device::Device;
using qmx::device::Error;
using qmx::device::ErrorKind;
using qmx::device::Result;

Result<void> run(Device& device, const std::vector<std::string>& args) {
    if (args[0] == "status") {
        std::printf("%s\n", std::string(qmx::device::name(device.status())).c_str());
        return {};
    }
    if (args[0] == "reset") {
        return device.reset();
    }
    if (args[0] == "flash-btm" && args.size() == 2) {
        std::ifstream in(args[1], std::ios::binary);
        const std::vector<std::uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return device.flash_btm(image, {});
    }
    return Error(ErrorKind::InvalidArgument, "usage: device_child status | reset | flash-btm FILE");
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::fprintf(stderr, "usage: device_child status | reset | flash-btm FILE\n");
        return 2;
    }
    auto context = Context::create();
    if (!context) {
        std::fprintf(stderr, "%s\n", context.error().to_string().c_str());
        return 1;
    }
    auto device = Device::open(*context);
    if (!device) {
        std::fprintf(stderr, "%s\n", device.error().to_string().c_str());
        return 1;
    }
    auto done = run(*device, args);
    if (!done) {
        std::fprintf(stderr, "%s\n", done.error().to_string().c_str());
        return 1;
    }
    if (args[0] != "status") {
        std::printf("%s\n", std::string(qmx::device::name(device->mode())).c_str());
    }
    return 0;
}
