// Surveys once read: finding stations by name or by place, what a leg or a
// station is called in words, the colours legs are drawn in, and the
// corners of the passage walls (model/survey.h).
#include "model/survey.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "base/orkal.h"
#include "base/orkal_shift.h"

namespace
{

// The view points straight into the survey's shared names buffer at the station's offset and
// length, so it copies nothing. It holds only while that buffer stays alive and unchanged.
std::string_view name_of(const rk_survey &s, const survey_station &t)
{
    return std::string_view(s.names.data() + t.name, t.nameLen);
}

// Whether `name` is `query` or ends in "." + query: a suffix of whole levels.
bool suffix_match(std::string_view name, std::string_view query)
{
    // The length test has to come first, since it keeps the subtraction from wrapping below zero.
    // On line two the dot rule makes "upper.3" and "3" match "cave.upper.3", while "3" does not
    // match "cave.13".
    if (name.size() < query.size() || name.compare(name.size() - query.size(), query.size(), query) != 0) return false;
    return name.size() == query.size() || name[name.size() - query.size() - 1] == '.';
}

// Levenshtein distance: the fewest single-character insertions, deletions and replacements that
// turn one name into the other. One row of the table is kept and overwritten for each character of
// `a`, so memory grows with `b` alone.
size_t edit_distance(std::string_view a, std::string_view b)
{
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++) row[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        // `diag` carries the value from the row above and one column left, which the write to
        // row[j] would otherwise have destroyed by the time the next column needs it.
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); j++) {
            size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] != b[j - 1])});
            diag = up;
        }
    }
    return row[b.size()];
}

// The tail of `name` with as many levels as `query` has.
std::string_view same_levels(std::string_view name, std::string_view query)
{
    // Each pass steps back over one dot. For query "b.3" and name "cave.a.3" there are two levels,
    // so `at` goes 8, 6, 4 and the tail is "a.3". A name with too few levels runs out of dots and
    // comes back whole.
    size_t levels = (size_t)std::count(query.begin(), query.end(), '.') + 1, at = name.size();
    while (levels-- && at != std::string_view::npos && at > 0) at = name.rfind('.', at - 1);
    return at == std::string_view::npos || at == 0 ? name : name.substr(at + 1);
}

// Up to five names closest to `query`, as "a, b, c".
std::string close_names(const rk_survey &s, std::string_view query)
{
    std::vector<std::pair<size_t, uint32_t>> scored;
    for (uint32_t i = 0; i < s.stations.size(); i++) {
        std::string_view n = name_of(s, s.stations[i]);
        if (n.empty()) continue;
        // Comparing equal depths keeps a long prefix, which the user left out, from counting as
        // edits. Pairs sort by distance and then by index, so ties go to the earlier station.
        scored.push_back({edit_distance(same_levels(n, query), query), i});
    }
    size_t k = std::min<size_t>(5, scored.size());
    std::partial_sort(scored.begin(), scored.begin() + (ptrdiff_t)k, scored.end());
    std::string out;
    for (size_t i = 0; i < k; i++) {
        if (i) out += ", ";
        out += name_of(s, s.stations[scored[i].second]);
    }
    return out;
}

// The horizontal unit vector to the right of direction `d`, with z up: heading (0, 1, 0) gives (1,
// 0, 0). A vertical or zero direction has no right side and gives zeros, which the caller must
// handle.
void normalised_right(const double d[3], double out[3])
{
    double x = d[1], y = -d[0], n = std::hypot(x, y);  // d x (0, 0, 1)
    out[0] = n > 0 ? x / n : 0, out[1] = n > 0 ? y / n : 0, out[2] = 0;
}

}  // namespace

// Looks for a full name first and then for a unique suffix, returning a station index. Failures go
// through orkal_error, with the candidates or the closest names in the message.
int survey_find(rk_state *st, const rk_model *m, const char *name)
{
    const rk_survey *s = m->survey;
    if (!s) return orkal_error(st, "%s is not a survey", m->filename ? m->filename : "The model") - 1;
    std::string_view query(name);
    if (query.empty()) return orkal_error(st, "A station needs a name") - 1;
    int found = -1;
    std::vector<uint32_t> matches;
    for (uint32_t i = 0; i < s->stations.size(); i++) {
        std::string_view n = name_of(*s, s->stations[i]);
        // An exact name wins at once, even if earlier stations matched by suffix, so a short full
        // name can't be made ambiguous by longer ones.
        if (n == query) return (int)i;
        if (suffix_match(n, query)) matches.push_back(i);
    }
    // Equated names of one point are one station to the walker.
    bool several = false;
    // Matches are compared by vertex, not by name, and the first one in station order is returned
    // when they all share a vertex.
    for (uint32_t i : matches) {
        if (found < 0) found = (int)i;
        else if (s->stations[i].vertex != s->stations[(size_t)found].vertex) several = true;
    }
    if (found >= 0 && !several) return found;
    if (several) {
        std::string some;
        for (size_t i = 0; i < matches.size() && i < 5; i++) {
            if (i) some += ", ";
            some += name_of(*s, s->stations[matches[i]]);
        }
        return orkal_error(st, "Station %s is ambiguous in %s: %zu stations end so (%s%s)", name,
                           m->filename ? m->filename : "the survey", matches.size(), some.c_str(),
                           matches.size() > 5 ? ", ..." : "") - 1;
    }
    std::string close = close_names(*s, query);
    return orkal_error(st, "No station %s in %s%s%s", name, m->filename ? m->filename : "the survey",
                       close.empty() ? "" : "; close: ", close.c_str()) - 1;
}

// `station` must be a valid index of a model that has a survey, as nothing is checked here.
// `scene` comes from the column-major model matrix, with the translation in elements 12 to 14;
// `user` may be null and is worked out from the stored coordinates.
void survey_station_place(const rk_state *st, const rk_model *m, int station, float scene[3], double user[3])
{
    const rk_vertex &v = m->v[m->survey->stations[(size_t)station].vertex];
    const float stored[3] = {v.x, v.y, v.z};
    const rk_affine a = orkal_model_matrix(m);
    for (int r = 0; r < 3; r++) scene[r] = a.m[r] * v.x + a.m[4 + r] * v.y + a.m[8 + r] * v.z + a.m[12 + r];
    if (user) orkal_model_placed_user(st, m, stored, user);
}

// Searches the loaded surveys for the named station closest to scene point `p`. Squared distances
// are enough for comparing, so the root is taken once at the end; on a tie the first station met
// stays.
int survey_nearest(const rk_state *st, const float p[3], int *model, int *station, double *distance)
{
    double best = INFINITY;
    for (uint32_t k = 0; k < st->modelsLoaded && k < RK_MAX_MODELS; k++) {
        const rk_model *m = &st->models[k];
        if (!m->survey || !m->v) continue;
        const rk_affine a = orkal_model_matrix(m);
        const auto &sts = m->survey->stations;
        for (uint32_t i = 0; i < sts.size(); i++) {
            if (!sts[i].nameLen) continue;
            const rk_vertex &v = m->v[sts[i].vertex];
            double d2 = 0;
            for (int r = 0; r < 3; r++) {
                double c = a.m[r] * v.x + a.m[4 + r] * v.y + a.m[8 + r] * v.z + a.m[12 + r] - p[r];
                d2 += c * c;
            }
            if (d2 < best) best = d2, *model = (int)k, *station = (int)i;
        }
    }
    // With no candidate the result is 0 and none of the three outputs has been written.
    if (!(best < INFINITY)) return 0;
    *distance = std::sqrt(best);
    return 1;
}

// Bit b selects words[b], so flags 5 (bits 0 and 2) give "surface entrance". Bit 7 has no word,
// and flags without any word give "-".
std::string survey_flag_words(uint8_t flags)
{
    static const char *const words[7] = {"surface", "underground", "entrance", "exported", "fixed", "anonymous", "wall"};
    std::string out;
    for (int b = 0; b < 7; b++)
        if (flags & (1u << b)) {
            if (!out.empty()) out += ' ';
            out += words[b];
        }
    return out.empty() ? "-" : out;
}

// A leg can carry several flags, and the order of the tests decides: a splay that is also a
// duplicate is "splay". survey_leg_colour ranks them the same way.
const char *survey_leg_kind(const survey_leg &l)
{
    if (l.flags & SURVEY_LEG_SPLAY) return "splay";
    if (l.flags & SURVEY_LEG_DUPLICATE) return "duplicate";
    if (l.flags & SURVEY_LEG_SURFACE) return "surface";
    if (l.style == SURVEY_STYLE_NOSURVEY) return "nosurvey";
    return "underground";
}

// Looks along the first leg, in stored order, that leads away from the station. Angles are in
// radians in scene space, where y is up: an offset of (0, 0, 2) gives yaw pi/2 and pitch 0.
// Without a usable leg it returns false and leaves both outputs alone.
bool survey_station_facing(const rk_state *st, const rk_model *m, int station, float *yaw, float *pitch)
{
    const rk_survey &s = *m->survey;
    const uint32_t at = s.stations[(size_t)station].vertex;
    for (const survey_leg &l : s.legs) {
        // Legs are matched by vertex, so a station with an equated name finds the same legs. A leg
        // from a vertex to itself has no direction.
        if ((l.from != at && l.to != at) || l.from == l.to) continue;
        const uint32_t other = l.from == at ? l.to : l.from;
        float a[3], b[3];
        survey_station_place(st, m, station, a, nullptr);
        const rk_affine t = orkal_model_matrix(m);
        const rk_vertex &v = m->v[other];
        for (int r = 0; r < 3; r++) b[r] = t.m[r] * v.x + t.m[4 + r] * v.y + t.m[8 + r] * v.z + t.m[12 + r];
        const double dx = b[0] - a[0], dy = b[1] - a[1], dz = b[2] - a[2];
        const double len = std::sqrt(dx * dx + dy * dy + dz * dz);
        // Distinct vertices can still share a place; skipping them avoids dividing by zero below.
        // Written this way, the test also rejects NaN.
        if (!(len > 0)) continue;
        *yaw = (float)std::atan2(dz, dx);
        *pitch = (float)std::asin(std::clamp(dy / len, -1.0, 1.0));
        return true;
    }
    return false;
}

// Writes four corners per station, so `corners` needs room for 4 * n points. Seen along the line
// they run left-up, right-up, right-down, left-down. Heading (0, 1, 0) from the origin with left
// 1, right 2, up 3, down 1 gives (-1, 0, 3), (2, 0, 3), (2, 0, -1), (-1, 0, -1).
void survey_wall_corners(const double (*p)[3], const float (*lrud)[4], size_t n, double (*corners)[3])
{
    // Serves until some leg has a horizontal direction, as with a shaft at the start or a single
    // station.
    double right[3] = {1, 0, 0};
    for (size_t i = 0; i < n; i++) {
        double r[3] = {0, 0, 0}, d[3];
        if (i + 1 < n) {
            for (int k = 0; k < 3; k++) d[k] = p[i + 1][k] - p[i][k];
            normalised_right(d, r);
        }
        if (i > 0) {
            double before[3];
            for (int k = 0; k < 3; k++) d[k] = p[i][k] - p[i - 1][k];
            normalised_right(d, before);
            // Adding the unit rights of both legs turns the section halfway through a bend: (1, 0)
            // and (0, -1) point it along (0.707, -0.707) once normalised.
            for (int k = 0; k < 3; k++) r[k] += before[k];
        }
        double len = std::hypot(r[0], r[1]);
        // The sum vanishes when both legs are vertical or when the line doubles straight back.
        if (len > 1e-9) right[0] = r[0] / len, right[1] = r[1] / len;  // else the one before stays
        const double L = lrud[i][0], R = lrud[i][1], U = lrud[i][2], D = lrud[i][3];
        double *c = corners[4 * i];
        const double side[4] = {-L, R, R, -L}, rise[4] = {U, U, -D, -D};
        for (int q = 0; q < 4; q++) {
            c[3 * q + 0] = p[i][0] + side[q] * right[0];
            c[3 * q + 1] = p[i][1] + side[q] * right[1];
            c[3 * q + 2] = p[i][2] + rise[q];
        }
    }
}

// Each flag can hide the leg by itself, so a surface splay needs both switches on.
bool survey_leg_shown(const rk_survey &s, const survey_leg &l)
{
    if ((l.flags & SURVEY_LEG_SPLAY) && !(s.show & SURVEY_SHOW_SPLAYS)) return false;
    if ((l.flags & SURVEY_LEG_SURFACE) && !(s.show & SURVEY_SHOW_SURFACE)) return false;
    if ((l.flags & SURVEY_LEG_DUPLICATE) && !(s.show & SURVEY_SHOW_DUPLICATES)) return false;
    return true;
}

void survey_leg_colour(const rk_survey &s, uint32_t leg, uint8_t rgb[3])
{
    auto set = [&](uint8_t r, uint8_t g, uint8_t b) { rgb[0] = r, rgb[1] = g, rgb[2] = b; };
    // Legs without a wall entry fall through to the colours by kind.
    if (s.colour == SURVEY_COLOUR_DISTANCE && leg < s.wall.size()) {
        const survey_leg_wall &w = s.wall[leg];
        if (w.inside < 0.5f) return set(255, 40, 40);  // outside the scan: a blunder or passage not scanned
        // Close to a wall cyan, through green, to yellow at 3 m and more.
        float t = std::clamp(w.nearest / 3.0f, 0.0f, 1.0f);
        // At 0.75 m `t` is 0.25 and blue is 127; at 1.5 m the next branch takes over with pure
        // green, so the two ramps meet without a jump.
        if (t < 0.5f) return set(0, 255, (uint8_t)(255 * (1 - 2 * t)));
        return set((uint8_t)(255 * (2 * t - 1)), 255, 0);
    }
    const survey_leg &l = s.legs[leg];
    if (l.flags & SURVEY_LEG_SPLAY) return set(110, 110, 110);
    if (l.flags & SURVEY_LEG_DUPLICATE) return set(190, 120, 255);
    if (l.flags & SURVEY_LEG_SURFACE) return set(70, 210, 70);
    if (l.style == SURVEY_STYLE_NOSURVEY) return set(255, 60, 60);
    set(255, 255, 255);
}
