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
#include <cstdint>
#include <vector>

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

// ---- writers ----
//
// off_save (offloader.h) picks the writer by the name's extension, counts
// the survivors and opens the file; each writer writes the survivors where
// the model lies now (its transform applied, rk_file_place), in the file's
// own frame and coordinates.

enum : int {
    OFF_SAVE_OFF = 0,  // any name not below
    OFF_SAVE_PLY = 1,  // *.ply
    OFF_SAVE_LAS = 2,  // *.las
    OFF_SAVE_XYZ = 3,  // *.xyz
    OFF_SAVE_LAZ = 4,  // *.laz
};
// The writer a name calls for, by its extension in any case; *known says
// whether the extension was one of ours (".off" or one above).
int off_save_kind(const char *path, bool *known);

// How saving goes: what survives and where the model lies.
struct off_save_plan {
    uint32_t keptV = 0, keptF = 0;
    uint32_t *renum = nullptr;  // nv + 1 entries: receives the survivors' new numbers (meshes)
    bool plain = false;         // LAS: write a plain file even from a LAS source
};

// Output gathered in large blocks; the file remembers the first error.
struct off_out {
    orkal_file *file;
    char *buf;
    size_t cap, len = 0;
    std::vector<uint8_t> *mem = nullptr;  // collects the bytes instead of the file
    void flush()
    {
        if (mem) mem->insert(mem->end(), buf, buf + len);
        else orkal_file_write(file, buf, len);
        len = 0;
    }
    bool failed() const { return !mem && file->err; }
    void put(const void *p, size_t n)
    {
        flush();
        if (mem) mem->insert(mem->end(), (const uint8_t *)p, (const uint8_t *)p + n);
        else orkal_file_write(file, p, n);
    }
    // Room for n more bytes (n at most cap).
    char *room(size_t n)
    {
        if (cap - len < n) flush();
        return buf + len;
    }
};

// The writers. 1, or 0 with the reason in st->errorText (only LAS can fail
// before writing: a changed source, coordinates its scale cannot hold).
// OFF text (offloader's format, off_write.cpp); binary little-endian PLY
// (ply_write.cpp): double x y z in the file's coordinates when the model
// keeps an origin of its own or carries a transform (float otherwise), its
// frame named in a comment, uchar colours, float normals, faces as uint
// lists; XYZ text (xyz_write.cpp); LAS (las_write.cpp).
int off_write_off(rk_state *st, orkal_file *file, const rk_model *m, const off_save_plan &plan);
int off_write_ply(rk_state *st, orkal_file *file, const rk_model *m, const off_save_plan &plan);
int off_write_xyz(rk_state *st, orkal_file *file, const rk_model *m, const off_save_plan &plan);
int off_write_las(rk_state *st, orkal_file *file, const rk_model *m, const off_save_plan &plan);
// LAZ: the LAS that off_write_las would write, compressed in chunks of
// 50,000 points.
int off_write_laz(rk_state *st, orkal_file *file, const rk_model *m, const off_save_plan &plan);

// The LAS bytes a model's records are read again from: its file, or the LAS
// a LAZ file decodes to, held in memory.
struct off_las_reread {
    int fd = -1;
    bool mem = false;
    std::vector<uint8_t> las;
    uint64_t size = 0;  // of the LAS
    ~off_las_reread();
};
// 1, or 0 with st->errorText.
int off_las_reread_open(rk_state *st, const rk_model *m, off_las_reread *r);
bool off_las_reread_at(const off_las_reread &r, char *to, size_t n, uint64_t at);

// Whether the LAS file a model was loaded from is still as it was (size,
// modification time, device and inode): 1, or 0 with "Cannot <why>: ..."
// in st->errorText.
int off_las_source_unchanged(rk_state *st, const rk_model *m, const char *why);

// Colours the model's display list by RK_COLOR_INTENSITY (grey spread by
// the file's largest intensity) or RK_COLOR_CLASS (the standard classes'
// usual colours) read from its LAS file's records into m->source.shown, or
// by its own colours again (RK_COLOR_OWN). The model's own colours, and so
// what saving writes, stay. 1, or 0 with st->errorText (not a LAS model,
// the file changed). The caller rebuilds the list.
int off_las_color_by(rk_state *st, rk_model *m, int by);

// A triangle survives a save when none of its corners is deleted.
bool off_triangle_kept(const rk_model *m, const rk_triangle &t);

// The colour ramp by height that models without colours get (offloader.cpp).
void off_ramp_colors(rk_state *st, rk_model *m);
