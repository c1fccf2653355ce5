// What the benchmarks share: where their generated files live, the median
// (and least) real time of each benchmark's repetitions, the process's peak
// resident memory, and the 24-megapixel test photo.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <jpeglib.h>

// $ORKAL_BENCH_DIR/orkal-bench-<name>, /tmp by default: the generated files
// are large and kept between runs.
inline std::string bench_path(const std::string &name)
{
    const char *dir = getenv("ORKAL_BENCH_DIR");
    return std::string(dir ? dir : "/tmp") + "/orkal-bench-" + name;
}

// The size of a file in bytes, -1 when it is missing.
inline double bench_file_size(const std::string &path)
{
    struct stat sb;
    return stat(path.c_str(), &sb) == 0 ? (double)sb.st_size : -1;
}

// The peak resident memory of this process so far, in MiB.
inline double bench_peak_mb()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss / 1024.0;
}

// Keeps the median and the least real time of each benchmark's repetitions,
// in seconds: on a machine shared with other work a threaded run waits for a
// core now and then, and the least shows what it costs when it has them.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> median, least;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            double t = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
            if (r.aggregate_name == "median") median[r.run_name.function_name] = t;
            if (r.aggregate_name == "min") least[r.run_name.function_name] = t;
        }
    }
    // The median of one benchmark, -1 when it did not run.
    double of(const std::string &name) const
    {
        auto it = median.find(name);
        return it == median.end() ? -1.0 : it->second;
    }
};

// The 6000 x 4000 test photo: smooth colour gradients with some texture.
constexpr int BENCH_PHOTO_W = 6000, BENCH_PHOTO_H = 4000;

inline unsigned char bench_photo_byte(int x, int y, int c)
{
    return c == 0   ? (unsigned char)(x * 255 / BENCH_PHOTO_W)
           : c == 1 ? (unsigned char)(y * 255 / BENCH_PHOTO_H)
                    : (unsigned char)(((x / 7) ^ (y / 5)) * 37);
}

// Writes the test photo as a JPEG of quality 90 unless `path` is there
// already; replaced only when complete.
inline bool bench_prepare_photo(const std::string &path)
{
    if (bench_file_size(path) > 0) return true;
    std::string tmp = path + ".part";
    FILE *f = fopen(tmp.c_str(), "wb");
    if (!f) return false;
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    jpeg_stdio_dest(&c, f);
    c.image_width = BENCH_PHOTO_W, c.image_height = BENCH_PHOTO_H, c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    jpeg_start_compress(&c, TRUE);
    std::vector<unsigned char> row(BENCH_PHOTO_W * 3);
    while (c.next_scanline < (unsigned)BENCH_PHOTO_H) {
        for (int x = 0; x < BENCH_PHOTO_W; x++)
            for (int k = 0; k < 3; k++) row[x * 3 + k] = bench_photo_byte(x, (int)c.next_scanline, k);
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    return fclose(f) == 0 && rename(tmp.c_str(), path.c_str()) == 0;
}
