// Writes synthetic NVM reconstructions.
//
//   nvmgen big FILE [POINTS [PER [CAMERAS]]]   random cameras and points,
//       every point measured PER times (default 1,000,000 points, 6 each,
//       200 cameras): the loading benchmark's file
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nvmgen.h"

int main(int argc, char **argv)
{
    if (argc < 3 || strcmp(argv[1], "big")) {
        fprintf(stderr, "usage: nvmgen big FILE [POINTS [PER [CAMERAS]]]\n");
        return 2;
    }
    nvmgen_big_opts opt;
    if (argc > 3) opt.points = (uint32_t)strtoul(argv[3], nullptr, 10);
    if (argc > 4) opt.per = (uint32_t)strtoul(argv[4], nullptr, 10);
    if (argc > 5) opt.cameras = (uint32_t)strtoul(argv[5], nullptr, 10);
    if (!opt.points || !opt.cameras || opt.per > 200) {
        fprintf(stderr, "nvmgen: points and cameras must be positive, at most 200 measurements per point\n");
        return 2;
    }
    FILE *f = fopen(argv[2], "wb");
    if (!f) {
        perror(argv[2]);
        return 1;
    }
    bool ok = nvmgen_write_big(opt, f);
    if (fclose(f) != 0 || !ok) {
        fprintf(stderr, "nvmgen: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
