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
 * flat directory spreads over the threads too; chunk sizes follow vd's.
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
#define SMALLEST_CHUNK 32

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

struct directory {
    char *path;
    int fd;
    char *names;         /* every name, zero-terminated */
    size_t *offsets;     /* where each name starts */
    size_t count;
    atomic_size_t chunks_left;
};

struct task {
    struct task *next;
    struct directory *dir;   /* to list when offsets is still null */
    size_t begin, end;
};

static pthread_mutex_t queue_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t queue_ready = PTHREAD_COND_INITIALIZER;
static struct task *queue_top;
static size_t pending;  /* tasks queued or running; 0 ends the walk */
static int threads = 0;
static int sorted = 0;
static int names_only = 0;
static atomic_int at_calls = 0;  /* 1 available, 0 unknown, -1 missing */
static atomic_ulong entries_total;

static void *checked(void *pointer) {
    if (pointer == NULL) {
        perror("floor_walk");
        exit(2);
    }
    return pointer;
}

static void push_locked(struct task *task) {
    task->next = queue_top;
    queue_top = task;
    pending++;
}

static void push(struct task *task) {
    pthread_mutex_lock(&queue_lock);
    push_locked(task);
    pthread_mutex_unlock(&queue_lock);
    pthread_cond_signal(&queue_ready);
}

static struct task *new_task(struct directory *dir, size_t begin, size_t end) {
    struct task *task = checked(malloc(sizeof *task));
    task->dir = dir;
    task->begin = begin;
    task->end = end;
    return task;
}

static struct directory *new_directory(char *path) {
    struct directory *dir = checked(calloc(1, sizeof *dir));
    dir->path = path;
    dir->fd = -1;
    return dir;
}

static void free_directory(struct directory *dir) {
    if (dir->fd >= 0) close(dir->fd);
    free(dir->path);
    free(dir->names);
    free(dir->offsets);
    free(dir);
}

static long list_attributes(int fd, const char *name, char *buffer, size_t size) {
#ifdef SYS_listxattrat
    if (atomic_load_explicit(&at_calls, memory_order_relaxed) >= 0) {
        long got = syscall(SYS_listxattrat, fd, name, AT_SYMLINK_NOFOLLOW, buffer, size);
        if (got >= 0 || errno != ENOSYS) {
            atomic_store_explicit(&at_calls, 1, memory_order_relaxed);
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
        return syscall(SYS_getxattrat, fd, name, AT_SYMLINK_NOFOLLOW, attribute, &args, sizeof args);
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

static char *child_path(const char *parent_path, const char *name) {
    size_t parent = strlen(parent_path), length = strlen(name);
    char *path = checked(malloc(parent + length + 2));
    memcpy(path, parent_path, parent);
    path[parent] = '/';
    memcpy(path + parent + 1, name, length + 1);
    return path;
}

/* Opens the directory for reading, with this thread's getdents buffer;
   NULL (and the directory freed) when it cannot be opened. */
static char *open_for_reading(struct directory *dir) {
    static __thread char *buffer;
    if (buffer == NULL) buffer = checked(malloc(READ_BUFFER));
    dir->fd = open(dir->path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
    if (dir->fd < 0) {
        free_directory(dir);
        return NULL;
    }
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
        long got = syscall(SYS_getdents64, reader->fd, reader->buffer, READ_BUFFER);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return NULL;
        reader->got = got;
        reader->position = 0;
    }
}

/* -n: counts the directory's names and queues its subdirectories, all at once. */
static void list_names(struct directory *dir) {
    char *buffer = open_for_reading(dir);
    if (buffer == NULL) return;
    struct task *found = NULL;
    size_t subdirectories = 0, count = 0;
    struct entry_reader reader = {dir->fd, buffer, 0, 0};
    for (const struct dirent64 *entry; (entry = next_entry(&reader)) != NULL;) {
        const char *name = entry->d_name;
        count++;
        int is_directory = entry->d_type == TYPE_DIRECTORY;
        if (entry->d_type == TYPE_UNKNOWN) {
            struct stat status;
            is_directory = fstatat(dir->fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
        }
        if (!is_directory) continue;
        struct task *task = new_task(new_directory(child_path(dir->path, name)), 0, 0);
        task->next = found;
        found = task;
        subdirectories++;
    }
    atomic_fetch_add_explicit(&entries_total, count, memory_order_relaxed);
    free_directory(dir);
    if (subdirectories == 0) return;
    pthread_mutex_lock(&queue_lock);
    while (found != NULL) {
        struct task *next = found->next;
        push_locked(found);
        found = next;
    }
    pthread_mutex_unlock(&queue_lock);
    if (subdirectories == 1) pthread_cond_signal(&queue_ready);
    else pthread_cond_broadcast(&queue_ready);
}

/* Reads the directory's names, sorts them if asked and queues its chunks. */
static void list_directory(struct directory *dir) {
    char *buffer = open_for_reading(dir);
    if (buffer == NULL) return;
    size_t names_size = 0, names_capacity = 4096, capacity = 64;
    dir->names = checked(malloc(names_capacity));
    dir->offsets = checked(malloc(capacity * sizeof *dir->offsets));
    struct entry_reader reader = {dir->fd, buffer, 0, 0};
    for (const struct dirent64 *entry; (entry = next_entry(&reader)) != NULL;) {
        const char *name = entry->d_name;
        size_t length = strlen(name) + 1;
        if (names_size + length > names_capacity) {
            while (names_size + length > names_capacity) names_capacity *= 2;
            dir->names = checked(realloc(dir->names, names_capacity));
        }
        if (dir->count == capacity) {
            capacity *= 2;
            dir->offsets = checked(realloc(dir->offsets, capacity * sizeof *dir->offsets));
        }
        memcpy(dir->names + names_size, name, length);
        dir->offsets[dir->count++] = names_size;
        names_size += length;
    }
    atomic_fetch_add_explicit(&entries_total, dir->count, memory_order_relaxed);
    if (sorted) qsort_r(dir->offsets, dir->count, sizeof *dir->offsets, compare_offsets, dir->names);
    if (dir->count == 0) {
        free_directory(dir);
        return;
    }
    size_t chunk = dir->count / ((size_t)threads * 4);
    if (chunk < SMALLEST_CHUNK) chunk = SMALLEST_CHUNK;
    if (chunk > LARGEST_CHUNK) chunk = LARGEST_CHUNK;
    size_t chunks = (dir->count + chunk - 1) / chunk;
    atomic_store(&dir->chunks_left, chunks);
    pthread_mutex_lock(&queue_lock);
    /* Pushed last to first, so the stack hands them out in order. */
    for (size_t c = chunks; c-- > 0;) {
        size_t begin = c * chunk;
        size_t end = begin + chunk < dir->count ? begin + chunk : dir->count;
        push_locked(new_task(dir, begin, end));
    }
    pthread_mutex_unlock(&queue_lock);
    pthread_cond_broadcast(&queue_ready);
}

static void fetch_chunk(struct directory *dir, size_t begin, size_t end) {
    for (size_t i = begin; i < end; i++) {
        const char *name = dir->names + dir->offsets[i];
        struct stat status;
        if (fstatat(dir->fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        fetch_attributes(dir->fd, name);
        if (S_ISDIR(status.st_mode)) push(new_task(new_directory(child_path(dir->path, name)), 0, 0));
    }
    if (atomic_fetch_sub(&dir->chunks_left, 1) == 1) free_directory(dir);
}

static void *worker(void *unused) {
    (void)unused;
    for (;;) {
        pthread_mutex_lock(&queue_lock);
        while (queue_top == NULL && pending > 0) pthread_cond_wait(&queue_ready, &queue_lock);
        if (queue_top == NULL) {
            pthread_mutex_unlock(&queue_lock);
            return NULL;
        }
        struct task *task = queue_top;
        queue_top = task->next;
        pthread_mutex_unlock(&queue_lock);

        if (names_only) list_names(task->dir);
        else if (task->dir->offsets == NULL) list_directory(task->dir);
        else fetch_chunk(task->dir, task->begin, task->end);
        free(task);

        pthread_mutex_lock(&queue_lock);
        const int finished = --pending == 0;
        pthread_mutex_unlock(&queue_lock);
        if (finished) pthread_cond_broadcast(&queue_ready);
    }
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
    push_locked(new_task(new_directory(checked(strdup(argv[optind]))), 0, 0));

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
