// Overlay texts: the scale bar, the view line and the measurement line, as
// numbers and strings; the graphics layer puts them on the screen.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/orkal_math.h"
#include "base/orkal_shift.h"
#include "geom/affine.h"
#include "view/render.h"
#include "view/render_survey.h"

// Brings 1 / zoom into 0.05 .. 1 by powers of ten, with length / unit staying 1 / zoom. Zoom 40
// gives 0.025, hence length 0.25 and unit 10; zoom 0.02 gives 50, hence length 0.5 and unit 0.01.
// On 0 the outputs are left untouched.
int orkal_scale_bar(float zoom, float *length, float *unit)
{
    float s = 1.0f / zoom, u = 1.0f;
    // The loops below end only for a positive, finite length.
    if (!(zoom > 0.0f) || !std::isfinite(s) || !(s > 0.0f)) return 0;
    while (s > 1.0f) {
        s /= 10.0f;
        u *= 0.1f;
    }
    while (s < 0.05f) {
        s *= 10.0f;
        u *= 10.0f;
    }
    *length = s;
    *unit = u;
    return 1;
}

void orkal_view_text(const rk_state *st, char out[ORKAL_TEXT_MAX + 1])
{
    double facing = orkal_heading(st->cam.yaw);
    // snprintf returns the length it wanted, not what fitted, so n must be checked against
    // ORKAL_TEXT_MAX before each further part is written at out + n.
    int n =
        snprintf(out, ORKAL_TEXT_MAX + 1, "view: facing %.1f dip %.1f", facing, orkal_deg(st->cam.pitch));
    const rk_model *m = &st->models[0];
    float dip, dipDir;
    if (af_model_plane_angles(m, &dip, &dipDir) && n >= 0 && n < ORKAL_TEXT_MAX)
        n += snprintf(out + n, (size_t)(ORKAL_TEXT_MAX + 1 - n), ", plane: dip %.1f dip dir %.1f", dip, dipDir);
    char near[ORKAL_TEXT_MAX + 1];
    // The precision holds back four characters for ", " and " m", so that a long station name is
    // cut before the unit is.
    if (orkal_survey_nearest_text(st, near, sizeof near) && n >= 0 && n < ORKAL_TEXT_MAX)
        snprintf(out + n, (size_t)(ORKAL_TEXT_MAX + 1 - n), ", %.*s m", ORKAL_TEXT_MAX - n - 4, near);
}

void orkal_position_text(const rk_state *st, char out[ORKAL_TEXT_MAX + 1])
{
    double user[3];
    orkal_cam_to_user(st, st->cam, user);
    snprintf(out, ORKAL_TEXT_MAX + 1, "x %.2f y %.2f z %.2f", user[0], user[1], user[2]);
}

// dx and dy are set only for ORKAL_NORTH_ARROW.
int orkal_north(int view, const rk_cam *cam, float *dx, float *dy)
{
    rk_affine m;
    orkal_camera_matrix(view, cam, &m);
    // The scene's +X in eye coordinates: the matrix's first column.
    const float x = m.m[0], y = m.m[1], z = m.m[2];
    const float across = std::sqrt(x * x + y * y);
    // Too nearly along the line of sight for an arrow; for a unit column 0.25 is about 14.5
    // degrees off it. The eye looks down -z, so negative z points away.
    if (across < 0.25f) return z < 0 ? ORKAL_NORTH_AWAY : ORKAL_NORTH_TOWARD;
    *dx = x / across;
    *dy = y / across;
    return ORKAL_NORTH_ARROW;
}

const char *orkal_message_line(rk_state *st, double now)
{
    rk_message &m = st->message;
    if (!m.text[0]) return nullptr;
    // The time starts at the first call that finds the text, not when the message was set; 0 means
    // not yet shown.
    if (m.shownAt == 0) m.shownAt = now;
    if (now - m.shownAt < ORKAL_MESSAGE_SECONDS) return m.text;
    // An error outlasts its time for as long as no model is loaded.
    return m.error && st->modelsLoaded == 0 ? m.text : nullptr;
}

// True when the message is still on the screen but its line has run out, so a redraw is due.
// Asking can itself start the message's time.
bool orkal_message_expired(rk_state *st, double now)
{
    return st->message.drawn && !orkal_message_line(st, now);
}

void orkal_measure_set(rk_state *st, const float from[2], const float to[2])
{
    rk_affine camera, inv;
    orkal_camera_matrix(VIEW_XSECT, &st->cam, &camera);
    af_gen_unit(&inv);  // a singular camera leaves the identity in place
    af_invert(&camera, &inv);
    const float *ends[2] = {from, to};
    for (int e = 0; e < 2; e++) {
        const float x = ends[e][0], y = ends[e][1];
        // The ends lie at z = 0 in eye coordinates, so the inverse's third column drops out.
        for (int k = 0; k < 3; k++) st->input.measureLine[e][k] = inv.m[k] * x + inv.m[4 + k] * y + inv.m[12 + k];
    }
    for (int k = 0; k < 2; k++) st->input.measureFrom[k] = from[k], st->input.measureTo[k] = to[k];
    st->miscFlags |= FLAG_MEASURE_VALID;
    st->input.lineMeasured = 1;
    st->measures.last = RK_MEASURE_LINE;
}

// Returns 0, outputs untouched, when no line was measured. From (0, 0, 0) to (3, 4, 0) the length
// is 5; the line is turned to (-3, -4, 0) and dips asin(0.8), about 53.1 degrees.
int orkal_measure_angles(const rk_state *st, double *length, double *dip, double *dipDir)
{
    if (!st->input.lineMeasured) return 0;
    const float *a = st->input.measureLine[0], *b = st->input.measureLine[1];
    double d[3] = {(double)b[0] - a[0], (double)b[1] - a[1], (double)b[2] - a[2]};
    double n = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    *length = std::isfinite(n) ? n : 0;
    *dip = *dipDir = 0;
    // Also ends here for a NaN or infinite length, reported as 0 with zero angles.
    if (!(n > 0) || !std::isfinite(n)) return 1;  // a point has no direction
    if (d[1] > 0)  // a line has no direction: the way it goes down
        for (double &c : d) c = -c;
    *dip = orkal_deg(std::asin(std::min(std::fabs(d[1]) / n, 1.0)));
    *dipDir = std::hypot(d[0], d[2]) > 1e-9 * n ? orkal_dip_direction(d[0], d[2]) : 0.0;
    return 1;
}

void orkal_measure_text(const rk_state *st, char out[ORKAL_TEXT_MAX + 1])
{
    // length starts at 0 because the call may set nothing; dip and dipDir are read only once
    // length is positive.
    double length = 0, dip, dipDir;
    orkal_measure_angles(st, &length, &dip, &dipDir);
    if (!(length > 0)) {
        snprintf(out, ORKAL_TEXT_MAX + 1, "line: %.2f m", length);
        return;
    }
    snprintf(out, ORKAL_TEXT_MAX + 1, "line: %.2f m, dip %.1f dip dir %.1f", length, dip, dipDir);
}
