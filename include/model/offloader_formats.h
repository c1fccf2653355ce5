// The model formats besides OFF: PLY (ASCII and both binary byte orders),
// LAS 1.0 to 1.4 and XYZ/PTS point text, read into a slot exactly as an OFF
// file is (colours, normals, the survey-coordinate shift, the height ramp for
// models without colours), and binary PLY written by saving.
//
// off_load opens the file and asks off_format_of which reader it needs; only
// the OFF family stays with the OFF reader. Every reader checks the counts a
// file announces against its size before allocating, reads binary data in
// large blocks by offsets, and on any failure leaves the slot without arrays
// and the reason in st->errorText, naming the file and the element, line or
// byte where the fault lies.
#pragma once

#include <cstddef>

#include "base/common.h"
#include "base/orkal_file.h"

enum : int {
    OFF_FORMAT_OFF = 0,  // the OFF family, read by off_load itself
    OFF_FORMAT_PLY = 1,  // first line "ply"
    OFF_FORMAT_LAS = 2,  // starts with "LASF"
    OFF_FORMAT_XYZ = 3,  // point text named *.xyz (any case)
    OFF_FORMAT_PTS = 4,  // point text named *.pts: a count line first
};

// The format of the file open as fd (named `file`), found by its first bytes
// and, for point text, its name. A descriptor that cannot be read at an
// offset (a pipe) is judged by its name alone, so nothing of it is consumed.
int off_format_of(int fd, const char *file);

// The same for the first `n` bytes of a file called `file`.
int off_format_of_bytes(const char *head, size_t n, const char *file);

// Loads the file open as fd (not closed here) with the reader of `kind`,
// m->filename naming it in messages. 1, or 0 with st->errorText.
int off_load_format(rk_state *st, rk_model *m, int kind, int fd);

// The same for data[0 .. size).
int off_load_format_memory(rk_state *st, rk_model *m, int kind, const void *data, size_t size);

// Whether saving to `path` writes PLY: a name ending in ".ply", any case.
bool off_is_ply_name(const char *path);

// Writes the surviving vertices and triangles as binary little-endian PLY
// into an opened file (off_save opens, counts and commits): double x y z in
// the user's coordinates when shifted (float otherwise), uchar red green
// blue with MODEL_COLORS, float nx ny nz with MODEL_NORMALS, faces as lists
// of three uint indices. `renum` (nv + 1 entries) receives the new numbers.
void off_write_ply(orkal_file *file, const rk_state *st, const rk_model *m, uint32_t *renum, uint32_t keptV,
                   uint32_t keptF);

// A triangle survives a save when none of its corners is deleted.
bool off_triangle_kept(const rk_model *m, const rk_triangle &t);

// The colour ramp by height that models without colours get (offloader.cpp).
void off_ramp_colors(rk_state *st, rk_model *m);
