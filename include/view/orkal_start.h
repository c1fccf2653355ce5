// Start-up help for a new user: where the camera goes when nothing placed it.
#pragma once

#include "base/common.h"

// When the camera is still where orkal_init put it and a model is loaded,
// puts it above the middle of the first model's extent in plan, high enough
// for the perspective view (looking straight down) to hold the whole model,
// and widens the plan view's zoom and depth to hold it too. Says where at
// debug level 1. Returns 1 when it moved the camera; 0 when the camera had
// been placed already, no model is loaded or the model has no finite vertex.
int orkal_find_model(rk_state *st);

// The first model's extent in world coordinates (its transform applied to
// the corners' centre only: start-up transforms are rigid). 0 when it has no
// finite vertex.
int orkal_model_extent(const rk_model *m, float lo[3], float hi[3]);
