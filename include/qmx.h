#ifndef QMX_H
#define QMX_H

/*
 * qmx: firmware servicing of the maker's USB devices, as a C interface.
 *
 * Name a log file with qmx_init (optional), open the one connected device with
 * qmx_open, run operations on the handle, and release it with qmx_close. Every
 * call runs to its end on the caller's thread. A call returns QMX_OK or a
 * non-negative count on success, and one of the negative QMX_* codes below on
 * failure.
 *
 * Calls on one handle are serialised: each holds the handle's lock for its
 * whole run, progress callbacks included. qmx_close takes no lock, so it must
 * not overlap another call on the same handle. A progress callback must not
 * call the library on the handle whose operation called it.
 *
 * Lengths count 16-bit words for the PS-key calls and bytes for all others. A
 * buffer is touched only during the call, and only its first `length`
 * elements. Paths are NUL-terminated UTF-8.
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define QMX_API __attribute__((visibility("default")))
#else
#define QMX_API
#endif

/* The result codes; a failure code is the library's error kind minus 65535. */
#define QMX_OK 0
#define QMX_INTERNAL_ERROR (-65535)
#define QMX_LIBUSB_ERROR (-65534)
#define QMX_HIDAPI_ERROR (-65533)
#define QMX_INVALID_ARGUMENT (-65532)
#define QMX_ENUMERATION_ERROR (-65531)
#define QMX_DEVICE_ERROR (-65530)
#define QMX_INVALID_IMAGE (-65529)
#define QMX_TIMEOUT (-65528)

/* An open device. Opaque: only qmx_open makes one, only qmx_close ends it. */
typedef struct qmx_handle qmx_handle;

/* Reports an image operation's progress in bytes, on the caller's thread while
 * the operation runs. NULL means no reports. */
typedef void (*ProgressCallback)(uint64_t done, uint64_t total);

/* Writes the library's log into the file at `log_path`, appending, at `level`:
 * 1 error, 2 warn, 3 info, 4 debug, any other non-zero value trace. Level 0
 * returns at once and leaves logging as it is. The first successful call's file
 * stays for the rest of the process; a later call returns QMX_INTERNAL_ERROR
 * but still sets the level. */
QMX_API int32_t qmx_init(const char* log_path, int32_t level);

/* Opens the one connected device, in whatever mode it is; NULL on failure. */
QMX_API qmx_handle* qmx_open(void);

/* Closes the device and frees the handle. NULL is ignored. */
QMX_API void qmx_close(qmx_handle* handle);

/* Restarts the device and finds it again. */
QMX_API int32_t qmx_reset(qmx_handle* handle);

/* The mode the device answers in: 0 NA, 1 BTM, 2 DFU, 3 SQIF, 4 DSP. */
QMX_API int32_t qmx_status(qmx_handle* handle);

/* Reads PS key `key` into `buffer`; gives the number of words stored. */
QMX_API int32_t qmx_read_pskey(qmx_handle* handle, uint16_t key, uint16_t* buffer, uint32_t length);

QMX_API int32_t qmx_write_pskey(qmx_handle* handle, uint16_t key, const uint16_t* values, uint32_t length);

/* Writes the BTM firmware from a DFU file's bytes, then restarts the device. */
QMX_API int32_t qmx_flash_btm(qmx_handle* handle, const uint8_t* image, uint32_t length, ProgressCallback progress);

/* Reads the BTM firmware back and writes it as a DFU file to `out_path`,
 * once the device has restarted. The file is written as a plain write writes
 * it: a file that is there stays the same file and is emptied only once the
 * file system has room for the new bytes; a file this call created and could
 * not fill is removed. A path that leads to the host's own standard output
 * (/dev/stdout, /dev/fd/1, the name of the file it writes into) is written
 * through standard output, at its position and with its flags, so an append
 * appends and a socket takes the bytes. A dump longer than the file-size
 * limit (RLIMIT_FSIZE, ulimit -f), from the start of a file or from standard
 * output's position, is refused before any byte of the file changes: the call returns
 * QMX_INVALID_ARGUMENT, as for any file that cannot be written, and an old file
 * is kept whole. So no write of the call meets that limit, and the call raises
 * no SIGXFSZ, whatever the host's disposition of that signal; the library
 * leaves the host's signal dispositions alone. */
QMX_API int32_t qmx_dump_btm(qmx_handle* handle, const char* out_path, ProgressCallback progress);

/* Programs the external flash from an XUV text's bytes, then restarts the device. */
QMX_API int32_t qmx_flash_sqif(qmx_handle* handle, const uint8_t* image, uint32_t length, ProgressCallback progress);

/* Flashes the DSP from an FF image's bytes, then restarts the device. */
QMX_API int32_t qmx_flash_dsp(qmx_handle* handle, const uint8_t* image, uint32_t length, ProgressCallback progress);

QMX_API int32_t qmx_write_dsp(qmx_handle* handle, uint32_t address, const uint8_t* source, uint32_t length,
                              ProgressCallback progress);

QMX_API int32_t qmx_read_dsp(qmx_handle* handle, uint32_t address, uint8_t* buffer, uint32_t length,
                             ProgressCallback progress);

#ifdef __cplusplus
}
#endif

#endif /* QMX_H */
