// Command table bytes (being filled in).
#include "clidata.h"

static const unsigned char cli_tab_bytes[CLI_TAB_SIZE] = {};
const unsigned char (&cli_tab)[CLI_TAB_SIZE] = cli_tab_bytes;
