// Station crosses and names on screen (view/render_survey.h).
#include "view/render_survey.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_map>

#include "model/survey.h"
#include "view/render_select.h"

namespace
{

// One station position seen in the pane.
struct Seen {
    float x, y, depth, eye;  // pane pixels from the bottom-left, window depth, metres before the eye
    uint8_t flags;           // of every name at the position
    int station;             // a named station there, -1 none
    int model;
};

// Takes only a vertex before the eye and inside the clip volume, testing against cw before any
// division. It fills the position fields alone; seen_of adds flags, station and model. A vertex
// with cx = 0 in a pane 800 pixels wide lands at x = 400.
bool project(const rk_projector &p, const rk_vertex &v, Seen *s)
{
    const float(*r)[4] = p.row;
    const float cw = r[3][0] * v.x + r[3][1] * v.y + r[3][2] * v.z + r[3][3];
    if (!(cw > 0.0f)) return false;
    const float cx = r[0][0] * v.x + r[0][1] * v.y + r[0][2] * v.z + r[0][3];
    const float cy = r[1][0] * v.x + r[1][1] * v.y + r[1][2] * v.z + r[1][3];
    const float cz = r[2][0] * v.x + r[2][1] * v.y + r[2][2] * v.z + r[2][3];
    if (!(std::fabs(cx) <= cw && std::fabs(cy) <= cw && std::fabs(cz) <= cw)) return false;
    s->x = (cx / cw + 1.0f) * 0.5f * p.width;
    s->y = (cy / cw + 1.0f) * 0.5f * p.height;
    s->depth = (cz / cw + 1.0f) * 0.5f;
    // depthScale is 0 in the perspective view, where cw itself is the distance; in the other views
    // cz has to be scaled back by the clip depth.
    s->eye = p.depthScale > 0.0f ? cz * p.depthScale : cw;
    return true;
}

// Every station position of model k shown in the pane, one per position.
void seen_of(const rk_state *st, const rk_pane &pane, int k, std::vector<Seen> *out)
{
    const rk_model *m = &st->models[k];
    const rk_survey &s = *m->survey;
    rk_projector p;
    orkal_projector(st, pane, m, &p);
    // Vertex number to index in *out. An index stays good when push_back moves the elements, and
    // the map lives for one model because vertex numbers repeat between models.
    std::unordered_map<uint32_t, size_t> at;
    for (size_t i = 0; i < s.stations.size(); i++) {
        const survey_station &t = s.stations[i];
        // Splay ends go with their splays.
        if ((t.flags & (SURVEY_ST_ANON | SURVEY_ST_WALL)) && !(s.show & SURVEY_SHOW_SPLAYS)) continue;
        if (rk_bit(m->dv, t.vertex)) continue;
        auto found = at.find(t.vertex);
        if (found != at.end()) {
            Seen &e = (*out)[found->second];
            // Flags gather from every station at the position, so an entrance shows whichever
            // station came first; the name stays that of the first named one.
            e.flags |= t.flags;
            if (e.station < 0 && t.nameLen) e.station = (int)i;
            continue;
        }
        Seen e;
        if (!project(p, m->v[t.vertex], &e)) continue;
        e.flags = t.flags, e.station = t.nameLen ? (int)i : -1, e.model = k;
        at.emplace(t.vertex, out->size());
        out->push_back(e);
    }
}

// Merged flags can hold both bits; the entrance wins over the fixed point.
uint8_t kind_of(uint8_t flags)
{
    if (flags & SURVEY_ST_ENTRANCE) return ORKAL_MARK_ENTRANCE;
    if (flags & SURVEY_ST_FIXED) return ORKAL_MARK_FIXED;
    return ORKAL_MARK_STATION;
}

// The nearest of `seen` in each cell of w x h pixels (those `want` takes).
template <class Want> std::vector<size_t> thinned(const std::vector<Seen> &seen, int w, int h, Want want)
{
    std::unordered_map<uint64_t, size_t> cell;
    for (size_t i = 0; i < seen.size(); i++) {
        if (!want(seen[i])) continue;
        // Column in the high half, row in the low half: x = 130 with w = 60 gives column 2.
        // project lets no negative x or y through, so the cast rounds down.
        const uint64_t key = (uint64_t)(uint32_t)(int)(seen[i].x / (float)w) << 32 | (uint32_t)(int)(seen[i].y / (float)h);
        auto [it, added] = cell.try_emplace(key, i);
        // At equal distance the earlier one stays, which keeps the choice steady.
        if (!added && seen[i].eye < seen[it->second].eye) it->second = i;
    }
    std::vector<size_t> kept;
    kept.reserve(cell.size());
    for (const auto &c : cell) kept.push_back(c.second);
    std::sort(kept.begin(), kept.end());  // the same order from frame to frame
    return kept;
}

// "a.b.12" gives "12"; a name without a dot comes back whole.
std::string last_level(const rk_survey &s, const survey_station &t)
{
    std::string name = survey_name(s, t);
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(dot + 1);
}

}  // namespace

// Crosses come first, with empty names, then the names. The two are thinned separately, so a name
// can appear where the cross gave way to a nearer one.
void orkal_survey_marks(const rk_state *st, const rk_pane &pane, std::vector<rk_survey_mark> *out)
{
    out->clear();
    std::vector<Seen> seen;
    for (uint32_t k = 0; k < st->modelsLoaded && k < RK_MAX_MODELS; k++) {
        const rk_model *m = &st->models[k];
        if (m->survey && orkal_model_drawn(m) && (m->survey->show & SURVEY_SHOW_STATIONS)) seen_of(st, pane, (int)k, &seen);
    }
    if (seen.empty()) return;
    for (size_t i : thinned(seen, ORKAL_MARK_CELL, ORKAL_MARK_CELL, [](const Seen &) { return true; }))
        out->push_back({seen[i].x, seen[i].y, seen[i].depth, kind_of(seen[i].flags), std::string()});
    int nearModel = -1, nearStation = -1;
    double distance;
    const float eye[3] = {st->cam.x, st->cam.y, st->cam.z};
    survey_nearest(st, eye, &nearModel, &nearStation, &distance);
    const int nameW = std::max(ORKAL_NAME_CELL_MIN, pane.width / 10);
    // Tested before a cell is filled, so a nearer station without a name to show cannot push out a
    // named one.
    auto named = [&](const Seen &e) {
        return e.station >= 0 && (st->models[e.model].survey->show & SURVEY_SHOW_NAMES);
    };
    for (size_t i : thinned(seen, nameW, ORKAL_NAME_CELL_H, named)) {
        const Seen &e = seen[i];
        const rk_survey &s = *st->models[e.model].survey;
        const survey_station &t = s.stations[(size_t)e.station];
        // Compares vertices, as several stations can share one position and e.station is just the
        // first named. While nearModel is -1 no model matches, and nearStation is not used as an
        // index.
        const bool nearest = e.model == nearModel && s.stations[(size_t)nearStation].vertex == t.vertex;
        out->push_back({e.x, e.y, e.depth, kind_of(e.flags), nearest ? survey_name(s, t) : last_level(s, t)});
    }
}

bool orkal_survey_nearest_text(const rk_state *st, char *out, size_t size)
{
    int model, station;
    double distance;
    const float eye[3] = {st->cam.x, st->cam.y, st->cam.z};
    // Emptied before the search, so a caller that gets false still holds a valid string, given a
    // size above 0.
    if (size) out[0] = 0;
    if (!survey_nearest(st, eye, &model, &station, &distance)) return false;
    const rk_survey &s = *st->models[model].survey;
    snprintf(out, size, "station %s %.2f", survey_name(s, s.stations[(size_t)station]).c_str(), distance);
    return true;
}
