// Preloaded into vd (LD_PRELOAD) to make one allocation of the whole run
// fail, or every allocation from one on, whoever asks: the program, the C++
// library, the C library or the dynamic linker.
//
//   VD_FAIL_AT=N          the 1-based index of the first allocation to fail;
//                         unset or 0: none fails
//   VD_FAIL_MODE=once     only allocation N fails (the default)
//   VD_FAIL_MODE=onward   N and every later one fail
//   VD_FAIL_COUNT_FILE=f  f holds, as one native-endian 64-bit number, how
//                         many allocations the run has made so far
//
// Every call of malloc, calloc, realloc, posix_memalign, aligned_alloc,
// memalign, valloc and pvalloc counts, on any thread; free does not. The
// real work is done by the C library's own entry points (__libc_malloc and
// the rest): dlsym would allocate, and the blocks stay the C library's, so
// its free, malloc_usable_size and the rest need no wrapping.
//
// The count file is mapped shared, not written: the number is in the page
// cache however the process ends, by exit, _exit, abort or SIGKILL, and an
// allocation costs no system call.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* block, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);
extern void* __libc_valloc(size_t size);
extern void* __libc_pvalloc(size_t size);

extern char** environ;

#define EXPORTED __attribute__((visibility("default")))

enum { k_unread, k_reading, k_ready };

static int s_state = k_unread;
static uint64_t s_fail_at;
static int s_onward;
static uint64_t s_count;
static uint64_t* s_shared_count;  // the count file's mapping, or null

static uint64_t parsed(const char* text) {
    uint64_t value = 0;
    if (text == NULL) return 0;
    for (; *text >= '0' && *text <= '9'; ++text) value = value * 10 + (uint64_t)(*text - '0');
    return *text == '\0' ? value : 0;
}

// getenv, open, ftruncate and mmap allocate nothing, so this cannot recurse.
// Before the C library has its environment (no call has been seen so early,
// but it costs nothing to be sure) nothing is cached and nothing fails.
static void read_settings(void) {
    if (__atomic_load_n(&s_state, __ATOMIC_ACQUIRE) == k_ready) return;
    if (environ == NULL) return;
    int expected = k_unread;
    if (!__atomic_compare_exchange_n(&s_state, &expected, k_reading, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        // Another thread reads them: not worth waiting for, as the first
        // allocations come before any thread is started.
        return;
    }
    s_fail_at = parsed(getenv("VD_FAIL_AT"));
    const char* mode = getenv("VD_FAIL_MODE");
    s_onward = mode != NULL && strcmp(mode, "onward") == 0;
    const char* count_file = getenv("VD_FAIL_COUNT_FILE");
    if (count_file != NULL && count_file[0] != '\0') {
        const int fd = open(count_file, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            if (ftruncate(fd, sizeof(uint64_t)) == 0) {
                void* map = mmap(NULL, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                if (map != MAP_FAILED) s_shared_count = map;
            }
            close(fd);
        }
    }
    __atomic_store_n(&s_state, k_ready, __ATOMIC_RELEASE);
}

// Counts one allocation; whether it is to fail.
static int fails(void) {
    read_settings();
    const uint64_t index = __atomic_add_fetch(&s_count, 1, __ATOMIC_RELAXED);
    if (__atomic_load_n(&s_state, __ATOMIC_ACQUIRE) != k_ready) return 0;
    uint64_t* shared = s_shared_count;
    if (shared != NULL) {
        // Threads may get here out of their order: the file keeps the
        // highest index seen, which at the end is the total.
        uint64_t seen = __atomic_load_n(shared, __ATOMIC_RELAXED);
        while (seen < index &&
               !__atomic_compare_exchange_n(shared, &seen, index, 1, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
        }
    }
    if (s_fail_at == 0) return 0;
    return s_onward ? index >= s_fail_at : index == s_fail_at;
}

EXPORTED void* malloc(size_t size) {
    if (fails()) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_malloc(size);
}

EXPORTED void* calloc(size_t count, size_t size) {
    if (fails()) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_calloc(count, size);
}

// A failed realloc leaves the block as it was, as the real one does.
EXPORTED void* realloc(void* block, size_t size) {
    if (fails()) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_realloc(block, size);
}

EXPORTED void* memalign(size_t alignment, size_t size) {
    if (fails()) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_memalign(alignment, size);
}

EXPORTED void* aligned_alloc(size_t alignment, size_t size) {
    if (fails()) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_memalign(alignment, size);
}

EXPORTED int posix_memalign(void** result, size_t alignment, size_t size) {
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    if (fails()) return ENOMEM;
    void* block = __libc_memalign(alignment, size);
    if (block == NULL) return ENOMEM;
    *result = block;
    return 0;
}

EXPORTED void* valloc(size_t size) {
    if (fails()) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_valloc(size);
}

EXPORTED void* pvalloc(size_t size) {
    if (fails()) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_pvalloc(size);
}
