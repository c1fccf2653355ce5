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
    OFF_FORMAT_SURVEY = 5,  // a survey's centreline: starts with "Survex 3D Image File" (model/survey.h)
};

// The first bytes of the file open as fd, as much as the format takes to
// tell: read at offset 0 when the descriptor can be, so nothing is consumed
// (*taken 0); a pipe gives them up, and *taken says how many of head the
// reader must take first.
constexpr size_t OFF_FORMAT_HEAD = 8;
struct off_head {
    char bytes[OFF_FORMAT_HEAD];
    size_t n = 0;      // bytes in `bytes`
    size_t taken = 0;  // of them consumed from the descriptor
};
void off_read_head(int fd, off_head *h);

// The format of a file called `file` whose first bytes are h, found by those
// bytes and, for point text, its name.
int off_format_of(const off_head &h, const char *file);

// The same for the first `n` bytes of a file called `file`.
int off_format_of_bytes(const char *head, size_t n, const char *file);

// Reads the file open as fd (not closed here) once with the reader of
// `kind`, m->filename naming it in messages, the first h.taken bytes from h;
// off_load frames the reading (offloader_frame.h). 1, or 0 with
// st->errorText.
int off_load_format(rk_state *st, rk_model *m, int kind, int fd, const off_head &h);

// Loads data[0 .. size) with the reader of `kind` as off_load would load a
// file holding it, frame included.
int off_load_format_memory(rk_state *st, rk_model *m, int kind, const void *data, size_t size);

// Whether saving to `path` writes PLY: a name ending in ".ply", any case.
bool off_is_ply_name(const char *path);

// Writes the surviving vertices and triangles as binary little-endian PLY
// into an opened file (off_save opens, counts and commits): double x y z in
// the file's coordinates when the model keeps an origin of its own (float
// otherwise), in its own frame, which a comment names, uchar red green
// blue with MODEL_COLORS, float nx ny nz with MODEL_NORMALS, faces as lists
// of three uint indices. `renum` (nv + 1 entries) receives the new numbers.
void off_write_ply(orkal_file *file, const rk_state *st, const rk_model *m, uint32_t *renum, uint32_t keptV,
                   uint32_t keptF);

// A triangle survives a save when none of its corners is deleted.
bool off_triangle_kept(const rk_model *m, const rk_triangle &t);

// The colour ramp by height that models without colours get (offloader.cpp).
void off_ramp_colors(rk_state *st, rk_model *m);
