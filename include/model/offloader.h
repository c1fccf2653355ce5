// Mesh models: loading OFF files into a slot, display lists with decimation
// and normals, selection, deletion and saving.
//
// A slot (rk_model, base/common.h) owns its vertex and triangle arrays and
// its two vertex bit sets (marked `mv`, deleted `dv`), all allocated once per
// load at their final size and released by off_unload; its display list is
// the graphics layer's, asked for through base/gfx.h. Results are 1 for
// success and 0 with the reason in st->errorText; a failed operation leaves
// the slot as it was unless its comment says otherwise. Editing never moves
// or removes an element: deletion is a bit, and saving writes the survivors.
// What a display list holds is decided without GL in offloader_list.h.
#pragma once

#include "base/common.h"

// --- loading ---

// Loads m->filename into the slot. 1 on success; 0 with the reason in
// st->errorText, the slot then holding no arrays. PLY, LAS and XYZ/PTS
// files go to their own readers (offloader_formats.h); what follows is the
// OFF reader's behaviour, which they share where it applies. OFF faces of
// more than three vertices become fans of triangles, so nf may exceed the
// file's face count. Models whose file has no
// colours ("OFF", "NOFF") get a colour ramp by height, blue low to orange
// high, and zero normals when the file has none; MODEL_COLORS and
// MODEL_NORMALS still say what the file held. Negative counts, counts beyond
// INT_MAX and arrays larger than the machine's memory fail before the slot is
// touched; a file too short for its counts gets arrays only for the lines it
// can hold and fails at its first missing line. Positions far from the
// origin are read in double precision and stored about the model's own
// origin, in the scene's axes (offloader_frame.h, orkal_shift.h); the first
// model loaded fixes the display origin, which a failed load leaves as it
// was.
int off_load(rk_state *st, rk_model *m);

// Loads the OFF text data[0 .. size) into the slot exactly as off_load would
// load a file holding it; m->filename (may be null) names it in messages.
int off_load_memory(rk_state *st, rk_model *m, const void *data, size_t size);

// Deletes the display list and releases the arrays; settings stay.
void off_unload(rk_state *st, rk_model *m);

// Cuts the line at its first carriage return, then at its first line feed.
void off_trim(char *line);

// How off_load parses is st->tuning.loadThreads (common.h): 2 (the default)
// parses large blocks of whole lines on both cores, 1 on one, 0 reads every
// line as 511-character pieces converted by strtof and strtol, the reference
// the others must match exactly. Blocks smaller than st->tuning.offSplitBytes
// stay on one thread. Tests and benchmarks change both; the program never
// does.

// --- display lists ---
//
// Each loaded model is drawn from one compiled GL list, rebuilt whenever what
// it shows changes. Decimation thins the list, never the arrays: a generator
// restarted from decSeed at every build decides element by element, so the
// same seed keeps the same elements. What enters a list is decided without GL
// in offloader_list.h. Building needs the window's GL context.

// Builds the model's display list (deleting the old one first). 1 when built;
// 0 when the slot holds no data, leaving any existing list as it is.
int off_relist(rk_state *st, rk_model *m);

// Recomputes every vertex normal from the triangles (area-weighted, deleted
// vertices included) and sets MODEL_NORMALS; nothing for an empty slot. The
// caller rebuilds the list. A vertex on no triangle keeps the normal (0, 0, 0).
void off_normals(rk_state *st, rk_model *m);

// Whether the model is a mesh drawn lit (st->gfx.lightOn) without normals of
// its own or computed ones: off_relist then computes them first.
int off_needs_light_normals(const rk_state *st, const rk_model *m);

// Computes area-weighted unit normals on both cores into the vertices and
// sets MODEL_LIGHT_NORMALS; MODEL_NORMALS, and so what saving writes, stays.
// Nothing for an empty slot. The caller rebuilds the list.
void off_light_normals(rk_state *st, rk_model *m);

// Adds the normal of `other` to the normal of `v`.
void off_add(rk_vertex *v, const rk_vertex *other);

// Scales the normal of `v` to unit length; a zero normal stays zero.
void off_normalize(rk_vertex *v);

// --- selection, deletion and saving ---
//
// Deleting never removes anything from the arrays: it sets bits in the
// deleted set (dv), and display lists, saving and reprojection skip deleted
// vertices and every triangle that uses one. Saving renumbers the survivors
// densely and writes the header their colours and normals call for.

// A model just loaded is shown as it loads, whoever loaded it: faces for a
// mesh, points for a cloud, unless a command chose how it is displayed.
void off_show_default(rk_model *m);

// Colours the model from now on by its file (RK_COLOR_FILE), its height
// (RK_COLOR_HEIGHT: the ramp spans the heights it has now) or one colour
// (RK_COLOR_UNIFORM with `rgb`; null keeps the last one). The caller
// relists it.
void off_set_color(rk_model *m, uint8_t mode, const uint8_t rgb[3]);

// Replaces the marked set with the vertices whose position under the model's
// last modelview lies within distance r of (x, y, z); says "Marked: %d" on
// the status line (and, at -v, on the standard error stream). Returns the
// number marked (0, saying nothing, for a slot without data).
int off_mark(rk_state *st, rk_model *m, float r, float x, float y, float z);

// Adds to the marked set the vertices (deleted ones left out) that lie, as
// the model lies now, inside the box with corners a and b in the user's
// coordinates, each corner's coordinate bound included. Returns how many lie
// inside.
uint32_t off_select_box(const rk_state *st, rk_model *m, const double a[3], const double b[3]);

// Adds the marked set to the deleted set; the marked set stays. The caller
// rebuilds the display list.
void off_delete(rk_state *st, rk_model *m);

// Clears every bit of the deleted set, or of the marked set.
void off_undelete_all(rk_state *st, rk_model *m);
void off_unmark_all(rk_state *st, rk_model *m);
// Set bits of a vertex bit set among its nv vertices (the spare bits of its
// last byte do not count); 0 for a null set.
uint32_t off_count_bits(const unsigned char *set, uint32_t nv);

// Writes the surviving vertices and triangles to `path` in the format its
// extension names (any case): ".las" LAS, ".xyz" point text, ".ply" binary
// PLY, anything else OFF text, the status line saying so for a name that is
// not ".off" (writers: offloader_formats.h). Every format writes the model
// where it lies now, its transform applied in double, in the file's own
// frame and coordinates. A model loaded from a LAS file saves as LAS by
// copying every surviving record from that file, unless `plain`; that
// fails when the file changed since it was loaded. The text replaces an
// existing file only once it is complete (orkal_file.h), so a failed save
// leaves that file untouched; owner, mode and hard links stay. 1 on
// success; 0 with the reason in st->errorText ("Cannot open file: %s" when
// it cannot be created, a write or memory message otherwise). The model is
// not changed.
int off_save(rk_state *st, rk_model *m, const char *path);
int off_save_as(rk_state *st, rk_model *m, const char *path, bool plain);

// Writes f as printf("%.6f") would, without a terminator, into out (room for
// 64 characters); returns the end of the text.
char *off_format_fixed6(char *out, float f);
