/*
 * A host application of the shared library, written in C and built against the
 * installed header and pkg-config file. It runs every operation of the
 * interface on the one connected device, which must start in BTM mode, and
 * checks every result.
 *
 * Usage: c_host DIRECTORY   (the log file and the dumps go there)
 * Exit status 0 when every call gave what it should; otherwise 1, with the
 * first failed check on standard error.
 */
#include <qmx.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define PSKEY 0x0100u
#define FF_HEADER_SIZE 64u
#define DSP_FLASH_ADDRESS 0x10000u
#define DSP_WRITE_ADDRESS 0x20000u
#define DSP_WRITE_LENGTH 3000u

static const char* directory;

static void fail(const char* what, long got, long wanted) {
    fprintf(stderr, "c_host: %s gave %ld, wanted %ld\n", what, got, wanted);
    exit(1);
}

static void expect(const char* what, long got, long wanted) {
    if (got != wanted) {
        fail(what, got, wanted);
    }
}

/* What the progress callback saw during the latest operation. */
static uint64_t progress_calls;
static uint64_t last_done;
static uint64_t last_total;

static void progress(uint64_t done, uint64_t total) {
    if (done > total) {
        fail("a progress report's done count", (long)done, (long)total);
    }
    ++progress_calls;
    last_done = done;
    last_total = total;
}

static void start_progress(void) {
    progress_calls = 0;
    last_done = 0;
    last_total = 0;
}

/* The operation reported progress and ended with every byte done. */
static void expect_complete_progress(const char* what) {
    if (progress_calls == 0) {
        fail(what, 0, 1);
    }
    expect(what, (long)last_done, (long)last_total);
}

static char* path_of(const char* name) {
    static char paths[4][4096];
    static int next;
    char* path = paths[next++ % 4];
    snprintf(path, sizeof paths[0], "%s/%s", directory, name);
    return path;
}

static uint8_t* read_file(const char* path, uint32_t* length) {
    FILE* file = fopen(path, "rb");
    if (file == NULL) {
        fail("opening a dump file", 0, 1);
    }
    uint8_t* bytes = malloc(1u << 20);
    *length = (uint32_t)fread(bytes, 1, 1u << 20, file);
    fclose(file);
    return bytes;
}

static void put_big_endian(uint8_t* at, uint32_t value) {
    at[0] = (uint8_t)(value >> 24);
    at[1] = (uint8_t)(value >> 16);
    at[2] = (uint8_t)(value >> 8);
    at[3] = (uint8_t)value;
}

/* One FF block header: `start` a word address, `length` in bytes for data, in words for an erase. */
static void ff_header(uint8_t* header, uint8_t type, uint32_t start, uint32_t length) {
    memset(header, 0, FF_HEADER_SIZE);
    put_big_endian(header, (2 * start + length) / 2);
    put_big_endian(header + 12, start);
    put_big_endian(header + 16, length);
    header[62] = 0xEE;
    header[63] = type;
}

static void check_pskeys(qmx_handle* handle) {
    const uint16_t written[3] = {0x1234, 0xBEEF, 0x0007};
    uint16_t read[8] = {0};
    expect("qmx_write_pskey", qmx_write_pskey(handle, PSKEY, written, 3), QMX_OK);
    expect("qmx_read_pskey", qmx_read_pskey(handle, PSKEY, read, 8), 3);
    expect("the words read back", memcmp(read, written, sizeof written), 0);
    expect("qmx_read_pskey into a short buffer", qmx_read_pskey(handle, PSKEY, read, 2), QMX_INVALID_ARGUMENT);
}

static void check_btm_firmware(qmx_handle* handle) {
    start_progress();
    expect("qmx_dump_btm", qmx_dump_btm(handle, path_of("first.dfu"), progress), QMX_OK);
    expect_complete_progress("the dump's progress");

    uint32_t length = 0;
    uint8_t* image = read_file(path_of("first.dfu"), &length);
    start_progress();
    expect("qmx_flash_btm", qmx_flash_btm(handle, image, length, progress), QMX_OK);
    expect_complete_progress("the flash's progress");
    /* The image without its 16-byte DFU suffix. */
    expect("the flash's total", (long)last_total, (long)length - 16);

    expect("qmx_dump_btm without progress", qmx_dump_btm(handle, path_of("second.dfu"), NULL), QMX_OK);
    uint32_t second_length = 0;
    uint8_t* second = read_file(path_of("second.dfu"), &second_length);
    expect("the second dump's length", second_length, length);
    expect("the second dump", memcmp(image, second, length), 0);
    free(image);
    free(second);
}

static void check_sqif(qmx_handle* handle) {
    static const char xuv[] = "@000000 1234\n@000001 5678\n@000010 9abc\n";
    start_progress();
    expect("qmx_flash_sqif", qmx_flash_sqif(handle, (const uint8_t*)xuv, sizeof xuv - 1, progress), QMX_OK);
    expect_complete_progress("the SQIF flash's progress");
    expect("the SQIF flash's total", (long)last_total, 2 * 0x10 + 2);
}

static void check_dsp(qmx_handle* handle) {
    /* Erase one sector (its length in words), then write four bytes at its start. */
    static const uint8_t payload[4] = {'h', 'o', 's', 't'};
    uint8_t ff[2 * FF_HEADER_SIZE + sizeof payload];
    ff_header(ff, 0x21, DSP_FLASH_ADDRESS / 2, 0x8000);
    ff_header(ff + FF_HEADER_SIZE, 0x14, DSP_FLASH_ADDRESS / 2, sizeof payload);
    memcpy(ff + 2 * FF_HEADER_SIZE, payload, sizeof payload);
    start_progress();
    expect("qmx_flash_dsp", qmx_flash_dsp(handle, ff, 2 * FF_HEADER_SIZE + sizeof payload, progress), QMX_OK);
    expect_complete_progress("the DSP flash's progress");

    uint8_t read[sizeof payload] = {0};
    expect("qmx_read_dsp", qmx_read_dsp(handle, DSP_FLASH_ADDRESS, read, sizeof read, NULL), QMX_OK);
    expect("the flashed bytes", memcmp(read, payload, sizeof payload), 0);

    uint8_t* data = malloc(DSP_WRITE_LENGTH);
    uint8_t* back = calloc(DSP_WRITE_LENGTH, 1);
    for (uint32_t i = 0; i < DSP_WRITE_LENGTH; ++i) {
        data[i] = (uint8_t)(i * 7 + (i >> 8));
    }
    start_progress();
    expect("qmx_write_dsp", qmx_write_dsp(handle, DSP_WRITE_ADDRESS, data, DSP_WRITE_LENGTH, progress), QMX_OK);
    expect_complete_progress("the DSP write's progress");
    expect("the DSP write's total", (long)last_total, DSP_WRITE_LENGTH);
    start_progress();
    expect("qmx_read_dsp", qmx_read_dsp(handle, DSP_WRITE_ADDRESS, back, DSP_WRITE_LENGTH, progress), QMX_OK);
    expect_complete_progress("the DSP read's progress");
    expect("the DSP memory read back", memcmp(data, back, DSP_WRITE_LENGTH), 0);
    free(data);
    free(back);

    /* Refused after the switch: the device stays in DSP mode. */
    expect("qmx_write_dsp into protected memory", qmx_write_dsp(handle, 0x100, payload, sizeof payload, NULL),
           QMX_INVALID_IMAGE);
    expect("qmx_status after a refused write", qmx_status(handle), 4);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: c_host DIRECTORY\n");
        return 2;
    }
    directory = argv[1];
    expect("qmx_init", qmx_init(path_of("host.log"), 4), QMX_OK);

    qmx_handle* handle = qmx_open();
    if (handle == NULL) {
        fail("qmx_open", 0, 1);
    }
    expect("qmx_status", qmx_status(handle), 1);

    check_pskeys(handle);
    check_btm_firmware(handle);
    check_sqif(handle);
    check_dsp(handle);

    expect("qmx_reset", qmx_reset(handle), QMX_OK);
    expect("qmx_status after the reset", qmx_status(handle), 1);
    qmx_close(handle);
    qmx_close(NULL);
    puts("c_host: every call gave what it should");
    return 0;
}
