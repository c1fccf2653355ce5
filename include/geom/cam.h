// The walking scene camera: five movements on an rk_cam (common.h) and the
// camera log, whose every line is a replayable "camera set" command.
//
// Positions are scene units (metres), angles radians. Every movement takes a
// signed float amount, changes the record in place and cannot fail. The
// direction terms are computed in double precision from the float angles and
// rounded to floats before they are applied, so a walk replays bit for bit.
#pragma once

#include "base/common.h"

// Pitch limit: the float value of 89 degrees in radians, so the view
// direction never becomes parallel to the up vector.
constexpr float CAM_PITCH_LIMIT = 1.5533430576324463f;

// Moves s along the view direction (cos pitch cos yaw, sin pitch, cos pitch sin yaw).
void cam_move(rk_cam *cam, float s);

// Moves s horizontally at right angles to the heading; positive is to the
// viewer's left, along (sin yaw, 0, -cos yaw). Pitch and y play no part.
void cam_strafe(rk_cam *cam, float s);

// Adds radians to yaw; the heading is never wrapped.
void cam_yaw(rk_cam *cam, float radians);

// Adds radians to pitch and clamps it to +-CAM_PITCH_LIMIT. A pitch that is
// not a number stays as it is.
void cam_pitch(rk_cam *cam, float radians);

// Adds s to y, whatever the pitch.
void cam_lift(rk_cam *cam, float s);

// Writes "camera set x y z yaw pitch" (angles in degrees) to st->camLog, or to
// the standard error stream when that is unset, and flushes it at once so the
// log is complete even if the process is killed.
void cam_log(rk_state *st);
// The text of that line, without its line end, cut to `size`.
void cam_log_text(const rk_state *st, char *out, size_t size);

// Whether position and angles are all finite.
bool cam_is_finite(const rk_cam *cam);
