// Display lists of models. What a list holds is decided in offloader_list.h,
// its levels of detail in offloader_lod.h; the graphics layer compiles it.
#include "model/offloader_list.h"

#include "base/gfx.h"
#include "base/orkal.h"
#include "model/offloader.h"
#include "model/offloader_lod.h"

int off_relist(rk_state *st, rk_model *m)
{
    if (!(m->flags & MODEL_LOADED)) return 0;
    if (off_needs_light_normals(st, m)) off_light_normals(st, m);
    orkal_debug(st, 2, "decThreshold = %d, decMask = %d, decRate = %d\n", off_dec_threshold(m->decRate),
                OFF_DEC_MASK, (int)m->decRate);
    // A change of shape leaves no list of the old layout behind.
    if (off_lod_plan(m)) orkal_gfx_unlist(st, m);
    if (off_list_count(m) <= OFF_LOD_AT_ONCE) {
        for (uint32_t k = m->lod.levels; k-- > 0;) off_lod_build_level(st, m, k);
        m->lod.drawn = 0;
        return 1;
    }
    // A large model shows what changed at once in the level a frame can
    // afford; the finer levels follow a piece at a time (orkal_pace_work).
    uint32_t k = off_lod_fitting(st, m);
    off_lod_build_level(st, m, k);
    m->lod.drawn = k;
    return 1;
}
