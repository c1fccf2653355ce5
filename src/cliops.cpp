// Placeholder until the command language lands.
#include "cliops.h"

void cli_init_internal(rk_state *) {}
int cli_load(rk_state *, cli *, FILE *) { return 1; }
// Creates no per-connection state, so sv_disconnect has nothing to free.
void *sv_connect(void *, serv *, serv_conn *) { return nullptr; }
void sv_disconnect(serv *, serv_conn *, void *) {}
// Reports all input as consumed without reading it: count 5 returns 5.
int sv_input(serv *, serv_conn *, void *, const unsigned char *, int count) { return count; }
