// Held-key ticks, the frame budget and the building of lists between events.
#include "view/render_pace.h"

#include <chrono>
#include <cstring>

#include "model/offloader_lod.h"
#include "base/gfx.h"
#include "view/render.h"

double orkal_pace_monotonic()
{
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

static double now(const rk_state *st)
{
    return st->pace.clock ? st->pace.clock() : 0.0;
}

int orkal_pace_ticks(rk_state *st)
{
    rk_pace &p = st->pace;
    if (!p.clock) return 1;
    double t = now(st);
    // A repetition starts with the ticks since the tick before it: the
    // frame of the key's press or of the command that set keep-moving
    // counts as moving time.
    if (!p.repeating) p.tickAt = p.tickEnd > 0 && p.tickEnd < t ? p.tickEnd : t - ORKAL_TICK_MS;
    p.repeating = 1;
    double due = (t - p.tickAt) / ORKAL_TICK_MS;
    if (due >= ORKAL_CATCH_UP_TICKS + 1) {
        p.tickAt = t;  // the rest of a stall is dropped
        return ORKAL_CATCH_UP_TICKS;
    }
    int n = due < 1 ? 1 : (int)due;
    // The remainder carries over to the next tick; an early tick does not
    // run the count ahead of the clock.
    p.tickAt += n * ORKAL_TICK_MS;
    if (p.tickAt > t) p.tickAt = t;
    return n;
}

int orkal_pace_owed(rk_state *st)
{
    rk_pace &p = st->pace;
    if (!p.clock || !p.repeating) return 0;
    double due = (now(st) - p.tickAt) / ORKAL_TICK_MS;
    int n = due < 0 ? 0 : due > ORKAL_CATCH_UP_TICKS ? ORKAL_CATCH_UP_TICKS : (int)due;
    p.tickAt += n * ORKAL_TICK_MS;
    return n;
}

void orkal_pace_idle(rk_state *st)
{
    st->pace.repeating = 0;
}

void orkal_pace_tick_end(rk_state *st)
{
    st->pace.tickEnd = now(st);
}

// Panes of the current view mode that draw the models.
static int model_panes(const rk_state *st)
{
    rk_pane panes[4];
    int n = orkal_layout(st->view.viewMode, 2, 2, panes), count = 0;
    for (int i = 0; i < n; i++) count += panes[i].view != VIEW_NVMCAM;
    return count;
}

// The finest complete level at or below `from`, else the coarsest complete
// one; -1 when none is.
static int complete_from(const rk_model *m, uint32_t from)
{
    for (uint32_t k = from; k < m->lod.levels; k++)
        if (off_lod_complete(m, k)) return (int)k;
    for (uint32_t k = from; k-- > 0;)
        if (off_lod_complete(m, k)) return (int)k;
    return -1;
}

static bool view_changed(const rk_state *st)
{
    return memcmp(&st->cam, &st->pace.camDrawn, sizeof st->cam) != 0 || st->view.viewMode != st->pace.viewDrawn;
}

uint64_t orkal_pace_choose(rk_state *st)
{
    rk_pace &p = st->pace;
    double t = now(st);
    if (view_changed(st)) {
        p.changedAt = t;
        p.camDrawn = st->cam;
        p.viewDrawn = st->view.viewMode;
    }
    const bool moving = p.clock && t - p.changedAt < ORKAL_REST_MS && p.frameBudget > 0.0f;
    const int panes = model_panes(st);
    uint32_t n = st->modelsLoaded < RK_MAX_MODELS ? st->modelsLoaded : RK_MAX_MODELS;
    double cost[RK_MAX_MODELS] = {}, total = 0;
    for (uint32_t i = 0; i < n; i++) {
        rk_model *m = &st->models[i];
        int k = complete_from(m, 0);
        if (k < 0) continue;
        m->lod.drawn = (uint32_t)k;
        cost[i] = (double)off_lod_elements(m, (uint32_t)k) * panes * p.nsPerElement;
        total += cost[i];
    }
    // While moving, the dearest model steps down a level until the frame fits.
    const double budget = (double)p.frameBudget * 1e6;
    while (moving && total > budget) {
        int worst = -1;
        for (uint32_t i = 0; i < n; i++) {
            const rk_model *m = &st->models[i];
            if (cost[i] > 0 && complete_from(m, m->lod.drawn + 1) > (int)m->lod.drawn &&
                (worst < 0 || cost[i] > cost[worst]))
                worst = (int)i;
        }
        if (worst < 0) break;
        rk_model *m = &st->models[worst];
        m->lod.drawn = (uint32_t)complete_from(m, m->lod.drawn + 1);
        total -= cost[worst];
        cost[worst] = (double)off_lod_elements(m, m->lod.drawn) * panes * p.nsPerElement;
        total += cost[worst];
    }
    uint64_t elements = 0;
    p.detail = 1;
    for (uint32_t i = 0; i < n; i++) {
        const rk_model *m = &st->models[i];
        if (!(m->flags & MODEL_LISTED) || !m->lod.levels) continue;
        elements += off_lod_elements(m, m->lod.drawn) * (uint64_t)panes;
        if (m->lod.drawn != 0) p.detail = 0;
    }
    return elements;
}

void orkal_pace_full(rk_state *st)
{
    uint32_t n = st->modelsLoaded < RK_MAX_MODELS ? st->modelsLoaded : RK_MAX_MODELS;
    for (uint32_t i = 0; i < n; i++) {
        rk_model *m = &st->models[i];
        if (!(m->flags & MODEL_LOADED) || !m->lod.levels) continue;
        off_lod_build_level(st, m, 0);
        m->lod.drawn = 0;
    }
}

void orkal_pace_learn(rk_state *st, double ms, uint64_t elements)
{
    // Small frames say more about the fixed cost of a frame than about elements.
    if (elements < 20000 || ms <= 0) return;
    double ns = ms * 1e6 / (double)elements;
    st->pace.nsPerElement = 0.5 * st->pace.nsPerElement + 0.5 * ns;
}

int orkal_frame_part(const rk_state *st, uint32_t part, rk_frame_part *out)
{
    rk_pane panes[4];
    int n = orkal_layout(st->view.viewMode, 2, 2, panes);
    uint32_t models = st->modelsLoaded < RK_MAX_MODELS ? st->modelsLoaded : RK_MAX_MODELS;
    uint32_t u = 0;
    for (int p = 0; p < n; p++) {
        if (panes[p].view == VIEW_NVMCAM) {
            if (u++ == part) return *out = {ORKAL_PART_PHOTO, p, 0, 0}, 1;
            continue;
        }
        for (uint32_t i = 0; i < models; i++) {
            const rk_model *m = &st->models[i];
            if (!(m->flags & MODEL_LISTED) || !m->lod.levels) continue;
            uint32_t pieces = m->lod.level[m->lod.drawn].pieces;
            if (part < u + pieces) return *out = {ORKAL_PART_PIECE, p, i, part - u}, 1;
            u += pieces;
        }
        if (u++ == part) return *out = {ORKAL_PART_PANE_END, p, 0, 0}, 1;
    }
    return 0;
}

// Draws parts of the full-detail frame for a slice; shows it after its last.
static int draw_parts(rk_state *st)
{
    rk_pace &p = st->pace;
    if (p.partDone == 0) {
        orkal_pace_choose(st);
        p.detail = 0;  // not until the last part is shown
    }
    const double start = now(st);
    rk_frame_part part;
    while (orkal_frame_part(st, p.partDone, &part)) {
        orkal_gfx_frame_part(st, p.partDone, p.partDone + 1);
        p.partDone++;
        if (now(st) - start >= ORKAL_WORK_SLICE_MS && orkal_frame_part(st, p.partDone, &part)) return 0;
    }
    orkal_frame_shown();
    p.partDone = 0;
    p.detail = 1;
    return 1;
}

int orkal_pace_work(rk_state *st)
{
    rk_pace &p = st->pace;
    const double start = now(st);
    uint32_t n = st->modelsLoaded < RK_MAX_MODELS ? st->modelsLoaded : RK_MAX_MODELS;
    bool pending = false;
    for (uint32_t i = 0; i < n && !pending; i++) {
        rk_model *m = &st->models[i];
        if (!(m->flags & MODEL_LOADED) || !m->lod.levels) continue;
        while (off_lod_build_piece(st, m)) {
            if (!p.clock || now(st) - start >= ORKAL_WORK_SLICE_MS) {
                pending = true;
                break;
            }
        }
    }
    if (pending || !p.clock) return 0;
    if (!p.detail && now(st) - p.changedAt >= ORKAL_REST_MS) return draw_parts(st);
    return 0;
}
