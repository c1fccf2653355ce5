// What the command targets (fuzz_cmd, fuzz_server) share: every input runs
// inside the private scratch folder (fuzz_scratch.h) on a state built afresh,
// headless, with the local interpreter. Included by the one source file of
// such a target, whose LLVMFuzzerInitialize it defines.
#pragma once
#include <cstddef>
#include <cstdint>

#include "app/orkal_shell.h"
#include "base/gfx.h"
#include "base/orkal.h"
#include "cmd/cliops.h"
#include "fuzz_scratch.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_scratch_enter();
    return 0;
}

// False for an input the target refuses: longer than 4096 bytes, or naming
// something outside the folder. Otherwise empties the folder and builds the
// state afresh; the target releases it with orkal_free when the input is done.
inline bool fuzz_command_begin(const uint8_t *data, size_t size)
{
    if (size > 4096 || !fuzz_scratch_allows(data, size)) return false;
    fuzz_scratch_clean();
    orkal_init(&state);
    orkal_gfx_use(&state, &orkal_gfx_headless);
    cli_init_internal(&state);
    return true;
}
