/*
 * Keeps one connection to the device as a variant whose alternative says which mode it is in, and
 * moves the device between modes on demand. Each public operation first calls an enter_ method.
 * That method restarts, detaches or writes the mode key as needed, then reruns enumerate until a
 * connection in the wanted mode opens. The flash, write and DSP read operations restart the device
 * once their work succeeds. probe and send_restart dispatch per mode with std::visit, and failures
 * come back as Result errors.
 */
#include "device.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "clock.hpp"
#include "device/btm_message.hpp"
#include "device/dsp_protocol.hpp"
#include "log.hpp"

namespace qmx::device {
namespace {

constexpr std::uint16_t SQIF_PRODUCT_ID = sqif::PRODUCT_ID;
constexpr std::uint16_t DSP_PRODUCT_ID = dsp::PRODUCT_ID;

Error mode_is_na() { return Error(ErrorKind::InternalError, "operation mode is NA"); }

Error did_not_re_enumerate(OperationMode wanted) {
    return Error(ErrorKind::DeviceError, fmt::format("device did not re-enumerate in {} mode", name(wanted)));
}

template <typename Transport>
Result<Connection> connection_of(Result<Transport> opened) {
    if (!opened) {
        return std::move(opened).error();
    }
    return Connection(std::in_place_type<Transport>, std::move(*opened));
}

// Opens a device that discovery yielded with the opener of its row in the
// vendor and product table. The HID openers find their device through the HID
// layer; the libusb device then only chose the row, and the caller releases it.
Result<Connection> open_connection(const Context& context, SupportedDevice& found) {
    const std::uint16_t vendor = found.descriptor.idVendor;
    const std::uint16_t product = found.descriptor.idProduct;
    // Rows are tried in order. The two exact vendor and product pairs are checked first, so the
    // DSP product id is matched before the parity test whatever its parity. Any other odd product
    // id of the maker's vendor then opens as DFU, and any remaining one as BTM.
    if (vendor == CHIP_VENDOR_ID && product == SQIF_PRODUCT_ID) {
        return connection_of(SqifDevice::open(context));
    }
    if (vendor == MAKER_VENDOR_ID && product == DSP_PRODUCT_ID) {
        return connection_of(DspDevice::open(context));
    }
    if (vendor == MAKER_VENDOR_ID && product % 2 == 1) {
        return connection_of(DfuDevice::open(std::move(found.device), found.descriptor));
    }
    if (vendor == MAKER_VENDOR_ID) {
        return connection_of(BtmDevice::open(std::move(found.device)));
    }
    return Error(ErrorKind::InternalError, fmt::format("unsupported device {:#x}:{:#x}", vendor, product));
}

}  // namespace

std::string_view name(OperationMode mode) noexcept {
    static constexpr std::array<std::string_view, 5> names{"NA", "BTM", "DFU", "SQIF", "DSP"};
    const auto index = static_cast<std::size_t>(mode);
    // A number outside the modes is no mode the library holds: NA.
    return index < names.size() ? names[index] : names[0];
}

Result<Device> Device::open(const Context& context) {
    Device device(context);
    if (auto found = device.enumerate(OPEN_ATTEMPTS); !found) {
        return std::move(found).error();
    }
    return device;
}

Device::Device(Device&& other) noexcept
    : context_(other.context_), connection_(std::exchange(other.connection_, Connection{})) {}

Device& Device::operator=(Device&& other) noexcept {
    context_ = other.context_;
    connection_ = std::exchange(other.connection_, Connection{});
    return *this;
}

// Assigning the empty alternative destroys the current transport object.
void Device::close() noexcept { connection_ = Connection{}; }

// The variant's alternative index is read as the mode number. The alternatives must therefore stay
// in OperationMode's order: empty, BTM, DFU, SQIF, DSP.
OperationMode Device::mode() const noexcept { return static_cast<OperationMode>(connection_.index()); }

OperationMode Device::status() { return probe() ? mode() : OperationMode::NA; }

bool Device::probe() {
    // Probe errors say only that the connection no longer answers.
    struct Probe {
        bool operator()(std::monostate) const { return false; }
        bool operator()(BtmDevice& btm) const { return btm.probe(); }
        bool operator()(DfuDevice& dfu) const { return dfu.get_status(DFU_PROBE_TIMEOUT).has_value(); }
        bool operator()(SqifDevice& sqif) const {
            return sqif
                .command(sqif::COMMAND_PROBE, {}, SqifDevice::LengthPrefix::No, SqifDevice::WaitForStatus::Yes)
                .has_value();
        }
        bool operator()(DspDevice& dsp) const { return dsp.read_status().has_value(); }
    };
    return std::visit(Probe{}, connection_);
}

Result<void> Device::enumerate(unsigned attempts) {
    // Every attempt but the first waits ENUMERATION_PAUSE first, so n attempts make n − 1 pauses;
    // the debug line counts attempts from 0.
    for (unsigned attempt = 0; attempt < attempts; ++attempt) {
        QMX_DEBUG(LOG_TARGET, "Enumerating devices ({}/{})", attempt, attempts);
        if (attempt != 0) {
            clock::sleep_for(ENUMERATION_PAUSE);
        }
        if (mode() != OperationMode::NA) {
            // An open connection that still answers is kept, but the attempt counts as
            // unsuccessful. Enumerate therefore succeeds only by opening a new connection, and if
            // the old one answers through every attempt the call fails.
            if (probe()) {
                QMX_DEBUG(LOG_TARGET, "Old device handle still valid");
                continue;
            }
            close();
        }
        auto list = DeviceList::open(*context_);
        if (!list) {
            return std::move(list).error();
        }
        auto found = list->next_supported();
        if (!found) {
            continue;
        }
        // Two supported devices fail at once, without spending the remaining attempts.
        if (list->next_supported()) {
            return Error(ErrorKind::EnumerationError, "more than one Palvex device connected");
        }
        auto opened = open_connection(*context_, *found);
        // A discovered device that will not open is logged and tried again on the next attempt,
        // with connection_ empty meanwhile.
        if (!opened) {
            QMX_DEBUG(LOG_TARGET, "Failed to switch mode: {}", opened.error().to_string());
            continue;
        }
        connection_ = std::move(*opened);
        return {};
    }
    return Error(ErrorKind::EnumerationError, fmt::format("exceeded maximum number of retries ({})", attempts));
}

Result<void> Device::send_restart() {
    struct Restart {
        Result<void> operator()(std::monostate) const { return mode_is_na(); }
        Result<void> operator()(BtmDevice& btm) const { return btm.send_reset(); }
        Result<void> operator()(DfuDevice& dfu) const {
            // The DFU restart is a USB reset whose outcome is not reported, so this branch always
            // succeeds.
            dfu.usb_reset();
            return {};
        }
        Result<void> operator()(SqifDevice& sqif) const {
            static constexpr std::array<std::uint8_t, 1> restart{0x01};
            return sqif.command(sqif::COMMAND_RESET, restart, SqifDevice::LengthPrefix::No,
                                SqifDevice::WaitForStatus::No);
        }
        Result<void> operator()(DspDevice& dsp) const { return dsp.command(dsp::RESET_COMMAND, 0, 0, 0, false); }
    };
    return std::visit(Restart{}, connection_);
}

Result<void> Device::reset() {
    // A failed restart command returns before enumerating, leaving the old connection in place.
    if (auto sent = send_restart(); !sent) {
        return sent;
    }
    return enumerate(RESTART_ATTEMPTS);
}

Result<BtmDevice*> Device::enter_btm() {
    if (mode() != OperationMode::BTM) {
        if (auto restarted = reset(); !restarted) {
            return std::move(restarted).error();
        }
        // One restart is expected to land in BTM; any other mode afterwards is an error, not a
        // reason to try again.
        if (mode() != OperationMode::BTM) {
            return did_not_re_enumerate(OperationMode::BTM);
        }
    }
    return &std::get<BtmDevice>(connection_);
}

Result<DfuDevice*> Device::enter_dfu() {
    // Each pass reaches DFU, then asks it back to idle; a device that is reachable but not idle is
    // restarted and the way into DFU taken again. The limit is checked before restarting, so there
    // are at most DFU_IDLE_RESTARTS + 1 passes.
    for (unsigned restarts = 0;; ++restarts) {
        auto dfu = switch_to_dfu();
        if (!dfu) {
            return dfu;
        }
        auto readiness = (*dfu)->return_to_idle();
        if (!readiness) {
            return std::move(readiness).error();
        }
        if (*readiness == DfuDevice::Readiness::Idle) {
            return dfu;
        }
        if (restarts == DFU_IDLE_RESTARTS) {
            return Error(ErrorKind::DeviceError, "DFU device not idle after a restart");
        }
        // The restart from DFU mode, then the way in afresh.
        if (auto restarted = reset(); !restarted) {
            return std::move(restarted).error();
        }
    }
}

Result<DfuDevice*> Device::switch_to_dfu() {
    if (mode() != OperationMode::DFU) {
        // Any non-DFU mode goes through BTM first, because the detach is asked of the BTM
        // transport; enter_btm may itself restart the device.
        auto btm = enter_btm();
        if (!btm) {
            return std::move(btm).error();
        }
        if (auto detached = (*btm)->detach(); !detached) {
            return std::move(detached).error();
        }
        // After the detach, enumerate keeps waiting while the BTM connection still answers, then
        // opens whatever device appears.
        if (auto found = enumerate(RESTART_ATTEMPTS); !found) {
            return std::move(found).error();
        }
        if (mode() != OperationMode::DFU) {
            return did_not_re_enumerate(OperationMode::DFU);
        }
    }
    return &std::get<DfuDevice>(connection_);
}

// Sends the device from BTM into SQIF or DSP mode by writing the mode key.
Result<void> Device::switch_by_mode_key(OperationMode wanted, std::uint16_t mode_word) {
    // Even from SQIF or DSP mode the device is first brought to BTM, by a restart, because the
    // mode key is written through the BTM transport.
    auto btm = enter_btm();
    if (!btm) {
        return std::move(btm).error();
    }
    QMX_DEBUG(btm::LOG_TARGET, "Switching to {}", name(wanted));
    const std::array<std::uint16_t, 1> word{mode_word};
    if (auto written = (*btm)->write_pskey(btm::MODE_PSKEY, word); !written) {
        return written;
    }
    // No restart is sent after the key is written: enumerate waits for the device to come back by
    // itself, and the mode it returns in is checked afterwards.
    if (auto found = enumerate(RESTART_ATTEMPTS); !found) {
        return found;
    }
    if (mode() != wanted) {
        return did_not_re_enumerate(wanted);
    }
    return {};
}

Result<SqifDevice*> Device::enter_sqif() {
    if (mode() != OperationMode::SQIF) {
        if (auto switched = switch_by_mode_key(OperationMode::SQIF, SQIF_MODE_WORD); !switched) {
            return std::move(switched).error();
        }
    }
    return &std::get<SqifDevice>(connection_);
}

Result<DspDevice*> Device::enter_dsp() {
    if (mode() != OperationMode::DSP) {
        if (auto switched = switch_by_mode_key(OperationMode::DSP, DSP_MODE_WORD); !switched) {
            return std::move(switched).error();
        }
    }
    return &std::get<DspDevice>(connection_);
}

// Only a successful operation is followed by a restart. A failure is returned as is, leaving the
// device in the operation's mode, and a failed restart replaces the success with its own error.
Result<void> Device::restart_after(Result<void> work) {
    if (!work) {
        return work;
    }
    return reset();
}

Result<std::size_t> Device::read_pskey(std::uint16_t key, std::span<std::uint16_t> buffer) {
    auto btm = enter_btm();
    if (!btm) {
        return std::move(btm).error();
    }
    return (*btm)->read_pskey(key, buffer);
}

Result<void> Device::write_pskey(std::uint16_t key, std::span<const std::uint16_t> words) {
    auto btm = enter_btm();
    if (!btm) {
        return std::move(btm).error();
    }
    return (*btm)->write_pskey(key, words);
}

Result<void> Device::flash_btm(std::span<const std::uint8_t> image, const ProgressCallback& progress) {
    auto dfu = enter_dfu();
    if (!dfu) {
        return std::move(dfu).error();
    }
    return restart_after((*dfu)->download(image, progress));
}

Result<std::vector<std::uint8_t>> Device::dump_btm(const ProgressCallback& progress) {
    auto dfu = enter_dfu();
    if (!dfu) {
        return std::move(dfu).error();
    }
    auto image = (*dfu)->upload(progress);
    // The upload leaves the device in DFU mode whatever it gave, so it is
    // restarted in every case.
    if (auto restarted = reset(); !restarted) {
        // A failed restart wins over the upload's result, so an image already read is dropped.
        return std::move(restarted).error();
    }
    return image;
}

Result<void> Device::flash_sqif(std::span<const std::uint8_t> xuv, const ProgressCallback& progress) {
    auto sqif = enter_sqif();
    if (!sqif) {
        return std::move(sqif).error();
    }
    return restart_after((*sqif)->flash(xuv, progress));
}

Result<void> Device::flash_dsp(std::span<const std::uint8_t> ff, const ProgressCallback& progress) {
    auto dsp = enter_dsp();
    if (!dsp) {
        return std::move(dsp).error();
    }
    return restart_after((*dsp)->flash(ff, progress));
}

Result<void> Device::write_dsp(std::uint32_t address, std::span<const std::uint8_t> data,
                               const ProgressCallback& progress) {
    auto dsp = enter_dsp();
    if (!dsp) {
        return std::move(dsp).error();
    }
    return restart_after((*dsp)->write(address, data, progress));
}

Result<void> Device::read_dsp(std::uint32_t address, std::span<std::uint8_t> buffer,
                              const ProgressCallback& progress) {
    auto dsp = enter_dsp();
    if (!dsp) {
        return std::move(dsp).error();
    }
    // When the read succeeded its bytes are in the buffer before the restart runs, so a failed
    // restart reports an error even though the data arrived.
    return restart_after((*dsp)->read(address, buffer, progress));
}

}  // namespace qmx::device
