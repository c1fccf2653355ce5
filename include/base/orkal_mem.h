// Large arrays in huge pages where the system allows. Arrays of millions of
// elements are filled front to back once; in small pages each page costs a
// fault on first touch, dearest on virtual machines. Only advice: the kernel
// may ignore it.
#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

// Advises huge pages for the whole pages of [p, p + bytes), from 4 MiB up.
inline void orkal_prefer_huge(void *p, size_t bytes)
{
    const uintptr_t page = 4096;
    uintptr_t b = ((uintptr_t)p + page - 1) & ~(page - 1), e = ((uintptr_t)p + bytes) & ~(page - 1);
    if (bytes >= (4u << 20) && e > b) madvise((void *)b, e - b, MADV_HUGEPAGE);
}

// An array aligned to huge pages from 2 MiB up, released with free; null
// when there is no memory.
inline void *orkal_alloc_big(size_t bytes)
{
    const size_t huge = (size_t)2 << 20;
    void *p = nullptr;
    if (bytes < huge) return malloc(bytes);
    if (posix_memalign(&p, huge, (bytes + huge - 1) / huge * huge) != 0) return nullptr;
    madvise(p, (bytes + huge - 1) / huge * huge, MADV_HUGEPAGE);
    return p;
}
