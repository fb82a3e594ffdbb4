/*
 * Checks how a DFU functional descriptor is decoded from an alternate setting's extra bytes and
 * how it is found on a device. The decode tests feed raw byte arrays and check the fields, the
 * attribute bits and which inputs are refused. The find tests plug a device with chosen
 * configurations into the virtual bus, take it from a DeviceList, and check which alternate
 * setting is chosen and which errors come back.
 */
#include "device/dfu_descriptor.hpp"

#include <gtest/gtest.h>

#include "device/context.hpp"
#include "vdev/bench_test.hpp"

namespace qmx::device {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(DfuDescriptorDecode, ReadsEveryField) {
    // Layout: length 9, type 0x21, attributes 0x0B, then little-endian words: FF 00 gives detach
    // timeout 0x00FF, 00 04 gives transfer size 0x0400, 10 01 gives version 0x0110. The interface
    // number is the second argument, not part of the bytes.
    const Bytes extra{0x09, 0x21, 0x0B, 0xFF, 0x00, 0x00, 0x04, 0x10, 0x01};
    auto descriptor = DfuDescriptor::decode(extra, 2);
    ASSERT_TRUE(descriptor);
    EXPECT_EQ(descriptor->detach_timeout, 0x00FF);
    EXPECT_EQ(descriptor->transfer_size, 0x0400);
    EXPECT_EQ(descriptor->dfu_version, 0x0110);
    EXPECT_EQ(descriptor->interface, 2);
    // Attributes 0x0B are bits 0, 1 and 3, so download, upload and detach are set, while bit 2,
    // manifestation tolerant, is clear.
    EXPECT_TRUE(descriptor->can_download);
    EXPECT_TRUE(descriptor->can_upload);
    EXPECT_FALSE(descriptor->manifestation_tolerant);
    EXPECT_TRUE(descriptor->will_detach);
}

TEST(DfuDescriptorDecode, UsesOnlyTheLowFourAttributeBits) {
    // 0xF0 sets only high bits and yields all four flags false; 0x0F yields all four true.
    auto none = DfuDescriptor::decode(Bytes{9, 0x21, 0xF0, 0, 0, 0, 0, 0, 0}, 0);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->can_download || none->can_upload || none->manifestation_tolerant || none->will_detach);
    auto all = DfuDescriptor::decode(Bytes{9, 0x21, 0x0F, 0, 0, 0, 0, 0, 0}, 0);
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->can_download && all->can_upload && all->manifestation_tolerant && all->will_detach);
}

TEST(DfuDescriptorDecode, RefusesAnythingButOneFunctionalDescriptor) {
    // In order: wrong descriptor type 0x24, length field 7, only 8 bytes, two descriptors back to
    // back, and no bytes at all.
    const Bytes cases[] = {
        {9, 0x24, 0x0B, 0xFF, 0, 0, 4, 0x10, 1},
        {7, 0x21, 0x0B, 0xFF, 0, 0, 4, 0x10, 1},
        {9, 0x21, 0x0B, 0xFF, 0, 0, 4, 0x10},
        {9, 0x21, 0x0B, 0xFF, 0, 0, 4, 0x10, 1, 9, 0x21, 0x0B, 0xFF, 0, 0, 4, 0x10, 1},
        {},
    };
    for (const Bytes& extra : cases) {
        auto descriptor = DfuDescriptor::decode(extra, 0);
        ASSERT_FALSE(descriptor);
        EXPECT_EQ(descriptor.error().to_string(), "device error: invalid DFU descriptor");
    }
}

const Bytes valid_extra{0x09, 0x21, 0x0B, 0xFF, 0x00, 0x00, 0x04, 0x10, 0x01};

// Builds an alternate setting with class 0xFE and the given subclass; subclass 0x02 is used to
// make one that does not match.
vdev::AltSetting dfu_setting(Bytes extra, std::uint8_t subclass = 0x01) {
    return vdev::AltSetting{0xFE, subclass, 2, std::move(extra), {}};
}

class DfuDescriptorFind : public vdev::BenchTest {
protected:
    // Plugs a device with the maker vendor ID and product 0x0003 carrying the given
    // configurations, then runs find on the raw device from the list.
    Result<DfuDescriptor> find_on(std::vector<vdev::Configuration> configurations) {
        vdev::UsbDescription description{MAKER_VENDOR_ID, 0x0003};
        description.configurations = std::move(configurations);
        bus().plug(description);
        auto list = DeviceList::open(context());
        EXPECT_TRUE(list);
        auto device = list->next_supported();
        EXPECT_TRUE(device);
        return DfuDescriptor::find(device->device.get());
    }
};

// The class 0xFF interface and the first setting of interface 4, whose extra bytes are empty, are
// skipped. The number comes from the interface that holds the setting.
TEST_F(DfuDescriptorFind, TakesTheFirstAlternateSettingWithExtraBytes) {
    vdev::Configuration config{{vdev::Interface{0, {vdev::AltSetting{0xFF, 0x01, 0, {}, {}}}},
                                vdev::Interface{4, {dfu_setting({}), dfu_setting(valid_extra)}}}};
    auto descriptor = find_on({config});
    ASSERT_TRUE(descriptor) << descriptor.error().to_string();
    EXPECT_EQ(descriptor->interface, 4);
    EXPECT_EQ(descriptor->transfer_size, 0x0400);
}

// The first candidate carries two descriptors and is refused as invalid. The valid one on
// interface 1 is never tried.
TEST_F(DfuDescriptorFind, TheFirstCandidateWithExtraBytesDecides) {
    Bytes two_descriptors = valid_extra;
    two_descriptors.insert(two_descriptors.end(), valid_extra.begin(), valid_extra.end());
    vdev::Configuration config{
        {vdev::Interface{0, {dfu_setting(two_descriptors)}}, vdev::Interface{1, {dfu_setting(valid_extra)}}}};
    auto descriptor = find_on({config});
    ASSERT_FALSE(descriptor);
    EXPECT_EQ(descriptor.error().to_string(), "device error: invalid DFU descriptor");
}

// The first configuration has only a wrong subclass and a matching setting without extra bytes.
// The valid setting in the second configuration is not searched.
TEST_F(DfuDescriptorFind, MissingWithoutAFirmwareUpgradeInterfaceInTheFirstConfiguration) {
    vdev::Configuration other{{vdev::Interface{0, {dfu_setting(valid_extra, 0x02)}},
                               vdev::Interface{1, {dfu_setting({})}}}};
    vdev::Configuration second{{vdev::Interface{0, {dfu_setting(valid_extra)}}}};
    auto descriptor = find_on({other, second});
    ASSERT_FALSE(descriptor);
    EXPECT_EQ(descriptor.error().to_string(), "device error: missing DFU descriptor");
}

// With no configuration, the error carries libusb's NotFound code instead of a descriptor error.
TEST_F(DfuDescriptorFind, ADeviceWithoutAConfigurationGivesLibusbsError) {
    auto descriptor = find_on({});
    ASSERT_FALSE(descriptor);
    ASSERT_NE(descriptor.error().usb_code(), nullptr);
    EXPECT_EQ(*descriptor.error().usb_code(), UsbErrorCode::NotFound);
}

}  // namespace
}  // namespace qmx::device
