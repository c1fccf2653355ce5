// Command server without a network transport: the record and the calls a
// transport would serve, so that start-up, the timer and the connection
// callbacks already run through their final paths.
#include "server.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

serv *server_init(int port, const char *address, int third, int fourth, void *user, serv_connect_fn connect,
                  serv_disconnect_fn disconnect, serv_input_fn input)
{
    serv *s;
    RK_ALLOC(s = (serv *)calloc(1, sizeof(serv)), "(s = (struct serv*) malloc(sizeof(struct serv)))",
             "server", 85);
    s->third = third;
    s->fourth = fourth;
    s->user = user;
    s->connect = connect;
    s->disconnect = disconnect;
    s->input = input;
    s->port = port;
    RK_ALLOC(s->address = strdup(address), "(s->address = strdup(address))", "server", 89);
    RK_ALLOC(s->printf_buffer = (char *)malloc(SERVER_PRINTF_BUFFER_SIZE),
             "(s->printf_buffer = (char*) malloc(SERVER_PRINTF_BUFFER_SIZE))", "server", 90);
    return s;
}

void server_write_conn(serv *, serv_conn *, const void *, int) {}

int server_printf(serv *server, serv_conn *conn, const char *format, ...)
{
    if (!server && conn) server = conn->server;
    if (!server) return 0;
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(server->printf_buffer, SERVER_PRINTF_MAX + 1, format, ap);
    va_end(ap);
    if (n <= 0) return 0;
    if (n > (int)SERVER_PRINTF_MAX) n = SERVER_PRINTF_MAX;
    server_write_conn(server, conn, server->printf_buffer, n);
    return n;
}

void server_write(serv *server, const void *bytes, int count)
{
    if (!server) return;
    for (serv_conn *c = server->conns; c; c = c->next)
        server_write_conn(server, c, bytes, count);
}

void server_disconnect(serv_conn *conn)
{
    if (conn) conn->closeRequested = 1;
}

int server_perform(serv *)
{
    return 0;
}

void server_emergency_shutdown() {}

void server_free(serv *server)
{
    if (!server) return;
    // The connection records themselves belong to the transport that made them.
    while (serv_conn *c = server->conns) {
        server->conns = c->next;
        if (server->disconnect) server->disconnect(server, c, c->record);
    }
    free(server->address);
    free(server->printf_buffer);
    free(server);
}
