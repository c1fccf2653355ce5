// The "status" command: what the viewer is showing, as plain lines a script
// can read. Each line starts with what it is about, followed by pairs of a
// key and its value; a file name, which may hold blanks, ends its line.
#include <cmath>
#include <cstdio>
#include <string>

#include "base/orkal_math.h"
#include "base/orkal_shift.h"
#include "cli/cli.h"
#include "cli/clidata.h"
#include "cmd/cliexec.h"
#include "geom/affine.h"
#include "model/offloader.h"
#include "nvm/nvm.h"
#include "view/render_survey.h"
#include "server/server.h"
#include "view/render.h"
#include "view/render_measure.h"

namespace {

// The view mode number indexes this table, so the order of the words must follow the VIEW_
// constants. A mode outside the table reads "unknown".
const char *const kViewNames[] = {"plan", "profile", "xsect", "caver", "nvmcam", "fourview", "compare"};

const char *view_name(int view)
{
    return view >= 0 && view < (int)(sizeof kViewNames / sizeof kViewNames[0]) ? kViewNames[view] : "unknown";
}

const char *display_name(uint32_t flags)
{
    // The first flag that matches wins, so the order of the tests decides: a model with both
    // MODEL_FACES and MODEL_EDGES set reads "faces".
    if (flags & MODEL_POINTS) return "points";
    if (flags & MODEL_FACES) return "faces";
    if (flags & MODEL_EDGES) return "edges";
    return "none";
}

void status_camera(cli *c, const rk_state *st)
{
    double heading = orkal_heading(st->cam.yaw);
    double user[3];
    // Scripts get the camera in user coordinates, not in the scene coordinates that st->cam holds.
    orkal_cam_to_user(st, st->cam, user);
    cli_printf(c, "camera x %.6f y %.6f z %.6f heading %.1f pitch %.1f\r\n", user[0], user[1], user[2], heading,
               orkal_deg(st->cam.pitch));
}

void status_view(cli *c, const rk_state *st)
{
    const int mode = st->view.viewMode;
    char panes[64] = "";
    // The two modes with four panes differ only in the third one: "plan profile xsect caver"
    // against "plan profile nvmcam caver". Every other mode is its own single pane.
    if (mode == VIEW_FOURVIEW || mode == VIEW_COMPARE)
        snprintf(panes, sizeof panes, "plan profile %s caver", mode == VIEW_FOURVIEW ? "xsect" : "nvmcam");
    else
        snprintf(panes, sizeof panes, "%s", view_name(mode));
    const uint8_t *bg = st->view.background;
    // The mode is used as an index into views here, so VIEW_PLAN to VIEW_XSECT must stay
    // consecutive. Only these modes report zoom and clip; the caver view reports its field of view
    // instead.
    if (mode >= VIEW_PLAN && mode <= VIEW_XSECT) {
        const rk_view &v = st->view.views[mode];
        cli_printf(c, "view mode %s panes %s zoom %g clip %g fog %g", view_name(mode), panes, v.zoom, v.clip, v.fog);
    } else if (mode == VIEW_CAVER) {
        cli_printf(c, "view mode %s panes %s fov %g fog %g", view_name(mode), panes, st->view.fov,
                   st->view.views[mode].fog);
    } else {
        cli_printf(c, "view mode %s panes %s", view_name(mode), panes);
    }
    // This ends the line begun in one of the branches above, so none of them may write a line end
    // itself.
    cli_printf(c, " background %u,%u,%u\r\n", bg[0], bg[1], bg[2]);
}

// How a model is coloured: a LAS attribute, file, height, or its one colour
// as R,G,B. A model whose file has no colours shows its ramp by height.
std::string color_name(const rk_model &m)
{
    // A shown attribute is tested first because it overrides color.mode; anything but intensity
    // reads "classification".
    if (m.source.shown) return m.source.colorBy == RK_COLOR_INTENSITY ? "intensity" : "classification";
    if (m.color.mode == RK_COLOR_UNIFORM)
        return std::to_string(m.color.rgb[0]) + "," + std::to_string(m.color.rgb[1]) + "," +
               std::to_string(m.color.rgb[2]);
    return m.color.mode == RK_COLOR_HEIGHT || !(m.flags & MODEL_COLORS) ? "height" : "file";
}

void status_models(cli *c, const rk_state *st)
{
    // The second bound keeps the loop inside the models array whatever the count says.
    for (uint32_t i = 0; i < st->modelsLoaded && i < RK_MAX_MODELS; i++) {
        const rk_model &m = st->models[i];
        // The deleted and marked figures are counted afresh from the bits of dv and mv over nv
        // vertices, so each status call costs time in proportion to the model's size.
        cli_printf(c,
                   "model %u vertices %u faces %u deleted %u marked %u display %s color %s decimation %u up %c "
                   "file %s\r\n",
                   i, m.nv, m.nf, off_count_bits(m.dv, m.nv), off_count_bits(m.mv, m.nv), display_name(m.flags),
                   color_name(m).c_str(), m.decRate, m.frame.upZ ? 'z' : 'y', m.filename ? m.filename : "");
        // What the file holds that Orkal does not show, and a transform that
        // saving will apply.
        if (m.source.attrs[0]) {
            // The order must follow the RK_COLOR_ values that colorBy holds. The remainder keeps
            // larger values inside the table: 3 reads as "own".
            static const char *const by[] = {"own", "intensity", "classification"};
            cli_printf(c, "attributes %u color %s carries %s\r\n", i, by[m.source.colorBy % 3], m.source.attrs);
        }
        if (orkal_model_moved(&m)) cli_printf(c, "transform %u saved-as-shown yes\r\n", i);
        if (const rk_nvm *n = m.nvm) {
            // One textured camera is kept for the whole scene, so a model may claim the photo only
            // when that camera belongs to its own nvm; the others say "none".
            const rk_nvmcam *shown = st->recon.texturedCam;
            char active[16] = "none";
            // A negative index means that no camera is active; 0 is a real camera and prints as
            // "0".
            if (n->active >= 0) snprintf(active, sizeof active, "%d", n->active);
            cli_printf(c, "nvm %u cameras %d points %d active %s photo %s\r\n", i, n->n_cams, n->n_points, active,
                       shown && shown->nvm == n && shown->filename ? shown->filename : "none");
        }
    }
}

// Model 0's fitted plane and the measured line, when there are some: true
// angles in the scene.
void status_measures(cli *c, const rk_state *st)
{
    float dip, dipDir;
    // The model count is tested before model 0 is looked at, and the angles are read only when the
    // call reports success, since they start without a value.
    if (st->modelsLoaded && af_model_plane_angles(&st->models[0], &dip, &dipDir))
        cli_printf(c, "plane dip %.1f dipdir %.1f\r\n", dip, dipDir);
    double length, lineDip, lineDipDir;
    if (orkal_measure_angles(st, &length, &lineDip, &lineDipDir))
        cli_printf(c, "line %.2f dip %.1f dipdir %.1f\r\n", length, lineDip, lineDipDir);
    const rk_measures &ms = st->measures;
    for (int i = 0; i < ms.picked; i++) {
        const rk_pick &p = ms.picks[i];
        const int d = p.decimals;
        // Each pick carries its own number of decimals: with decimals 2, a coordinate of 1.5
        // prints as 1.50.
        cli_printf(c, "pick model %d vertex %u at %.*f %.*f %.*f\r\n", p.model, p.vertex, d, p.user[0], d, p.user[1], d,
                   p.user[2]);
    }
    rk_measurement pair;
    if (orkal_pick_pair(st, &pair))
        cli_printf(c, "pair distance %.3f horizontal %.3f height %.3f bearing %.1f dip %.1f\r\n", pair.length,
                   pair.horizontal, pair.height, pair.bearing, pair.dip);
    if (ms.count) cli_printf(c, "measurements %u\r\n", ms.count);
}

void status_server(cli *c, rk_state *st)
{
    serv *s = st->sources.server;
    if (!s) {
        cli_printf(c, "server none\r\n");
        return;
    }
    char line[512];
    int at = snprintf(line, sizeof line, "server");
    // snprintf returns the length the text needed, not what fitted. With at 500 and 20 more
    // characters to add, at becomes 520, the text is cut at 511 characters, and the test skips all
    // later addresses, so neither the offset nor the remaining size goes wrong.
    for (int i = 0; const char *a = server_bound_address(s, i); i++)
        if (at >= 0 && at < (int)sizeof line) at += snprintf(line + at, sizeof line - (size_t)at, " address %s", a);
    int conns = 0;
    for (const serv_conn *k = s->conns; k; k = k->next) conns++;
    cli_printf(c, "%s port %d connections %d\r\n", line, s->port, conns);
}

} // namespace

// Returns 1 without printing when the line is not a status command, and 0 once the whole answer is
// out.
int cl_exec_status(cli *c, rk_state *st)
{
    if (!cli_token(c, CMD_STATUS)) return 1;
    status_camera(c, st);
    status_view(c, st);
    double shift[3];
    // The shift is converted as a vector, not as a position like the camera.
    orkal_vector_to_user(st, st->shift.d, shift);
    cli_printf(c, "shift x %.3f y %.3f z %.3f up %c\r\n", shift[0], shift[1], shift[2], st->shift.upZ ? 'z' : 'y');
    status_models(c, st);
    status_measures(c, st);
    char near[ORKAL_TEXT_MAX + 1];
    // The line appears only when the call reports that it has text; the buffer's extra byte is for
    // the terminator.
    if (orkal_survey_nearest_text(st, near, sizeof near)) cli_printf(c, "%s\r\n", near);
    cli_printf(c, "keymap active %s\r\n", st->keys.activeKeymap ? st->keys.activeKeymap->name : "root");
    // Only the value 1 reads as "on"; any other value reads as "off".
    cli_printf(c, "light %s\r\n", st->gfx.lightOn == 1 ? "on" : "off");
    status_server(c, st);
    return 0;
}
