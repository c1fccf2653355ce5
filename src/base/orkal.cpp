// The floor of the program: the one global record, its defaults, the error
// text, debug logging and the fatal end of a failed allocation.
#include "base/orkal.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "base/gfx.h"

rk_state state;

void orkal_alloc_failed(const char *expr, const char *module, int line)
{
    fprintf(stderr, "orkal: %s:%d: Assertion `%s' failed.\n", module, line, expr);
    abort();
}

int orkal_init(rk_state *st)
{
    memset(st, 0, sizeof *st);
    st->view.viewMode = VIEW_CAVER;
    st->walkStep = 0.5f;
    st->rotateStep = 0.034906585f;
    st->view.zoomStep = 1.1f;
    st->recon.rasterRange = 1.0f;
    st->view.fov = 60.0f;
    st->light.lightQuadratic = 1.0f;
    st->light.lightLinear = 1.0f;
    st->light.lightConstant = 1.0f;
    st->tuning.loadThreads = 2;
    st->tuning.offSplitBytes = (size_t)1 << 20;  // smaller blocks are not worth a second thread
    st->tuning.nvmBlockBytes = (size_t)8 << 20;
    st->tuning.nvmSplitBytes = (size_t)1 << 20;
    st->tuning.nvmChunkBytes = (size_t)256 << 10;
    st->tuning.nvmReserveBytes = (size_t)64 << 20;
    st->tuning.maxTexture = 0;
    st->tuning.imageLimit = (size_t)1 << 30;
    st->tuning.reprojectThreads = 0;
    st->tuning.reprojectBudget = (size_t)56 << 20;
    for (rk_view &v : st->view.views) v = rk_view{100.0f, 300.0f, 0.0f, 10.0f};
    for (rk_model &m : st->models) {
        float *a = m.transform.m;
        a[0] = a[5] = a[10] = a[15] = 1.0f;
    }
    st->camLog = stdout;
    st->gfx.ops = &orkal_gfx_headless;
    st->gfx.lightOn = -1;
    return 1;
}

int orkal_error(rk_state *st, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsnprintf(st->errorText, sizeof st->errorText, format, ap);
    va_end(ap);
    return 0;
}

int orkal_debug(rk_state *st, unsigned level, const char *format, ...)
{
    if (level > st->verbosity) return 0;
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    return 0;
}
