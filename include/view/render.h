// The view contract: the seven view modes with their viewports, projections
// and camera transforms, the frame that ends every command, the overlay
// texts and the window capture.
//
// Views 0..4 are plan, profile, cross-section, caver (perspective) and the
// NVM camera image; view modes 0..4 show one of them over the whole window,
// modes 5 (fourview) and 6 (compare) four of them in quadrants. Orthographic
// views are 2 * zoom world units wide whatever their viewport.
//
// Everything here is plain computation or a request to the graphics layer
// (base/gfx.h): render.cpp computes the layout, the matrices and the light
// position and asks for frames, render_text.cpp makes the overlay texts. The
// GL layer that draws what these compute is gl/render_gl.h; the input
// callbacks are app/render_input.h.
#pragma once

#include "base/common.h"

// --- views and projection ---

// The projection matrix of view 0..4 for st's window size, fov and view
// parameters: perspective (fov, near 0.1, far 10000) for the caver view, the
// identity for view 4, orthographic (+-zoom wide, +-clip deep) otherwise.
void orkal_projection_matrix(const rk_state *st, int view, rk_affine *out);

// The viewing transform of view 0..4 seen from `cam` (the identity for view
// 4): plan looks down with the heading up, profile looks to the camera's
// left, cross-section along the heading, caver along the view direction.
void orkal_camera_matrix(int view, const rk_cam *cam, rk_affine *out);

// Sets viewMode (no range check) and draws a frame at once.
void orkal_view(int mode);

// Reshape callback: records the window size and, at -v and above, writes
// "reshape W H" to the standard output. Requests no redraw.
void orkal_reshape(int width, int height);

// One viewport of a view mode: the view it shows and where, in window pixels
// from the bottom-left corner.
struct rk_pane {
    int view;
    int x, y, width, height;
};

// Fills `panes` with the viewports of `mode` for a W x H window, in drawing
// order; returns their number (0 for an unknown mode).
int orkal_layout(int mode, int width, int height, rk_pane panes[4]);

// --- drawing a frame ---

// Display callback, and the end of every command that redraws: draws a
// frame, writes the camera log line when log-all is set and the camera moved,
// and shows the frame, all through the graphics layer in use.
void orkal_display();

// The end of a frame: the camera log line when log-all is set and the camera
// moved, then the frame is shown.
void orkal_frame_shown();

// 1 switches lighting on (smooth shading, light 0, two-sided), 0 off, in the
// graphics layer.
void orkal_light(int on);

// Where light 0 is in world coordinates: lightPos when dropped, else
// lightOffset to the camera's left and lightRaise above it.
void orkal_light_position(const rk_state *st, float pos[3]);

// Whether the lamp lights view 0..4 from the viewer's side as a light from
// far away, without falling off with distance: so in the plan, profile and
// cross-section, which look at the whole cave from wherever the walker
// stands (often far above it), where a lamp at the walker would leave it
// nearly black. The perspective view keeps the lamp at the walker.
bool orkal_light_from_viewer(int view);

// --- overlay texts (no GL) ---

constexpr int ORKAL_TEXT_MAX = 126; // characters per overlay line

// Scale bar for an orthographic view of half-width `zoom`: its length in
// normalised viewport units (0.05 .. 1) and the world length it stands for
// (a power of ten). Returns 0 for a zoom that is not positive and finite, and
// then no bar is drawn.
int orkal_scale_bar(float zoom, float *length, float *unit);

// "view: facing %.1f dip %.1f" for the scene camera, with model 0's plane
// orientation appended when it has a fitted plane, and the nearest survey
// station ("station NAME 2.31 m") when a survey is loaded.
void orkal_view_text(const rk_state *st, char out[ORKAL_TEXT_MAX + 1]);

// "x %.2f y %.2f z %.2f": where the walker stands in the user's coordinates,
// for the survey views (beside the scale bar).
void orkal_position_text(const rk_state *st, char out[ORKAL_TEXT_MAX + 1]);

// How north shows in view 0..2 seen from `cam`. North is +X of the scene,
// the heading "facing 0"; east, heading 90, is +Z, so the plan is a map seen
// from above. ORKAL_NORTH_ARROW with (*dx, *dy), the unit direction on the
// screen (x right, y up); or, when north points mostly into or out of the
// screen (a cross-section along it), ORKAL_NORTH_AWAY or ORKAL_NORTH_TOWARD.
enum : int { ORKAL_NORTH_ARROW = 1, ORKAL_NORTH_AWAY = 2, ORKAL_NORTH_TOWARD = 3 };
int orkal_north(int view, const rk_cam *cam, float *dx, float *dy);

// The measurement line drawn in the cross-section from `from` to `to` (its
// eye plane: metres right and up of the pane's centre, as orkal_xsect_pick
// gives them): kept in the scene where it was drawn, shown until the next
// button event and told by orkal_measure_angles until the next line.
void orkal_measure_set(rk_state *st, const float from[2], const float to[2]);

// The measured line's length, its dip from the horizontal (0 .. 90) and its
// dip direction, the compass azimuth it goes down towards (0 north, 90 east;
// a horizontal line's from its first end to its second): 1, or 0 when there
// is no line. The same whatever the view, the walker or the frame the user
// reads in.
int orkal_measure_angles(const rk_state *st, double *length, double *dip, double *dipDir);

// "line: %.2f m, dip %.1f dip dir %.1f" for the measured line ("line: %.2f m"
// for one of no length).
void orkal_measure_text(const rk_state *st, char out[ORKAL_TEXT_MAX + 1]);

// --- the status line ---

constexpr double ORKAL_MESSAGE_SECONDS = 6.0;  // how long a message stays
constexpr int ORKAL_MESSAGE_BAND_Y = 22;        // its band, window pixels from the bottom
constexpr int ORKAL_MESSAGE_BAND_H = 26;

// The status line a frame drawn at `now` shows, or null: the last message
// (st->message) for ORKAL_MESSAGE_SECONDS from the first frame that shows it,
// so that one made during start-up is seen in full; an error stays while no
// model is loaded, since it tells why the window is empty. The first call
// that shows a message starts its clock.
const char *orkal_message_line(rk_state *st, double now);

// The message was shown by the last frame and has run out by `now`: the
// frame that takes it away is due (the timer asks).
bool orkal_message_expired(rk_state *st, double now);

// --- capture ---

// Has the graphics layer render the current frame and write it to `file`
// (orkal_write_image, render_image.h: PNG or JPEG, replacing the file only
// when complete, keeping its owner, permissions and hard links). 1 on success; 0 with the reason in state.errorText.
int orkal_screenshot(const char *file);
