// Undo and redo of a model's edits. An edit is bracketed by off_undo_begin,
// which takes a snapshot of what edits can change (colours, the deleted and
// marked sets, the transform, the saved points, whether the model is
// coloured), and off_undo_end, which keeps only what the edit changed as one
// step: the changed colours with their old values (as indices, or a bitmap
// when that is smaller), the changed bits of the deleted set, the marked set
// the edit found (whole: marks are made between edits, so a step gives back
// the set as it was, never a blend with later marks), the old transform and
// saved points, and the colour flag when the edit changed it. Undoing a step
// swaps its values with the model's, which turns it into the step that
// redoes it; what was done after the edit and is no part of it (the display
// mode, normals, the marks of a step that left them alone) stays.
//
// Bound: the steps together never hold more than the model's own arrays
// (vertices, triangles, both vertex sets), and at least OFF_UNDO_FLOOR bytes
// so that small models and the saved points of empty slots keep theirs; the
// oldest steps go first. A new edit drops what could be redone. Loading or
// replacing the model (off_unload) clears its history.
#pragma once

#include <cstddef>

#include "base/common.h"

constexpr size_t OFF_UNDO_FLOOR = 64 * 1024;

// Snapshot before an edit; a begin without end is replaced by the next begin.
void off_undo_begin(rk_state *st, rk_model *m);
// Records what changed since off_undo_begin as one step (nothing when
// nothing changed). 1 when a step was kept.
int off_undo_end(rk_state *st, rk_model *m);
// Steps back (forth) once: 1; 0 with "Nothing to undo" ("Nothing to redo")
// in errorText. The caller rebuilds the display list.
int off_undo(rk_state *st, rk_model *m);
int off_redo(rk_state *st, rk_model *m);
// Forgets the history and releases it.
void off_undo_clear(rk_model *m);
// Steps that can be undone and redone, and the bytes they hold.
size_t off_undo_steps(const rk_model *m);
size_t off_redo_steps(const rk_model *m);
size_t off_undo_bytes(const rk_model *m);
// The most bytes the history of this model may hold.
size_t off_undo_limit(const rk_model *m);
