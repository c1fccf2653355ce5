// Placeholder until the OFF loader lands.
#include "offloader.h"

#include "orkal.h"

int off_load(rk_state *st, rk_model *m) { return orkal_error(st, "Cannot open file: %s", m->filename); }
void off_unload(rk_state *, rk_model *) {}
void off_trim(char *) {}
int off_relist(rk_state *, rk_model *) { return 0; }
