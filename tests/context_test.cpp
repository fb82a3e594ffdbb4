/*
 * Tests device discovery on the bench's virtual USB bus. Context::create succeeds for only one
 * live Context at a time, and DeviceList::open lists what is plugged in. next_supported yields, in
 * list order, the devices that is_supported accepts, each with its descriptor and a device handle.
 * discover() collects the vendor and product pairs until next_supported gives nothing.
 */
#include "device/context.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vdev/bench_test.hpp"

namespace qmx::device {
namespace {

using ::testing::ElementsAre;

class ContextTest : public vdev::BenchTest {};

vdev::UsbDescription usb_device(std::uint16_t vendor, std::uint16_t product, std::uint8_t device_class = 0) {
    vdev::UsbDescription d{vendor, product};
    d.device_class = device_class;
    return d;
}

// The vendor and product IDs that discovery yields, in order.
std::vector<std::pair<std::uint16_t, std::uint16_t>> discover(const Context& context) {
    auto list = DeviceList::open(context);
    EXPECT_TRUE(list);
    std::vector<std::pair<std::uint16_t, std::uint16_t>> found;
    while (auto device = list->next_supported()) {
        EXPECT_NE(device->device.get(), nullptr);
        found.emplace_back(device->descriptor.idVendor, device->descriptor.idProduct);
    }
    return found;
}

TEST_F(ContextTest, OnlyOneContextAtATime) {
    // While the first Context lives, a second create fails with hidapi's Already initialized
    // error, yet the first one still discovers devices. Resetting the optional destroys it, and
    // after that create succeeds again.
    auto made = Context::create();
    ASSERT_TRUE(made) << made.error().to_string();
    std::optional<Context> first(std::move(*made));

    auto second = Context::create();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().to_string(), "hidapi error: Already initialized.");
    EXPECT_EQ(second.error().debug_string(), "HIDAPIError(Initialized)");

    bus().plug(usb_device(MAKER_VENDOR_ID, 0x0002));
    EXPECT_THAT(discover(*first), ElementsAre(std::pair{MAKER_VENDOR_ID, std::uint16_t{0x0002}}));

    first.reset();
    EXPECT_TRUE(Context::create());
}

TEST_F(ContextTest, EmptyBusYieldsNothing) {
    EXPECT_THAT(discover(context()), ElementsAre());
}

TEST_F(ContextTest, FilterKeepsTheMakersDevicesAndClassZeroChipDevices) {
    // Devices of the chip vendor pass only with class 0, so 0x1012 with class 0xE0 is dropped. The
    // maker's devices pass with any class, and an unknown vendor never passes.
    bus().plug(usb_device(CHIP_VENDOR_ID, 0x1012, 0xE0));
    bus().plug(usb_device(CHIP_VENDOR_ID, 0x4321));
    bus().plug(usb_device(0x1234, 0x0002));
    bus().plug(usb_device(MAKER_VENDOR_ID, 0x0003, 0xFF));
    EXPECT_THAT(discover(context()), ElementsAre(std::pair{CHIP_VENDOR_ID, std::uint16_t{0x4321}},
                                                 std::pair{MAKER_VENDOR_ID, std::uint16_t{0x0003}}));
}

TEST(SupportedDeviceFilter, NeedsClassSubclassAndProtocolZeroForTheChipVendor) {
    libusb_device_descriptor d{};
    d.idVendor = CHIP_VENDOR_ID;
    EXPECT_TRUE(is_supported(d));
    d.bDeviceSubClass = 1;
    EXPECT_FALSE(is_supported(d));
    d.bDeviceSubClass = 0;
    d.bDeviceProtocol = 1;
    EXPECT_FALSE(is_supported(d));
    d.idVendor = MAKER_VENDOR_ID;
    d.bDeviceClass = 0xE0;
    EXPECT_TRUE(is_supported(d));
}

TEST_F(ContextTest, TwoSupportedDevicesComeInListOrder) {
    // The device plugged second, with 1 as its last argument, is yielded first, so the order
    // follows that argument and not the order of plugging.
    bus().plug(usb_device(MAKER_VENDOR_ID, 0x0004), nullptr, 2);
    bus().plug(usb_device(MAKER_VENDOR_ID, 0x0002), nullptr, 1);
    auto list = DeviceList::open(context());
    ASSERT_TRUE(list);
    auto first = list->next_supported();
    auto second = list->next_supported();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->descriptor.idProduct, 0x0002);
    EXPECT_EQ(second->descriptor.idProduct, 0x0004);
    EXPECT_FALSE(list->next_supported());
}

TEST_F(ContextTest, AYieldedDeviceStaysValidAfterTheListIsGone) {
    bus().plug(usb_device(MAKER_VENDOR_ID, 0x0002));
    std::optional<SupportedDevice> kept;
    {
        auto list = DeviceList::open(context());
        ASSERT_TRUE(list);
        kept = list->next_supported();
    }
    ASSERT_TRUE(kept);
    EXPECT_EQ(libusb_get_device_address(kept->device.get()), 2);
}

}  // namespace
}  // namespace qmx::device
