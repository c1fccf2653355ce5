// The XYZ and PTS point-text reader on arbitrary bytes (fuzz_format.h says
// what is checked): inputs starting with 'P' are read as PTS, the others as
// XYZ.
#include "fuzz_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    bool pts = size && data[0] == 'P';
    fuzz_format_input(pts ? OFF_FORMAT_PTS : OFF_FORMAT_XYZ, pts ? "fuzz.pts" : "fuzz.xyz", data + pts, size - pts);
    return 0;
}
