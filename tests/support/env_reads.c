/* Records who reads the environment, for tests that check that no thread
 * of the runtime calls getenv while calls run (another thread's setenv may
 * move the environment under it). Preloaded into a test's process
 * (LD_PRELOAD), it stands in front of the C library's getenv and
 * secure_getenv; the process drives it through ctypes.CDLL(None):
 *
 *   velto_env_reads_start()       from now on, each read is recorded with
 *                                 the calling thread's id (the log is
 *                                 emptied)
 *   velto_env_reads_stop()        no more recording
 *   velto_env_reads_count()       reads recorded (at most the log's size)
 *   velto_env_reads_tid(i)        the thread id of read i
 *   velto_env_reads_name(i)       the name read i asked for (cut to 63
 *                                 bytes)
 *
 * Reads by the C library itself (its internal calls do not go through
 * this shim) are not seen.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#define LOG_SIZE 65536

typedef char *(*getenv_fn)(const char *);

static atomic_int recording = 0;
static atomic_long used = 0;
static long tids[LOG_SIZE];
static char names[LOG_SIZE][64];

static void record(const char *name) {
    if (!atomic_load(&recording)) return;
    long i = atomic_fetch_add(&used, 1);
    if (i >= LOG_SIZE) return;
    tids[i] = (long)syscall(SYS_gettid);
    strncpy(names[i], name ? name : "", sizeof names[i] - 1);
    names[i][sizeof names[i] - 1] = '\0';
}

static getenv_fn real(const char *symbol) { return (getenv_fn)dlsym(RTLD_NEXT, symbol); }

char *getenv(const char *name) {
    static getenv_fn next;
    if (!next) next = real("getenv");
    record(name);
    return next(name);
}

char *secure_getenv(const char *name) {
    static getenv_fn next;
    if (!next) next = real("secure_getenv");
    record(name);
    return next(name);
}

void velto_env_reads_start(void) {
    atomic_store(&used, 0);
    atomic_store(&recording, 1);
}

void velto_env_reads_stop(void) { atomic_store(&recording, 0); }

long velto_env_reads_count(void) {
    long n = atomic_load(&used);
    return n < LOG_SIZE ? n : LOG_SIZE;
}

long velto_env_reads_tid(long i) { return tids[i]; }

const char *velto_env_reads_name(long i) { return names[i]; }
