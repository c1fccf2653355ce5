// Legs against a scan: how far the centreline runs from the scanned walls,
// and whether the scan encloses it at all. The scan's points (as it lies
// now) are sorted into cubic cells; a sample of a leg finds its nearest
// point by searching rings of cells outwards, and counts as enclosed when
// rays across the leg (up, down, both sides and the four diagonals between)
// each meet an occupied cell within the reach. A leg through unscanned
// passage or through rock (a blunder) has open sides.
#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <vector>

#include "base/orkal.h"
#include "base/orkal_shift.h"
#include "model/survey.h"

namespace
{

constexpr float CELL = 0.5f;       // metres: a cell of the scan's grid
constexpr int RAYS = 8;
constexpr int ENCLOSED_RAYS = 7;   // of RAYS that must meet the scan

struct Grid {
    std::unordered_map<uint64_t, std::pair<uint32_t, uint32_t>> cells;  // first point, count
    std::vector<float> xyz;        // the points, 3 floats each, cell by cell
};

uint64_t key(int64_t i, int64_t j, int64_t k)
{
    return (uint64_t)(i & 0x1FFFFF) << 42 | (uint64_t)(j & 0x1FFFFF) << 21 | (uint64_t)(k & 0x1FFFFF);
}

int64_t cell_of(float v) { return (int64_t)std::floor(v / CELL); }

void placed(const rk_affine &a, const rk_vertex &v, float out[3])
{
    for (int r = 0; r < 3; r++) out[r] = a.m[r] * v.x + a.m[4 + r] * v.y + a.m[8 + r] * v.z + a.m[12 + r];
}

void build_grid(const rk_model *scan, Grid *g)
{
    const rk_affine a = orkal_model_matrix(scan);
    std::vector<std::pair<uint64_t, uint32_t>> order;
    std::vector<float> p;
    p.reserve((size_t)scan->nv * 3);
    for (uint32_t i = 0; i < scan->nv; i++) {
        if (scan->dv && rk_bit(scan->dv, i)) continue;
        float q[3];
        placed(a, scan->v[i], q);
        order.push_back({key(cell_of(q[0]), cell_of(q[1]), cell_of(q[2])), (uint32_t)(p.size() / 3)});
        p.insert(p.end(), q, q + 3);
    }
    std::sort(order.begin(), order.end());
    g->xyz.resize(p.size());
    for (size_t i = 0; i < order.size(); i++) {
        std::copy_n(&p[3 * (size_t)order[i].second], 3, &g->xyz[3 * i]);
        auto [it, added] = g->cells.try_emplace(order[i].first, (uint32_t)i, 0u);
        it->second.second++;
    }
}

bool occupied(const Grid &g, const float q[3])
{
    return g.cells.count(key(cell_of(q[0]), cell_of(q[1]), cell_of(q[2]))) != 0;
}

// Distance to the nearest point, searching rings of cells out to `reach`.
float nearest(const Grid &g, const float q[3], float reach)
{
    const int64_t c[3] = {cell_of(q[0]), cell_of(q[1]), cell_of(q[2])};
    float best2 = INFINITY;
    const int rings = (int)std::ceil(reach / CELL);
    for (int r = 0; r <= rings; r++) {
        // Every point of ring r lies at least (r - 1) cells away.
        if (r > 0 && (float)(r - 1) * CELL * (float)(r - 1) * CELL > best2) break;
        for (int64_t i = -r; i <= r; i++)
            for (int64_t j = -r; j <= r; j++)
                for (int64_t k = -r; k <= r; k++) {
                    if (std::max({std::llabs(i), std::llabs(j), std::llabs(k)}) != r) continue;
                    auto it = g.cells.find(key(c[0] + i, c[1] + j, c[2] + k));
                    if (it == g.cells.end()) continue;
                    for (uint32_t n = 0; n < it->second.second; n++) {
                        const float *p = &g.xyz[3 * (size_t)(it->second.first + n)];
                        const float dx = p[0] - q[0], dy = p[1] - q[1], dz = p[2] - q[2];
                        best2 = std::min(best2, dx * dx + dy * dy + dz * dz);
                    }
                }
    }
    return std::sqrt(best2);
}

// Whether rays across direction d (scene axes, y up) from q meet the scan.
bool enclosed(const Grid &g, const float q[3], const float d[3], float reach)
{
    // Sideways: horizontal and across the leg; a vertical leg takes north.
    float sx = -d[2], sz = d[0], n = std::sqrt(sx * sx + sz * sz);
    if (n < 1e-6f) sx = 1, sz = 0, n = 1;
    sx /= n, sz /= n;
    int met = 0;
    for (int r = 0; r < RAYS; r++) {
        const float a = (float)r * 6.2831853f / RAYS, side = std::cos(a), up = std::sin(a);
        const float dir[3] = {side * sx, up, side * sz};
        for (float t = 0; t <= reach; t += CELL * 0.5f) {
            const float p[3] = {q[0] + t * dir[0], q[1] + t * dir[1], q[2] + t * dir[2]};
            if (occupied(g, p)) {
                met++;
                break;
            }
        }
    }
    return met >= ENCLOSED_RAYS;
}

}  // namespace

int survey_distance(rk_state *st, rk_model *m, const rk_model *scan, float step, float reach)
{
    if (!scan->v || !scan->nv) return orkal_error(st, "The scan has no points to measure the legs against");
    Grid g;
    build_grid(scan, &g);
    if (g.cells.empty()) return orkal_error(st, "Every point of the scan is deleted");
    rk_survey &s = *m->survey;
    const rk_affine a = orkal_model_matrix(m);
    s.wall.assign(s.legs.size(), survey_leg_wall{0, 0});
    for (size_t i = 0; i < s.legs.size(); i++) {
        float p0[3], p1[3], d[3];
        placed(a, m->v[s.legs[i].from], p0);
        placed(a, m->v[s.legs[i].to], p1);
        for (int k = 0; k < 3; k++) d[k] = p1[k] - p0[k];
        const float len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        const int samples = std::max(2, (int)std::ceil(len / step) + 1);
        double sum = 0;
        int inside = 0;
        for (int k = 0; k < samples; k++) {
            const float t = (float)k / (float)(samples - 1);
            const float q[3] = {p0[0] + t * d[0], p0[1] + t * d[1], p0[2] + t * d[2]};
            sum += std::min(nearest(g, q, reach), reach);
            inside += enclosed(g, q, d, reach);
        }
        s.wall[i] = {(float)(sum / samples), (float)inside / (float)samples};
    }
    return 1;
}
