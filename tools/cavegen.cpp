// cavegen: writes a synthetic cave as an OFF point cloud or triangle mesh.
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cavegen.h"

// Turns the command line into a cavegen_opts, has cavegen_write produce the scan, and with --svx
// then has write_svx put the survey beside it. Both writers get the same options and plan the
// passages from the same seed, so survey and scan describe one cave. The arguments are all checked
// before the output is opened, so a bad command line leaves an existing file untouched. The exit
// status is 0 for success or help, 1 when a file cannot be created or written, and 2 for wrong
// usage.
static const char *kHelp =
    "Usage: cavegen [options] [-o FILE]\n"
    "Writes a synthetic cave (a winding, noisy tube with side passages, in\n"
    "metres; +Y up, north +X, east +Z) as OFF, PLY, LAS or XYZ. The same seed\n"
    "gives the same file.\n"
    "\n"
    "  -s, --seed N       seed of the cave's shape and noise (default 1)\n"
    "  -n, --vertices N   number of vertices (default 100000)\n"
    "  -m, --mesh         write a triangle mesh (about 2 triangles per vertex)\n"
    "                     instead of a point cloud\n"
    "  -c, --colors       give every vertex a colour (header COFF)\n"
    "  -N, --normals      give every vertex a unit normal pointing into the\n"
    "                     passage (header NOFF, or NCOFF with colours)\n"
    "  -f, --format F     off (default), ply (binary), ply-ascii, las or xyz;\n"
    "                     las and xyz write the points only\n"
    "  -S, --survey       place the cave in survey coordinates (500000 east,\n"
    "                     4100000 north; PLY then stores doubles)\n"
    "  -Z, --z-up         write z-up, as survey data is: x east, y north, z up\n"
    "                     (LAS, XYZ and PLY with -S always are; OFF and PLY are\n"
    "                     +Y up without it)\n"
    "  -o, --output FILE  write to FILE instead of the standard output\n"
    "  -V, --svx          also write the survey of the cave's passages beside\n"
    "                     FILE, as Survex source with FILE's extension .svx\n"
    "                     (stations every 5 m along each centre line, tape,\n"
    "                     compass, clino and left, right, up, down; cavern\n"
    "                     compiles it)\n"
    "  -h, --help         show this text\n"
    "\n"
    "Example: cavegen -n 10000000 --mesh -o cave.off\n";

// Accepts the text only if all of it is a decimal number no larger than max; on failure *out keeps
// its old value.
static bool parse_number(const char *text, uint64_t max, uint64_t *out)
{
    char *end;
    // strtoull sets errno on overflow but does not clear it on success, so an older error would
    // otherwise reject a good number.
    errno = 0;
    unsigned long long v = strtoull(text, &end, 10);
    // Empty text, trailing characters as in "12x" and overflow each fail here. The sign needs its
    // own test: strtoull turns "-1" into 18446744073709551615 without an error, which the seed's
    // max would let through.
    if (!*text || *end || errno || text[0] == '-' || v > max) return false;
    *out = v;
    return true;
}

// The survey beside the scan: the output's name with the extension .svx.
static int write_svx(const cavegen_opts &opt, const char *output)
{
    std::string path = output;
    size_t slash = path.rfind('/'), dot = path.rfind('.');
    // A dot counts only after the last slash: "out/cave.off" becomes "out/cave.svx", while
    // "out.d/cave" keeps its directory and becomes "out.d/cave.svx".
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) path.erase(dot);
    path += ".svx";
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return fprintf(stderr, "cavegen: cannot create %s: %s\n", path.c_str(), strerror(errno)), 1;
    bool ok = cavegen_write_svx(opt, f);
    // Closes the file even after a failed write, and a failing close counts as a write error too.
    if (fclose(f) != 0) ok = false;
    if (!ok) return fprintf(stderr, "cavegen: cannot write %s\n", path.c_str()), 1;
    return 0;
}

int main(int argc, char **argv)
{
    // Each long option returns its short letter, so one switch serves both; the zero entry ends
    // the table.
    static const option longOptions[] = {
        {"seed", required_argument, nullptr, 's'},   {"vertices", required_argument, nullptr, 'n'},
        {"mesh", no_argument, nullptr, 'm'},         {"colors", no_argument, nullptr, 'c'},
        {"normals", no_argument, nullptr, 'N'},      {"output", required_argument, nullptr, 'o'},
        {"format", required_argument, nullptr, 'f'}, {"survey", no_argument, nullptr, 'S'},
        {"z-up", no_argument, nullptr, 'Z'},         {"svx", no_argument, nullptr, 'V'},
        {"help", no_argument, nullptr, 'h'},         {nullptr, 0, nullptr, 0},
    };
    cavegen_opts opt;
    const char *output = nullptr;
    bool svx = false;
    int c;
    uint64_t v;
    while ((c = getopt_long(argc, argv, "s:n:mcNo:f:SZVh", longOptions, nullptr)) != -1) {
        switch (c) {
        case 's':
            if (!parse_number(optarg, UINT64_MAX, &opt.seed))
                return fprintf(stderr, "cavegen: bad seed: %s\n", optarg), 2;
            break;
        case 'n':
            // The limit is the largest int32_t, the type in which binary PLY faces store vertex
            // indices.
            if (!parse_number(optarg, 2147483647, &v))
                return fprintf(stderr, "cavegen: bad vertex count (0 .. 2147483647): %s\n", optarg), 2;
            opt.vertices = (uint32_t)v;
            break;
        case 'm': opt.mesh = true; break;
        case 'c': opt.colors = true; break;
        case 'N': opt.normals = true; break;
        case 'o': output = optarg; break;
        case 'S': opt.survey = true; break;
        case 'Z': opt.zup = true; break;
        case 'V': svx = true; break;
        case 'f': {
            // The index found becomes opt.format, so the order must match enum cavegen_format:
            // "ply" is 2, CAVEGEN_PLY_BINARY.
            static const char *const names[] = {"off", "ply-ascii", "ply", "las", "xyz"};
            int k = 0;
            while (k < 5 && strcmp(optarg, names[k])) k++;
            if (k == 5) return fprintf(stderr, "cavegen: unknown format: %s\n", optarg), 2;
            opt.format = k;
            break;
        }
        case 'h': fputs(kHelp, stdout); return 0;
        // getopt_long has already printed what was wrong with the option.
        default: fputs(kHelp, stderr); return 2;
        }
    }
    if (optind < argc) {
        fprintf(stderr, "cavegen: unexpected argument: %s\n", argv[optind]);
        return 2;
    }
    // The survey's name is derived from the output's, and standard output has none.
    if (svx && (!output || !strcmp(output, "-"))) {
        fprintf(stderr, "cavegen: --svx writes beside the output file: give one with -o\n");
        return 2;
    }
    FILE *f = output && strcmp(output, "-") ? fopen(output, "wb") : stdout;
    if (!f) {
        fprintf(stderr, "cavegen: cannot create %s: %s\n", output, strerror(errno));
        return 1;
    }
    bool ok = cavegen_write(opt, f);
    if (f != stdout && fclose(f) != 0) ok = false;
    if (!ok) {
        fprintf(stderr, "cavegen: cannot write %s\n", output ? output : "the standard output");
        return 1;
    }
    // Reached only once the scan is written; the check above guarantees that output is not null
    // here.
    return svx ? write_svx(opt, output) : 0;
}
