// A read-only FUSE passthrough that fails chosen requests, to stand in for a
// failing disk or a share whose server goes away.
//   FAULT_FS_RULES="op:/path:ERRNO;..."  op is getattr, opendir, readdir,
//       listxattr or getxattr; /path is relative to the mount's root ("/" is
//       the root); ERRNO is a name (EIO, EACCES, ...) or a number. That
//       request on that path answers -ERRNO.
//   FAULT_FS_FAIL_AFTER=N  after N requests in all, every request answers
//       -ENOTCONN.
// usage: fault_fs SOURCE MOUNTPOINT [fuse options]; fusermount3 -u MOUNTPOINT
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

enum op { OP_GETATTR, OP_OPENDIR, OP_READDIR, OP_LISTXATTR, OP_GETXATTR, OP_COUNT };
static const char *const op_names[OP_COUNT] = {"getattr", "opendir", "readdir", "listxattr", "getxattr"};

struct rule {
    enum op op;
    char *path;
    int error;
};

static struct rule *rules;
static size_t rule_count;
static long fail_after = -1;
static atomic_long requests;
static int source_fd = -1;

static const struct {
    const char *name;
    int value;
} errno_names[] = {
    {"EIO", EIO},         {"EACCES", EACCES},       {"EPERM", EPERM},         {"ENOENT", ENOENT},
    {"ENOTDIR", ENOTDIR}, {"ENOTCONN", ENOTCONN},   {"ESTALE", ESTALE},       {"ETIMEDOUT", ETIMEDOUT},
    {"EHOSTDOWN", EHOSTDOWN}, {"ECONNRESET", ECONNRESET}, {"ENOMEM", ENOMEM}, {"ENODATA", ENODATA},
    {"ENOTSUP", ENOTSUP}, {"EOPNOTSUPP", EOPNOTSUPP}, {"ERANGE", ERANGE},     {"E2BIG", E2BIG},
    {"EINVAL", EINVAL},   {"ELOOP", ELOOP},         {"EMFILE", EMFILE},       {"ENFILE", ENFILE},
    {"EOVERFLOW", EOVERFLOW}, {"ENAMETOOLONG", ENAMETOOLONG}, {"EAGAIN", EAGAIN}, {"EINTR", EINTR},
};

static int parse_errno(const char *text) {
    for (size_t i = 0; i < sizeof errno_names / sizeof errno_names[0]; i++)
        if (strcmp(text, errno_names[i].name) == 0) return errno_names[i].value;
    char *end;
    long value = strtol(text, &end, 10);
    return *text != '\0' && *end == '\0' && value > 0 && value < 4096 ? (int)value : 0;
}

// Parses "op:/path:ERRNO;..." into rules; 0 on success.
static int parse_rules(const char *text) {
    char *copy = strdup(text);
    if (!copy) return -1;
    for (char *save = NULL, *item = strtok_r(copy, ";", &save); item; item = strtok_r(NULL, ";", &save)) {
        char *first = strchr(item, ':');
        char *last = strrchr(item, ':');
        if (!first || first == last) { fprintf(stderr, "fault_fs: bad rule '%s'\n", item); return -1; }
        *first = '\0';
        *last = '\0';
        int op = 0;
        while (op < OP_COUNT && strcmp(item, op_names[op]) != 0) op++;
        int error = parse_errno(last + 1);
        if (op == OP_COUNT || first[1] != '/' || error == 0) {
            fprintf(stderr, "fault_fs: bad rule '%s:%s:%s'\n", item, first + 1, last + 1);
            return -1;
        }
        struct rule *grown = realloc(rules, (rule_count + 1) * sizeof *rules);
        if (!grown) return -1;
        rules = grown;
        rules[rule_count++] = (struct rule){(enum op)op, strdup(first + 1), error};
    }
    free(copy);
    return 0;
}

// The answer a rule or the request budget gives, or 0 to pass through.
static int fault(enum op op, const char *path) {
    if (fail_after >= 0 && atomic_fetch_add(&requests, 1) >= fail_after) return -ENOTCONN;
    for (size_t i = 0; i < rule_count; i++)
        if (rules[i].op == op && strcmp(rules[i].path, path) == 0) return -rules[i].error;
    return 0;
}

// Requests no rule names still count towards the budget.
static int counted(void) { return fault(OP_COUNT, ""); }

static const char *rel(const char *path) { return path[1] ? path + 1 : "."; }

static int f_getattr(const char *path, struct stat *st, struct fuse_file_info *fi) {
    (void)fi;
    int error = fault(OP_GETATTR, path);
    if (error) return error;
    return fstatat(source_fd, rel(path), st, AT_SYMLINK_NOFOLLOW) ? -errno : 0;
}
static int f_readlink(const char *path, char *buf, size_t size) {
    int error = counted();
    if (error) return error;
    ssize_t n = readlinkat(source_fd, rel(path), buf, size - 1);
    if (n < 0) return -errno;
    buf[n] = 0;
    return 0;
}
static int f_opendir(const char *path, struct fuse_file_info *fi) {
    int error = fault(OP_OPENDIR, path);
    if (error) return error;
    int fd = openat(source_fd, rel(path), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return -errno;
    DIR *d = fdopendir(fd);
    if (!d) {
        error = -errno;
        close(fd);
        return error;
    }
    fi->fh = (uint64_t)(uintptr_t)d;
    fi->cache_readdir = 0;
    return 0;
}
// Names and types only, at offset 0 (libfuse buffers the whole directory):
// the kernel asks each entry's attributes with its own lookup, so a getattr
// fault on an entry reaches the client's stat, not its parent's listing.
static int f_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t off, struct fuse_file_info *fi,
                     enum fuse_readdir_flags flags) {
    (void)off;
    (void)flags;
    int error = fault(OP_READDIR, path);
    if (error) return error;
    DIR *d = (DIR *)(uintptr_t)fi->fh;
    rewinddir(d);
    errno = 0;
    for (struct dirent *e; (e = readdir(d));) {
        struct stat st = {0};
        st.st_ino = e->d_ino;
        st.st_mode = (mode_t)DTTOIF(e->d_type);
        if (fill(buf, e->d_name, &st, 0, 0)) return 0;
    }
    return -errno;
}
static int f_releasedir(const char *path, struct fuse_file_info *fi) {
    (void)path;
    closedir((DIR *)(uintptr_t)fi->fh);
    return 0;
}
static int f_open(const char *path, struct fuse_file_info *fi) {
    int error = counted();
    if (error) return error;
    int fd = openat(source_fd, rel(path), O_RDONLY);
    if (fd < 0) return -errno;
    fi->fh = (uint64_t)fd;
    return 0;
}
static int f_read(const char *path, char *buf, size_t size, off_t off, struct fuse_file_info *fi) {
    (void)path;
    int error = counted();
    if (error) return error;
    ssize_t n = pread((int)fi->fh, buf, size, off);
    return n < 0 ? -errno : (int)n;
}
static int f_release(const char *path, struct fuse_file_info *fi) {
    (void)path;
    close((int)fi->fh);
    return 0;
}
// Through /proc so that the source's own attributes, not the link's, are read.
static char *source_path(const char *path) {
    char *full;
    return asprintf(&full, "/proc/self/fd/%d/%s", source_fd, rel(path)) < 0 ? NULL : full;
}
static int f_listxattr(const char *path, char *list, size_t size) {
    int error = fault(OP_LISTXATTR, path);
    if (error) return error;
    char *full = source_path(path);
    if (!full) return -ENOMEM;
    ssize_t n = llistxattr(full, list, size);
    error = errno;
    free(full);
    return n < 0 ? -error : (int)n;
}
static int f_getxattr(const char *path, const char *name, char *value, size_t size) {
    int error = fault(OP_GETXATTR, path);
    if (error) return error;
    char *full = source_path(path);
    if (!full) return -ENOMEM;
    ssize_t n = lgetxattr(full, name, value, size);
    error = errno;
    free(full);
    return n < 0 ? -error : (int)n;
}
static void *f_init(struct fuse_conn_info *conn, struct fuse_config *cfg) {
    // Plain READDIR: READDIRPLUS would look every entry up while its parent
    // is listed.
    conn->want &= ~(unsigned)(FUSE_CAP_READDIRPLUS | FUSE_CAP_READDIRPLUS_AUTO);
    cfg->use_ino = 1;
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    return NULL;
}

static const struct fuse_operations ops = {
    .init = f_init,           .getattr = f_getattr, .readlink = f_readlink, .opendir = f_opendir,
    .readdir = f_readdir,     .releasedir = f_releasedir, .open = f_open,   .read = f_read,
    .release = f_release,     .listxattr = f_listxattr, .getxattr = f_getxattr,
};

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s SOURCE MOUNTPOINT [fuse options]\n", argv[0]);
        return 2;
    }
    const char *text = getenv("FAULT_FS_RULES");
    if (text && parse_rules(text) != 0) return 2;
    text = getenv("FAULT_FS_FAIL_AFTER");
    if (text && *text) fail_after = atol(text);
    source_fd = open(argv[1], O_RDONLY | O_DIRECTORY);
    if (source_fd < 0) {
        perror(argv[1]);
        return 1;
    }
    char *fargv[argc + 3];
    int fargc = 0;
    fargv[fargc++] = argv[0];
    for (int i = 2; i < argc; i++) fargv[fargc++] = argv[i];
    fargv[fargc++] = "-o";
    fargv[fargc++] = "ro,fsname=fault_fs";
    fargv[fargc] = NULL;
    return fuse_main(fargc, fargv, &ops, NULL);
}
