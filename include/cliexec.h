// Command execution: the executor with its fixed handler order, and keymaps.
#pragma once

#include "common.h"

struct cli;

// Runs the command whose tokens `c` holds; ends with a redraw unless the
// command says otherwise.
void cl_exec_real(cli *c, cli_conn *record, rk_state *st);
