/* Files on a hung mount (a network or FUSE file system whose server stopped
 * answering), for tests of reads that never end. Preloaded into a test's
 * process (LD_PRELOAD), it stands in front of the C library's open and stat
 * functions. A path that names an existing regular file inside a directory
 * called
 *
 *   hung-reads   is a regular file to stat and fstat, and opens, but a read
 *                of it never returns: open gives the read end of a pipe that
 *                nobody writes (its write end is kept open for good), and
 *                fstat of that descriptor reports the file's own metadata;
 *   hung-mount   the same, and its stat (stat, lstat, fstatat, statx) never
 *                returns either.
 *
 *   slow-reads   opens and stats as usual, but every read of it sleeps 60 to
 *                200 ms first (a slow network mount whose server answers
 *                late);
 *   late-reads   the same, each read sleeping 600 to 900 ms.
 *
 * Any other path, and every other call, goes to the C library as it is.
 * velto_shim_hung_opens() counts the opens of such files,
 * velto_shim_hung_stats() the stats that went to wait for good,
 * velto_shim_slow_reads() the reads that slept, and velto_shim_slept_ms()
 * the milliseconds they slept in all.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static atomic_long hung_opens = 0;
static atomic_long hung_stats = 0;

long velto_shim_hung_opens(void) { return atomic_load(&hung_opens); }
long velto_shim_hung_stats(void) { return atomic_load(&hung_stats); }

static void *real(const char *name) { return dlsym(RTLD_NEXT, name); }

static atomic_long slow_reads = 0;
static atomic_long slept_ms = 0;

long velto_shim_slow_reads(void) { return atomic_load(&slow_reads); }
long velto_shim_slept_ms(void) { return atomic_load(&slept_ms); }

/* How slow the reads of `path` are: 0 (as usual), 1 (slow-reads) or 2
 * (late-reads). */
static char slowness(const char *path) {
    if (!path) return 0;
    if (strstr(path, "/slow-reads/")) return 1;
    if (strstr(path, "/late-reads/")) return 2;
    return 0;
}

/* The descriptors open on slow files, their slowness per descriptor number. */
#define MAX_FDS 65536
static atomic_char slow_fds[MAX_FDS];

static void mark_slow(int fd, const char *path) {
    if (fd >= 0 && fd < MAX_FDS) atomic_store(&slow_fds[fd], slowness(path));
}

/* Sleeps 60 to 200 ms (slowness 1) or 600 to 900 ms (2), a different time
 * each call. */
static void sleep_slowly(char how) {
    static atomic_ulong calls = 0;
    unsigned long x = atomic_fetch_add(&calls, 1) * 2654435761UL;
    long ms = how == 1 ? 60 + (long)((x >> 7) % 141) : 600 + (long)((x >> 7) % 301);
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
    atomic_fetch_add(&slow_reads, 1);
    atomic_fetch_add(&slept_ms, ms);
}

#define READ(name)                                                                 \
    ssize_t name(int fd, void *buf, size_t n) {                                   \
        static ssize_t (*f)(int, void *, size_t);                                 \
        if (!f) f = (ssize_t(*)(int, void *, size_t))real(#name);                 \
        char how = fd >= 0 && fd < MAX_FDS ? atomic_load(&slow_fds[fd]) : 0;     \
        if (how) {                                                                \
            int saved = errno;                                                    \
            sleep_slowly(how);                                                    \
            errno = saved;                                                        \
        }                                                                         \
        return f(fd, buf, n);                                                     \
    }
READ(read)
READ(__read)

int close(int fd) {
    static int (*f)(int);
    if (!f) f = (int (*)(int))real("close");
    if (fd >= 0 && fd < MAX_FDS) atomic_store(&slow_fds[fd], 0);
    return f(fd);
}

static int on_hung_reads(const char *path) { return path && strstr(path, "/hung-reads/") != NULL; }
static int on_hung_mount(const char *path) { return path && strstr(path, "/hung-mount/") != NULL; }

/* Waits for good, as a call to a server that never answers does. */
static void hang(void) {
    atomic_fetch_add(&hung_stats, 1);
    for (;;) pause();
}

/* The pipes handed out for opens, by their inode, with the metadata of the
 * file each stands for. A pipe's inode is never reused: its write end stays
 * open. */
#define MAX_PIPES 4096
static struct {
    dev_t dev;
    ino_t ino;
    struct stat file;
} pipes[MAX_PIPES];
static atomic_long pipe_count = 0;
static pthread_mutex_t pipes_lock = PTHREAD_MUTEX_INITIALIZER;

static int real_fstat(int fd, struct stat *st) {
    static int (*f)(int, struct stat *);
    if (!f) f = (int (*)(int, struct stat *))real("fstat");
    return f(fd, st);
}

static int real_stat(const char *path, struct stat *st) {
    static int (*f)(const char *, struct stat *);
    if (!f) f = (int (*)(const char *, struct stat *))real("stat");
    return f(path, st);
}

/* The read end of a new pipe standing for the regular file `path`; -1 with
 * errno set when there is no such file (the caller then opens as usual). */
static int open_hung(const char *path) {
    struct stat file;
    if (real_stat(path, &file) != 0 || !S_ISREG(file.st_mode)) return -1;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return -1;
    struct stat st;
    pthread_mutex_lock(&pipes_lock);
    long n = atomic_load(&pipe_count);
    if (n == MAX_PIPES || real_fstat(ends[0], &st) != 0) {
        pthread_mutex_unlock(&pipes_lock);
        close(ends[0]);
        close(ends[1]);
        errno = EMFILE;
        return -2;
    }
    pipes[n].dev = st.st_dev;
    pipes[n].ino = st.st_ino;
    pipes[n].file = file;
    atomic_store(&pipe_count, n + 1);
    pthread_mutex_unlock(&pipes_lock);
    atomic_fetch_add(&hung_opens, 1);
    return ends[0]; /* ends[1] stays open: nobody writes, nobody closes */
}

/* An open of `path`: a pipe for a file on a hung mount, else `-3` to go on
 * to the C library. */
static int maybe_hung_open(const char *path) {
    if (!on_hung_reads(path) && !on_hung_mount(path)) return -3;
    int fd = open_hung(path);
    if (fd == -1) return -3;
    return fd < 0 ? -1 : fd;
}

/* Puts the metadata of the file a pipe of ours stands for in `st`. */
static void as_file(struct stat *st) {
    if (!S_ISFIFO(st->st_mode)) return;
    long n = atomic_load(&pipe_count);
    for (long i = 0; i < n; i++)
        if (pipes[i].ino == st->st_ino && pipes[i].dev == st->st_dev) {
            *st = pipes[i].file;
            return;
        }
}

static mode_t mode_of(int flags, va_list args) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

#define OPEN(name)                                                                 \
    int name(const char *path, int flags, ...) {                                  \
        static int (*f)(const char *, int, ...);                                  \
        if (!f) f = (int (*)(const char *, int, ...))real(#name);                 \
        int fd = maybe_hung_open(path);                                           \
        if (fd != -3) return fd;                                                  \
        va_list args;                                                             \
        va_start(args, flags);                                                    \
        mode_t mode = mode_of(flags, args);                                       \
        va_end(args);                                                             \
        fd = f(path, flags, mode);                                                \
        mark_slow(fd, path);                                                      \
        return fd;                                                                \
    }
OPEN(open)
OPEN(open64)

#define OPENAT(name)                                                               \
    int name(int dir, const char *path, int flags, ...) {                         \
        static int (*f)(int, const char *, int, ...);                             \
        if (!f) f = (int (*)(int, const char *, int, ...))real(#name);            \
        int fd = maybe_hung_open(path);                                           \
        if (fd != -3) return fd;                                                  \
        va_list args;                                                             \
        va_start(args, flags);                                                    \
        mode_t mode = mode_of(flags, args);                                       \
        va_end(args);                                                             \
        fd = f(dir, path, flags, mode);                                           \
        mark_slow(fd, path);                                                      \
        return fd;                                                                \
    }
OPENAT(openat)
OPENAT(openat64)

/* The fortified opens (_FORTIFY_SOURCE) */
#define OPEN_2(name)                                                               \
    int name(const char *path, int flags) {                                       \
        static int (*f)(const char *, int);                                       \
        if (!f) f = (int (*)(const char *, int))real(#name);                      \
        int fd = maybe_hung_open(path);                                           \
        if (fd != -3) return fd;                                                  \
        fd = f(path, flags);                                                      \
        mark_slow(fd, path);                                                      \
        return fd;                                                                \
    }
OPEN_2(__open_2)
OPEN_2(__open64_2)

/* The 64-bit names take a struct stat64, the same struct as struct stat on
 * the 64-bit systems this runs on. */
_Static_assert(sizeof(struct stat) == sizeof(struct stat64), "struct stat64 is struct stat");

#define STAT(name, type)                                                           \
    int name(const char *path, type *st) {                                        \
        static int (*f)(const char *, type *);                                    \
        if (!f) f = (int (*)(const char *, type *))real(#name);                   \
        if (on_hung_mount(path)) hang();                                          \
        return f(path, st);                                                       \
    }
STAT(stat, struct stat)
STAT(stat64, struct stat64)
STAT(lstat, struct stat)
STAT(lstat64, struct stat64)

#define FSTATAT(name, type)                                                        \
    int name(int dir, const char *path, type *st, int flags) {                    \
        static int (*f)(int, const char *, type *, int);                          \
        if (!f) f = (int (*)(int, const char *, type *, int))real(#name);         \
        if (on_hung_mount(path)) hang();                                          \
        int rc = f(dir, path, st, flags);                                         \
        if (rc == 0 && !path[0]) as_file((struct stat *)st);                \
        return rc;                                                                \
    }
FSTATAT(fstatat, struct stat)
FSTATAT(fstatat64, struct stat64)

#define FSTAT(name, type)                                                          \
    int name(int fd, type *st) {                                                  \
        static int (*f)(int, type *);                                             \
        if (!f) f = (int (*)(int, type *))real(#name);                            \
        int rc = f(fd, st);                                                       \
        if (rc == 0) as_file((struct stat *)st);                                  \
        return rc;                                                                \
    }
FSTAT(fstat, struct stat)
FSTAT(fstat64, struct stat64)

int statx(int dir, const char *path, int flags, unsigned mask, struct statx *st) {
    static int (*f)(int, const char *, int, unsigned, struct statx *);
    if (!f) f = (int (*)(int, const char *, int, unsigned, struct statx *))real("statx");
    if (on_hung_mount(path)) hang();
    return f(dir, path, flags, mask, st);
}
