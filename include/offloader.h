// Mesh models: loading OFF files into a slot, display lists with decimation
// and normals, selection, deletion and saving.
#pragma once

#include "common.h"

// --- loading ---

// Loads m->filename into the slot. 1 on success; 0 with the reason in
// st->errorText, the slot then holding no arrays.
int off_load(rk_state *st, rk_model *m);

// Deletes the display list and releases the arrays; settings stay.
void off_unload(rk_state *st, rk_model *m);

// Cuts the line at its first carriage return, then at its first line feed.
void off_trim(char *line);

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

// Adds the normal of `other` to the normal of `v`.
void off_add(rk_vertex *v, const rk_vertex *other);

// Scales the normal of `v` to unit length; a zero normal stays zero.
void off_normalize(rk_vertex *v);

