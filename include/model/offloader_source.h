// What the PLY, LAS and point-text readers share: the bytes of a file (or of
// memory) in large blocks, and starting, growing, finishing and abandoning
// the arrays of the slot they fill.
//
// The block source hands out spans of the data where they lie in its
// buffer, so binary records are read by their offsets and text is parsed
// in place; 16 zero bytes always follow the buffered data, which the number
// converters of base/offloader_number.h need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/common.h"

struct off_source {
    int fd = -1;                 // read from here (not owned) ...
    const char *mem = nullptr;   // ... or from these bytes
    uint64_t size = UINT64_MAX;  // bytes of the data when known
    char *buf = nullptr;         // cap + 16 bytes
    size_t cap = 0;
    char *pos = nullptr;         // next unread byte
    char *end = nullptr;         // end of the bytes buffered
    uint64_t base = 0;           // data offset of buf[0]
    bool eof = false;            // nothing more to buffer
    ~off_source();

    uint64_t offset() const { return base + (uint64_t)(pos - buf); }
    size_t avail() const { return (size_t)(end - pos); }
    // Bytes of the data not yet read, when its size is known.
    uint64_t left() const { return size == UINT64_MAX ? UINT64_MAX : size - offset(); }
};

// Prepares reading the descriptor (its size taken when it is a regular
// file) or the memory. 1, or 0 with the reason in st->errorText.
int off_source_open_fd(rk_state *st, off_source *s, int fd, const char *file);
int off_source_open_mem(rk_state *st, off_source *s, const void *data, size_t size, const char *file);

// Puts n bytes (at most 64) into the empty buffer of a newly opened source,
// ahead of what it reads: bytes a pipe gave up to tell the format.
void off_source_put(off_source *s, const char *bytes, size_t n);

// Buffers at least n bytes at s->pos, fewer only where the data ends; the
// buffer grows when n exceeds it. Returns s->avail().
size_t off_source_need(off_source *s, size_t n);

// Moves forward n bytes; false when the data ends first.
bool off_source_skip(off_source *s, uint64_t n);

// Converts `count` fixed records of `len` bytes from the source's position:
// convert(part, bytes, first, n) gets records first .. first + n - 1 at
// bytes, in blocks, part 0 or 1 for whatever it gathers per thread. Files of
// known size and memory with many records go by offsets on both cores, each
// half read in large blocks of its own, so the copying out of the page cache
// runs on both cores too. Returns the records converted in order from the
// first: count, or the first record the data ends in; the source stands after
// them.
using off_record_fn = std::function<void(unsigned part, const char *bytes, uint64_t first, uint64_t n)>;
uint64_t off_source_records(off_source *s, uint64_t count, size_t len, const off_record_fn &convert);

// ---- the slot ----

// Whether arrays for nv vertices and nf triangles fit in the machine's memory.
bool off_arrays_fit(uint64_t nv, uint64_t nf);

// Releases the old arrays and allocates room for vcap vertices and tcap
// triangles with the cleared vertex sets (sized when the load ends); the
// colour and normal bits are cleared. Allocation failure is fatal.
void off_begin_arrays(rk_state *st, rk_model *m, uint32_t vcap, uint32_t tcap);

// Grows the vertex or triangle array to hold at least `need`, doubling.
void off_grow_vertices(rk_model *m, uint32_t *cap, uint64_t need);
void off_grow_triangles(rk_model *m, uint32_t *cap, uint64_t need);

// Ends a successful load of nv vertices and nf triangles: trims the arrays,
// makes the vertex sets and sets MODEL_LOADED (the framing gives a model
// without colours its ramp, once it is upright). Returns 1.
int off_end_arrays(rk_state *st, rk_model *m, uint32_t nv, uint32_t nf);

// Ends a failed load: releases the arrays. 0.
int off_fail_arrays(rk_state *st, rk_model *m);

// Chooses the model's origin from its first point (in the file's frame)
// unless the load has one already: the point rounded to whole kilometres
// when it lies RK_SHIFT_THRESHOLD or more from the file's origin, else the
// file's origin. The load then stores every point as file - m->frame.origin;
// what the points show afterwards may choose better (offloader_frame.h).
void off_first_point(rk_state *st, rk_model *m, const double file[3]);

// Appends fan triangles of the polygon idx[0 .. k) to m->t at *tri.
void off_fan(rk_model *m, uint32_t *cap, uint32_t *tri, const uint32_t *idx, uint32_t k);
