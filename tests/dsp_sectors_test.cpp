/*
 * Checks split_sectors, which widens an address range to whole flash sectors or rejects it. The
 * expected lists show 0x2000-byte sectors below 0x10000 and 0x10000-byte sectors from there up to
 * 0x400000. A zero length yields no sectors at any address. A range that reaches past 0x400000
 * fails with InvalidImage, naming where the uncovered rest starts and how long it is.
 */
#include "device/dsp_sectors.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qmx::device::dsp {
namespace {

struct SplitCase {
    std::uint32_t address;
    std::uint64_t length;
    std::vector<Sector> sectors;
};

// Lets gtest print a case as its hex address+length in failure output.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << std::hex << c.address << "+" << c.length; }

class SplitSectors : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitSectors, CoversTheRangeWithWholeSectors) {
    const SplitCase& c = GetParam();
    auto sectors = split_sectors(c.address, c.length);
    ASSERT_TRUE(sectors) << sectors.error().to_string();
    EXPECT_EQ(*sectors, c.sectors);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitSectors,
    ::testing::Values(SplitCase{0x1000, 0x3000, {{0, 0x2000}, {0x2000, 0x2000}}},
                      SplitCase{0xF000, 0x2000, {{0xE000, 0x2000}, {0x10000, 0x10000}}},
                      SplitCase{0x10008, 0x10, {{0x10000, 0x10000}}},
                      SplitCase{0, 0x12000, {{0, 0x2000}, {0x2000, 0x2000}, {0x4000, 0x2000}, {0x6000, 0x2000},
                                             {0x8000, 0x2000}, {0xA000, 0x2000}, {0xC000, 0x2000}, {0xE000, 0x2000},
                                             {0x10000, 0x10000}}},
                      SplitCase{0x3FFFFF, 1, {{0x3F0000, 0x10000}}},
                      SplitCase{0x1234, 0, {}},
                      SplitCase{0x400000, 0, {}},
                      SplitCase{0xFFFFFFFF, 0, {}}));

struct OutOfBoundsCase {
    std::uint32_t address;
    std::uint64_t length;
    const char* message;
};

void PrintTo(const OutOfBoundsCase& c, std::ostream* os) { *os << std::hex << c.address << "+" << c.length; }

class SplitSectorsOutOfBounds : public ::testing::TestWithParam<OutOfBoundsCase> {};

TEST_P(SplitSectorsOutOfBounds, NamesTheUncoveredRest) {
    const OutOfBoundsCase& c = GetParam();
    auto sectors = split_sectors(c.address, c.length);
    ASSERT_FALSE(sectors);
    EXPECT_EQ(sectors.error(), Error(ErrorKind::InvalidImage, c.message));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitSectorsOutOfBounds,
    ::testing::Values(OutOfBoundsCase{0x3FFFF0, 0x20, "firmware image out of bounds: 0x400000, 0x10"},
                      OutOfBoundsCase{0x400000, 1, "firmware image out of bounds: 0x400000, 0x1"},
                      OutOfBoundsCase{0xFFFFFFFF, 2, "firmware image out of bounds: 0xffffffff, 0x2"},
                      OutOfBoundsCase{0, 0x100000000, "firmware image out of bounds: 0x400000, 0xffc00000"}));

}  // namespace
}  // namespace qmx::device::dsp
