// Command sources: the local interpreter, command files, output framing and
// the callbacks that connect server connections to interpreters.
#pragma once

#include <cstdio>

#include "common.h"
#include "server.h"

struct cli;

// Creates the quiet local interpreter; its connection goes to st->localConn.
void cli_init_internal(rk_state *st);

// Feeds an open file line by line to the interpreter (none: the local one).
int cli_load(rk_state *st, cli *c, FILE *file);

void *sv_connect(void *user, serv *server, serv_conn *conn);
void sv_disconnect(serv *server, serv_conn *conn, void *record);
int sv_input(serv *server, serv_conn *conn, void *record, const unsigned char *bytes, int count);
