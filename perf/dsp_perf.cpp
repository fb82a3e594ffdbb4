// Host cost of the DSP code: the FF parser on images of many small blocks that
// all merge into one write (it must grow linearly), and CRC-16 throughput.

#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "device/dsp_ff.hpp"
#include "device/dsp_protocol.hpp"

namespace {

// Bytes of data in every block; the address advances by this much per block, so each block starts
// where the one before it ends.
constexpr std::uint32_t BLOCK_DATA = 16;

void put_be32(std::vector<std::uint8_t>& out, std::size_t offset, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) {
        out[offset + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
    }
}

// `blocks` data blocks of 16 bytes, each continuing the one before it.
std::vector<std::uint8_t> coalescing_image(std::size_t blocks) {
    std::vector<std::uint8_t> image;
    image.reserve(blocks * (64 + BLOCK_DATA));
    std::uint32_t address = 0x10000;
    for (std::size_t i = 0; i < blocks; ++i) {
        const std::size_t at = image.size();
        // Each block is a 64-byte header followed by 16 data bytes, all first filled with the low
        // byte of the block's index; the header fields written below overwrite parts of that fill.
        image.resize(at + 64 + BLOCK_DATA, static_cast<std::uint8_t>(i));
        // Addresses are stored halved. The first block (address 0x10000) stores 0x8008 at offset 0
        // and 0x8000 at offset 12. The next block's start is also 0x8008, which is why all blocks
        // merge into one write.
        put_be32(image, at, (address + BLOCK_DATA) / 2);
        put_be32(image, at + 12, address / 2);
        put_be32(image, at + 16, BLOCK_DATA);
        image[at + 62] = 0xEE;
        image[at + 63] = 0x14;
        address += BLOCK_DATA;
    }
    return image;
}

void parse_ff_coalescing(benchmark::State& state) {
    const auto image = coalescing_image(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto commands = qmx::device::dsp::parse_ff(image);
        benchmark::DoNotOptimize(commands);
    }
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.size()));
}
// Images of 4096 to 131072 blocks, doubling each step; the O(N) fit shows whether parsing cost
// stays linear in the number of merged blocks.
BENCHMARK(parse_ff_coalescing)->RangeMultiplier(2)->Range(1 << 12, 1 << 17)->Complexity(benchmark::oN);

void crc16_throughput(benchmark::State& state) {
    std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)));
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i * 31);
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(qmx::device::dsp::crc16(data));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(crc16_throughput)->Arg(0x10000)->Arg(0x100000);

}  // namespace

BENCHMARK_MAIN();
