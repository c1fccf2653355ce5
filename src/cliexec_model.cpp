// Placeholder until the model commands land: the executor goes on as if the
// command were not a model command.
#include "cliexec.h"

int cl_exec_model(cli *, cli_conn *, rk_state *) { return 1; }
