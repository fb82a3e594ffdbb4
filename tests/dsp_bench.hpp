#pragma once

// What the DSP bench tests share: a DSP model to plug, and the requests it saw
// in a form that reads like the protocol.

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "device/dsp.hpp"
#include "device/dsp_protocol.hpp"
#include "support/log_capture.hpp"
#include "vdev/bench_test.hpp"
#include "vdev/dsp_model.hpp"

namespace qmx::device {

using Bytes = std::vector<std::uint8_t>;

// Bytes that differ from their neighbours and from other seeds.
inline Bytes pattern(std::size_t length, std::uint8_t seed) {
    Bytes out(length);
    for (std::size_t i = 0; i < length; ++i) {
        out[i] = static_cast<std::uint8_t>(seed + i * 13 + (i >> 8));
    }
    return out;
}

inline void put_be32(Bytes& out, std::size_t offset, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) {
        out[offset + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
    }
}

// One consistent FF block at a byte address, followed by its payload.
inline void add_block(Bytes& image, std::uint8_t type, std::uint32_t address, std::uint32_t length, const Bytes& payload = {}) {
    Bytes header(64, 0);
    put_be32(header, 0, (address + length) / 2);
    put_be32(header, 12, address / 2);
    put_be32(header, 16, length);
    header[62] = 0xEE;
    header[63] = type;
    image.insert(image.end(), header.begin(), header.end());
    image.insert(image.end(), payload.begin(), payload.end());
}

inline void add_erase(Bytes& image, std::uint32_t address, std::uint32_t length) { add_block(image, 0x21, address, length / 2); }
inline void add_data(Bytes& image, std::uint32_t address, const Bytes& data) {
    add_block(image, 0x14, address, static_cast<std::uint32_t>(data.size()), data);
}

class DspBench : public vdev::BenchTest {
protected:
    vdev::HidPort& plug() { return bus().plug_hid(vdev::dsp_description(), model); }

    DspDevice open() {
        auto device = DspDevice::open(context());
        if (!device) {
            throw std::runtime_error(device.error().to_string());
        }
        return std::move(*device);
    }

    // "status", "sector in", "sector out" or "command <code> <arguments>" for each request.
    static std::vector<std::string> requests(const vdev::HidPort& port) {
        std::vector<std::string> out;
        for (const vdev::HidRequest& request : port.requests()) {
            const bool sent = request.type == vdev::HidRequest::Type::SendFeature;
            if (request.report_id == 2) {
                out.emplace_back(sent ? "sector out" : "sector in");
            } else if (!sent) {
                out.emplace_back("status");
            } else {
                const auto word = [&](std::size_t offset) {
                    const Bytes& d = request.data;
                    return std::uint32_t{d[offset + 2]} | std::uint32_t{d[offset + 3]} << 8 |
                           std::uint32_t{d[offset]} << 16 | std::uint32_t{d[offset + 1]} << 24;
                };
                out.push_back(fmt::format("command {} {:#x} {:#x} {:#x}", word(2), word(6), word(10), word(14)));
            }
        }
        return out;
    }

    // The records logged under the DSP mode's target, with their levels.
    std::vector<qmx::testing::CapturedRecord> dsp_log() {
        std::vector<qmx::testing::CapturedRecord> out;
        for (qmx::testing::CapturedRecord& record : log().records()) {
            if (record.target == dsp::LOG_TARGET) {
                out.push_back(std::move(record));
            }
        }
        return out;
    }
    static qmx::testing::CapturedRecord debug(std::string message) {
        return {log::Level::Debug, std::string(dsp::LOG_TARGET), std::move(message)};
    }

    std::shared_ptr<vdev::DspModel> model = std::make_shared<vdev::DspModel>();
};

}  // namespace qmx::device
