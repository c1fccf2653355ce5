// The pace of the picture and of movement. A held key and keep-moving move
// by their step for every 10 ms tick that has passed, however long frames
// take; a frame drawn while the camera moves draws each model at the level
// of detail (model/offloader_lod.h) that keeps it within the frame budget,
// and full detail returns once the camera has rested. Large models' lists
// are built a piece at a time between input events.
//
// Time comes from st->pace.clock (milliseconds, monotonic). Without a clock,
// as in tests and tools, every tick counts one step, no frame is timed and
// frames always show the finest level that is built.
#pragma once

#include "base/common.h"

constexpr double ORKAL_TICK_MS = 10.0;
// A stall longer than this many ticks (0.5 s) is not caught up: the camera
// moves at most this far for one frame however long the frame took.
constexpr int ORKAL_CATCH_UP_TICKS = 50;
// The camera rests once nothing changed for this long; full detail follows.
constexpr double ORKAL_REST_MS = 200.0;
// Building lists between events takes at most about this long per tick.
constexpr double ORKAL_WORK_SLICE_MS = 30.0;

// The program's clock: milliseconds on the monotonic clock.
double orkal_pace_monotonic();

// How many steps a held key or keep-moving makes on this tick: one for each
// tick that passed since the last one given (at least one, at most
// ORKAL_CATCH_UP_TICKS). Starts counting afresh after a tick that repeated
// nothing.
int orkal_pace_ticks(rk_state *st);

// The ticks a held key is still owed when it is released: those that passed
// since the last tick gave its steps (none, up to ORKAL_CATCH_UP_TICKS).
int orkal_pace_owed(rk_state *st);

// Records that this tick repeated nothing.
void orkal_pace_idle(rk_state *st);

// Records the end of a tick: a repetition that starts on the next tick
// counts from here.
void orkal_pace_tick_end(rk_state *st);

// Before a frame: notes whether the camera or view changed and chooses each
// model's level: the finest built one at rest; while moving, the finest
// built levels whose cost together fits the frame budget. Returns the
// elements the frame will draw.
uint64_t orkal_pace_choose(rk_state *st);

// Builds every level still missing and sets every model to full detail:
// a picture written to a file shows the whole model, however long it takes.
void orkal_pace_full(rk_state *st);

// After a frame of `elements` elements that took `ms`: refines the cost of
// one element.
void orkal_pace_learn(rk_state *st, double ms, uint64_t elements);

// The parts of a frame drawn between events: for each pane in drawing
// order, one part per list piece of each model's chosen level, then one that
// finishes the pane (reconstructions, marker, texts); a photo-camera pane is
// one part. 0 when `part` is past the frame's last.
enum : int { ORKAL_PART_PIECE, ORKAL_PART_PANE_END, ORKAL_PART_PHOTO };
struct rk_frame_part {
    int kind;        // ORKAL_PART_*
    int pane;        // index in orkal_layout's order
    uint32_t model;  // ORKAL_PART_PIECE: the model and the piece of its level
    uint32_t piece;
};
int orkal_frame_part(const rk_state *st, uint32_t part, rk_frame_part *out);

// The work of a tick between events: builds missing list pieces for about
// ORKAL_WORK_SLICE_MS (one piece without a clock), then, once the camera
// rests and every model's full level is built, draws the full-detail frame
// if the last one was coarser: in parts, about ORKAL_WORK_SLICE_MS a tick,
// so that input between them is handled at once (any other frame starts it
// over). Returns 1 when it showed the frame.
int orkal_pace_work(rk_state *st);
