// The bench itself, driven through the real libusb and hidapi.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <hidapi.h>
#include <libusb.h>

#include "bench_test.hpp"

namespace vdev {
namespace {

class Bench : public BenchTest {};

TEST_F(Bench, ListsPluggedDevices) {
    bus().plug(UsbDescription{0x1234, 0x5678});
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(context().usb(), &list);
    ASSERT_EQ(n, 1);
    libusb_device_descriptor d{};
    ASSERT_EQ(libusb_get_device_descriptor(list[0], &d), 0);
    EXPECT_EQ(d.idVendor, 0x1234);
    libusb_free_device_list(list, 1);
}

}  // namespace
}  // namespace vdev
