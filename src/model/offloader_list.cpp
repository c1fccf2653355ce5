// Display lists of models. What a list holds is decided in offloader_list.h;
// the graphics layer compiles it.
#include "model/offloader_list.h"

#include "base/gfx.h"
#include "base/orkal.h"
#include "model/offloader.h"

int off_relist(rk_state *st, rk_model *m)
{
    if (!(m->flags & MODEL_LOADED)) return 0;
    if (off_needs_light_normals(st, m)) off_light_normals(st, m);
    orkal_debug(st, 2, "decThreshold = %d, decMask = %d, decRate = %d\n", off_dec_threshold(m->decRate),
                OFF_DEC_MASK, (int)m->decRate);
    orkal_gfx_relist(st, m);
    return 1;
}

