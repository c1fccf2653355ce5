// Raw command bytes through the local interpreter's line editor into the
// real executor, headless, with key presses and drags mixed in: byte 0xFE
// starts an event instead of a typed byte.
//   FE 'k' key           key `key` pressed, held and released (bindings
//                        made earlier in the input run)
//   FE 'd' button axis m drag binding of button 1..4, axis 0..1, motion m
//                        (signed byte)
//   FE 't'               one timer tick
// Any other byte is typed. The state is built afresh for every input, inside
// a private scratch folder (fuzz_scratch.h).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "cli/cli.h"
#include "cmd/cliexec.h"
#include "cmd/cliops.h"
#include "fuzz_scratch.h"
#include "app/render_input.h"
#include "base/gfx.h"
#include "app/orkal_shell.h"
#include "base/orkal.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_scratch_enter();
    return 0;
}

namespace {

constexpr uint8_t EVENT = 0xfe;

void type(const uint8_t *bytes, size_t count)
{
    if (!count || !state.sources.localConn) return;
    cli_input(state.sources.localConn->cli, bytes, (int)count);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096 || !fuzz_scratch_allows(data, size)) return -1;
    fuzz_scratch_clean();
    orkal_init(&state);
    orkal_gfx_use(&state, &orkal_gfx_headless);
    cli_init_internal(&state);
    state.window.winWidth = 64;
    state.window.winHeight = 48;
    size_t start = 0, i = 0;
    while (i < size) {
        if (data[i] != EVENT || i + 1 >= size) {
            i++;
            continue;
        }
        type(data + start, i - start);
        const uint8_t kind = data[i + 1];
        i += 2;
        if (kind == 'k' && i < size) {
            for (int phase : {KEY_PRESS, KEY_HOLD, KEY_RELEASE}) orkal_do_action(data[i], phase);
            i++;
        } else if (kind == 'd' && i + 2 < size) {
            orkal_axis_action(1 + data[i] % 4, data[i + 1] % 2, (int8_t)data[i + 2]);
            i += 3;
        } else if (kind == 't') {
            orkal_tick();
        }
        start = i;
    }
    type(data + start, size - start);
    // End the last line so that it runs too.
    static const uint8_t cr = '\r';
    type(&cr, 1);
    orkal_free(&state);
    return 0;
}
