// The seam between the logic and the graphics. The executor, the model
// commands and the input actions only say what must happen: a frame is
// wanted, a model's display list is stale or gone, the light was switched,
// a picture must be captured, the pointer must be put back. The graphics
// layer in use, state.gfx.ops, applies it: the GL layer (render_gl.cpp) draws
// into the window, the headless layer (gfx.cpp) draws nothing, so that the
// logic runs in tests, benchmarks and tools without a display.
//
// The calls below count what was asked in state.gfx whatever the layer, so a
// test asks st->gfx.frames whether a command ended in a frame. orkal_init
// picks the headless layer; the program and the GL tests pick orkal_gfx_gl.
#pragma once

#include "base/common.h"

struct rk_gfx_ops {
    void (*frame)(rk_state *st);                       // draw every viewport into the back buffer
    void (*show)(rk_state *st);                        // finish the frame and show it
    void (*sync)(rk_state *st);                        // wait until what was drawn is done
    void (*light)(rk_state *st, int on);               // lighting on (1) or off (0)
    void (*relist)(rk_state *st, rk_model *m, uint32_t level, uint32_t piece);  // compile one piece of a level
    void (*unlist)(rk_state *st, rk_model *m);         // delete m's display list
    int (*capture)(rk_state *st, const char *file);    // 1 written, 0 with errorText
    void (*warp)(rk_state *st, int x, int y);          // put the pointer at window pixel (x, y)
    void (*camUnlist)(rk_state *st, uint32_t list);    // delete a photo camera's display list
    uint32_t (*camList)(rk_state *st, const rk_nvm *nvm, const rk_nvmcam *cam, int image);  // its new list
    void (*texture)(rk_state *st, const unsigned char *rgba, int w, int h);       // fill nvmTexture
    int (*maxTexture)(rk_state *st);                   // largest texture side, 0 = no limit
    void (*title)(rk_state *st, const char *text);     // the window's title
    void (*framePart)(rk_state *st, uint32_t from, uint32_t to);  // parts [from, to) of a frame
};

extern const rk_gfx_ops orkal_gfx_headless; // draws nothing; the GL layer is orkal_gfx_gl (gl/render_gl.h)

// Makes `ops` the layer of `st`; the counters restart.
void orkal_gfx_use(rk_state *st, const rk_gfx_ops *ops);

// Draws a frame into the back buffer (counted in st->gfx.frames).
void orkal_gfx_frame(rk_state *st);
// Shows the frame drawn last (counted in st->gfx.shown).
void orkal_gfx_show(rk_state *st);
// Waits until the drawing asked for so far is done.
void orkal_gfx_sync(rk_state *st);
// Switches lighting on (1) or off (0); st->gfx.lightOn remembers it.
void orkal_gfx_light(rk_state *st, int on);
// Compiles piece `piece` of level `level` of m's levels of detail
// (model/offloader_lod.h) anew and sets MODEL_LISTED (counted in
// st->gfx.relists). The layer reserves the level's list names at its first
// piece; piece 0 of level 0 is m->displayList. The caller has checked that m
// holds data.
void orkal_gfx_relist(rk_state *st, rk_model *m, uint32_t level, uint32_t piece);
// Deletes every list of m, if it has any, and clears MODEL_LISTED.
void orkal_gfx_unlist(rk_state *st, rk_model *m);
// Renders the current frame into an image file (counted in st->gfx.captures).
// 1 on success; 0 with the reason in st->errorText. The headless layer has no
// picture to give and always fails.
int orkal_gfx_capture(rk_state *st, const char *file);
// Puts the pointer at window pixel (x, y); nothing without a window.
void orkal_gfx_warp(rk_state *st, int x, int y);
// Deletes a photo camera's display list `list`. The records stay the
// reconstruction's: the seam only passes them on to the layer and hands back
// list names, which the caller keeps (nvm/nvm_cam.h).
void orkal_gfx_cam_unlist(rk_state *st, uint32_t list);
// Compiles a photo camera's drawing (nvm_cam_walk, with the image quad when
// `image`) into a new display list and returns its name (0 from the headless
// layer); the caller has deleted the old one. Counted in st->gfx.camLists.
uint32_t orkal_gfx_cam_list(rk_state *st, const rk_nvm *nvm, const rk_nvmcam *cam, int image);
// Puts w x h RGBA pixels (top row first) into the camera image texture
// (counted in st->gfx.textures). The pixels stay the caller's.
void orkal_gfx_texture(rk_state *st, const unsigned char *rgba, int w, int h);
// The largest texture side the layer takes; 0 when it has no limit.
int orkal_gfx_max_texture(rk_state *st);
// Draws parts [from, to) of a frame into the back buffer, as
// orkal_frame_part (view/render_pace.h) numbers them; part 0 clears it. A
// frame drawn in parts between events is shown with orkal_gfx_show once its
// last part is drawn.
void orkal_gfx_frame_part(rk_state *st, uint32_t from, uint32_t to);
// Sets the window's title; nothing without a window.
void orkal_gfx_title(rk_state *st, const char *text);
