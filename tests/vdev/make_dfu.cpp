// make-dfu: makes a DFU file of a firmware image for the bench's moving device,
// with the suffix that the device's own dump carries, so that a file flashed
// and then dumped comes back byte for byte.
//
//   make-dfu FIRMWARE OUT
#include <cstdio>
#include <filesystem>

#include "device/context.hpp"
#include "device/dfu.hpp"
#include "device/dfu_suffix.hpp"
#include "file_io.hpp"
#include "moving_device.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make-dfu FIRMWARE OUT\n");
        return 2;
    }
    std::vector<std::uint8_t> file;
    if (const std::error_code failed = qmx::file_io::read_file(argv[1], file)) {
        std::fprintf(stderr, "make-dfu: cannot read %s: %s\n", argv[1], failed.message().c_str());
        return 1;
    }
    qmx::device::dfu::append_suffix(file, qmx::device::dfu::UPLOAD_RELEASE, qmx::device::MAKER_VENDOR_ID,
                                    vdev::MovingDevice::BTM_PRODUCT_ID);
    if (const std::error_code failed = qmx::file_io::write_file(argv[2], file)) {
        std::fprintf(stderr, "make-dfu: cannot write %s: %s\n", argv[2], failed.message().c_str());
        return 1;
    }
    return 0;
}
