// Small shared helpers: the circle constant, degrees and radians, and the one
// way work is split over the cores.
#pragma once

#include <cmath>
#include <system_error>
#include <thread>
#include <vector>

constexpr double ORKAL_PI = 3.141592653589793;

// Degrees to radians and back, in double precision; callers round to float
// where they store the result.
constexpr double orkal_rad(double degrees) { return degrees / 180.0 * ORKAL_PI; }

constexpr double orkal_deg(double radians) { return radians / ORKAL_PI * 180.0; }

// The compass azimuth in degrees of the horizontal direction (north, east),
// the scene's (x, z): 0 north, 90 east, always in [0, 360), also once
// rounded to a float or to the tenth of a degree that texts show: a tiny
// negative angle made positive would round to 360.
inline double orkal_dip_direction(double north, double east)
{
    double d = orkal_deg(std::atan2(east, north));
    if (d < 0.0) d += 360.0;
    return d >= 359.95 ? 0.0 : d;
}

// The compass heading in degrees of a yaw in radians (0 north, 90 east),
// in [0, 360) like orkal_dip_direction, for every text that tells it.
inline double orkal_heading(double yaw)
{
    double d = std::fmod(orkal_deg(yaw), 360.0);
    if (d < 0.0) d += 360.0;
    return d >= 359.95 ? 0.0 : d;
}

// Runs work(0) .. work(parts - 1), part 0 on the calling thread and each other
// part on a thread of its own, and returns when all are done. A part whose
// thread cannot be started runs on the calling thread instead, so the work is
// always done. Callers choose the parts (ranges on byte or line boundaries)
// and how many are worth a thread.
template <class Work> void orkal_parallel(unsigned parts, Work &&work)
{
    std::vector<std::thread> helpers;
    for (unsigned p = 1; p < parts; p++) {
        try {
            helpers.emplace_back([&work, p] { work(p); });
        } catch (const std::system_error &) {
            work(p);
        }
    }
    if (parts > 0) work(0);
    for (std::thread &t : helpers) t.join();
}
