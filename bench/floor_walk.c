/* The floor for a recursive listing: the metadata calls vd makes for every
 * entry (getdents64, fstatat without following links, the extended-attribute
 * list and the size of each attribute), on N threads, with no output. What a
 * lister spends beyond this walk is its own overhead.
 *
 *   floor_walk [-t THREADS] [-s | -n] [-c] DIRECTORY
 *
 * -t  threads (default: the processors this process may run on)
 * -s  sort each directory's names bytewise before the metadata calls
 * -n  names only, the floor for a search by name: read each directory with
 *     getdents64 and descend into its subdirectories; fstatat only where the
 *     file system leaves d_type unknown; no sorting, no other metadata
 * -c  print the number of entries found to stderr, for a check
 *
 * Work is a stack of tasks: listing a directory, or fetching the metadata of
 * a chunk of its entries. Large directories are split into chunks so that a
 * flat directory spreads over the threads too, by vd's rule but with a larger
 * smallest chunk. The thread that lists a directory queues its subdirectories
 * at once (by d_type, opened later from it) and its chunks above them, and
 * runs the first chunk itself.
 *
 * Build: cc -O2 -pthread -o floor_walk floor_walk.c
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <linux/limits.h>
#include <unistd.h>

#ifndef SYS_listxattrat
#if defined(__x86_64__) || defined(__aarch64__)
#define SYS_listxattrat 465
#define SYS_getxattrat 464
#endif
#endif

/* d_type values (dirent.h would clash with the record declared here). */
#define TYPE_UNKNOWN 0
#define TYPE_DIRECTORY 4

#define READ_BUFFER (256 * 1024)
#define LARGEST_CHUNK 256
/* Every call by descriptor takes a count on the directory's open file, so the
   threads sharing a directory bounce that line: chunks of a few dozen (vd's
   32) cost more in it than they gain in spread. */
#define SMALLEST_CHUNK 128
#define CACHE_LINE 64

struct xattr_args {
    uint64_t value;
    uint32_t size;
    uint32_t flags;
};

struct dirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

struct directory;

struct task {
    struct task *next;
    struct directory *dir;
    size_t begin, end;   /* the chunk; unused for a listing */
};

struct directory {
    struct task listing;
    struct directory *parent;  /* held until this one is opened from it */
    const char *name;          /* in the parent's names; the path at the start */
    int fd;
    char *names;               /* each name zero-terminated, after its d_type */
    size_t *offsets;           /* where each name starts */
    size_t count;
    struct task *chunks;       /* all but the first, which the lister runs */
    /* Chunks still to run and subdirectories not yet opened from it. */
    atomic_size_t holds;
};

/* The queue's state on lines of its own, apart from what every call reads. */
static struct {
    pthread_mutex_t lock;
    pthread_cond_t ready;
    struct task *top;
    size_t pending;  /* tasks queued or running; 0 ends the walk */
    size_t idle;     /* threads waiting for a task */
} _Alignas(CACHE_LINE) queue = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, NULL, 0, 0};

/* Read by every metadata call, written at most twice: kept off the queue's line. */
static _Alignas(CACHE_LINE) atomic_int at_calls = 0;  /* 1 available, 0 unknown, -1 missing */
static int threads = 0;
static int sorted = 0;
static int names_only = 0;
static _Alignas(CACHE_LINE) atomic_ulong entries_total;
/* Counted per thread and added once at its end, so no line bounces per directory. */
static __thread unsigned long entries_seen;

/* Straight to the kernel on x86-64: the walk is nothing but these calls, and
   libc's wrappers (syscall() moving its arguments along, the stubs in front
   of fstatat) add a little to every one of them. */
#if defined(__x86_64__)
static inline long kernel_call(long number, long a, long b, long c, long d, long e, long f) {
    register long r10 __asm__("r10") = d;
    register long r8 __asm__("r8") = e;
    register long r9 __asm__("r9") = f;
    long result;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "0"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                     : "rcx", "r11", "memory");
    if (result < 0 && result > -4096) {
        errno = (int)-result;
        return -1;
    }
    return result;
}

static int stat_entry(int fd, const char *name, struct stat *status) {
    return (int)kernel_call(SYS_newfstatat, fd, (long)name, (long)status, AT_SYMLINK_NOFOLLOW, 0, 0);
}
#else
#define kernel_call syscall

static int stat_entry(int fd, const char *name, struct stat *status) {
    return fstatat(fd, name, status, AT_SYMLINK_NOFOLLOW);
}
#endif

static void *checked(void *pointer) {
    if (pointer == NULL) {
        perror("floor_walk");
        exit(2);
    }
    return pointer;
}

/* Queues a list of tasks linked through next, first to last, under one lock,
   and wakes no more sleepers than there are tasks. */
static void push_list(struct task *first, struct task *last, size_t count) {
    pthread_mutex_lock(&queue.lock);
    last->next = queue.top;
    queue.top = first;
    queue.pending += count;
    size_t wake = count < queue.idle ? count : queue.idle;
    int everyone = wake == queue.idle;
    pthread_mutex_unlock(&queue.lock);
    if (wake == 0) return;
    if (everyone) pthread_cond_broadcast(&queue.ready);
    else while (wake-- > 0) pthread_cond_signal(&queue.ready);
}

static struct directory *new_directory(struct directory *parent, const char *name) {
    struct directory *dir = checked(calloc(1, sizeof *dir));
    dir->listing.dir = dir;
    dir->parent = parent;
    dir->name = name;
    dir->fd = -1;
    return dir;
}

static void free_directory(struct directory *dir) {
    if (dir->fd >= 0) close(dir->fd);
    free(dir->names);
    free(dir->offsets);
    free(dir->chunks);
    free(dir);
}

static void release(struct directory *dir) {
    if (atomic_fetch_sub_explicit(&dir->holds, 1, memory_order_acq_rel) == 1) free_directory(dir);
}

static long list_attributes(int fd, const char *name, char *buffer, size_t size) {
#ifdef SYS_listxattrat
    /* Stored only when it changes: a store on every call would bounce the
       line between all the threads. */
    int state = atomic_load_explicit(&at_calls, memory_order_relaxed);
    if (state >= 0) {
        long got = kernel_call(SYS_listxattrat, fd, (long)name, AT_SYMLINK_NOFOLLOW, (long)buffer, (long)size, 0);
        if (got >= 0 || errno != ENOSYS) {
            if (state == 0) atomic_store_explicit(&at_calls, 1, memory_order_relaxed);
            return got;
        }
        atomic_store_explicit(&at_calls, -1, memory_order_relaxed);
    }
#endif
    char path[64 + 256];
    snprintf(path, sizeof path, "/proc/self/fd/%d/%s", fd, name);
    return llistxattr(path, buffer, size);
}

static long attribute_size(int fd, const char *name, const char *attribute) {
#ifdef SYS_getxattrat
    if (atomic_load_explicit(&at_calls, memory_order_relaxed) > 0) {
        struct xattr_args args = {0, 0, 0};
        return kernel_call(SYS_getxattrat, fd, (long)name, AT_SYMLINK_NOFOLLOW, (long)attribute, (long)&args, sizeof args);
    }
#endif
    char path[64 + 256];
    snprintf(path, sizeof path, "/proc/self/fd/%d/%s", fd, name);
    return lgetxattr(path, attribute, NULL, 0);
}

static void fetch_attributes(int fd, const char *name) {
    /* Small, as vd's: the kernel allocates what is asked for on every call. */
    static __thread char small[256];
    static __thread char *large;
    long got = list_attributes(fd, name, small, sizeof small);
    char *list = small;
    if (got < 0 && errno == ERANGE) {
        if (large == NULL) large = checked(malloc(XATTR_LIST_MAX));
        got = list_attributes(fd, name, large, XATTR_LIST_MAX);
        list = large;
    }
    for (long position = 0; position < got;) {
        const char *attribute = list + position;
        size_t length = strnlen(attribute, (size_t)(got - position));
        position += (long)length + 1;
        if (length > 0) attribute_size(fd, name, attribute);
    }
}

static int compare_offsets(const void *a, const void *b, void *names) {
    return strcmp((const char *)names + *(const size_t *)a, (const char *)names + *(const size_t *)b);
}

/* Opens the directory for reading, from its parent when it has one (no path
   to resolve again), and lets the parent go; -1 when it cannot be opened. */
static int open_directory(struct directory *dir) {
    if (dir->parent == NULL) {
        dir->fd = open(dir->name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
    } else {
        dir->fd = openat(dir->parent->fd, dir->name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
        release(dir->parent);
        dir->parent = NULL;
        dir->name = NULL;
    }
    return dir->fd;
}

static char *read_buffer(void) {
    static __thread char *buffer;
    if (buffer == NULL) buffer = checked(malloc(READ_BUFFER));
    return buffer;
}

/* A directory's entries one at a time, "." and ".." left out. */
struct entry_reader {
    int fd;
    char *buffer;
    long got, position;
};

/* The next entry; NULL at the end or on a read error. */
static const struct dirent64 *next_entry(struct entry_reader *reader) {
    for (;;) {
        while (reader->position < reader->got) {
            const struct dirent64 *entry = (const struct dirent64 *)(reader->buffer + reader->position);
            reader->position += entry->d_reclen;
            const char *name = entry->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
            return entry;
        }
        long got = kernel_call(SYS_getdents64, reader->fd, (long)reader->buffer, READ_BUFFER, 0, 0, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return NULL;
        reader->got = got;
        reader->position = 0;
    }
}

/* Appends a name after its type byte; returns where the name starts. */
static size_t keep_name(struct directory *dir, size_t *size, size_t *capacity, const char *name,
                        unsigned char type) {
    size_t length = strlen(name) + 1;
    if (*size + 1 + length > *capacity) {
        while (*size + 1 + length > *capacity) *capacity *= 2;
        dir->names = checked(realloc(dir->names, *capacity));
    }
    dir->names[*size] = (char)type;
    memcpy(dir->names + *size + 1, name, length);
    size_t offset = *size + 1;
    *size += 1 + length;
    return offset;
}

/* Queues a new directory for each name listed as a directory; the caller has
   counted them into the directory's holds already. */
static void queue_subdirectories(struct directory *dir, size_t subdirectories) {
    if (subdirectories == 0) return;
    struct task *first = NULL, *last = NULL;
    for (size_t i = dir->count; i-- > 0;) {
        const char *name = dir->names + dir->offsets[i];
        if (name[-1] != TYPE_DIRECTORY) continue;
        struct directory *child = new_directory(dir, name);
        child->listing.next = first;
        first = &child->listing;
        if (last == NULL) last = first;
    }
    push_list(first, last, subdirectories);
}

/* -n: counts the directory's names and queues its subdirectories, kept open
   until they are opened from it. */
static void list_names(struct directory *dir) {
    if (open_directory(dir) < 0) {
        free_directory(dir);
        return;
    }
    /* Only the subdirectories' names are kept. */
    size_t names_size = 0, names_capacity = 1024, capacity = 16, count = 0;
    dir->names = checked(malloc(names_capacity));
    dir->offsets = checked(malloc(capacity * sizeof *dir->offsets));
    struct entry_reader reader = {dir->fd, read_buffer(), 0, 0};
    for (const struct dirent64 *entry; (entry = next_entry(&reader)) != NULL;) {
        const char *name = entry->d_name;
        count++;
        int is_directory = entry->d_type == TYPE_DIRECTORY;
        if (entry->d_type == TYPE_UNKNOWN) {
            struct stat status;
            is_directory = stat_entry(dir->fd, name, &status) == 0 && S_ISDIR(status.st_mode);
        }
        if (!is_directory) continue;
        if (dir->count == capacity) {
            capacity *= 2;
            dir->offsets = checked(realloc(dir->offsets, capacity * sizeof *dir->offsets));
        }
        dir->offsets[dir->count++] = keep_name(dir, &names_size, &names_capacity, name, TYPE_DIRECTORY);
    }
    entries_seen += count;
    if (dir->count == 0) {
        free_directory(dir);
        return;
    }
    atomic_store_explicit(&dir->holds, dir->count, memory_order_relaxed);
    queue_subdirectories(dir, dir->count);
}

static void fetch_chunk(struct directory *dir, size_t begin, size_t end) {
    for (size_t i = begin; i < end; i++) {
        const char *name = dir->names + dir->offsets[i];
        struct stat status;
        if (stat_entry(dir->fd, name, &status) != 0) continue;
        fetch_attributes(dir->fd, name);
        /* Where the listing could not tell, the metadata says what to enter;
           the chunk's own hold keeps the count above zero meanwhile. */
        if (name[-1] == TYPE_UNKNOWN && S_ISDIR(status.st_mode)) {
            atomic_fetch_add_explicit(&dir->holds, 1, memory_order_relaxed);
            struct directory *child = new_directory(dir, name);
            push_list(&child->listing, &child->listing, 1);
        }
    }
    release(dir);
}

/* Reads the directory's names, sorts them if asked, queues its subdirectories
   and its chunks, and fetches the first chunk. */
static void list_directory(struct directory *dir) {
    if (open_directory(dir) < 0) {
        free_directory(dir);
        return;
    }
    size_t names_size = 0, names_capacity = 4096, capacity = 64;
    dir->names = checked(malloc(names_capacity));
    dir->offsets = checked(malloc(capacity * sizeof *dir->offsets));
    struct entry_reader reader = {dir->fd, read_buffer(), 0, 0};
    for (const struct dirent64 *entry; (entry = next_entry(&reader)) != NULL;) {
        if (dir->count == capacity) {
            capacity *= 2;
            dir->offsets = checked(realloc(dir->offsets, capacity * sizeof *dir->offsets));
        }
        dir->offsets[dir->count++] = keep_name(dir, &names_size, &names_capacity, entry->d_name, entry->d_type);
    }
    entries_seen += dir->count;
    if (dir->count == 0) {
        free_directory(dir);
        return;
    }
    if (sorted) qsort_r(dir->offsets, dir->count, sizeof *dir->offsets, compare_offsets, dir->names);

    /* With one thread there is no one to hand a chunk to. */
    size_t chunk = dir->count;
    if (threads > 1) {
        chunk = dir->count / ((size_t)threads * 4);
        if (chunk < SMALLEST_CHUNK) chunk = SMALLEST_CHUNK;
        if (chunk > LARGEST_CHUNK) chunk = LARGEST_CHUNK;
    }
    size_t chunks = (dir->count + chunk - 1) / chunk, subdirectories = 0;
    for (size_t i = 0; i < dir->count; i++) subdirectories += dir->names[dir->offsets[i] - 1] == TYPE_DIRECTORY;
    /* Every hold is taken before anything is queued that could let one go. */
    atomic_store_explicit(&dir->holds, chunks + subdirectories, memory_order_relaxed);

    queue_subdirectories(dir, subdirectories);
    if (chunks > 1) {
        /* On top of the subdirectories, in order, so that the directory is
           done and let go of soon. */
        dir->chunks = checked(malloc((chunks - 1) * sizeof *dir->chunks));
        for (size_t c = 1; c < chunks; c++) {
            struct task *task = &dir->chunks[c - 1];
            task->dir = dir;
            task->begin = c * chunk;
            task->end = task->begin + chunk < dir->count ? task->begin + chunk : dir->count;
            task->next = c + 1 < chunks ? &dir->chunks[c] : NULL;
        }
        push_list(&dir->chunks[0], &dir->chunks[chunks - 2], chunks - 1);
    }
    fetch_chunk(dir, 0, chunk < dir->count ? chunk : dir->count);
}

static void *worker(void *unused) {
    (void)unused;
    int ran = 0;
    for (;;) {
        /* One lock per task: the last one's end and the next one's start. */
        pthread_mutex_lock(&queue.lock);
        if (ran && --queue.pending == 0) pthread_cond_broadcast(&queue.ready);
        while (queue.top == NULL && queue.pending > 0) {
            queue.idle++;
            pthread_cond_wait(&queue.ready, &queue.lock);
            queue.idle--;
        }
        struct task *task = queue.top;
        if (task != NULL) queue.top = task->next;
        pthread_mutex_unlock(&queue.lock);
        if (task == NULL) break;

        struct directory *dir = task->dir;
        if (task != &dir->listing) fetch_chunk(dir, task->begin, task->end);
        else if (names_only) list_names(dir);
        else list_directory(dir);
        ran = 1;
    }
    atomic_fetch_add_explicit(&entries_total, entries_seen, memory_order_relaxed);
    return NULL;
}

static int allowed_processors(void) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? (int)online : 1;
}

int main(int argc, char **argv) {
    int count = 0, option;
    while ((option = getopt(argc, argv, "t:snc")) != -1) {
        switch (option) {
        case 't': threads = atoi(optarg); break;
        case 's': sorted = 1; break;
        case 'n': names_only = 1; break;
        case 'c': count = 1; break;
        default:
            fprintf(stderr, "usage: %s [-t THREADS] [-s | -n] [-c] DIRECTORY\n", argv[0]);
            return 2;
        }
    }
    if (optind + 1 != argc) {
        fprintf(stderr, "usage: %s [-t THREADS] [-s | -n] [-c] DIRECTORY\n", argv[0]);
        return 2;
    }
    if (threads <= 0) threads = allowed_processors();
    if (sorted && names_only) {
        fprintf(stderr, "%s: -s and -n exclude each other\n", argv[0]);
        return 2;
    }

    /* The starting point itself is listed, not counted, as in ls -R. */
    struct stat status;
    if (stat(argv[optind], &status) != 0 || !S_ISDIR(status.st_mode)) {
        fprintf(stderr, "%s: not a directory: %s\n", argv[0], argv[optind]);
        return 2;
    }
    struct directory *start = new_directory(NULL, argv[optind]);
    start->listing.next = NULL;
    queue.top = &start->listing;
    queue.pending = 1;

    pthread_t *made = checked(calloc((size_t)threads, sizeof *made));
    for (int i = 1; i < threads; i++) {
        if (pthread_create(&made[i], NULL, worker, NULL) != 0) {
            perror("pthread_create");
            return 2;
        }
    }
    worker(NULL);
    for (int i = 1; i < threads; i++) pthread_join(made[i], NULL);
    if (count) fprintf(stderr, "%lu entries\n", (unsigned long)atomic_load(&entries_total));
    return 0;
}
