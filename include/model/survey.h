// Cave surveys: the centreline of measured legs between named stations that
// a survey program computed from the cavers' tape, compass and clino
// readings, read from its binary .3d files (format version 8) into a model
// slot beside the scans.
//
// A survey model is an ordinary model to everything that places points:
// its vertices are the distinct positions of the file (leg ends, stations),
// then the corners of the passage walls built from the cross-sections, kept
// as floats about the model's own origin, z-up in the file and turned into
// the scene like any z-up model (model/offloader_frame.h). Its triangles are
// those walls. What only a survey has (legs with their kinds, stations with
// names and flags, the cross-sections, what to show) lives in rk_survey,
// owned by the slot through m->survey and freed by off_unload.
//
// Legs and stations refer to vertices by index; several stations (equated
// names) may share one vertex, so one marker per vertex is drawn for them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/common.h"

// Bits of survey_leg::flags, as the file has them.
enum : uint8_t {
    SURVEY_LEG_SURFACE = 0x01,
    SURVEY_LEG_DUPLICATE = 0x02,
    SURVEY_LEG_SPLAY = 0x04,
};

// Leg styles (survey_leg::style): how a leg was measured.
enum : uint8_t {
    SURVEY_STYLE_NORMAL = 0,
    SURVEY_STYLE_DIVING = 1,
    SURVEY_STYLE_CARTESIAN = 2,
    SURVEY_STYLE_CYLPOLAR = 3,
    SURVEY_STYLE_NOSURVEY = 4,
    SURVEY_STYLE_UNKNOWN = 0xFF,  // the writer gave none
};

// Bits of survey_station::flags, as the file has them.
enum : uint8_t {
    SURVEY_ST_SURFACE = 0x01,
    SURVEY_ST_UNDERGROUND = 0x02,
    SURVEY_ST_ENTRANCE = 0x04,
    SURVEY_ST_EXPORTED = 0x08,
    SURVEY_ST_FIXED = 0x10,
    SURVEY_ST_ANON = 0x20,
    SURVEY_ST_WALL = 0x40,
};

// What a survey model shows besides its legs (rk_survey::show).
enum : uint8_t {
    SURVEY_SHOW_SPLAYS = 0x01,
    SURVEY_SHOW_SURFACE = 0x02,
    SURVEY_SHOW_DUPLICATES = 0x04,
    SURVEY_SHOW_STATIONS = 0x08,
    SURVEY_SHOW_NAMES = 0x10,
    SURVEY_SHOW_ALL = 0x1F,
};

// How legs are coloured.
enum : uint8_t {
    SURVEY_COLOUR_KIND = 0,      // by kind: underground, surface, duplicate, splay, not surveyed
    SURVEY_COLOUR_DISTANCE = 1,  // by their distance from a scan's walls (survey_distance)
};

struct survey_leg {
    uint32_t from, to;  // vertex indices
    uint8_t flags;      // SURVEY_LEG_*
    uint8_t style;      // SURVEY_STYLE_*
    uint32_t survey;    // name of the survey the leg belongs to: offset into rk_survey::names
    uint32_t surveyLen; // its length in bytes
};

struct survey_station {
    uint32_t vertex;    // where it lies
    uint32_t name;      // offset of its full name into rk_survey::names; empty for an anonymous station
    uint32_t nameLen;
    uint8_t flags;      // SURVEY_ST_*
};

struct survey_xsect {
    int32_t station;    // index into stations, -1 when no station has the name
    float lrud[4];      // left, right, up, down in metres; an omitted size is 0
    uint8_t last;       // the last cross-section of its passage run
};

// What a leg's distance from a scan's walls came to (survey_distance).
struct survey_leg_wall {
    float nearest;      // mean distance of the leg's samples from the nearest scan point, metres
    float inside;       // share of its samples enclosed by the scan, 0..1
};

struct rk_survey {
    std::string title;        // the file's title
    std::string cs;           // its coordinate system text, empty when it gives none
    std::string timestamp;    // when the file was made, as the file writes it
    uint8_t extended = 0;     // the file is an extended elevation (x along the profile)
    std::vector<survey_leg> legs;          // in file order
    std::vector<survey_station> stations;  // in file order, one per name
    std::vector<survey_xsect> xsects;      // in file order; runs end at `last`
    std::vector<char> names;               // the names, back to back, no terminators
    uint32_t points = 0;      // vertices 0 .. points - 1 are the file's positions; wall corners follow
    uint8_t show = SURVEY_SHOW_ALL & ~SURVEY_SHOW_SPLAYS;  // SURVEY_SHOW_* bits
    uint8_t colour = SURVEY_COLOUR_KIND;
    std::vector<survey_leg_wall> wall;     // per leg, after survey_distance; empty before
};

// --- reading ---

// Whether the first n bytes of a file are a .3d file's.
bool survey_is_3d(const char *head, size_t n);

// Reads a .3d file, all of data[0 .. size), into the slot: vertices (z-up,
// about the origin the framing chose or the first position's), wall
// triangles, and m->survey. 1, or 0 with "FILE: byte N: what" in
// st->errorText and the slot without arrays or survey.
int survey_read_3d(rk_state *st, rk_model *m, const char *data, size_t size);

// Releases m->survey.
void survey_free(rk_model *m);

// --- looking up ---

// A station's full name.
inline std::string survey_name(const rk_survey &s, const survey_station &t)
{
    return std::string(s.names.data() + t.name, t.nameLen);
}

// The station called `name`: its full name, or a unique suffix of whole
// levels ("9c", "ppot1.9c"). Returns its index; -1 with st->errorText naming
// up to five names that come close when none or several match.
int survey_find(rk_state *st, const rk_model *m, const char *name);

// The named station nearest scene position p among the surveys loaded (as
// they lie now): 1 with its model, station and distance in metres; 0 when no
// survey has a named station.
int survey_nearest(const rk_state *st, const float p[3], int *model, int *station, double *distance);

// Where a station lies as the model lies now: scene position and user coordinates.
void survey_station_place(const rk_state *st, const rk_model *m, int station, float scene[3], double user[3]);

// The flags as words, lowercase, blank-separated ("underground exported"), "-" for none.
std::string survey_flag_words(uint8_t flags);

// The kind of a leg as one word: underground, surface, duplicate, splay or nosurvey.
const char *survey_leg_kind(const survey_leg &l);

// The heading (radians, the scene's yaw) and pitch along the station's
// first leg, away from it; false when no leg touches it.
bool survey_station_facing(const rk_state *st, const rk_model *m, int station, float *yaw, float *pitch);

// --- passage walls ---

// The four corners (top-left, top-right, bottom-right, bottom-left) of the
// upright rectangle at each cross-section of a run of n stations p[0 .. n)
// (z-up, metres) with sizes lrud[i], the sideways direction carried over
// where a leg is vertical. corners gets 4n points.
void survey_wall_corners(const double (*p)[3], const float (*lrud)[4], size_t n, double (*corners)[3]);

// --- leg colours ---

// The colour a leg is drawn in, by the survey's colouring.
void survey_leg_colour(const rk_survey &s, uint32_t leg, uint8_t rgb[3]);

// Whether a leg is drawn, by its kind and what the survey shows.
bool survey_leg_shown(const rk_survey &s, const survey_leg &l);

// --- legs against a scan ---

// Samples every leg of survey model m about every `step` metres and measures,
// against scan model `scan` as both lie now, each sample's distance from the
// nearest scan point and whether the scan encloses it (rays across the leg,
// up, down and to both sides, meet the scan within `reach` metres), into
// s.wall. 1, or 0 with st->errorText when the scan has no points.
int survey_distance(rk_state *st, rk_model *m, const rk_model *scan, float step, float reach);
