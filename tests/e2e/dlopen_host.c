/*
 * A host that loads the shared library at run time, uses it and unloads it
 * again, as plug-in hosts and language bridges do; then the device arrives, so
 * that whatever the library left running meets an event after the unload.
 * Once that has passed, the host loads the library again and uses the device
 * with a log at Trace level.
 *
 * Usage: dlopen_host LIBRARY LOG_FILE
 * Run it under vdev-host --arrive-on-signal: the device arrives when the host
 * signals its parent. Exit status 0 when every step gave what it should; 1,
 * with the failed step on standard error, otherwise. A crash ends the process
 * by its signal.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <qmx.h>

/* The threads the host watches: it starts none itself. */
#define MAX_THREADS 16
/* How long the device's arrival may take to reach the library's threads. */
#define ARRIVAL_PATIENCE_MS 30000
#define POLL_INTERVAL_MS 10
#define TRACE_LEVEL 5

struct library {
    void* handle;
    int32_t (*init)(const char*, int32_t);
    qmx_handle* (*open)(void);
    void (*close)(qmx_handle*);
    int32_t (*status)(qmx_handle*);
};

static void fail(const char* what) {
    fprintf(stderr, "dlopen_host: %s\n", what);
    exit(1);
}

typedef void (*function)(void);

static function symbol(void* library, const char* name) {
    void* found = dlsym(library, name);
    if (found == NULL) {
        fail(dlerror());
    }
    return (function)(uintptr_t)found;
}

static struct library load(const char* path) {
    struct library library;
    library.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library.handle == NULL) {
        fail(dlerror());
    }
    library.init = (int32_t(*)(const char*, int32_t))symbol(library.handle, "qmx_init");
    library.open = (qmx_handle * (*)(void)) symbol(library.handle, "qmx_open");
    library.close = (void (*)(qmx_handle*))symbol(library.handle, "qmx_close");
    library.status = (int32_t(*)(qmx_handle*))symbol(library.handle, "qmx_status");
    return library;
}

static void unload(struct library* library) {
    if (dlclose(library->handle) != 0) {
        fail(dlerror());
    }
}

struct thread {
    pid_t id;
    long switches;
};

/* How often the thread has gone to sleep; -1 once it is gone. */
static long sleeps_of(pid_t thread) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/status", (int)thread);
    FILE* status = fopen(path, "r");
    if (status == NULL) {
        return -1;
    }
    char line[256];
    long switches = -1;
    while (fgets(line, sizeof line, status) != NULL) {
        if (sscanf(line, "voluntary_ctxt_switches: %ld", &switches) == 1) {
            break;
        }
    }
    fclose(status);
    return switches;
}

/* Every thread of the process but the host's own: those the library started. */
static size_t threads_left(struct thread* threads) {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == NULL) {
        fail("/proc/self/task cannot be read");
    }
    size_t count = 0;
    for (struct dirent* task; (task = readdir(tasks)) != NULL;) {
        const pid_t id = (pid_t)atoi(task->d_name);
        if (id > 0 && id != gettid() && count < MAX_THREADS) {
            threads[count].id = id;
            threads[count].switches = sleeps_of(id);
            ++count;
        }
    }
    closedir(tasks);
    return count;
}

/* Whether one of the threads has woken and gone to sleep again. */
static int any_has_run(const struct thread* threads, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (sleeps_of(threads[i].id) != threads[i].switches) {
            return 1;
        }
    }
    return 0;
}

static void pause_briefly(void) {
    const struct timespec interval = {0, POLL_INTERVAL_MS * 1000000L};
    nanosleep(&interval, NULL);
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: dlopen_host LIBRARY LOG_FILE\n");
        return 2;
    }

    /* No device yet: the open fails, but it has set up the USB layer. */
    struct library library = load(argv[1]);
    if (library.open() != NULL) {
        fail("qmx_open found a device before it arrived");
    }
    unload(&library);

    struct thread threads[MAX_THREADS];
    const size_t count = threads_left(threads);
    if (count == 0) {
        fail("the library left no thread running, so nothing can meet the arrival");
    }
    if (kill(getppid(), SIGUSR1) != 0) {
        fail("the bench's host cannot be told to plug the device");
    }
    int waited = 0;
    while (!any_has_run(threads, count)) {
        if (waited >= ARRIVAL_PATIENCE_MS) {
            fail("the device's arrival never woke the library's threads");
        }
        pause_briefly();
        waited += POLL_INTERVAL_MS;
    }

    /* The first event may come before the device is whole on the bus: open it
       as a host that waits for a device does. */
    library = load(argv[1]);
    if (library.init(argv[2], TRACE_LEVEL) != QMX_OK) {
        fail("qmx_init");
    }
    qmx_handle* handle;
    while ((handle = library.open()) == NULL) {
        if (waited >= ARRIVAL_PATIENCE_MS) {
            fail("qmx_open never found the device that arrived");
        }
        pause_briefly();
        waited += POLL_INTERVAL_MS;
    }
    if (library.status(handle) != 1) {
        fail("qmx_status is not BTM");
    }
    library.close(handle);
    unload(&library);
    puts("dlopen_host: the library outlived its unloading");
    return 0;
}
