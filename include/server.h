// Command server: the server record, its connections and calls. No network
// transport yet: nothing is listened on, received or sent.
#pragma once

#include "common.h"

struct serv_conn;
typedef void *(*serv_connect_fn)(void *user, serv *server, serv_conn *conn);
typedef void (*serv_disconnect_fn)(serv *server, serv_conn *conn, void *record);
typedef int (*serv_input_fn)(serv *server, serv_conn *conn, void *record, const unsigned char *bytes, int count);

// Creates the server record; the address is copied by the caller and kept.
serv *server_init(int port, const char *address, int third, int fourth, void *user, serv_connect_fn connect,
                  serv_disconnect_fn disconnect, serv_input_fn input);
