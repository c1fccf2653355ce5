// Picks and the measurement list from the command language: "pick X Y",
// "pick clear" and "measure add|list|clear|save FILE".
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "base/orkal.h"
#include "cli/cli.h"
#include "cli/clidata.h"
#include "cmd/cliexec.h"
#include "view/render_measure.h"
#include "view/render_select.h"

namespace
{

// Runs the pick and measurement commands on the shared state, answering on the connection and, for
// most changes, in the status line too. The entry function at the end tests for a pick first, then
// for the measurement words, and returns 1 with nothing done when neither is there. Failed
// operations leave their reason in the state's errorText, which is passed on to the user.
bool has(cli *c, unsigned code)
{
    return cli_token(c, code) != nullptr;
}

// A window pixel coordinate: a whole number.
bool pixel_word(cli *c, unsigned code, int *out)
{
    const char *text = cli_token_str(c, code, "");
    char *end;
    // strtol leaves errno alone on success, so an old error would otherwise refuse a good number.
    errno = 0;
    long v = strtol(text, &end, 10);
    // Refuses an empty word, trailing text ("12px", "3.5") and overflow. Halving the int range
    // lets two accepted coordinates be added without overflow; negative ones pass.
    if (end == text || *end || errno || v < INT_MIN / 2 || v > INT_MAX / 2) {
        cl_fail(c, "A pick needs window pixels as whole numbers, not '%s'", text);
        return false;
    }
    *out = (int)v;
    return true;
}

int exec_pick(cli *c, rk_state *st)
{
    if (has(c, CMD_PICK_CLEAR)) {
        orkal_pick_clear(st);
        orkal_message(st, 0, "Picks cleared");
        return 1;
    }
    if (!has(c, CMD_PICK_Y))
        return cl_fail(c, "pick X Y picks at window pixel X Y (from the top-left); pick clear forgets the picks");
    int x, y;
    if (!pixel_word(c, CMD_PICK_X, &x) || !pixel_word(c, CMD_PICK_Y, &y)) return 0;
    rk_pick p;
    // A failed pick returns here, before anything is taken into the state.
    if (!orkal_pick_at(st, x, y, &p)) return cl_fail(c, "%s", st->errorText);
    orkal_pick_take(st, p);
    char text[256], pair[256];
    orkal_pick_text(p, text, sizeof text);
    cli_printf(c, "%s\r\n", text);
    rk_measurement m;
    // Asked only after the take, so the new pick can complete a pair; the status line then shows
    // the pair instead of the point.
    if (orkal_pick_pair(st, &m)) {
        orkal_pair_text(m, pair, sizeof pair);
        cli_printf(c, "%s\r\n", pair);
        orkal_message(st, 0, "%s", pair);
    } else {
        orkal_message(st, 0, "%s", text);
    }
    return 1;  // the markers are drawn
}

int exec_measure(cli *c, rk_state *st)
{
    rk_measures &ms = st->measures;
    if (has(c, CMD_MEASURE_ADD)) {
        if (!orkal_measure_add(st)) return cl_fail(c, "%s", st->errorText);
        char line[512];
        // Numbers start at 1, so the count, read after the add, is the newest entry's number.
        orkal_measure_line(st, ms.count, line, sizeof line);
        cli_printf(c, "%s\r\n", line);
        orkal_message(st, 0, "Kept measurement %s", line);
    } else if (has(c, CMD_MEASURE_LIST)) {
        if (!ms.count) cli_printf(c, "No measurements kept\r\n");
        char line[512];
        for (uint32_t i = 1; i <= ms.count; i++) {
            orkal_measure_line(st, i, line, sizeof line);
            cli_printf(c, "%s\r\n", line);
        }
    } else if (has(c, CMD_MEASURE_CLEAR)) {
        orkal_measure_clear(st);
        orkal_message(st, 0, "Measurements cleared");
    } else if (has(c, CMD_MEASURE_FILE)) {
        const char *file = cli_token_str(c, CMD_MEASURE_FILE, "");
        if (!orkal_measure_save(st, file)) return cl_fail(c, "%s", st->errorText);
        cli_printf(c, "Saved %u measurements to %s\r\n", ms.count, file);
        orkal_message(st, 0, "Saved %u measurements to %s", ms.count, file);
    }
    return 0;  // nothing on screen changes
}

}  // namespace

int cl_exec_measure(cli *c, rk_state *st)
{
    if (has(c, CMD_PICK)) return exec_pick(c, st);
    if (has(c, CMD_MEASURE_ADD) || has(c, CMD_MEASURE_LIST) || has(c, CMD_MEASURE_CLEAR) || has(c, CMD_MEASURE_FILE))
        return exec_measure(c, st);
    return 1;
}
