/*
 * Tests crc32 and the 16-byte DFU suffix that ends a firmware file: check_suffix must accept a
 * good file for the device's vendor and product, and refuse each spoiled field with its own
 * InvalidImage message, while append_suffix must write a suffix that check_suffix accepts.
 * SuffixFields builds a file field by field with a matching stored CRC, so each case spoils
 * exactly one check. check_message turns any result into "passes" or the refusal's message.
 */
#include "device/dfu_suffix.hpp"

#include <random>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace qmx::device::dfu {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t VENDOR = 0x3A51;
constexpr std::uint16_t BTM_PRODUCT = 0x0010;
// check_message checks against this id; a suffix carrying it or BTM_PRODUCT passes, while
// BTM_PRODUCT + 2 is refused.
constexpr std::uint16_t DFU_PRODUCT = BTM_PRODUCT + 1;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(DfuCrc32, MatchesTheStandardCheckValues) {
    EXPECT_EQ(crc32(bytes_of("123456789")), 0xCBF43926U);
    EXPECT_EQ(crc32({}), 0U);
}

// A file whose suffix fields are given one by one; the CRC is made to match
// unless the test overrides it.
struct SuffixFields {
    Bytes payload{1, 2, 3, 4, 5};
    std::uint16_t bcd_device = 0x1234;
    std::uint16_t product = BTM_PRODUCT;
    std::uint16_t vendor_id = VENDOR;
    std::uint16_t dfu_version = 0x0100;
    Bytes signature{0x55, 0x46, 0x44};
    // The whole suffix: four two-byte fields, three signature bytes, this length byte and four CRC
    // bytes make 16.
    std::uint8_t length = 16;
    std::optional<std::uint32_t> crc;

    Bytes build() const {
        Bytes file = payload;
        // Each field is written low byte first, so 0x1234 becomes 34 12.
        for (std::uint16_t field : {bcd_device, product, vendor_id, dfu_version}) {
            file.push_back(static_cast<std::uint8_t>(field));
            file.push_back(static_cast<std::uint8_t>(field >> 8));
        }
        file.insert(file.end(), signature.begin(), signature.end());
        file.push_back(length);
        // Unless overridden, the stored value is the complement of crc32 over every byte before
        // it, the CRC register before its final inversion, written low byte first.
        const std::uint32_t value = crc.value_or(~crc32(file));
        for (int shift = 0; shift < 32; shift += 8) {
            file.push_back(static_cast<std::uint8_t>(value >> shift));
        }
        return file;
    }
};

std::string check_message(const Bytes& file) {
    auto result = check_suffix(file, VENDOR, DFU_PRODUCT);
    if (result) {
        return "passes";
    }
    // Every refusal is also required to be of kind InvalidImage.
    EXPECT_EQ(result.error().kind(), ErrorKind::InvalidImage);
    return std::string(result.error().message());
}

TEST(DfuSuffixCheck, EachStepRefusesWithItsMessage) {
    // Starts from the good defaults and changes one field before building, so the CRC is
    // recomputed over the changed file unless the change sets it.
    auto with = [](auto change) {
        SuffixFields fields;
        change(fields);
        return fields.build();
    };
    const Bytes good = SuffixFields{}.build();
    Bytes flipped = good;
    // Flipping a payload bit after building keeps the old stored CRC, so only the CRC check can
    // refuse this file.
    flipped[2] ^= 0x10;

    const std::pair<Bytes, std::string> cases[] = {
        {Bytes(15, 0), "firmware image too small"},
        {with([](SuffixFields& f) { f.vendor_id = 0x1234; }),
         "firmware image does not match the device's ID: 0x1234/0x11 != 0x3a51/0x11"},
        {with([](SuffixFields& f) { f.product = BTM_PRODUCT + 2; }),
         "firmware image does not match the device's ID: 0x3a51/0x13 != 0x3a51/0x11"},
        {with([](SuffixFields& f) { f.dfu_version = 0x011A; }), "invalid DFU version: 0x11a"},
        {with([](SuffixFields& f) {
             // Both the version and the CRC are wrong, and the version is reported: that check
             // runs first.
             f.dfu_version = 0x011A;
             f.crc = 0;
         }),
         "invalid DFU version: 0x11a"},
        {with([](SuffixFields& f) { f.signature = {0x44, 0x46, 0x55}; }), "invalid DFU signature: 0x554644"},
        {with([](SuffixFields& f) { f.length = 0x0C; }), "invalid DFU size: 0xc"},
        // The registers of `good` and `flipped` as an independent CRC-32 gives them.
        {with([](SuffixFields& f) { f.crc = 0xDEADBEEF; }), "invalid DFU CRC: 0xdeadbeef != 0x4c6af3f9"},
        {flipped, "invalid DFU CRC: 0x4c6af3f9 != 0x8086cb6"},
    };
    for (const auto& [file, message] : cases) {
        EXPECT_EQ(check_message(file), message) << ::testing::PrintToString(file);
    }
}

TEST(DfuSuffixCheck, AcceptsEitherProductIdOfTheDeviceAndAnyRelease) {
    for (std::uint16_t product : {BTM_PRODUCT, DFU_PRODUCT}) {
        // The release field is not checked: its lowest and highest values both pass.
        for (std::uint16_t release : {0x0000, 0xFFFF}) {
            SuffixFields fields;
            fields.product = product;
            fields.bcd_device = release;
            EXPECT_EQ(check_message(fields.build()), "passes") << product << " " << release;
        }
    }
}

TEST(DfuSuffixCheck, ASuffixWithAnEmptyPayloadPassesAndLogsTheRelease) {
    auto& log = testing::LogCapture::start();
    SuffixFields fields;
    fields.payload.clear();
    fields.bcd_device = 0xAB12;
    const Bytes file = fields.build();
    // No payload leaves only the 16 suffix bytes, one more than the size refused as too small; the
    // release is logged in hex without a prefix.
    ASSERT_EQ(file.size(), 16U);
    EXPECT_EQ(check_message(file), "passes");
    EXPECT_THAT(log.records(), ::testing::ElementsAre(testing::CapturedRecord{log::Level::Debug, std::string(LOG_TARGET),
                                                                         "Parsing firmware release ab12"}));
}

TEST(DfuSuffixAppend, WritesTheFieldsAndTheCrcRegister) {
    Bytes image;
    append_suffix(image, 0xFFFF, VENDOR, DFU_PRODUCT);
    ASSERT_EQ(image.size(), 16U);
    const Bytes fields(image.begin(), image.begin() + 12);
    // The product field holds 0x0010 although DFU_PRODUCT was passed, and version 0x0100 is stored
    // as 00 01; check_suffix still accepts it since either product id passes.
    EXPECT_EQ(fields, (Bytes{0xFF, 0xFF, 0x10, 0x00, 0x51, 0x3A, 0x00, 0x01, 0x55, 0x46, 0x44, 0x10}));
    const std::uint32_t stored = static_cast<std::uint32_t>(image[12] | image[13] << 8 | image[14] << 16) |
                                 static_cast<std::uint32_t>(image[15]) << 24;
    EXPECT_EQ(stored, 0x263FEEC4U);  // the CRC-32 register over the twelve bytes above
    EXPECT_EQ(check_message(image), "passes");
}

TEST(DfuSuffixAppend, ARandomImageRoundTripsAndAnyChangedByteIsCaught) {
    // A fixed seed keeps the image and every flip the same from run to run.
    std::mt19937 random(7);
    Bytes image(300);
    for (auto& byte : image) {
        byte = static_cast<std::uint8_t>(random());
    }
    Bytes file = image;
    append_suffix(file, 0x0102, VENDOR, DFU_PRODUCT);
    ASSERT_EQ(file.size(), image.size() + 16);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), file.begin()));
    EXPECT_EQ(check_message(file), "passes");

    for (std::size_t i = 0; i < file.size(); ++i) {
        Bytes changed = file;
        // 1 + random() % 255 lies in 1 to 255, so each copy really differs at byte i, whether that
        // byte is in the payload or in the suffix.
        changed[i] ^= static_cast<std::uint8_t>(1 + random() % 255);
        EXPECT_NE(check_message(changed), "passes") << "byte " << i;
    }
}

}  // namespace
}  // namespace qmx::device::dfu
