// The calls of the graphics seam and the headless layer, which keeps no
// picture: it records what it was asked and draws nothing.
#include "base/gfx.h"

#include "base/orkal.h"

namespace
{

// One stub serves the frame, show and sync slots of the table below. The stubs that return a value
// give 0: no list, no texture limit, or a failed capture.
void none(rk_state *) {}
void no_light(rk_state *, int) {}
void no_list(rk_state *, rk_model *) {}
void no_piece(rk_state *, rk_model *, uint32_t, uint32_t) {}
void no_warp(rk_state *, int, int) {}
void no_cam(rk_state *, uint32_t) {}
uint32_t no_cam_list(rk_state *, const rk_nvm *, const rk_nvmcam *, int) { return 0; }
void no_texture(rk_state *, const unsigned char *, int, int) {}
int no_limit(rk_state *) { return 0; }
void no_title(rk_state *, const char *) {}
void no_part(rk_state *, uint32_t, uint32_t) {}

int no_capture(rk_state *st, const char *file)
{
    // orkal_error returns 0, so the caller gets a failure and finds the reason in the record's
    // error text.
    return orkal_error(st, "Cannot capture %s: there is no window to capture", file);
}

} // namespace

// The entries are matched by position, so their order must follow the members of rk_gfx_ops.
const rk_gfx_ops orkal_gfx_headless = {none, none, none, no_light, no_piece, no_list, no_capture, no_warp, no_cam,
                                           no_cam_list, no_texture, no_limit, no_title, no_part};

void orkal_gfx_use(rk_state *st, const rk_gfx_ops *ops)
{
    // The reset comes first because it would wipe the new table. Counts made under the previous
    // layer are dropped with it.
    st->gfx = rk_gfx{};
    st->gfx.ops = ops;
    st->gfx.lightOn = -1;
}

void orkal_gfx_frame(rk_state *st)
{
    st->gfx.frames++;
    st->gfx.ops->frame(st);
}

void orkal_gfx_show(rk_state *st)
{
    st->gfx.shown++;
    st->gfx.ops->show(st);
}

void orkal_gfx_sync(rk_state *st)
{
    st->gfx.ops->sync(st);
}

void orkal_gfx_light(rk_state *st, int on)
{
    // Stored before the call, so the layer already sees the new value in the record.
    st->gfx.lightOn = on;
    st->gfx.ops->light(st, on);
}

void orkal_gfx_relist(rk_state *st, rk_model *m, uint32_t level, uint32_t piece)
{
    st->gfx.relists++;
    st->gfx.ops->relist(st, m, level, piece);
    // The flag is set whatever the layer did, the headless one included, and it is what lets a
    // later orkal_gfx_unlist reach the layer.
    m->flags |= MODEL_LISTED;
}

void orkal_gfx_unlist(rk_state *st, rk_model *m)
{
    // A model without the flag is not passed on, so a second unlist in a row does not reach the
    // layer.
    if (m->flags & MODEL_LISTED) st->gfx.ops->unlist(st, m);
    m->flags &= ~(uint32_t)MODEL_LISTED;
}

int orkal_gfx_capture(rk_state *st, const char *file)
{
    // Counted before the attempt, so failed captures are included.
    st->gfx.captures++;
    return st->gfx.ops->capture(st, file);
}

void orkal_gfx_warp(rk_state *st, int x, int y)
{
    st->gfx.ops->warp(st, x, y);
}

void orkal_gfx_cam_unlist(rk_state *st, uint32_t list)
{
    st->gfx.ops->camUnlist(st, list);
}

uint32_t orkal_gfx_cam_list(rk_state *st, const rk_nvm *nvm, const rk_nvmcam *cam, int image)
{
    st->gfx.camLists++;
    return st->gfx.ops->camList(st, nvm, cam, image);
}

void orkal_gfx_texture(rk_state *st, const unsigned char *rgba, int w, int h)
{
    st->gfx.textures++;
    st->gfx.ops->texture(st, rgba, w, h);
}

int orkal_gfx_max_texture(rk_state *st)
{
    return st->gfx.ops->maxTexture(st);
}

void orkal_gfx_title(rk_state *st, const char *text)
{
    st->gfx.ops->title(st, text);
}

void orkal_gfx_frame_part(rk_state *st, uint32_t from, uint32_t to)
{
    st->gfx.ops->framePart(st, from, to);
}
