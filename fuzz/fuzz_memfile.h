// Fuzz inputs as files without touching the disk: the loaders take file
// names, so each input goes into an anonymous memory file that is opened
// again through /proc/self/fd.
#pragma once
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

struct fuzz_memfile {
    int fd = -1;
    char path[64] = {};
};

// Fills a fresh memory file with the bytes; aborts when the system refuses,
// since no input could be tested then.
inline void fuzz_memfile_open(fuzz_memfile *f, const uint8_t *data, size_t size)
{
    f->fd = memfd_create("fuzz", MFD_CLOEXEC);
    if (f->fd < 0) abort();
    for (size_t done = 0; done < size;) {
        ssize_t n = write(f->fd, data + done, size - done);
        if (n <= 0) abort();
        done += (size_t)n;
    }
    snprintf(f->path, sizeof f->path, "/proc/self/fd/%d", f->fd);
}

inline void fuzz_memfile_close(fuzz_memfile *f)
{
    close(f->fd);
    f->fd = -1;
}
