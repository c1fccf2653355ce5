// Start-up help for a new user, and "view fit": the camera and the views
// framing the models.
#pragma once

#include "base/common.h"

// When the camera is still where orkal_init put it and a model is loaded,
// fits the views to the models (orkal_view_fit). Says where the camera went
// at debug level 1. Returns 1 when it moved the camera; 0 when the camera
// had been placed already, no model is loaded or none has a finite vertex.
int orkal_find_model(rk_state *st);

// A model's extent in its own coordinates (before its transform and place).
// 0 when it has no finite vertex.
int orkal_model_extent(const rk_model *m, float lo[3], float hi[3]);

// The box in the scene of every model shown (of every model loaded when
// none is shown), each model's transform applied to its corners. 0 when
// there is none with a finite vertex.
int orkal_models_box(const rk_state *st, float lo[3], float hi[3]);

// view fit: the camera goes over the middle of the models' box (heading
// kept) and the plan, profile and cross-section, which are centred on it,
// get the zoom and depth that hold the whole box, narrowing as well as
// widening. In the plan, profile and cross-section modes the camera stands
// level in the middle of the box, so that each of them shows it centred; in
// the others it looks straight down from just high enough for the
// perspective's field of view to hold the box. 0 when there is no model to
// fit.
int orkal_view_fit(rk_state *st);
