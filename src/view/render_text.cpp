// Overlay texts: the scale bar, the view line and the measurement line, as
// numbers and strings; the graphics layer puts them on the screen.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/orkal_math.h"
#include "base/orkal_shift.h"
#include "geom/affine.h"
#include "view/render.h"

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
    double facing = std::fmod(orkal_deg(st->cam.yaw), 360.0);
    int n =
        snprintf(out, ORKAL_TEXT_MAX + 1, "view: facing %.1f dip %.1f", facing, orkal_deg(st->cam.pitch));
    const rk_model *m = &st->models[0];
    if (m->planeAxes && n >= 0 && n < ORKAL_TEXT_MAX)
        snprintf(out + n, (size_t)(ORKAL_TEXT_MAX + 1 - n), ", plane: dip %.1f dip dir %.1f", m->planeDip,
                 m->planeDipDir);
}

void orkal_position_text(const rk_state *st, char out[ORKAL_TEXT_MAX + 1])
{
    double user[3];
    orkal_cam_to_user(st, st->cam, user);
    snprintf(out, ORKAL_TEXT_MAX + 1, "x %.2f y %.2f z %.2f", user[0], user[1], user[2]);
}

int orkal_north(int view, const rk_cam *cam, float *dx, float *dy)
{
    rk_affine m;
    orkal_camera_matrix(view, cam, &m);
    // The scene's +X in eye coordinates: the matrix's first column.
    const float x = m.m[0], y = m.m[1], z = m.m[2];
    const float across = std::sqrt(x * x + y * y);
    if (across < 0.25f) return z < 0 ? ORKAL_NORTH_AWAY : ORKAL_NORTH_TOWARD;
    *dx = x / across;
    *dy = y / across;
    return ORKAL_NORTH_ARROW;
}

const char *orkal_message_line(rk_state *st, double now)
{
    rk_message &m = st->message;
    if (!m.text[0]) return nullptr;
    if (m.shownAt == 0) m.shownAt = now;
    if (now - m.shownAt < ORKAL_MESSAGE_SECONDS) return m.text;
    return m.error && st->modelsLoaded == 0 ? m.text : nullptr;
}

bool orkal_message_expired(rk_state *st, double now)
{
    return st->message.drawn && !orkal_message_line(st, now);
}

void orkal_measure_text(const rk_state *st, const rk_affine *camera, char out[ORKAL_TEXT_MAX + 1])
{
    float dx = st->input.measureTo[0] - st->input.measureFrom[0], dy = st->input.measureTo[1] - st->input.measureFrom[1];
    float length = std::sqrt(dx * dx + dy * dy);
    rk_affine inv;
    af_gen_unit(&inv); // a singular camera leaves the identity in place
    af_invert(camera, &inv);
    // Only the rotation part: the line's direction in world coordinates.
    float x = inv.m[0] * dx + inv.m[4] * dy, y = inv.m[1] * dx + inv.m[5] * dy,
          z = inv.m[2] * dx + inv.m[6] * dy;
    float n = std::sqrt(x * x + y * y + z * z);
    if (!(n > 0.0f) || !std::isfinite(n)) { // a point has no direction
        snprintf(out, ORKAL_TEXT_MAX + 1, "line: %.2f m", std::isfinite(length) ? length : 0.0f);
        return;
    }
    x /= n;
    y /= n;
    z /= n;
    if (y < 0.0f) { // a line has no direction: always measure it upwards
        x = -x;
        y = -y;
        z = -z;
    }
    double dip = orkal_deg(std::asin(std::min(y, 1.0f))), dipDir = orkal_dip_direction(x, z);
    snprintf(out, ORKAL_TEXT_MAX + 1, "line: %.2f m, dip %.1f dip dir %.1f", length, dip, dipDir);
}
