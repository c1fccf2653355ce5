// Levels of detail: their layout, building a piece at a time, and the level
// a model would be drawn at alone within the frame budget.
#include "model/offloader_lod.h"

#include "base/gfx.h"
#include "model/offloader_list.h"

namespace
{

// Counts what a piece emits, without drawing.
struct count_sink {
    uint64_t vertices = 0;
    void begin(off_prim) {}
    void end() {}
    void color(uint8_t, uint8_t, uint8_t) {}
    void normal(float, float, float) {}
    void vertex(float, float, float) { vertices++; }
};

uint32_t pieces_for(uint64_t n, uint32_t range)
{
    return n ? (uint32_t)((n + range - 1) / range) : 1;
}

} // namespace

double off_lod_keep(uint32_t dec)
{
    if (dec <= 1) return 1.0;
    return (double)(off_dec_threshold(dec) + 1) / 32768.0;
}

int off_lod_plan(rk_model *m)
{
    rk_model_lod before = m->lod;
    const uint64_t n = off_list_count(m);
    const uint32_t piece = (m->flags & MODEL_POINTS) ? OFF_LOD_PIECE_POINTS : OFF_LOD_PIECE_TRIANGLES;
    const uint32_t finest = m->decRate > RK_MAX_DECIMATION ? RK_MAX_DECIMATION : m->decRate;
    rk_model_lod &lod = m->lod;
    lod.levels = 0;
    for (uint32_t k = 0; k < RK_LOD_LEVELS; k++) {
        rk_lod_level &l = lod.level[k];
        // Each coarse level keeps a quarter of the one before; level 1 an
        // eighth of the model's own, since levels 0 and 1 of decimation both
        // keep everything.
        uint32_t dec = k == 0 ? finest : (finest < 1 ? 1 : finest) + 2 * k + 1;
        if (k > 0 && (m->survey || dec > RK_MAX_DECIMATION || (double)n * off_lod_keep(dec) < (double)OFF_LOD_SMALLEST)) break;
        // Coarse pieces walk more elements, each emitting about half a piece.
        uint64_t range = k == 0 ? piece : (uint64_t)piece << (2 * k);
        l.dec = dec;
        l.range = (uint32_t)(range > 0x80000000u ? 0x80000000u : range);
        l.pieces = pieces_for(n, l.range);
        l.built = 0;
        l.elements = 0;
        lod.levels = k + 1;
    }
    for (uint32_t k = lod.levels; k < RK_LOD_LEVELS; k++) {
        lod.level[k].pieces = lod.level[k].built = 0;
        lod.level[k].elements = 0;
    }
    if (lod.drawn >= lod.levels) lod.drawn = lod.levels - 1;
    if (before.levels != lod.levels) return 1;
    for (uint32_t k = 0; k < lod.levels; k++)
        if (before.level[k].pieces != lod.level[k].pieces) return 1;
    return 0;
}

uint64_t off_lod_elements(const rk_model *m, uint32_t level)
{
    const rk_lod_level &l = m->lod.level[level];
    if (l.built == l.pieces && l.pieces) return l.elements;
    return (uint64_t)((double)off_list_count(m) * off_lod_keep(l.dec));
}

bool off_lod_complete(const rk_model *m, uint32_t level)
{
    return level < m->lod.levels && m->lod.level[level].pieces && m->lod.level[level].built == m->lod.level[level].pieces;
}

static void build_one(rk_state *st, rk_model *m, uint32_t level)
{
    rk_lod_level &l = m->lod.level[level];
    count_sink count;
    off_list_walk_piece(m, level, l.built, count);
    orkal_gfx_relist(st, m, level, l.built);
    l.elements += (m->flags & MODEL_POINTS) ? count.vertices : count.vertices / 3;
    l.built++;
}

int off_lod_build_piece(rk_state *st, rk_model *m)
{
    for (uint32_t k = m->lod.levels; k-- > 0;)
        if (m->lod.level[k].built < m->lod.level[k].pieces) {
            build_one(st, m, k);
            return 1;
        }
    return 0;
}

void off_lod_build_level(rk_state *st, rk_model *m, uint32_t level)
{
    while (m->lod.level[level].built < m->lod.level[level].pieces) build_one(st, m, level);
}

uint32_t off_lod_fitting(const rk_state *st, const rk_model *m)
{
    if (st->pace.frameBudget <= 0.0f || m->lod.levels == 0) return 0;
    const double budgetNs = (double)st->pace.frameBudget * 1e6;
    for (uint32_t k = 0; k < m->lod.levels; k++)
        if ((double)off_lod_elements(m, k) * st->pace.nsPerElement <= budgetNs) return k;
    return m->lod.levels - 1;
}
