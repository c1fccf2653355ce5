// The survey commands: "camera go station NAME", "model N survey list
// stations|legs", "model N survey show|hide PART", "model N survey colour
// kind|distance", "model N survey distance M" and "model N point P set-to
// station NAME". Lines are answered in the user's coordinates with the
// file's two decimals (centimetres), so that scripts can hold them against
// dump3d's.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/orkal.h"
#include "base/orkal_shift.h"
#include "cli/cli.h"
#include "cli/clidata.h"
#include "cmd/cliexec.h"
#include "model/offloader.h"
#include "model/survey.h"
#include "view/render.h"

// The command's values are the survey's own bits.
constexpr bool same(unsigned a, unsigned b) { return a == b; }
// cl_exec_model_survey puts the parsed part straight into the survey's show bits, with no table
// between them. If either set of constants changes alone, the build stops here instead of the
// command switching the wrong part.
static_assert(same(CMDV_PART_SPLAYS, SURVEY_SHOW_SPLAYS) && same(CMDV_PART_SURFACE, SURVEY_SHOW_SURFACE) &&
              same(CMDV_PART_DUPLICATES, SURVEY_SHOW_DUPLICATES) && same(CMDV_PART_STATIONS, SURVEY_SHOW_STATIONS) &&
              same(CMDV_PART_NAMES, SURVEY_SHOW_NAMES));
// The parsed colour is likewise stored as it comes in the survey's colour.
static_assert(same(CMDV_COLOUR_KIND, SURVEY_COLOUR_KIND) && same(CMDV_COLOUR_DISTANCE, SURVEY_COLOUR_DISTANCE));

namespace
{

constexpr float SAMPLE_STEP = 0.5f;   // metres between a leg's samples against a scan
constexpr float WALL_REACH = 15.0f;   // metres a leg's sample looks for the scan's walls

bool has(cli *c, unsigned code) { return cli_token(c, code) != nullptr; }

// The station of that name in the first survey loaded that has it: 1 with
// *model and *station; 0 with the first survey's message when none has it.
int find_station(rk_state *st, const char *name, int *model, int *station)
{
    int first = -1;
    // A later survey's failed search can overwrite errorText, so the first message is kept here.
    // When models 0 and 2 are surveys and both lack the name, the user reads what was said about
    // model 0.
    char why[sizeof st->errorText] = "";
    for (uint32_t k = 0; k < st->modelsLoaded && k < RK_MAX_MODELS; k++) {
        if (!st->models[k].survey) continue;
        int found = survey_find(st, &st->models[k], name);
        if (found >= 0) {
            *model = (int)k, *station = found;
            return 1;
        }
        if (first < 0) first = (int)k, memcpy(why, st->errorText, sizeof why);
    }
    if (first < 0) return orkal_error(st, "No survey is loaded: load a .3d file to find station %s", name);
    // Puts the first survey's message back where the callers read it.
    memcpy(st->errorText, why, sizeof why);
    return 0;
}

void list_stations(cli *c, const rk_state *st, const rk_model *m)
{
    const rk_survey &s = *m->survey;
    for (size_t i = 0; i < s.stations.size(); i++) {
        float scene[3];
        double u[3];
        survey_station_place(st, m, (int)i, scene, u);
        const std::string name = survey_name(s, s.stations[i]);
        // An unnamed station is listed as "[]", so that the coordinates stay in the same columns
        // for a script that splits on blanks.
        cli_printf(c, "%s %.2f %.2f %.2f %s\r\n", name.empty() ? "[]" : name.c_str(), u[0], u[1], u[2],
                   survey_flag_words(s.stations[i].flags).c_str());
    }
}

void list_legs(cli *c, const rk_state *st, const rk_model *m)
{
    // A leg holds two indexes into the model's vertices, not positions. Its ends are looked up
    // there and then placed through the model, so a moved survey lists its legs where they now
    // lie.
    for (const survey_leg &l : m->survey->legs) {
        double a[3], b[3];
        const float from[3] = {m->v[l.from].x, m->v[l.from].y, m->v[l.from].z};
        const float to[3] = {m->v[l.to].x, m->v[l.to].y, m->v[l.to].z};
        orkal_model_placed_user(st, m, from, a);
        orkal_model_placed_user(st, m, to, b);
        cli_printf(c, "%.2f %.2f %.2f %.2f %.2f %.2f %s\r\n", a[0], a[1], a[2], b[0], b[1], b[2], survey_leg_kind(l));
    }
}

// The legs against the scan's walls: one line per leg the scan does not
// enclose, then the figures of those it does.
void report_distance(cli *c, rk_state *st, long n, long scanModel)
{
    // n must already be the index of a loaded survey; only scanModel is checked below.
    rk_model *m = &st->models[n];
    // A command without a scan number arrives as -1 and is refused here, as is measuring a survey
    // against itself.
    if (scanModel < 0 || scanModel >= (long)st->modelsLoaded || scanModel == n) {
        cl_fail(c, "Model %ld is not a loaded scan to measure survey %ld against", scanModel, n);
        return;
    }
    // Success leaves one entry in wall for each leg, in the order of legs; the loop below pairs
    // the two by index.
    if (!survey_distance(st, m, &st->models[scanModel], SAMPLE_STEP, WALL_REACH)) {
        cl_fail(c, "%s", st->errorText);
        return;
    }
    const rk_survey &s = *m->survey;
    std::vector<float> near;
    uint32_t outside = 0, checked = 0;
    for (size_t i = 0; i < s.legs.size(); i++) {
        const survey_leg &l = s.legs[i];
        if (l.flags & (SURVEY_LEG_SPLAY | SURVEY_LEG_SURFACE)) continue;  // they end on the wall, or run outside
        checked++;
        const survey_leg_wall &w = s.wall[i];
        // inside is the enclosed share of the leg, from 0 to 1. A share of 0.5 counts as inside
        // and adds its wall distance to the figures; 0.49 counts as outside and gets a line saying
        // 49%.
        if (w.inside >= 0.5f) {
            near.push_back(w.nearest);
            continue;
        }
        outside++;
        double a[3], b[3];
        const float from[3] = {m->v[l.from].x, m->v[l.from].y, m->v[l.from].z};
        const float to[3] = {m->v[l.to].x, m->v[l.to].y, m->v[l.to].z};
        orkal_model_placed_user(st, m, from, a);
        orkal_model_placed_user(st, m, to, b);
        // The survey's name is a stretch of the shared names text, given by start and length, so
        // it is printed with an explicit length and not up to a terminator.
        cli_printf(c, "outside %.2f %.2f %.2f %.2f %.2f %.2f %.*s enclosed %.0f%% wall %.2f\r\n", a[0], a[1], a[2],
                   b[0], b[1], b[2], (int)l.surveyLen, s.names.data() + l.survey, 100.0 * w.inside, w.nearest);
    }
    double mean = 0, median = 0, most = 0;
    // With no leg inside, the three figures stay 0; the division and the access to the last
    // element need at least one value.
    if (!near.empty()) {
        std::sort(near.begin(), near.end());
        for (float d : near) mean += d;
        mean /= (double)near.size();
        // For an even count this takes the upper of the two middle values: 1, 2, 3, 4 gives 3. It
        // relies on the sort above, as does the largest value.
        median = near[near.size() / 2];
        most = near.back();
    }
    cli_printf(c, "legs %u inside %u outside %u wall median %.2f mean %.2f largest %.2f\r\n", checked,
               checked - outside, outside, median, mean, most);
    // The survey switches to distance colours only after a successful measurement; the early
    // returns leave its colour as it was. The relist must follow the change.
    m->survey->colour = SURVEY_COLOUR_DISTANCE;
    off_relist(st, m);
    orkal_message(st, 0, "Model %ld: %u of %u legs inside model %ld, %u outside", n, checked - outside, checked,
                  scanModel, outside);
}

}  // namespace

// Returns 1 when the line is not this command, so that the caller can tell it from a finished
// move, which returns 0.
int cl_exec_go_station(cli *c, rk_state *st)
{
    if (!has(c, CMD_GO_STATION)) return 1;
    const char *name = cli_token_str(c, CMD_STATION_NAME, nullptr);
    // The null default tells a missing name apart from one that was typed.
    if (!name) return cl_fail(c, "Which station? camera go station NAME");
    int model = -1, station = -1;
    if (!find_station(st, name, &model, &station)) return cl_fail(c, "%s", st->errorText);
    const rk_model *m = &st->models[model];
    // The present yaw and a level pitch go in as starting values, and stand wherever
    // survey_station_facing does not change them.
    float scene[3], yaw = st->cam.yaw, pitch = 0;
    survey_station_place(st, m, station, scene, nullptr);
    survey_station_facing(st, m, station, &yaw, &pitch);
    st->cam.x = scene[0], st->cam.y = scene[1], st->cam.z = scene[2];
    st->cam.yaw = yaw, st->cam.pitch = pitch;
    st->camPlaced = 1;
    orkal_message(st, 0, "At station %s", survey_name(*m->survey, m->survey->stations[(size_t)station]).c_str());
    orkal_display();
    return 0;
}

int cl_exec_survey_point(cli *c, rk_state *st, long n, long p)
{
    const char *name = cli_token_str(c, CMD_POINT_STATION, "");
    // The range of n is tested first, because models[n] may be read only after it holds.
    if (n < 0 || n >= (long)st->modelsLoaded || !st->models[n].survey)
        return cl_fail(c, "Model %ld is not a loaded survey: a station's position is saved on its survey", n);
    rk_model *m = &st->models[n];
    int station = survey_find(st, m, name);
    if (station < 0) return cl_fail(c, "%s", st->errorText);
    // p indexes savedPoints directly, so this must come before the copy below.
    if (p < 0 || p >= RK_MAX_SAVED_POINTS) return cl_fail(c, "Point %ld is not 0 .. %d", p, RK_MAX_SAVED_POINTS - 1);
    // Saved points are kept as the model lies now, as typed ones are.
    double user[3];
    float scene[3];
    survey_station_place(st, m, station, scene, user);
    // The scene position is what gets saved, while the answer shows the user's coordinates of the
    // same station.
    memcpy(m->savedPoints[p], scene, sizeof scene);
    cli_printf(c, "Point %ld of model %ld: station %s at %.2f %.2f %.2f\r\n", p, n,
               survey_name(*m->survey, m->survey->stations[(size_t)station]).c_str(), user[0], user[1], user[2]);
    return 1;
}

// n must already be a valid model index, since it is used before any test. The first of list,
// part, colour and distance found on the line is carried out and the rest are ignored.
int cl_exec_model_survey(cli *c, rk_state *st, long n)
{
    rk_model *m = &st->models[n];
    if (!m->survey) return cl_fail(c, "Model %ld is not a survey", n);
    if (has(c, CMD_SURVEY_LIST)) {
        // Stations are the default: only an explicit request for legs lists legs.
        if (cli_token_num(c, CMD_SURVEY_LIST, CMDV_LIST_STATIONS) == CMDV_LIST_LEGS)
            list_legs(c, st, m);
        else
            list_stations(c, st, m);
        return 1;
    }
    if (has(c, CMD_SURVEY_PART)) {
        const uint8_t part = (uint8_t)cli_token_num(c, CMD_SURVEY_PART, 0);
        // Showing sets the part's bit and hiding clears it, leaving the other parts alone: hiding
        // part 2 when show is 7 leaves 5. A line without the show word hides.
        if (has(c, CMD_SURVEY_SHOW))
            m->survey->show |= part;
        else
            m->survey->show &= (uint8_t)~part;
        off_relist(st, m);
        return 1;
    }
    if (has(c, CMD_SURVEY_COLOUR)) {
        const uint8_t colour = (uint8_t)cli_token_num(c, CMD_SURVEY_COLOUR, SURVEY_COLOUR_KIND);
        // Colouring by distance needs the figures that report_distance has measured, so it is
        // refused while there are none and the present colour stays.
        if (colour == SURVEY_COLOUR_DISTANCE && m->survey->wall.empty())
            return cl_fail(c, "Model %ld: no distances yet: model %ld survey distance SCAN measures them", n, n);
        m->survey->colour = colour;
        off_relist(st, m);
        return 1;
    }
    if (has(c, CMD_SURVEY_SCAN)) report_distance(c, st, n, cli_token_num(c, CMD_SURVEY_SCAN, -1));
    return 1;
}
