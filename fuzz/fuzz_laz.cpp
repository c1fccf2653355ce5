// The LAZ decoder on arbitrary bytes, through the LAS reader as a user's
// file is loaded (fuzz_format.h says what is checked); the records of a
// file that decodes must come back the same through the encoder.
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_format.h"
#include "model/laz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_format_input(OFF_FORMAT_LAS, "fuzz.laz", data, size);
    std::vector<uint8_t> las, laz;
    laz_points first, again;
    std::string error;
    if (!laz_decode_points(data, size, "fuzz.laz", 2, &first, &error)) return 0;
    if (!laz_to_las(data, size, "fuzz.laz", 1, &las, &error)) {
        fprintf(stderr, "decoded points but not the file: %s\n", error.c_str());
        abort();
    }
    if (!laz_from_las(las.data(), las.size(), "fuzz.las", &laz, &error, 2)) return 0;
    if (!laz_decode_points(laz.data(), laz.size(), "again.laz", 1, &again, &error) || again.records != first.records) {
        fprintf(stderr, "decoded records did not come back through the encoder: %s\n", error.c_str());
        abort();
    }
    return 0;
}
