// The walking scene camera and its log.
#include "base/orkal_math.h"
#include "base/orkal_shift.h"
#include "geom/cam.h"

#include <cmath>


void cam_move(rk_cam *cam, float s)
{
    float dx = (float)(std::cos((double)cam->yaw) * std::cos((double)cam->pitch));
    float dy = (float)std::sin((double)cam->pitch);
    float dz = (float)(std::sin((double)cam->yaw) * std::cos((double)cam->pitch));
    cam->x += dx * s;
    cam->y += dy * s;
    cam->z += dz * s;
}

void cam_strafe(rk_cam *cam, float s)
{
    // The heading turned a quarter to the right; moving along it backwards
    // is stepping left.
    double a = (double)cam->yaw - ORKAL_PI / 2;
    float cx = (float)std::cos(a);
    float cz = (float)std::sin(a);
    cam->x += cx * s;
    cam->z += cz * s;
}

void cam_yaw(rk_cam *cam, float radians)
{
    cam->yaw += radians;
}

void cam_pitch(rk_cam *cam, float radians)
{
    cam->pitch += radians;
    if (cam->pitch < -CAM_PITCH_LIMIT) cam->pitch = -CAM_PITCH_LIMIT;
    if (cam->pitch > CAM_PITCH_LIMIT) cam->pitch = CAM_PITCH_LIMIT;
}

void cam_lift(rk_cam *cam, float s)
{
    cam->y += s;
}

void cam_log_text(const rk_state *st, char *out, size_t size)
{
    const rk_cam &c = st->cam;
    // In the user's coordinates, so that the log replays as commands.
    double user[3];
    orkal_cam_to_user(st, c, user);
    snprintf(out, size, "camera set %.6f %.6f %.6f %.1f %.1f", user[0], user[1], user[2], orkal_deg(c.yaw),
             orkal_deg(c.pitch));
}

void cam_log(rk_state *st)
{
    FILE *out = st->camLog ? st->camLog : stderr;
    char line[256];
    cam_log_text(st, line, sizeof line);
    fprintf(out, "%s\n", line);
    fflush(out);
}

bool cam_is_finite(const rk_cam *cam)
{
    return std::isfinite(cam->x) && std::isfinite(cam->y) && std::isfinite(cam->z) && std::isfinite(cam->yaw) &&
           std::isfinite(cam->pitch);
}
