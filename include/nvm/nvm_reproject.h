// Reprojection of a model onto one photo camera of its reconstruction: the
// model's triangles are rendered into a software depth map of the photo (one
// float per pixel, the nearest depth, NVM_DEPTH_NONE where no triangle lies),
// then every vertex is projected and compared with the map. Visible vertices
// can take the photo's colours, be undeleted and be listed on the camera log;
// the others can be deleted or greyed by the reason they are not visible
// (too near 64, outside the photo 128, hidden or too far 192). The depth map
// can also be saved as an upright 8-bit grey PNG (near light, far dark).
//
// Pixels: the origin is the photo's top-left corner; a point projects to
// (focal · xp / zp + W/2, focal · yp / zp + H/2) with (xp, yp, zp) =
// rot · (X − center), moved by the camera's radial distortion to where the
// photo shows it (nvm_lens.h; a point where the lens folds back counts as
// outside the photo). Triangles must lie wholly more than 0.5 in front of the
// camera and have every corner projected; depth is interpolated linearly in
// image space.
//
// The work is pure logic (no GL): nvm_reproject_run takes the photo's pixels
// in memory (it writes only the depth image, when asked); nvm_reproject
// decodes the camera's photo, runs it and rebuilds the model's display list.
// Rasterising runs on stripes of rows, each drawn by one thread, and
// classification on ranges of vertices; the results are the same bit for bit
// whatever the number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "base/common.h"

struct rk_nvmcam;

constexpr float NVM_DEPTH_NONE = 9999999.0f;  // depth map entry that no triangle covers
constexpr float NVM_NEAR_LIMIT = 0.5f;        // triangles need every corner deeper than this
// The surface test (nvm_reproj_opts::surface) lets a vertex lie this
// fraction of its map depth behind the map, besides the tolerance.
constexpr float NVM_DEPTH_SLACK = 0.01f;

struct nvm_reproj_opts {
    unsigned flags = 0;     // REPROJ_* bits (nvm.h)
    float tolerance = 0;    // depth tolerance against the map, metres
    // The surface test: a vertex is compared with the farthest of the four
    // map samples around its exact position, plus NVM_DEPTH_SLACK of that
    // depth and the tolerance, rather than with the one sample it rounds to.
    bool surface = false;
    float minDepth = 0;     // zp at or below this is too near
    float maxDepth = 0;     // zp above this is too far; 0 or less: no maximum
    int threads = 0;        // 0: st->tuning.reprojectThreads (nvm_reproject_run), one per core (nvm_classify)
    FILE *dump = nullptr;   // where REPROJ_DUMP lines go (the camera log); null: none
};

// What a run found, vertex by vertex, and how long its steps took.
struct nvm_reproj_counts {
    uint32_t visible = 0, tooNear = 0, outside = 0, hidden = 0;
    double mapSeconds = 0;       // depth map (and depth image when saved)
    double classifySeconds = 0;  // classification and its changes
};

// Projects vertex i through the plain pinhole (no distortion): always stores
// the depth zp in *z; stores the image position in *x and *y only when zp is
// not 0.
void projv(const rk_model *m, uint32_t i, const rk_nvmcam *cam, float cx, float cy, float cz, float focal, float ox,
           float oy, float *x, float *y, float *z);

// Renders one triangle into the depth map; its corners (x, y in pixels,
// z = depth) come in increasing y. Rows and columns outside the map are
// clipped; a corner that is not finite makes it draw nothing.
void trtb(const float *top, const float *middle, const float *bottom, float *depthMap, int width, int height);

// Fills row `row` from xl to xr (left end first), depths zl to zr, keeping the
// smaller depth; `height` is not used.
void fillmap(float *depthMap, int width, int height, int row, float xl, float xr, float zl, float zr);

// Fills `depthMap` (w · h floats, row 0 at the top, the caller's) with every
// triangle of the model seen by the camera, on `threads` threads (0: one per
// core). Its helping tables (the projected vertices, then the triangles
// sorted by stripe of rows) take at most `budget` bytes together, as
// st->tuning.reprojectBudget bounds them in a run; a table that does not fit
// is done without, with the same result. Triangles with a corner that does
// not project to finite values are left out.
void nvm_rasterize(const rk_model *m, const rk_nvmcam *cam, float *depthMap, int w, int h, int threads,
                   size_t budget);

// Classifies every vertex against the depth map and applies opts.flags to the
// model (colours from `rgba`, w · h · 4 bytes top row first; dv bits; dump
// lines). Sets the model's colour flag. A vertex with a coordinate that is not
// finite counts as outside.
nvm_reproj_counts nvm_classify(rk_model *m, const rk_nvmcam *cam, const float *depthMap, const unsigned char *rgba,
                               int w, int h, const nvm_reproj_opts &opts);

// The depth image: w · h grey bytes into `grey`, top row first, 255 − depth
// scaled to 0..255 by maxDepth (or, when it is 0, by the farthest depth in
// the map): near light, far and empty dark, all white when nothing was drawn.
void nvm_depth_image(const float *depthMap, int w, int h, float maxDepth, unsigned char *grey);

// The whole reprojection on a photo already in memory (rgba, w · h · 4 bytes,
// top row first): depth map, the depth image written to `saveName` when not
// null, then classification. 1 on success with *stale = 1 (the model's
// display list must be rebuilt); 0 with the reason in errorText and the model
// unchanged when the camera has no usable focal length, the size is not
// positive, the depth map would pass st->tuning.imageLimit, or the depth
// image cannot be written (a name not ending in ".png" is refused before any
// work). Threads and the helping tables' budget come from st->tuning unless
// opts.threads asks for a count.
int nvm_reproject_run(rk_state *st, rk_model *m, const rk_nvmcam *cam, const unsigned char *rgba, int w, int h,
                      const nvm_reproj_opts &opts, const char *saveName, nvm_reproj_counts *counts, int *stale);

// The reproject command: decodes the camera's photo at full size, runs the
// reprojection with its dump lines as the command's answer (orkal_answer:
// the camera log for the program's own commands, else the connection that
// asked), rebuilds the model's display list and flushes the log. 1 on
// success, with what it found in *counts when asked; 0 with the reason in
// errorText (no photo, bad camera, bad depth image name or write error), the
// model then unchanged. Needs the GL context for the list rebuild.
int nvm_reproject(rk_state *st, rk_model *m, rk_nvmcam *cam, unsigned flags, float tolerance, float minDepth,
                  float maxDepth, const char *saveName, nvm_reproj_counts *counts = nullptr);

// Writes w · h grey bytes (top row first) as an 8-bit grey PNG named `file`,
// through a temporary file in the same folder that takes the name only when
// complete. 1 on success; 0 with the reason in errorText (the name does not
// end in ".png", or the file cannot be written), any old file left as it was.
int nvm_write_depth_png(rk_state *st, const char *file, const unsigned char *pixels, int w, int h);

// What a reprojection onto every camera found.
struct nvm_all_counts {
    uint32_t cameras = 0;  // cameras whose photo was used
    uint32_t skipped = 0;  // cameras without a usable photo or focal length
    uint32_t seen = 0;     // vertices at least one camera sees
    uint32_t unseen = 0;   // vertices no camera sees
};

// The reprojection onto every camera of the model's reconstruction, one
// photo (decoded at full size) and one depth map at a time, each camera
// classified as by nvm_reproject_run with the surface test (opts.surface is
// forced on). opts.flags act on what all cameras saw together: a vertex that
// at least one camera sees is "seen" and takes a colour blended from its
// best views (the three with most photo pixels on its surface, weighted so);
// one that no camera sees is greyed by the strongest reason any camera gave
// (hidden 192, too near 64, outside 128) or deleted. Dump lines name the
// camera with the best view and carry the blended colour and its depth.
// Cameras without a usable photo are skipped and said so on the standard
// error stream; a progress line ("camera k of n") is written there at most
// once a second. Sets the colour flag; the caller rebuilds the display list.
// 1 on success; 0 with the reason in errorText and the model unchanged when
// no camera could be used.
int nvm_reproject_all(rk_state *st, rk_model *m, const nvm_reproj_opts &opts, nvm_all_counts *counts);
