// Placeholder until the executor lands.
#include "cliexec.h"

void cl_exec_real(cli *, cli_conn *, rk_state *) {}
