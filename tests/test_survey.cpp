// Survey centrelines read from .3d files: every station, leg and
// cross-section of the real surveys as dump3d prints them, and malformed
// files refused with the byte where they go wrong.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/orkal.h"
#include "base/orkal_shift.h"
#include "model/offloader.h"
#include "model/offloader_formats.h"
#include "model/survey.h"
#include "support.h"
#include "../tools/cavegen.h"

namespace
{

// Ends in a slash, so the tests append relative names directly.
const std::string kData = shared_data("/survey") + "/";

// Runs the command through the shell and returns its standard output. A command that cannot be
// started and one that prints nothing both give an empty string, and the exit status is dropped.
// Error output is included only if the command itself redirects it, as the cavern calls do with
// 2>&1.
std::string run_text(const std::string &command)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

std::string upper(std::string s)
{
    // toupper is undefined for negative values, which a plain char above 127 can be; hence the
    // cast.
    for (char &c : s) c = (char)toupper((unsigned char)c);
    return s;
}

// The model's survey as dump3d --legs prints its legs, stations and
// cross-sections, in the file's coordinates.
std::vector<std::string> as_dump3d(const rk_model &m)
{
    // Indexed by the leg's style, so the order has to follow the style values. An unknown style
    // has no entry and is skipped before the lookup.
    static const char *const styles[] = {"NORMAL", "DIVING", "CARTESIAN", "CYLPOLAR", "NOSURVEY"};
    const rk_survey &s = *m.survey;
    // Vertices are stored as floats in the scene's frame. This turns one back into the file's
    // coordinates, in double, so that two decimals can be compared with dump3d.
    auto at = [&](uint32_t v, double out[3]) {
        const float stored[3] = {m.v[v].x, m.v[v].y, m.v[v].z};
        orkal_model_to_file(&m, stored, out);
    };
    std::vector<std::string> lines;
    char line[1024];
    // The words are appended in the order dump3d prints them, because whole lines are compared. A
    // splay from 0 0 0 to 10 0 0 in survey t with the first style reads "LEG 0.00 0.00 0.00 10.00
    // 0.00 0.00 [t] STYLE=NORMAL SPLAY".
    for (const survey_leg &l : s.legs) {
        double a[3], b[3];
        at(l.from, a), at(l.to, b);
        std::string words;
        if (l.style != SURVEY_STYLE_UNKNOWN) words += std::string(" STYLE=") + styles[l.style];
        if (l.flags & SURVEY_LEG_SURFACE) words += " SURFACE";
        if (l.flags & SURVEY_LEG_DUPLICATE) words += " DUPLICATE";
        if (l.flags & SURVEY_LEG_SPLAY) words += " SPLAY";
        // Survey names share one character pool; a leg holds an offset and a length, so the name
        // is cut out by length and not read up to a terminator.
        snprintf(line, sizeof line, "LEG %.2f %.2f %.2f %.2f %.2f %.2f [%s]%s", a[0], a[1], a[2], b[0], b[1], b[2],
                 std::string(s.names.data() + l.survey, l.surveyLen).c_str(), words.c_str());
        lines.push_back(line);
    }
    for (const survey_station &t : s.stations) {
        double a[3];
        at(t.vertex, a);
        std::string words = survey_flag_words(t.flags);
        // "-" stands for no flags and becomes nothing; otherwise "entrance fixed" becomes "
        // ENTRANCE FIXED", with the space that separates it from the bracket.
        words = words == "-" ? std::string() : upper(words).insert(0, 1, ' ');
        // dump3d writes this one flag shortened. The 9 is the length of "ANONYMOUS".
        size_t anon = words.find("ANONYMOUS");
        if (anon != std::string::npos) words.replace(anon, 9, "ANON");
        snprintf(line, sizeof line, "NODE %.2f %.2f %.2f [%s]%s", a[0], a[1], a[2], survey_name(s, t).c_str(),
                 words.c_str());
        lines.push_back(line);
    }
    // A negative station index means the section has no station. It prints as "?", so it shows up
    // as a differing line instead of indexing outside the list.
    for (const survey_xsect &x : s.xsects) {
        // dump3d prints what the file holds: an omitted size as -0.01; ours reads 0.
        snprintf(line, sizeof line, "XSECT %.2f %.2f %.2f %.2f [%s]", x.lrud[0], x.lrud[1], x.lrud[2], x.lrud[3],
                 x.station >= 0 ? survey_name(s, s.stations[(size_t)x.station]).c_str() : "?");
        lines.push_back(line);
    }
    return lines;
}

// dump3d's LEG, NODE and XSECT lines, in our order: legs, stations, sections.
std::vector<std::string> dump3d_lines(const std::string &file)
{
    // Gathered by kind, each kind keeping dump3d's own order. The comparison therefore checks the
    // order of legs among legs and stations among stations too.
    std::vector<std::string> legs, nodes, xsects;
    for (const std::string &l : lines_of(run_text("dump3d --legs '" + file + "'"))) {
        if (l.rfind("LEG ", 0) == 0) legs.push_back(l);
        if (l.rfind("NODE ", 0) == 0) nodes.push_back(l);
        if (l.rfind("XSECT ", 0) == 0) {
            std::string x = l;
            // "XSECT 1.20 -0.01 0.50 -0.01 [a.1]" becomes "XSECT 1.20 0.00 0.50 0.00 [a.1]". The
            // loop ends because the replacement no longer contains what is searched for.
            for (size_t at; (at = x.find("-0.01")) != std::string::npos;) x.replace(at, 5, "0.00");
            xsects.push_back(x);
        }
    }
    legs.insert(legs.end(), nodes.begin(), nodes.end());
    legs.insert(legs.end(), xsects.begin(), xsects.end());
    return legs;
}

class Survey : public StateTest
{
protected:
    // Loads into the next slot and counts it, so two calls fill slots 0 and 1. It uses EXPECT
    // because GoogleTest's ASSERT macros return without a value and cannot stand in a function
    // that returns one. A failed load is thus counted and returned as well, and callers check
    // m.survey before using it.
    rk_model &load(const std::string &path)
    {
        rk_model &m = state.models[state.modelsLoaded];
        m.filename = strdup(path.c_str());
        EXPECT_TRUE(off_load(&state, &m)) << state.errorText;
        state.modelsLoaded++;
        return m;
    }
};

// The counts are written out beside the comparison with dump3d, so that two empty lists could not
// pass as equal.
struct RealFile {
    const char *file;
    const char *title, *cs;
    size_t stations, legs, xsects;
};

const RealFile kReal[] = {
    {"ProvidencePot/ProvidencePot_osgb.3d", "ProvidencePot", "EPSG:7405", 149, 142, 0},
    {"Dowbergill2/Dowbergill2.3d", "Dowbergill2", "", 116, 111, 58},
    {"coverage/coverage.3d", "Coverage of .3d items", "", 20, 17, 5},
    {"coverage/coverage_ext.3d", "Coverage of .3d items", "", 17, 15, 5},
};

class SurveyReal : public Survey, public ::testing::WithParamInterface<RealFile>
{
};

TEST_P(SurveyReal, EveryStationLegAndSectionEqualsDump3d)
{
    // "command -v" prints nothing when the tool is not on the path. Stopping here names the real
    // cause, where the comparison below would only show every line as missing.
    ASSERT_FALSE(run_text("command -v dump3d").empty()) << "dump3d is missing: scripts/setup installs survex";
    const RealFile &f = GetParam();
    const std::string path = kData + f.file;
    rk_model &m = load(path);
    ASSERT_NE(m.survey, nullptr);
    EXPECT_EQ(m.survey->title, f.title);
    EXPECT_EQ(m.survey->cs, f.cs);
    EXPECT_EQ(m.survey->stations.size(), f.stations);
    EXPECT_EQ(m.survey->legs.size(), f.legs);
    EXPECT_EQ(m.survey->xsects.size(), f.xsects);
    EXPECT_TRUE(m.frame.upZ);
    // Compares count, order and text of all lines at once, with coordinates to the centimetre.
    EXPECT_EQ(as_dump3d(m), dump3d_lines(path));
}

INSTANTIATE_TEST_SUITE_P(RealSurveys, SurveyReal, ::testing::ValuesIn(kReal));

// The name ends in .xyz, yet the bytes must decide: all 17 legs of the original have to be there.
TEST_F(Survey, FoundByContentWhateverTheName)
{
    TempDir dir;
    const std::string copy = dir.write("centreline.xyz", read_file(kData + "coverage/coverage.3d"));
    rk_model &m = load(copy);
    ASSERT_NE(m.survey, nullptr);
    EXPECT_EQ(m.survey->legs.size(), 17u);
}

// A national-grid survey keeps its centimetres: it lies about an origin of
// its own, and the scene is kept relative to it.
TEST_F(Survey, GridCoordinatesKeepTheirCentimetres)
{
    // Between 262144 and 524288 neighbouring floats lie 0.03125 apart, more than a centimetre, and
    // both grid numbers below fall in that range. The vertices therefore have to be stored
    // relative to the shift, and full coordinates worked out in double.
    rk_model &m = load(kData + "ProvidencePot/ProvidencePot_osgb.3d");
    EXPECT_TRUE(state.shift.active);
    EXPECT_TRUE(state.shift.upZ);
    // The result indexes the station list and is negative when the name is not found, so it must
    // be checked before survey_station_place uses it.
    int station = survey_find(&state, &m, "providencepot.entrance");
    ASSERT_GE(station, 0) << state.errorText;
    float scene[3];
    double user[3];
    survey_station_place(&state, &m, station, scene, user);
    EXPECT_NEAR(user[0], 399213.00, 1e-4);
    EXPECT_NEAR(user[1], 472887.00, 1e-4);
    EXPECT_NEAR(user[2], 401.00, 1e-4);
}

// ---- malformed files ----

std::string header(const char *version = "v8")
{
    return std::string("Survex 3D Image File\n") + version + "\nT\n?\n" + std::string(1, '\0');  // items from byte 29
}

// Copies the bytes as the host keeps them, so the order is right on a little-endian machine. 255
// gives ff 00 00 00; -16 gives f0 ff ff ff, which reads as 4294967280 when taken as unsigned, the
// length HugeLabelLength expects to see refused.
std::string le32(int32_t v)
{
    std::string s(4, '\0');
    memcpy(&s[0], &v, 4);
    return s;
}

// Twelve bytes in centimetres: 2000000000 is reported below as 20000000.00 metres.
std::string xyz(int32_t x, int32_t y, int32_t z) { return le32(x) + le32(y) + le32(z); }

// The bytes contain zeros, so they are held as a std::string with its length. The error is
// compared whole, byte offset included.
struct Bad {
    const char *name;
    std::string bytes;
    const char *error;
};

const std::string kMove = "\x0f" + xyz(0, 0, 0);  // bytes 29 .. 41
// Byte 42 is the style, 43 the leg, 44 its label edit, 45 the letter and 46 to 57 the coordinates,
// so a file ending here ends at byte 58. The literal is split after \x01 because the "a" would
// otherwise be read as another hex digit, and the length is given because the first byte is zero.
const std::string kLeg = std::string("\x00\x41", 2) + "\x01" "a" + xyz(100, 0, 0);  // style, then a leg from byte 43

// An item that is cut short is reported at its own first byte, not where the data stops: the MOVE
// with only one coordinate is refused at 29. In CutInsideALabelEdit a zero byte opens the long
// form, the next drops nothing and 0x13 announces 19 bytes, of which six follow. In
// DropPastTheBuffer, 0x30 drops 3 and adds none while the name is still empty.
const Bad kBad[] = {
    {"WrongMagic", "Survex 3D Image Fil\nv8\n", "bad.3d: byte 0: not a Survex .3d file"},
    {"NewerVersion", header("v9"), "bad.3d: byte 21: format version v9 is not read (only v8, which Survex writes since 1.2.7)"},
    {"CutInTheHeader", "Survex 3D Image File\nv8\nTitl", "bad.3d: byte 24: the title line is cut off: the file ends"},
    {"CutBeforeTheFlagByte", "Survex 3D Image File\nv8\nT\n?\n", "bad.3d: byte 28: the file ends before its flag byte"},
    {"CutInsideAMove", header() + "\x0f" + le32(5), "bad.3d: byte 29: the file ends inside a MOVE"},
    {"CutInsideALabelEdit", header() + kMove + std::string("\x00\x40\x00\x00\x13", 5) + "provid",
     "bad.3d: byte 43: the label of a leg (19 bytes) runs past the end of the file"},
    {"CutInsideALongLabelLength", header() + kMove + std::string("\x00\x40\x00\x00\xff\x01", 6),
     "bad.3d: byte 43: the file ends inside the label of a leg"},
    {"CutJustBeforeTheEnd", header() + kMove + kLeg, "bad.3d: byte 58: the file ends before its end marker"},
    {"Reserved05", header() + "\x05", "bad.3d: byte 29: reserved item code 0x05"},
    {"Reserved14", header() + "\x14", "bad.3d: byte 29: reserved item code 0x14"},
    {"Reserved20", header() + "\x20", "bad.3d: byte 29: reserved item code 0x20"},
    {"Reserved34", header() + "\x34", "bad.3d: byte 29: reserved item code 0x34"},
    {"DropPastTheBuffer", header() + "\x80\x30" + xyz(0, 0, 0),
     "bad.3d: byte 29: the label of a station drops 3 bytes of a name of 0"},
    {"LegBeforeAnyMove", header() + std::string("\x00\x60", 2) + xyz(0, 0, 0),
     "bad.3d: byte 30: a leg before any MOVE has no start"},
    {"HugeLabelLength", header() + std::string("\x80\x00\x00\xff", 4) + le32(-16) + "abc",
     "bad.3d: byte 29: the label of a station (4294967280 bytes) runs past the end of the file"},
    {"CoordinatesOutOfRange", header() + kMove + std::string("\x00\x60", 2) + xyz(2000000000, 0, 0) + std::string(1, '\0'),
     "bad.3d: byte 43: coordinates out of range: a leg at 20000000.00 0.00 0.00 lies more than 1000 km from the "
     "first position"},
};

class SurveyBad : public Survey, public ::testing::WithParamInterface<Bad>
{
};

TEST_P(SurveyBad, RefusedWithTheFileAndByte)
{
    rk_model &m = state.models[0];
    // Reading from memory opens no file, but the messages begin with the model's name, so it has
    // to be set.
    m.filename = strdup("bad.3d");
    const std::string &b = GetParam().bytes;
    // Even a damaged file must be recognised as a survey; otherwise the user would get another
    // format's complaint and not the byte where this one goes wrong.
    ASSERT_EQ(off_format_of_bytes(b.data(), b.size(), "bad.3d"), OFF_FORMAT_SURVEY);
    EXPECT_FALSE(off_load_format_memory(&state, &m, OFF_FORMAT_SURVEY, b.data(), b.size()));
    EXPECT_STREQ(state.errorText, GetParam().error);
    // A refusal may come after positions were already read, as in CutJustBeforeTheEnd. The slot
    // must still end up without survey or vertices, and the shared shift must not be left fixed by
    // a file that was never loaded.
    EXPECT_EQ(m.survey, nullptr);
    EXPECT_EQ(m.v, nullptr);
    EXPECT_FALSE(m.flags & MODEL_LOADED);
    EXPECT_FALSE(state.shift.fixed);
}

INSTANTIATE_TEST_SUITE_P(Malformed, SurveyBad, ::testing::ValuesIn(kBad),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Survey, OlderVersionRefusedByName)
{
    rk_model &m = state.models[0];
    m.filename = strdup((kData + "coverage/coverage_v7.3d").c_str());
    EXPECT_FALSE(off_load(&state, &m));
    // Searched for and not compared whole, because the message begins with the full path of the
    // data folder.
    EXPECT_NE(strstr(state.errorText, "coverage_v7.3d: byte 21: format version v7 is not read"), nullptr)
        << state.errorText;
}

// Edits at their limits: one byte for 15 and 15, the long form for 255
// (which needs four bytes), and an edit that changes nothing.
TEST_F(Survey, LabelEditsAtTheirLimits)
{
    const std::string a15(15, 'a'), b255(255, 'b');
    // In the one-byte form the high half is the count dropped and the low half the count added:
    // 0x0f adds 15, 0xff drops 15 and adds 15. A zero byte opens the long form, with one byte for
    // each count. There 0xff means that four bytes of length follow, so 255 itself needs them. An
    // edit that changes nothing also needs the long form, since its short form would be that same
    // zero byte.
    std::string f = header() + "\x0f" + xyz(0, 0, 0);
    f += std::string("\x80\x0f", 2) + a15 + xyz(0, 0, 0);                      // 15 added
    f += std::string("\x80\xff", 2) + a15 + xyz(1, 0, 0);                      // 15 dropped, 15 added
    f += std::string("\x80\x00\x0f\xff", 4) + le32(255) + b255 + xyz(2, 0, 0); // 15 dropped, 255 added
    f += std::string("\x80\x00\x00\x00", 4) + xyz(3, 0, 0);                    // no change
    f += std::string("\x00\x00", 2);                                           // style, then the end
    rk_model &m = state.models[0];
    m.filename = strdup("edits.3d");
    ASSERT_TRUE(off_load_format_memory(&state, &m, OFF_FORMAT_SURVEY, f.data(), f.size())) << state.errorText;
    const rk_survey &s = *m.survey;
    // Must hold before the list is indexed. The second name equals the first only if the drop was
    // applied; without it the name would be 30 letters long.
    ASSERT_EQ(s.stations.size(), 4u);
    EXPECT_EQ(survey_name(s, s.stations[0]), a15);
    EXPECT_EQ(survey_name(s, s.stations[1]), a15);
    EXPECT_EQ(survey_name(s, s.stations[2]), b255);
    EXPECT_EQ(survey_name(s, s.stations[3]), b255);
}

}  // namespace

// ---- the commands ----

namespace
{

class SurveyCommands : public Survey
{
protected:
    CommandHarness h;
    // Sends one command and returns only its reply: the buffer is emptied first, and carriage
    // returns are removed so that replies can be compared with lines ending in a plain newline.
    std::string answer(const std::string &line)
    {
        h.out.clear();
        h.run(line);
        std::string out;
        for (char ch : h.out)
            if (ch != '\r') out += ch;
        return out;
    }
};

// The lists a script compares with dump3d: the same stations and legs, in
// metres with the file's centimetres, national-grid numbers included.
TEST_F(SurveyCommands, ListsEqualDump3d)
{
    const std::string path = kData + "ProvidencePot/ProvidencePot_osgb.3d";
    h.run("model 0 load " + path);
    std::vector<std::string> stations, legs;
    for (const std::string &l : lines_of(run_text("dump3d --legs '" + path + "'"))) {
        char name[512], flags[256] = "";
        double x, y, z, x1, y1, z1;
        // Four fields are enough, since a station without flags has nothing after the bracket.
        // flags is set to empty anew for each line, so nothing is carried over from the station
        // before.
        if (sscanf(l.c_str(), "NODE %lf %lf %lf [%511[^]]] %255[^\n]", &x, &y, &z, name, flags) >= 4) {
            // Pairs dump3d's words with those of the command. The order of this table, not
            // dump3d's, fixes the order in which the words are expected.
            static const char *const kWords[][2] = {{"SURFACE", "surface"},   {"UNDERGROUND", "underground"},
                                                   {"ENTRANCE", "entrance"}, {"EXPORTED", "exported"},
                                                   {"FIXED", "fixed"},       {"ANON", "anonymous"},
                                                   {"WALL", "wall"}};
            // The spaces on both sides make the search match whole words: "ENTRANCE FIXED" is
            // found as " ENTRANCE " and " FIXED " and gives "entrance fixed".
            const std::string dumped = std::string(" ") + flags + " ";
            std::string words;
            for (const auto &w : kWords)
                if (dumped.find(std::string(" ") + w[0] + " ") != std::string::npos) {
                    if (!words.empty()) words += ' ';
                    words += w[1];
                }
            char line[768];
            snprintf(line, sizeof line, "%s %.2f %.2f %.2f %s", name, x, y, z, words.empty() ? "-" : words.c_str());
            stations.push_back(line);
        } else if (sscanf(l.c_str(), "LEG %lf %lf %lf %lf %lf %lf", &x, &y, &z, &x1, &y1, &z1) == 6) {
            // The first match wins, so a splay on the surface counts as "splay". NOSURVEY is
            // searched without a leading space because it follows "STYLE=" directly.
            const char *kind = l.find(" SPLAY") != std::string::npos       ? "splay"
                               : l.find(" DUPLICATE") != std::string::npos ? "duplicate"
                               : l.find(" SURFACE") != std::string::npos   ? "surface"
                               : l.find("NOSURVEY") != std::string::npos   ? "nosurvey"
                                                                           : "underground";
            char line[256];
            snprintf(line, sizeof line, "%.2f %.2f %.2f %.2f %.2f %.2f %s", x, y, z, x1, y1, z1, kind);
            legs.push_back(line);
        }
    }
    // Checks the parsing above: if dump3d's lines were misread, the expected list would be short,
    // and the test should stop here and not blame the command.
    ASSERT_EQ(stations.size(), 149u);
    EXPECT_EQ(lines_of(answer("model 0 survey list stations")), stations);
    EXPECT_EQ(lines_of(answer("model 0 survey list legs")), legs);
}

struct Go {
    const char *name;
    const char *station;  // where the walker stands, or null when refused
    const char *error;
};

// "dgp7.23" is the ending of one station and is accepted, "23" fits several and is refused, and
// "dgp7.233" fits none. The two refusals have different messages.
const Go kGo[] = {
    {"dowbergill2.dgp7.23", "dowbergill2.dgp7.23", nullptr},
    {"dgp7.23", "dowbergill2.dgp7.23", nullptr},
    {"dgp8b.1", "dowbergill2.dgp8b.1", nullptr},
    {"23", nullptr, "Station 23 is ambiguous in "},
    {"dgp7.233", nullptr, "No station dgp7.233 in "},
};

TEST_F(SurveyCommands, GoStationByFullNameOrUniqueEnding)
{
    h.run("model 0 load " + kData + "Dowbergill2/Dowbergill2.3d");
    for (const Go &g : kGo) {
        SCOPED_TRACE(g.name);
        std::string out = answer(std::string("camera go station ") + g.name);
        // A refused name has no place to check, so only the reply is examined and the status is
        // not asked for.
        if (!g.station) {
            EXPECT_NE(out.find(g.error), std::string::npos) << out;
            continue;
        }
        std::string status = answer("status");
        EXPECT_NE(status.find(std::string("station ") + g.station + " 0.00\n"), std::string::npos) << status;
    }
    // A name not found names those that come close.
    const std::string missing = answer("camera go station dgp7.233");
    EXPECT_NE(missing.find("; close: "), std::string::npos) << missing;
    EXPECT_NE(missing.find(" dowbergill2.dgp7.23,"), std::string::npos) << missing;
}

// The walker faces along the station's first leg: a step forward reaches
// the station at its other end.
TEST_F(SurveyCommands, GoStationFacesAlongTheFirstLeg)
{
    h.run("model 0 load " + kData + "coverage/coverage.3d");
    h.run("camera go station cov.main.1");
    const rk_survey &s = *state.models[0].survey;
    const survey_leg *first = nullptr;
    // Legs refer to vertices and not to entries of the station list, so the station is translated
    // to its vertex before the legs are searched.
    const uint32_t at = s.stations[(size_t)survey_find(&state, &state.models[0], "cov.main.1")].vertex;
    for (const survey_leg &l : s.legs)
        if (l.from == at || l.to == at) { first = &l; break; }
    ASSERT_NE(first, nullptr);
    // The station may be either end of the leg, so the target is whichever end it is not.
    const rk_vertex &o = state.models[0].v[first->from == at ? first->to : first->from];
    const float dx = o.x - state.cam.x, dy = o.y - state.cam.y, dz = o.z - state.cam.z;
    const float len = std::sqrt(dx * dx + dy * dy + dz * dz);
    // The view direction is (cos pitch * cos yaw, sin pitch, cos pitch * sin yaw), with y up: at
    // pitch 0, yaw 0 looks along x and yaw 90 degrees along z. Dividing by len gives the wanted
    // direction in the same form, so the two are compared part by part.
    EXPECT_NEAR(std::cos(state.cam.pitch) * std::cos(state.cam.yaw), dx / len, 1e-4);
    EXPECT_NEAR(std::sin(state.cam.pitch), dy / len, 1e-4);
    EXPECT_NEAR(std::cos(state.cam.pitch) * std::sin(state.cam.yaw), dz / len, 1e-4);
}

// A scan without a georeference, shifted and turned away from the survey,
// put back onto it by station pairs.
TEST_F(SurveyCommands, ScanRegisteredOntoTheSurveyByStationPairs)
{
    TempDir dir;
    h.run("model 0 load " + kData + "Dowbergill2/Dowbergill2.3d");
    const rk_model &survey = state.models[0];
    const char *names[] = {"dgp8a.1", "dgp7.23", "dgp7.40", "dgp8a.18", "dgp6.1"};
    // The scan: the stations' positions turned 25 degrees about the vertical
    // and moved, as a y-up OFF (x north, y up, z east) in its own frame.
    const double turn = 25 * M_PI / 180, shift[3] = {40.0, -3.0, 12.5};
    // One point for each station, in the order of names, so point p of the scan belongs to
    // names[p] throughout.
    std::string off = "OFF\n" + std::to_string(std::size(names)) + " 0 0\n";
    for (const char *n : names) {
        int k = survey_find(&state, &survey, n);
        ASSERT_GE(k, 0) << state.errorText;
        float scene[3];
        double user[3];
        survey_station_place(&state, &survey, k, scene, user);  // x east, y north, z up
        // Turns the horizontal position and then moves it: a station at 10 east, 0 north becomes
        // 10 * 0.906 + 40 = 49.06 east and 10 * 0.423 - 3 = 1.23 north. The height is only moved,
        // so the vertical stays vertical.
        const double e = user[0] * std::cos(turn) - user[1] * std::sin(turn) + shift[0];
        const double nn = user[0] * std::sin(turn) + user[1] * std::cos(turn) + shift[1];
        char line[128];
        snprintf(line, sizeof line, "%.4f %.4f %.4f\n", nn, user[2] + shift[2], e);
        off += line;
    }
    h.run("model 1 load " + dir.write("scan.off", off));
    ASSERT_EQ(state.modelsLoaded, 2u);
    for (size_t p = 0; p < std::size(names); p++) {
        // Pairs are matched by number: point p of the survey is set to the station, and point p of
        // the scan, below, to where its target stands now. Both must use the same p.
        EXPECT_NE(answer("model 0 point " + std::to_string(p) + " set-to station " + names[p]).find("station dowbergill2."),
                  std::string::npos);
        double user[3];
        const rk_vertex &v = state.models[1].v[p];
        const float stored[3] = {v.x, v.y, v.z};
        // Gives the point in user coordinates with the model's present placement applied, which is
        // the form the set-to command takes. After the transform the same call shows where the
        // point has been moved.
        orkal_model_placed_user(&state, &state.models[1], stored, user);
        char line[160];
        snprintf(line, sizeof line, "model 1 point %zu set-to %.4f %.4f %.4f", p, user[0], user[1], user[2]);
        h.run(line);
    }
    // The 5 is the number of pairs set above and has to follow the length of names.
    h.run("model 1 transform to 0 using 5");
    double sum = 0;
    for (size_t p = 0; p < std::size(names); p++) {
        double at[3], want[3];
        float scene[3];
        const rk_vertex &v = state.models[1].v[p];
        const float stored[3] = {v.x, v.y, v.z};
        orkal_model_placed_user(&state, &state.models[1], stored, at);
        // Each pair adds the square of its distance in space; the root of their mean must stay
        // below 5 cm.
        survey_station_place(&state, &survey, survey_find(&state, &survey, names[p]), scene, want);
        for (int k = 0; k < 3; k++) sum += (at[k] - want[k]) * (at[k] - want[k]);
    }
    EXPECT_LT(std::sqrt(sum / std::size(names)), 0.05);
}

// The generated cave's survey, compiled by cavern, and its scan turned and
// shifted away from it with targets on five stations: registered by those
// station pairs, the scan's walls land back where the generator put them.
TEST_F(SurveyCommands, GeneratedCaveScanRegisteredOntoItsSurvey)
{
    using namespace cavegen;
    TempDir dir;
    cavegen_opts opt;
    // Fixed values, because the passages are planned a second time below and have to be the ones
    // the survey was written from.
    opt.seed = 7, opt.vertices = 20000;
    const std::string svx = dir.path("cave.svx"), made = dir.path("cave.3d");
    FILE *f = fopen(svx.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(cavegen_write_svx(opt, f));
    // Closed before cavern starts; otherwise the end of the survey could still be in the buffer
    // and missing from the file.
    fclose(f);
    const std::string log = run_text("cavern --output='" + made + "' '" + svx + "' 2>&1");
    // Without its first letter the word is found both as "Warning" and as "warning".
    EXPECT_EQ(log.find("arning"), std::string::npos) << log;
    h.run("model 0 load " + made);
    ASSERT_EQ(state.modelsLoaded, 1u) << log;

    // A new generator with the same seed has to repeat the plan behind cave.svx. The calls depend
    // on order: the walls drawn later continue from the state plan leaves in rng.
    Rng rng{opt.seed};
    const std::vector<Passage> ps = plan(opt, rng);
    std::vector<double> branches;
    // Five branches at sixths of the main passage: for a length of 300 they would be at 50, 100,
    // 150, 200 and 250. They are passed on so that the main passage's stations come out with the
    // numbers used below.
    for (int b = 1; b <= 5; b++) branches.push_back(ps[0].length * b / 6.0);
    const std::vector<Station> main = survey_stations(ps[0], branches), side3 = survey_stations(ps[3], {});
    // Both ends and a point within the main passage, and one station in each of two side passages,
    // so the pairs are spread over the cave. Stations count from 0, hence size() - 1 for the last.
    const std::pair<std::string, Vec> targets[] = {
        {"main.0", main[0].c},    {"main.40", main[40].c}, {"main." + std::to_string(main.size() - 1), main.back().c},
        {"side3.9", side3[9].c},  {"side1.4", survey_stations(ps[1], {})[4].c}};
    // The scan in its own frame (y-up: x north, y up, z east): the walls and
    // the targets turned 25 degrees about the vertical and moved.
    const double turn = 25 * M_PI / 180;
    auto away = [&](const Vec &p) {
        return Vec{p.x * std::cos(turn) - p.z * std::sin(turn) + 40.0, p.y - 3.0,
                   p.x * std::sin(turn) + p.z * std::cos(turn) + 12.5};
    };
    std::vector<Vec> walls;
    // walls keeps the generator's own positions; only the copies written to the file are turned.
    // Its order is the file's order, so walls[i] can later be compared with vertex i of the scan.
    each_wall_vertex(opt, ps, rng, [&](const Point &pt) { walls.push_back(pt.pos); });
    std::string off = "OFF\n" + std::to_string(walls.size() + std::size(targets)) + " 0 0\n";
    char line[160];
    for (const Vec &w : walls) {
        const Vec p = away(w);
        snprintf(line, sizeof line, "%.4f %.4f %.4f\n", p.x, p.y, p.z);
        off += line;
    }
    for (const auto &t : targets) {
        const Vec p = away(t.second);
        snprintf(line, sizeof line, "%.4f %.4f %.4f\n", p.x, p.y, p.z);
        off += line;
    }
    h.run("model 1 load " + dir.write("scan.off", off));
    ASSERT_EQ(state.modelsLoaded, 2u);
    for (size_t p = 0; p < std::size(targets); p++) {
        EXPECT_NE(answer("model 0 point " + std::to_string(p) + " set-to station " + targets[p].first)
                      .find("station cavegen." + targets[p].first), std::string::npos);
        double user[3];
        // The targets were written after all the walls, so target p is vertex walls.size() + p.
        const rk_vertex &v = state.models[1].v[walls.size() + p];
        const float stored[3] = {v.x, v.y, v.z};
        orkal_model_placed_user(&state, &state.models[1], stored, user);
        snprintf(line, sizeof line, "model 1 point %zu set-to %.4f %.4f %.4f", p, user[0], user[1], user[2]);
        h.run(line);
    }
    h.run("model 1 transform to 0 using 5");
    // Where the walls are now against where the generator made them (z-up:
    // east, north, up), every 97th point.
    double sum = 0;
    size_t n = 0;
    // i picks the points 0, 97, 194 and so on, while n counts them and becomes the divisor of the
    // mean. The walls were not used as pairs, so they test the transform away from the targets.
    for (size_t i = 0; i < walls.size(); i += 97, n++) {
        double at[3];
        const rk_vertex &v = state.models[1].v[i];
        const float stored[3] = {v.x, v.y, v.z};
        orkal_model_placed_user(&state, &state.models[1], stored, at);
        // The generator has x north, y up and z east; user coordinates are east, north, up, hence
        // the order z, x, y.
        const double want[3] = {walls[i].z, walls[i].x, walls[i].y};
        for (int k = 0; k < 3; k++) sum += (at[k] - want[k]) * (at[k] - want[k]);
    }
    EXPECT_LT(std::sqrt(sum / (double)n), 0.05);
}

// Legs against a hand-made scan: two straight legs east along tubes of
// 1 m and 2 m radius, then a leg north out through the side of the wider
// tube into rock. (The scan is y-up: x north, y up, z east.)
class SurveyWalls : public SurveyCommands
{
protected:
    TempDir dir;
    void SetUp() override
    {
        // Must come first, since h.run below needs the state that the base class prepares.
        SurveyCommands::SetUp();
        // Each leg gives length, bearing and slope: 10 m at 90 degrees twice, then 10 m at 0. The
        // stations lie at 0, 10 and 20 m east, the last 10 m north of the third.
        const std::string svx = dir.write("legs.svx", "*begin t\n*fix 0 0 0 0\n"
                                                      "0 1 10 90 0\n1 2 10 90 0\n2 3 10 0 0\n*end t\n");
        const std::string log = run_text("cavern --output='" + dir.path("legs.3d") + "' '" + svx + "' 2>&1");
        h.run("model 0 load " + dir.path("legs.3d"));
        ASSERT_EQ(state.modelsLoaded, 1u) << log;
        std::string points;
        // Counted while the points are made, because the OFF header needs the total; the file is
        // therefore put together only after both tubes.
        size_t n = 0;
        // Rings every 0.1 m along the tube with points about 0.1 m apart: 62 on the ring of 1 m
        // radius, 125 on that of 2 m. The small allowance in the loop's end keeps the last ring
        // when repeated adding of 0.1 overshoots slightly.
        auto tube = [&](double east0, double east1, double radius) {
            const int around = (int)(2 * M_PI * radius / 0.1);
            for (double e = east0; e <= east1 + 1e-9; e += 0.1)
                for (int k = 0; k < around; k++, n++) {
                    const double a = 2 * M_PI * k / around;
                    char line[96];
                    snprintf(line, sizeof line, "%.3f %.3f %.3f\n", radius * std::cos(a), radius * std::sin(a), e);
                    points += line;
                }
        };
        // The tubes reach 1 m beyond both ends of the two straight legs, so every sample on them
        // has wall around it. The leg going north starts at 20 m east and leaves the wide tube
        // after 2 of its 10 m.
        tube(-1, 10, 1.0);
        tube(10, 21, 2.0);
        h.run("model 1 load " + dir.write("tube.off", "OFF\n" + std::to_string(n) + " 0 0\n" + points));
        ASSERT_EQ(state.modelsLoaded, 2u);
    }
};

TEST_F(SurveyWalls, ReportNamesTheLegOutsideAndTheDistancesOfThoseInside)
{
    const std::string out = answer("model 0 survey distance 1");
    const std::vector<std::string> lines = lines_of(out);
    ASSERT_EQ(lines.size(), 2u) << out;
    // The first line gives the ends of the leg, its survey and the start of the enclosed share.
    // Only the third leg may be listed.
    EXPECT_EQ(lines[0].rfind("outside 20.00 0.00 0.00 20.00 10.00 0.00 t enclosed ", 0), 0u) << out;
    double median, mean, largest;
    ASSERT_EQ(sscanf(lines[1].c_str(), "legs 3 inside 2 outside 1 wall median %lf mean %lf largest %lf", &median,
                     &mean, &largest), 3) << out;
    // The second leg's samples (every half metre) near its start are nearer
    // the narrow tube's end ring, 1 m across at 10 m east, than the 2 m wall.
    double second = 0;
    // Ten metres at half-metre steps are 21 samples. The first four are nearer the ring, at 1.00,
    // 1.12, 1.41 and 1.80 m; from k = 4 on hypot(2, 1) exceeds 2 and the wall counts. That makes
    // (5.34 + 17 * 2) / 21 = 1.87 m.
    for (int k = 0; k <= 20; k++) second += std::min(2.0, std::hypot(0.5 * k, 1.0)) / 21;
    // The mean is over the legs inside only: (1.00 + 1.87) / 2 = 1.44. The leg outside would
    // otherwise distort it.
    EXPECT_NEAR(mean, (1.0 + second) / 2, 0.02);
    EXPECT_NEAR(largest, second, 0.02);
    const rk_survey &s = *state.models[0].survey;
    ASSERT_EQ(s.wall.size(), 3u);
    EXPECT_NEAR(s.wall[0].nearest, 1.0, 0.02);
    EXPECT_NEAR(s.wall[1].nearest, second, 0.02);
    // The share of the leg that the scan encloses: all of the first two, and less than half of the
    // third, which is in the tube for only 2 of its 10 m.
    EXPECT_EQ(s.wall[0].inside, 1.0f);
    EXPECT_EQ(s.wall[1].inside, 1.0f);
    EXPECT_LT(s.wall[2].inside, 0.5f);
}

// The report colours the legs by distance; the colouring goes back to kind
// and forth again, and is refused before anything was measured.
TEST_F(SurveyWalls, LegsColouredByDistanceOnceMeasured)
{
    const rk_survey &s = *state.models[0].survey;
    // The refusal must also leave the colouring as it was, which the next line checks.
    EXPECT_NE(answer("model 0 survey colour distance").find("no distances yet"), std::string::npos);
    EXPECT_EQ(s.colour, SURVEY_COLOUR_KIND);
    answer("model 0 survey distance 1");
    EXPECT_EQ(s.colour, SURVEY_COLOUR_DISTANCE);
    uint8_t near[3], far[3], out[3];
    // Leg 0 lies about 1 m from the wall, leg 1 about 1.87 m, and leg 2 is the one outside.
    survey_leg_colour(s, 0, near), survey_leg_colour(s, 1, far), survey_leg_colour(s, 2, out);
    EXPECT_EQ(near[1], 255);  // cyan near a wall, through green, to yellow: nearer bluer, farther redder
    EXPECT_EQ(far[1], 255);
    EXPECT_GT(near[2], far[2]);
    EXPECT_LT(near[0], far[0]);
    EXPECT_EQ(out[0], 255);  // outside: red
    EXPECT_LT(out[1], 100);
    answer("model 0 survey colour kind");
    survey_leg_colour(s, 2, out);
    EXPECT_EQ(std::vector<int>(out, out + 3), (std::vector<int>{255, 255, 255})) << "underground: white";
    // No new measurement is made here: the distances of the earlier report are kept while the legs
    // are coloured by kind.
    answer("model 0 survey colour distance");
    EXPECT_EQ(s.colour, SURVEY_COLOUR_DISTANCE);
}

TEST_F(SurveyWalls, RefusedAgainstItselfOrAnEmptySlot)
{
    // Slot 0 holds the survey itself and slot 5 nothing; neither has walls to measure against.
    // Refusing must leave no distances behind, or colouring by them would be allowed.
    EXPECT_NE(answer("model 0 survey distance 0").find("Model 0 is not a loaded scan"), std::string::npos);
    EXPECT_NE(answer("model 0 survey distance 5").find("Model 5 is not a loaded scan"), std::string::npos);
    EXPECT_TRUE(state.models[0].survey->wall.empty());
}

TEST_F(SurveyCommands, SetToStationRefusedOnAScanOrAnUnknownName)
{
    h.run("model 0 load " + kData + "coverage/coverage.3d");
    // Two separate refusals: a loaded survey without that station, and slot 3, which is empty
    // here, so that the station's name, though valid in slot 0, does not help.
    EXPECT_NE(answer("model 0 point 0 set-to station nowhere").find("No station nowhere in "), std::string::npos);
    EXPECT_NE(answer("model 3 point 0 set-to station cov.ent").find("Model 3 is not a loaded survey"), std::string::npos);
}

}  // namespace
