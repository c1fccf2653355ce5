// The PLY reader on arbitrary bytes (fuzz_format.h says what is checked).
#include "fuzz_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_format_input(OFF_FORMAT_PLY, "fuzz.ply", data, size);
    return 0;
}
