/*
 * Owns the global viewer state, gives it start-up defaults and loads models into its fixed slots,
 * with error and debug reporting alongside. orkal_init must run before load, which takes the next
 * slot from modelsLoaded.
 */
#include "orkal.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "offloader.h"

rk_state state;

void orkal_alloc_failed(const char *expr, const char *module, int line)
{
    fprintf(stderr, "orkal: %s:%d: Assertion `%s' failed.\n", module, line, expr);
    abort();
}

int orkal_init(rk_state *st)
{
    // Clearing comes first, since it would wipe the defaults below; fields not set there start at
    // zero.
    memset(st, 0, sizeof *st);
    st->viewMode = VIEW_CAVER;
    st->walkStep = 0.5f;
    st->rotateStep = 0.034906585f;
    st->zoomStep = 1.1f;
    st->rasterRange = 1.0f;
    st->fov = 60.0f;
    st->lightQuadratic = 1.0f;
    st->lightLinear = 1.0f;
    st->lightConstant = 1.0f;
    for (rk_view &v : st->views) v = rk_view{100.0f, 300.0f, 0.0f, 10.0f};
    for (rk_model &m : st->models) {
        float *a = m.transform.m;
        // With the other elements already zero, a diagonal of ones makes an identity transform.
        a[0] = a[5] = a[10] = a[15] = 1.0f;
    }
    st->camLog = stdout;
    return 1;
}

// Returns 0 so a caller can fail with "return orkal_error(...)"; text too long for errorText is
// cut.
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
    // At the initial verbosity of 0, only level 0 prints.
    if (level > st->verbosity) return 0;
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    return 0;
}

void load(const char *name)
{
    if (state.modelsLoaded > RK_MAX_MODELS - 1) {
        fprintf(stderr, "Cannot load %s, too many models (up to %d supported by this build)\n", name,
                RK_MAX_MODELS);
        return;
    }
    rk_model *m = &state.models[state.modelsLoaded];
    // The slot's earlier name is replaced, not freed: a failed load may have left it.
    RK_ALLOC(m->filename = strdup(name), "(state.models[state.modelsLoaded].filename = strdup(name))", "main",
             39);
    if (!off_load(&state, m)) {
        fprintf(stderr, "Cannot load model: %s\n", state.errorText);
        return;
    }
    // Counted only on success, so the next load reuses a failed slot.
    state.modelsLoaded++;
}
