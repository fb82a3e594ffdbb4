// The exported functions of the shared library. Each runs its body inside a
// guard, so that no failure crosses the C boundary: the library's errors become
// result codes, and anything unexpected is logged and becomes
// QMX_INTERNAL_ERROR (NULL from qmx_open).

#include "qmx.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <fcntl.h>

#include "c/file_logger.hpp"
#include "device.hpp"
#include "file_io.hpp"
#include "log.hpp"
#include "text.hpp"

// The handle the host holds. The lock is not recursive: a progress callback
// that calls back on its own handle blocks for ever, as the header warns.
struct qmx_handle {
    std::mutex lock;
    // Set when an unexpected failure left an operation that held the lock: the
    // device is then in an unknown state, and only qmx_close may touch it.
    bool poisoned = false;
    qmx::device::Device device;
};

namespace qmx::c {
namespace {

using device::Context;
using device::Device;
using device::Error;
using device::ErrorKind;
using device::Result;

constexpr std::string_view LOG_TARGET = "qmx::c";
constexpr std::string_view LIBRARY_VERSION = QMX_VERSION;

// A failure code is the error kind's number minus this.
constexpr std::int32_t KIND_OFFSET = 65535;

// Reaches the guard of an exported function when a call finds its handle poisoned.
class PoisonedHandle final : public std::runtime_error {
public:
    PoisonedHandle() : std::runtime_error("the handle is unusable after an earlier internal failure") {}
};

std::int32_t code_of(ErrorKind kind) { return static_cast<std::int32_t>(kind) - KIND_OFFSET; }

std::int32_t fail(const Error& error) {
    QMX_ERROR(LOG_TARGET, "{}", error.to_string());
    return code_of(error.kind());
}

// A host mistake that would otherwise crash the host: refused with a record.
std::int32_t refuse(std::string_view what) {
    return fail(Error(ErrorKind::InvalidArgument, std::string(what)));
}

void log_caught(std::string_view description) noexcept {
    try {
        QMX_ERROR(LOG_TARGET, "Caught exception: {}", description);
    } catch (...) {
        // Nothing is left to report the failure to.
    }
}

// Runs `body`; an exception leaving it is logged, and `on_failure` is returned.
template <typename T, typename Body>
T guarded(T on_failure, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (const std::exception& failure) {
        log_caught(failure.what());
    } catch (...) {
        log_caught("unknown exception");
    }
    return on_failure;
}

// Runs `operation` on the handle's device under its lock. An exception leaving
// the operation poisons the handle before the lock is released.
template <typename Operation>
std::int32_t locked(qmx_handle* handle, Operation&& operation) {
    if (handle == nullptr) {
        return refuse("handle is NULL");
    }
    std::unique_lock lock(handle->lock);
    if (handle->poisoned) {
        throw PoisonedHandle();
    }
    try {
        return std::forward<Operation>(operation)(handle->device);
    } catch (...) {
        handle->poisoned = true;
        throw;
    }
}

std::int32_t result_of(const Result<void>& result) { return result ? QMX_OK : fail(result.error()); }

// Whether a host's pointer cannot stand for `length` elements: NULL serves only
// for an empty buffer.
template <typename T>
bool is_bad_buffer(T* data, std::uint32_t length) {
    return data == nullptr && length != 0;
}

device::ProgressCallback progress_of(ProgressCallback progress) {
    if (progress == nullptr) {
        return {};
    }
    return progress;
}

const Result<Context>& global_context() {
    // Made once per process and never destroyed: the host may still hold
    // handles when the process ends, and a failed creation stays failed.
    static const auto* context = new Result<Context>(Context::create());
    return *context;
}

log::Level level_of(std::int32_t level) {
    if (level >= 1 && level <= 4) {
        return static_cast<log::Level>(level);
    }
    return log::Level::Trace;
}

}  // namespace
}  // namespace qmx::c

using qmx::c::FileLogger;
using qmx::c::LIBRARY_VERSION;
using qmx::c::LOG_TARGET;
using qmx::c::fail;
using qmx::c::global_context;
using qmx::c::guarded;
using qmx::c::is_bad_buffer;
using qmx::c::level_of;
using qmx::c::locked;
using qmx::c::progress_of;
using qmx::c::refuse;
using qmx::c::result_of;
using qmx::device::Device;

extern "C" {

int32_t qmx_init(const char* log_path, int32_t level) {
    return guarded(QMX_INTERNAL_ERROR, [&] {
        if (level == 0) {
            return QMX_OK;
        }
        if (log_path == nullptr) {
            return refuse("log path is NULL");
        }
        if (!qmx::text::is_valid_utf8(log_path)) {
            return QMX_INVALID_ARGUMENT;
        }
        const int fd = ::open(log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) {
            return QMX_INVALID_ARGUMENT;
        }
        if (!FileLogger::install(level_of(level), fd)) {
            return QMX_INTERNAL_ERROR;
        }
        QMX_INFO(LOG_TARGET, "QMX v{}", LIBRARY_VERSION);
        return QMX_OK;
    });
}

qmx_handle* qmx_open(void) {
    return guarded<qmx_handle*>(nullptr, []() -> qmx_handle* {
        const auto& context = global_context();
        if (!context) {
            QMX_ERROR(LOG_TARGET, "failed to initialize library: {}", context.error().debug_string());
            return nullptr;
        }
        auto device = Device::open(*context);
        if (!device) {
            fail(device.error());
            return nullptr;
        }
        return new qmx_handle{{}, false, std::move(*device)};
    });
}

void qmx_close(qmx_handle* handle) {
    // Deleting the handle closes its device: the transport releases its
    // interfaces and handle as it is destroyed.
    guarded(false, [&] {
        delete handle;
        return true;
    });
}

int32_t qmx_reset(qmx_handle* handle) {
    return guarded(QMX_INTERNAL_ERROR,
                   [&] { return locked(handle, [](Device& device) { return result_of(device.reset()); }); });
}

int32_t qmx_status(qmx_handle* handle) {
    return guarded(QMX_INTERNAL_ERROR, [&] {
        return locked(handle, [](Device& device) { return static_cast<int32_t>(device.status()); });
    });
}

int32_t qmx_read_pskey(qmx_handle* handle, uint16_t key, uint16_t* buffer, uint32_t length) {
    return guarded(QMX_INTERNAL_ERROR, [&] {
        if (is_bad_buffer(buffer, length)) {
            return refuse("buffer is NULL");
        }
        return locked(handle, [&](Device& device) {
            const auto words = device.read_pskey(key, {buffer, length});
            return words ? static_cast<int32_t>(*words) : fail(words.error());
        });
    });
}

int32_t qmx_write_pskey(qmx_handle* handle, uint16_t key, const uint16_t* values, uint32_t length) {
    return guarded(QMX_INTERNAL_ERROR, [&] {
        if (is_bad_buffer(values, length)) {
            return refuse("values are NULL");
        }
        return locked(handle,
                      [&](Device& device) { return result_of(device.write_pskey(key, {values, length})); });
    });
}

int32_t qmx_flash_btm(qmx_handle* handle, const uint8_t* image, uint32_t length, ProgressCallback progress) {
    return guarded(QMX_INTERNAL_ERROR, [&] {
        if (is_bad_buffer(image, length)) {
            return refuse("image is NULL");
        }
        return locked(handle, [&](Device& device) {
            return result_of(device.flash_btm({image, length}, progress_of(progress)));
        });
    });
}

int32_t qmx_dump_btm(qmx_handle* handle, const char* out_path, ProgressCallback progress) {
    return guarded(QMX_INTERNAL_ERROR, [&] {
        if (out_path == nullptr) {
            return refuse("output path is NULL");
        }
        return locked(handle, [&](Device& device) {
            if (!qmx::text::is_valid_utf8(out_path)) {
                return QMX_INVALID_ARGUMENT;
            }
            const auto image = device.dump_btm(progress_of(progress));
            if (!image) {
                return fail(image.error());
            }
            // Written as qmxcli writes its output files: as a plain write would.
            if (qmx::file_io::write_file(out_path, *image)) {
                return QMX_INVALID_ARGUMENT;
            }
            return QMX_OK;
        });
    });
}

int32_t qmx_flash_sqif(qmx_handle* handle, const uint8_t* image, uint32_t length, ProgressCallback progress) {
    return guarded(QMX_INTERNAL_ERROR, [&] {
        if (is_bad_buffer(image, length)) {
            return refuse("image is NULL");
        }
        return locked(handle, [&](Device& device) {
            return result_of(device.flash_sqif({image, length}, progress_of(progress)));
        });
    });
}

int32_t qmx_flash_dsp(qmx_handle* handle, const uint8_t* image, uint32_t length, ProgressCallback progress) {
    return guarded(QMX_INTERNAL_ERROR, [&] {
        if (is_bad_buffer(image, length)) {
            return refuse("image is NULL");
        }
        return locked(handle, [&](Device& device) {
            return result_of(device.flash_dsp({image, length}, progress_of(progress)));
        });
    });
}

int32_t qmx_write_dsp(qmx_handle* handle, uint32_t address, const uint8_t* source, uint32_t length,
                      ProgressCallback progress) {
    return guarded(QMX_INTERNAL_ERROR, [&] {
        if (is_bad_buffer(source, length)) {
            return refuse("source is NULL");
        }
        return locked(handle, [&](Device& device) {
            return result_of(device.write_dsp(address, {source, length}, progress_of(progress)));
        });
    });
}

int32_t qmx_read_dsp(qmx_handle* handle, uint32_t address, uint8_t* buffer, uint32_t length,
                     ProgressCallback progress) {
    return guarded(QMX_INTERNAL_ERROR, [&] {
        if (is_bad_buffer(buffer, length)) {
            return refuse("buffer is NULL");
        }
        return locked(handle, [&](Device& device) {
            return result_of(device.read_dsp(address, {buffer, length}, progress_of(progress)));
        });
    });
}

}  // extern "C"
