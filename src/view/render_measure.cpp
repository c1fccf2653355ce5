// Picks, pairs and the measurement list: figures in double from user
// coordinates, texts for the status line and the console, and the CSV file.
#include "view/render_measure.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/orkal.h"
#include "base/orkal_file.h"
#include "base/orkal_math.h"
#include "base/orkal_shift.h"
#include "geom/affine.h"
#include "view/render.h"

// Turns picks, a measured line or a fitted plane into measurement records, keeps the added ones in
// a growing list in the state, and writes them out as text lines or CSV. The measures' last kind
// decides what orkal_measure_add records: a builder fills a blank record, file names are copied
// in, and the record goes to the end of the list. NaN marks a figure that a kind does not have,
// and the CSV leaves that field empty. The list owns the copied names until orkal_measure_clear
// frees them. The columns named here must keep the order in which csv_row writes its fields.
const char ORKAL_MEASURE_CSV_HEADER[] =
    "kind,model,file,x,y,z,model2,file2,x2,y2,z2,length,horizontal,height,bearing,dip,dipdir";

namespace
{

// The user's frame's axes: which coordinate is up, north and east.
struct UserAxes {
    int up, north, east;
};

// With upZ, coordinate 2 is up, 1 north and 0 east; otherwise 1 is up, 0 north and 2 east.
UserAxes user_axes(const rk_state *st)
{
    return st->shift.upZ ? UserAxes{2, 1, 0} : UserAxes{1, 0, 2};
}

// Length, horizontal and vertical parts, bearing and dip of the way from a to b.
void figures(const rk_state *st, const double a[3], const double b[3], rk_measurement *out)
{
    const UserAxes ax = user_axes(st);
    double d[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    out->length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    out->horizontal = std::hypot(d[ax.north], d[ax.east]);
    out->height = d[ax.up];
    // A vertical or zero-length way has no direction on the map, so its bearing is set to 0 rather
    // than computed.
    out->bearing = out->horizontal > 0 ? orkal_dip_direction(d[ax.north], d[ax.east]) : 0.0;
    // Dip is positive downwards, hence the minus: 3 north, 4 east and 5 down give horizontal 5,
    // height -5 and dip 45.
    out->dip = out->length > 0 ? orkal_deg(std::atan2(-d[ax.up], out->horizontal)) : 0.0;
    out->dipDir = std::nan("");
}

// Starts a record with no models, no file names and NaN in every figure, so a builder sets only
// what its kind has. A zero left here instead would read as a measured value.
void blank(rk_measurement *m, uint8_t kind)
{
    *m = rk_measurement{};
    m->kind = kind;
    m->model[0] = m->model[1] = -1;
    for (auto &p : m->p)
        for (double &c : p) c = std::nan("");
    m->length = m->horizontal = m->height = m->bearing = m->dip = m->dipDir = std::nan("");
    m->decimals = 3;
}

// The measured line: its ends where it was drawn, in the user's coordinates.
int line_measurement(const rk_state *st, rk_measurement *out)
{
    double length, dip, dipDir;
    if (!orkal_measure_angles(st, &length, &dip, &dipDir)) return orkal_error((rk_state *)st, "No line measured");
    blank(out, RK_MEASURE_LINE);
    for (int e = 0; e < 2; e++) orkal_point_to_user(st, st->input.measureLine[e], out->p[e]);
    figures(st, out->p[0], out->p[1], out);
    // figures has just set a dip from the two ends and a NaN dipDir; both give way to the pair
    // from orkal_measure_angles, so this must come after it.
    out->dip = dip;
    out->dipDir = dipDir;
    return 1;
}

int plane_measurement(const rk_state *st, rk_measurement *out)
{
    // The plane refers to its model by index, which can be negative or past the loaded models;
    // either counts as the model being gone.
    int k = st->measures.planeModel;
    const rk_model *m = k >= 0 && k < (int)st->modelsLoaded ? &st->models[k] : nullptr;
    float dip, dipDir;
    if (!m || !af_model_plane_angles(m, &dip, &dipDir))
        return orkal_error((rk_state *)st, "The fitted plane has gone with its model");
    // Length, horizontal, height, bearing and the second point stay NaN for a plane.
    blank(out, RK_MEASURE_PLANE);
    out->model[0] = k;
    out->decimals = orkal_model_decimals(m);
    orkal_model_placed_user(st, m, m->planeCenter, out->p[0]);
    out->dip = dip;
    out->dipDir = dipDir;
    return 1;
}

// Copies the names so that a record keeps them independently of the model's own string. An end
// without a model, index -1, gets null.
void file_names(const rk_state *st, rk_measurement *m)
{
    for (int e = 0; e < 2; e++) {
        int k = m->model[e];
        const char *name = k >= 0 && k < RK_MAX_MODELS ? st->models[k].filename : nullptr;
        m->file[e] = name ? strdup(name) : nullptr;
        RK_ALLOC(!name || m->file[e], "(strdup(filename))", "render_measure", __LINE__);
    }
}

const char *kind_name(uint8_t kind)
{
    switch (kind) {
    case RK_MEASURE_PICKS: return "pair";
    case RK_MEASURE_LINE: return "line";
    case RK_MEASURE_PLANE: return "plane";
    default: return "none";
    }
}

// A number as the CSV holds it: empty when there is none.
std::string csv_number(double v, int decimals)
{
    if (!std::isfinite(v)) return "";
    char text[64];
    snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

// A text field, quoted when it holds a separator, a quote or a line end.
std::string csv_text(const char *s)
{
    if (!s) return "";
    std::string t(s);
    if (t.find_first_of(",\"\r\n") == std::string::npos) return t;
    std::string q = "\"";
    for (char ch : t) {
        // A quote inside the field is doubled: a"b becomes "a""b".
        if (ch == '"') q += '"';
        q += ch;
    }
    return q + "\"";
}

// Writes 17 fields: the kind, five for each end, then six figures. Absent values still write their
// comma, so the columns stay aligned whatever the kind.
std::string csv_row(const rk_measurement &m)
{
    std::string row = kind_name(m.kind);
    auto field = [&row](const std::string &f) {
        row += ',';
        row += f;
    };
    for (int e = 0; e < 2; e++) {
        field(m.model[e] >= 0 ? std::to_string(m.model[e]) : std::string());
        field(csv_text(m.file[e]));
        for (double c : m.p[e]) field(csv_number(c, m.decimals));
    }
    for (double f : {m.length, m.horizontal, m.height}) field(csv_number(f, 4));
    for (double f : {m.bearing, m.dip, m.dipDir}) field(csv_number(f, 2));
    row += '\n';
    return row;
}

}  // namespace

void orkal_pick_take(rk_state *st, const rk_pick &p)
{
    rk_measures &ms = st->measures;
    // A third pick starts a new pair instead of replacing one end of the old one.
    if (ms.picked >= 2) ms.picked = 0;
    ms.picks[ms.picked++] = p;
    if (ms.picked == 2) ms.last = RK_MEASURE_PICKS;
}

void orkal_pick_clear(rk_state *st)
{
    st->measures.picked = 0;
    // A line or plane measured since the picks stays ready to be added.
    if (st->measures.last == RK_MEASURE_PICKS) st->measures.last = RK_MEASURE_NONE;
}

void orkal_pick_text(const rk_pick &p, char *out, size_t size)
{
    int d = p.decimals;
    snprintf(out, size, "pick: model %d vertex %u at %.*f %.*f %.*f", p.model, p.vertex, d, p.user[0], d, p.user[1], d,
             p.user[2]);
}

// Returns 0 and leaves out untouched until two picks are held. The file names stay null here;
// orkal_measure_add fills them in.
int orkal_pick_pair(const rk_state *st, rk_measurement *out)
{
    const rk_measures &ms = st->measures;
    if (ms.picked < 2) return 0;
    blank(out, RK_MEASURE_PICKS);
    for (int e = 0; e < 2; e++) {
        out->model[e] = ms.picks[e].model;
        for (int k = 0; k < 3; k++) out->p[e][k] = ms.picks[e].user[k];
    }
    // Both points print with the finer of the two precisions: 2 and 3 decimals give 3.
    out->decimals = std::max(ms.picks[0].decimals, ms.picks[1].decimals);
    figures(st, out->p[0], out->p[1], out);
    return 1;
}

void orkal_pair_text(const rk_measurement &m, char *out, size_t size)
{
    snprintf(out, size, "distance %.3f m, horizontal %.3f m, height %.3f m, bearing %.1f, dip %.1f", m.length,
             m.horizontal, m.height, m.bearing, m.dip);
}

int orkal_measure_add(rk_state *st)
{
    rk_measurement m;
    int ok = 0;
    switch (st->measures.last) {
    case RK_MEASURE_PICKS: ok = orkal_pick_pair(st, &m); break;
    case RK_MEASURE_LINE: ok = line_measurement(st, &m); break;
    case RK_MEASURE_PLANE: ok = plane_measurement(st, &m); break;
    default: return orkal_error(st, "Nothing measured to add: pick two points, measure a line or fit a plane first");
    }
    if (!ok) return 0;
    rk_measures &ms = st->measures;
    if (ms.count == ms.capacity) {
        // Capacity runs 16, 32, 64 and so on; the first realloc gets a null list and so allocates.
        uint32_t cap = ms.capacity ? ms.capacity * 2 : 16;
        auto *grown = (rk_measurement *)realloc(ms.list, (size_t)cap * sizeof(rk_measurement));
        RK_ALLOC(grown, "(realloc(measurements))", "render_measure", __LINE__);
        ms.list = grown;
        ms.capacity = cap;
    }
    // Names are copied only after the builder has succeeded, and the list then takes over the
    // pointers, so the early returns have nothing to free.
    file_names(st, &m);
    ms.list[ms.count++] = m;
    return 1;
}

void orkal_measure_clear(rk_state *st)
{
    rk_measures &ms = st->measures;
    for (uint32_t i = 0; i < ms.count; i++)
        for (char *f : ms.list[i].file) free(f);
    free(ms.list);
    ms.list = nullptr;
    // Zero capacity together with the null list lets the next add start afresh.
    ms.count = ms.capacity = 0;
}

// Counts from 1, as the printed number does; i must lie between 1 and the list's count, since it
// is not checked here.
void orkal_measure_line(const rk_state *st, uint32_t i, char *out, size_t size)
{
    const rk_measurement &m = st->measures.list[i - 1];
    int d = m.decimals;
    int n = snprintf(out, size, "%u %s", i, kind_name(m.kind));
    auto at = [&](int e) {
        // snprintf returns the length it wanted, so n can reach or pass size once the text is cut.
        // Appending stops then, which keeps size - n from wrapping round.
        if (n >= 0 && (size_t)n < size)
            n += snprintf(out + n, size - (size_t)n, " %s%.*f %.*f %.*f", e ? "to " : "at ", d, m.p[e][0], d,
                          m.p[e][1], d, m.p[e][2]);
    };
    at(0);
    // A plane has only its centre; its second point is NaN.
    if (m.kind != RK_MEASURE_PLANE) at(1);
    if (n < 0 || (size_t)n >= size) return;
    if (m.kind == RK_MEASURE_PLANE)
        snprintf(out + n, size - (size_t)n, " dip %.1f dipdir %.1f", m.dip, m.dipDir);
    else if (m.kind == RK_MEASURE_LINE)
        snprintf(out + n, size - (size_t)n, " length %.3f dip %.1f dipdir %.1f", m.length, m.dip, m.dipDir);
    else
        snprintf(out + n, size - (size_t)n, " distance %.3f horizontal %.3f height %.3f bearing %.1f dip %.1f",
                 m.length, m.horizontal, m.height, m.bearing, m.dip);
}

int orkal_measure_save(rk_state *st, const char *path)
{
    // The whole text is built before the file is opened. An empty list gives a file with the
    // header alone.
    std::string text = std::string(ORKAL_MEASURE_CSV_HEADER) + "\n";
    for (uint32_t i = 0; i < st->measures.count; i++) text += csv_row(st->measures.list[i]);
    orkal_file f;
    if (!orkal_file_open(&f, path)) return orkal_error(st, "Cannot write %s: %s", path, strerror(f.err));
    orkal_file_write(&f, text.data(), text.size());
    if (!orkal_file_commit(&f)) return orkal_error(st, "Cannot write %s: %s", path, strerror(f.err));
    return 1;
}
