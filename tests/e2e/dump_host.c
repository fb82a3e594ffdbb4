/*
 * A host that saves the device's BTM firmware into a file with qmx_dump_btm,
 * as an application that backs the firmware up does.
 *
 * Usage: dump_host OUT_PATH
 * Prints the call's result code; exit status 0 when it is QMX_OK, 1 otherwise.
 */
#include <qmx.h>

#include <stdint.h>
#include <stdio.h>

static void ignore_progress(uint64_t done, uint64_t total) {
    (void)done;
    (void)total;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: dump_host OUT_PATH\n");
        return 2;
    }
    qmx_handle* handle = qmx_open();
    if (handle == NULL) {
        fprintf(stderr, "dump_host: qmx_open gave NULL\n");
        return 1;
    }
    const int32_t result = qmx_dump_btm(handle, argv[1], ignore_progress);
    qmx_close(handle);
    printf("qmx_dump_btm: %d\n", (int)result);
    return result == QMX_OK ? 0 : 1;
}
