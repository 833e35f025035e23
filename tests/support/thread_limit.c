/* Thread creation that fails on demand, for tests of a process short of
 * threads (a pids limit, a lower `ulimit -u`), which a test run as root
 * cannot get from the kernel. Preloaded into a test's process
 * (LD_PRELOAD), it stands in front of the C library's pthread_create;
 * the process drives it through ctypes.CDLL(None):
 *
 *   velto_shim_allow_threads(n)  from now on only n more threads start; the
 *                                next creations fail with EAGAIN, as the
 *                                kernel's limit makes them fail (n < 0: no
 *                                limit, the state at start). Resets the
 *                                counts below.
 *   velto_shim_threads_made()    threads started since the last call above
 *   velto_shim_threads_refused() creations refused since then
 *   velto_shim_peak_threads()    the most threads started through
 *                                pthread_create alive at once since the
 *                                last velto_shim_reset_peak()
 *   velto_shim_reset_peak()      starts the peak afresh from the number
 *                                alive now
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>

typedef int (*create_fn)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

static atomic_long allowed = -1;
static atomic_long made = 0;
static atomic_long refused = 0;
static atomic_long alive = 0;
static atomic_long peak = 0;

void velto_shim_allow_threads(long n) {
    atomic_store(&made, 0);
    atomic_store(&refused, 0);
    atomic_store(&allowed, n < 0 ? -1 : n);
}

long velto_shim_threads_made(void) { return atomic_load(&made); }
long velto_shim_threads_refused(void) { return atomic_load(&refused); }
long velto_shim_peak_threads(void) { return atomic_load(&peak); }
void velto_shim_reset_peak(void) { atomic_store(&peak, atomic_load(&alive)); }

/* Takes one start from the allowance; 0 when none is left. */
static int take_one(void) {
    long n = atomic_load(&allowed);
    for (;;) {
        if (n < 0) return 1;
        if (n == 0) return 0;
        if (atomic_compare_exchange_weak(&allowed, &n, n - 1)) return 1;
    }
}

static void give_back(void) {
    long n = atomic_load(&allowed);
    while (n >= 0 && !atomic_compare_exchange_weak(&allowed, &n, n + 1)) {
    }
}

struct start {
    void *(*routine)(void *);
    void *arg;
};

static void gone(long *unused) {
    (void)unused;
    atomic_fetch_sub(&alive, 1);
}

static void *run(void *p) {
    struct start s = *(struct start *)p;
    free(p);
    long now = atomic_fetch_add(&alive, 1) + 1;
    long high = atomic_load(&peak);
    while (now > high && !atomic_compare_exchange_weak(&peak, &high, now)) {
    }
    /* Also when the thread ends by pthread_exit or cancellation (an unwind:
     * this file is built with -fexceptions). */
    long guard __attribute__((cleanup(gone))) = 0;
    (void)guard;
    return s.routine(s.arg);
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*routine)(void *), void *arg) {
    static create_fn real;
    if (!real) real = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
    if (!take_one()) {
        atomic_fetch_add(&refused, 1);
        return EAGAIN;
    }
    struct start *s = malloc(sizeof *s);
    if (!s) {
        give_back();
        return EAGAIN;
    }
    s->routine = routine;
    s->arg = arg;
    int rc = real(thread, attr, run, s);
    if (rc != 0) {
        free(s);
        give_back();
        return rc;
    }
    atomic_fetch_add(&made, 1);
    return 0;
}
