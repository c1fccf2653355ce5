// Writes synthetic NVM reconstructions.
//
//   nvmgen big FILE [POINTS [PER [CAMERAS]]]   random cameras and points,
//       every point measured PER times (default 1,000,000 points, 6 each,
//       200 cameras): the loading benchmark's file
//   nvmgen cave FILE [CAMERAS [VERTICES [WIDTH HEIGHT [SEED]]]]   a generated
//       cave photographed by cameras walking its main passage: FILE, the
//       cave's mesh beside it (.off) and the rendered photos (JPEG)
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nvmgen.h"
#include "nvmgen_cave.h"

// Turns command-line arguments into an options struct and hands it to one of two header-only
// generators, chosen by the first word. The cave branch checks its numbers strictly and passes a
// path, since its generator opens several files itself; the big branch opens the one output file
// here and passes the stream. Arguments left out keep the defaults set in the option structs. Exit
// status is 2 for refused arguments, 1 when generating or writing fails and 0 on success.
static const char *kUsage =
    "usage: nvmgen big FILE [POINTS [PER [CAMERAS]]]\n"
    "       nvmgen cave FILE [CAMERAS [VERTICES [WIDTH HEIGHT [SEED]]]]\n"
    "\n"
    "big   random cameras and points, each point measured PER times (default\n"
    "      1000000 points, 6 measurements each, 200 cameras): a large file for\n"
    "      loading benchmarks.\n"
    "cave  a synthetic cave (as cavegen --mesh --colors writes it, VERTICES\n"
    "      vertices, default 50000) photographed by CAMERAS cameras (default\n"
    "      12) standing 2 m apart in its main passage and looking along it.\n"
    "      Writes FILE, the cave mesh as FILE's name with .off, and one\n"
    "      WIDTH x HEIGHT photo per camera (default 640 x 480) rendered from\n"
    "      the mesh, as NAME-0000.jpg ... beside FILE, which names them\n"
    "      relative to its folder. Points are the mesh vertices two or more\n"
    "      cameras see (in front, inside the photo, not hidden); measurements\n"
    "      are in pixels from the image centre. The same SEED (default 1)\n"
    "      gives the same files.\n"
    "\n"
    "Example: nvmgen cave /tmp/cave.nvm 20, then orkal /tmp/cave.off and in it\n"
    "the command: model 0 nvm load 0 from /tmp/cave.nvm\n";

static bool number(const char *text, unsigned long max, uint32_t *out)
{
    char *end;
    // strtoul sets errno on overflow but never clears it, so an old error would otherwise reject a
    // good number.
    errno = 0;
    unsigned long v = strtoul(text, &end, 10);
    // Refuses empty text, trailing characters as in "12x", overflow and values above max. The
    // minus test is needed because strtoul accepts a sign and wraps the value round. *out is
    // untouched on failure.
    if (end == text || *end || errno || v > max || *text == '-') return false;
    *out = (uint32_t)v;
    return true;
}

static int cave(int argc, char **argv)
{
    nvmgen_cave_opts opt;
    uint32_t seed = 1;
    // argc == 6 means WIDTH came without HEIGHT. The lower limits come last, so they test parsed
    // values and defaults alike.
    if ((argc > 3 && !number(argv[3], 65536, &opt.cameras)) || (argc > 4 && !number(argv[4], 100000000, &opt.vertices)) ||
        (argc > 5 && !number(argv[5], 16384, &opt.width)) || (argc > 6 && !number(argv[6], 16384, &opt.height)) ||
        (argc > 7 && !number(argv[7], 0xffffffffu, &seed)) || argc == 6 || argc > 8 || !opt.cameras ||
        opt.vertices < 100 || opt.width < 16 || opt.height < 16) {
        fprintf(stderr, "nvmgen: cave needs 1 to 65536 cameras, at least 100 vertices and photos of 16 to 16384 "
                        "pixels a side\n%s",
                kUsage);
        return 2;
    }
    opt.seed = seed;
    std::string why;
    if (!nvmgen_write_cave(opt, argv[2], &why)) {
        fprintf(stderr, "nvmgen: %s\n", why.c_str());
        return 1;
    }
    return 0;
}

int main(int argc, char **argv)
{
    if (argc >= 3 && !strcmp(argv[1], "cave")) return cave(argc, argv);
    // The count is tested first, so strcmp never reads a missing argument.
    if (argc < 3 || strcmp(argv[1], "big")) {
        fputs(kUsage, stderr);
        return 2;
    }
    nvmgen_big_opts opt;
    if (argc > 3) opt.points = (uint32_t)strtoul(argv[3], nullptr, 10);
    if (argc > 4) opt.per = (uint32_t)strtoul(argv[4], nullptr, 10);
    if (argc > 5) opt.cameras = (uint32_t)strtoul(argv[5], nullptr, 10);
    // Zero cameras must stop here because the generator takes a remainder by that count. Text
    // without digits parses as 0 and is refused for these two as well, while PER may be 0.
    if (!opt.points || !opt.cameras || opt.per > 200) {
        fprintf(stderr, "nvmgen: points and cameras must be positive, at most 200 measurements per point\n");
        return 2;
    }
    // Opening truncates an existing file, so it waits until the arguments have passed.
    FILE *f = fopen(argv[2], "wb");
    if (!f) {
        perror(argv[2]);
        return 1;
    }
    bool ok = nvmgen_write_big(opt, f);
    // fclose comes first so the file is closed even after a failed write, and its own result
    // catches errors that surface only at closing.
    if (fclose(f) != 0 || !ok) {
        fprintf(stderr, "nvmgen: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
