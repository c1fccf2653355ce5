// Writing files so that a failure never costs the user the file that was
// there: see orkal_file.h for the three ways a file is written and when each
// one is used.
#include "base/orkal_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace {

constexpr int LINK_HOPS = 40;  // as the kernel allows when it resolves a path
constexpr size_t COPY_BLOCK = 1u << 20;

int fail(orkal_file *f, int e)
{
    if (!f->err) f->err = e ? e : EIO;
    return 0;
}

std::string folder_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Follows symbolic links one by one, so that a link naming no file yet
// yields the name the file is to be created under. 0 with errno on a loop.
int follow_links(const char *path, std::string *out)
{
    std::string p = path;
    for (int hops = 0;; hops++) {
        struct stat ls;
        if (lstat(p.c_str(), &ls) != 0 || !S_ISLNK(ls.st_mode)) {
            *out = p;
            return 1;
        }
        if (hops == LINK_HOPS) return errno = ELOOP, 0;
        char to[PATH_MAX];
        ssize_t n = readlink(p.c_str(), to, sizeof to);
        if (n < 0) return 0;
        if ((size_t)n == sizeof to) return errno = ENAMETOOLONG, 0;
        std::string next(to, (size_t)n);
        if (next[0] != '/' && p.find('/') != std::string::npos) next = folder_of(p) + "/" + next;
        p = next;
    }
}

mode_t current_umask()
{
    mode_t u = umask(0);
    umask(u);
    return u;
}

// The temporary file beside the target, with the owner and mode the target
// has or a new file would get. -1 when the folder takes no new file, or the
// owner cannot be given to it.
int make_temp(orkal_file *f, const struct stat *old)
{
    std::string name = folder_of(f->target) + "/.orkal-XXXXXX";
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat now;
    bool ok = fstat(fd, &now) == 0;
    if (ok && old && (now.st_uid != old->st_uid || now.st_gid != old->st_gid))
        ok = fchown(fd, old->st_uid, old->st_gid) == 0;
    // After the owner: a change of owner clears the set-id bits.
    if (ok) ok = fchmod(fd, old ? old->st_mode & 07777 : 0666 & ~current_umask()) == 0;
    if (!ok) {
        int e = errno;
        close(fd);
        unlink(name.c_str());
        errno = e;
        return -1;
    }
    f->temp = name;
    return fd;
}

// Writing in place: the content collects in memory and f->targetFd waits.
int open_in_place(orkal_file *f)
{
    f->targetFd = open(f->target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (f->targetFd < 0) return fail(f, errno);
    f->fd = memfd_create("orkal-file", MFD_CLOEXEC);
    if (f->fd < 0) {
        int e = errno;
        close(f->targetFd);
        f->targetFd = -1;
        return fail(f, e);
    }
    f->how = ORKAL_FILE_IN_PLACE;
    return 1;
}

int write_all(int fd, const char *p, size_t n, off_t at, int *err)
{
    while (n) {
        ssize_t k = at < 0 ? write(fd, p, n) : pwrite(fd, p, n, at);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return *err = k < 0 ? errno : EIO, 0;
        p += k;
        n -= (size_t)k;
        if (at >= 0) at += k;
    }
    return 1;
}

// Overwrites `to` with the whole of `from` and cuts it to that length. The
// file is touched only once its size fits the file size limit and the
// space is reserved (where the file system can reserve it), so that running
// out of room fails before anything is lost.
int copy_over(int from, int to, int *err)
{
    struct stat st;
    if (fstat(from, &st) != 0) return *err = errno, 0;
    off_t size = st.st_size;
    struct rlimit lim;
    if (getrlimit(RLIMIT_FSIZE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && (rlim_t)size > lim.rlim_cur)
        return *err = EFBIG, 0;
    if (size > 0 && fallocate(to, FALLOC_FL_KEEP_SIZE, 0, size) != 0 && errno != EOPNOTSUPP &&
        errno != ENOSYS && errno != EINVAL)
        return *err = errno, 0;
    std::vector<char> buf(COPY_BLOCK);
    for (off_t at = 0; at < size;) {
        ssize_t n = pread(from, buf.data(), buf.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return *err = n < 0 ? errno : EIO, 0;
        if (!write_all(to, buf.data(), (size_t)n, at, err)) return 0;
        at += n;
    }
    if (ftruncate(to, size) != 0 || fsync(to) != 0) return *err = errno, 0;
    return 1;
}

void close_fd(int *fd, int *err)
{
    if (*fd >= 0 && close(*fd) != 0 && !*err) *err = errno;
    *fd = -1;
}

// The rename was refused (a sticky folder, a busy name): the complete
// temporary file is copied over the target instead.
int replace_by_copy(orkal_file *f)
{
    int from = open(f->temp.c_str(), O_RDONLY | O_CLOEXEC);
    int to = from < 0 ? -1 : open(f->target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    int ok = to >= 0 && copy_over(from, to, &f->err);
    if (from < 0 || to < 0) fail(f, errno);
    close_fd(&to, &f->err);
    if (from >= 0) close(from);
    unlink(f->temp.c_str());
    f->temp.clear();
    return ok && !f->err;
}

} // namespace

int orkal_file_open(orkal_file *f, const char *path)
{
    *f = orkal_file{};
    if (!*path) return fail(f, ENOENT);
    if (!follow_links(path, &f->target)) return fail(f, errno);
    struct stat st;
    bool exists = stat(f->target.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) return fail(f, errno);
    if (exists) {
        if (S_ISDIR(st.st_mode)) return fail(f, EISDIR);
        if (!S_ISREG(st.st_mode)) {
            f->fd = open(f->target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
            if (f->fd < 0) return fail(f, errno);
            f->how = ORKAL_FILE_STREAM;
            return 1;
        }
        // A rename would bypass the file's own permission.
        if (faccessat(AT_FDCWD, f->target.c_str(), W_OK, AT_EACCESS) != 0) return fail(f, errno);
        // A new file under the name would leave the other names with the old text.
        if (st.st_nlink > 1) return open_in_place(f);
    }
    f->fd = make_temp(f, exists ? &st : nullptr);
    if (f->fd >= 0) return 1;
    if (!exists) return fail(f, errno);
    return open_in_place(f);
}

FILE *orkal_file_stream(orkal_file *f)
{
    int fd = dup(f->fd);
    FILE *stream = fd < 0 ? nullptr : fdopen(fd, "wb");
    if (!stream) {
        int e = errno;
        if (fd >= 0) close(fd);
        orkal_file_abort(f);
        errno = e;
    }
    return stream;
}

int orkal_file_write(orkal_file *f, const void *data, size_t n)
{
    if (f->err) return 0;
    return write_all(f->fd, (const char *)data, n, -1, &f->err);
}

int orkal_file_commit(orkal_file *f)
{
    switch (f->how) {
    case ORKAL_FILE_STREAM:
        close_fd(&f->fd, &f->err);
        return !f->err;
    case ORKAL_FILE_IN_PLACE:
        if (!f->err) copy_over(f->fd, f->targetFd, &f->err);
        close_fd(&f->fd, &f->err);
        close_fd(&f->targetFd, &f->err);
        return !f->err;
    default:
        break;
    }
    if (!f->err && fsync(f->fd) != 0) f->err = errno;
    close_fd(&f->fd, &f->err);
    if (f->err) {
        orkal_file_abort(f);
        return 0;
    }
    if (rename(f->temp.c_str(), f->target.c_str()) == 0) {
        f->temp.clear();
        return 1;
    }
    int e = errno;
    if (e == EPERM || e == EACCES || e == EBUSY) return replace_by_copy(f);
    f->replaceFailed = true;
    orkal_file_abort(f);
    return fail(f, e);
}

void orkal_file_abort(orkal_file *f)
{
    int ignored = 0;
    close_fd(&f->fd, &ignored);
    close_fd(&f->targetFd, &ignored);
    if (!f->temp.empty()) unlink(f->temp.c_str());
    f->temp.clear();
}
