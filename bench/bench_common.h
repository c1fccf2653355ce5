// What the benchmarks share: where their generated files live and how they
// are made, the median (and least) real time of each benchmark's
// repetitions, the process's peak resident memory and CPU time, and the
// 24-megapixel test photo.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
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

// Makes the file at `path` with `write` unless it is there already. The
// file is written as "<path>.part" and takes its name only when complete, so
// that an interrupted run leaves nothing that a later one would take as made.
inline bool bench_generate(const std::string &path, const std::function<bool(FILE *)> &write)
{
    if (bench_file_size(path) > 0) return true;
    fprintf(stderr, "generating %s ...\n", path.c_str());
    std::string tmp = path + ".part";
    FILE *out = fopen(tmp.c_str(), "wb");
    if (!out) return false;
    bool ok = write(out);
    return fclose(out) == 0 && ok && rename(tmp.c_str(), path.c_str()) == 0;
}

inline struct rusage bench_usage()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru;
}

// The peak resident memory of this process so far, in MiB.
inline double bench_peak_mb() { return bench_usage().ru_maxrss / 1024.0; }

// After a load: the size of the arrays it made and the peak resident memory
// of the process, both in MiB, and what the peak holds beyond the arrays.
inline void bench_report_peak(double arrayBytes)
{
    double arrays = arrayBytes / 1048576, peak = bench_peak_mb();
    printf("arrays %.1f MB, peak resident %.1f MB, peak over arrays %.1f MB\n", arrays, peak, peak - arrays);
}

// The CPU seconds of this process so far, every thread, user and system.
inline double bench_process_cpu()
{
    struct rusage ru = bench_usage();
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + 1e-6 * (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

// Keeps the median and the least real time of each benchmark's repetitions,
// in seconds (a benchmark that is not repeated: its one run's time as the
// median): on a machine shared with other work a threaded run waits for a
// core now and then, and the least shows what it costs when it has them.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> median, least;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            const std::string &name = r.run_name.function_name;
            double t = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
            if (r.run_type == Run::RT_Iteration && !median.count(name)) median[name] = t;
            if (r.aggregate_name == "median") median[name] = t;
            if (r.aggregate_name == "min") least[name] = t;
        }
    }
    // The median of one benchmark, NaN when it did not run.
    double of(const std::string &name) const
    {
        auto it = median.find(name);
        return it == median.end() ? NAN : it->second;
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

// Writes the test photo as a JPEG of quality 90.
inline bool bench_write_photo(FILE *f)
{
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
    return true;
}

// Writes the test photo as a JPEG of quality 90 unless `path` is there
// already (bench_generate).
inline bool bench_prepare_photo(const std::string &path)
{
    return bench_generate(path, bench_write_photo);
}
