// Levels of detail of a model's display list, decided without GL. Level 0
// is the model's own list (its decimation level, every mark, deletion and
// colour); levels 1, 2, ... are seeded subsets of it, each about a quarter of
// the one before, drawn instead while the camera moves so that a frame stays
// within its budget. A coarser level uses the same draws of the same
// generator with a lower threshold, so it is a subset of every finer one and
// the same elements stay from frame to frame. Every level holds the marks,
// deletions, colours and plane patch of the model, since it is the same walk.
//
// Each level is compiled in pieces of consecutive elements, so that a large
// model's lists are built a piece at a time between input events; the
// pieces of a level, called in order, hold exactly its walk (offloader_list.h).
#pragma once

#include "base/common.h"

// Elements per piece: a piece compiles in a few tens of milliseconds.
constexpr uint32_t OFF_LOD_PIECE_POINTS = 1u << 18;
constexpr uint32_t OFF_LOD_PIECE_TRIANGLES = 1u << 16;
// No coarse level holds fewer elements than this (estimated).
constexpr uint64_t OFF_LOD_SMALLEST = 4096;
// Models of up to this many elements have all their levels built at once.
constexpr uint64_t OFF_LOD_AT_ONCE = 1u << 20;

// The share of elements decimation level `dec` keeps (1 at levels 0 and 1).
double off_lod_keep(uint32_t dec);

// Lays out the levels and pieces for the model's size, display mode and
// decimation; every level is then unbuilt. List names stay for the graphics
// layer to reuse. Returns 1 when the layout differs from the one before.
int off_lod_plan(rk_model *m);

// Elements of a level: counted once it is built, estimated before.
uint64_t off_lod_elements(const rk_model *m, uint32_t level);

// Whether every piece of the level is built.
bool off_lod_complete(const rk_model *m, uint32_t level);

// Builds the next unbuilt piece, coarsest level first. 1 when one was
// built, 0 when every level is complete.
int off_lod_build_piece(rk_state *st, rk_model *m);

// Builds every remaining piece of one level.
void off_lod_build_level(rk_state *st, rk_model *m, uint32_t level);

// The finest level whose estimated cost (st->pace.nsPerElement per element)
// fits the frame budget alone, else the coarsest. Level 0 without a budget.
uint32_t off_lod_fitting(const rk_state *st, const rk_model *m);
