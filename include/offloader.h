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

// Builds the model's display list. 1 when built, 0 when the slot holds no data.
int off_relist(rk_state *st, rk_model *m);
