// Command server: the server record, its connections and calls. A transport
// (listening, accepting, reading, sending) plugs in here; there is none yet,
// so nothing is listened on, received or sent, and connections exist only when
// a caller links them into `conns` itself.
#pragma once

#include "common.h"

constexpr unsigned SERVER_PRINTF_BUFFER_SIZE = 2048;
constexpr unsigned SERVER_PRINTF_MAX = 2031; // characters server_printf sends at most

struct serv_conn;
// A new connection: returns the record handed to the other two callbacks, or
// null to refuse the connection.
typedef void *(*serv_connect_fn)(void *user, serv *server, serv_conn *conn);
typedef void (*serv_disconnect_fn)(serv *server, serv_conn *conn, void *record);
// Bytes received; returns how many were consumed.
typedef int (*serv_input_fn)(serv *server, serv_conn *conn, void *record, const unsigned char *bytes,
                             int count);

struct serv_conn {
    serv_conn *next;    // next connection of the server
    serv *server;       // owning server
    void *record;       // what connect returned
    int closeRequested; // set by server_disconnect, honoured by the transport
};

struct serv {
    void *listener;      // listening endpoint of the transport, null without one
    int third, fourth;   // kept for the transport
    void *user;          // handed to connect
    char *printf_buffer; // SERVER_PRINTF_BUFFER_SIZE bytes
    serv_conn *conns;    // singly linked, newest first
    serv_connect_fn connect;
    serv_disconnect_fn disconnect;
    serv_input_fn input;
    int port;            // where the transport listens
    char *address;       // owned copy
};

// Creates the server record with no connections and no listener, keeping a
// copy of address. Never returns null: allocation failure is fatal.
serv *server_init(int port, const char *address, int third, int fourth, void *user, serv_connect_fn connect,
                  serv_disconnect_fn disconnect, serv_input_fn input);
// Sends bytes to one connection; without a transport it does nothing.
void server_write_conn(serv *server, serv_conn *conn, const void *bytes, int count);
// Formats (at most 2031 characters) and sends a non-empty text to conn; with
// a null server the connection's own is used. Returns the characters sent.
int server_printf(serv *server, serv_conn *conn, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// Sends the bytes to every connection, in list order.
void server_write(serv *server, const void *bytes, int count);
// Asks for the connection to be closed; the transport closes it later.
void server_disconnect(serv_conn *conn);
// The transport's work step, run from the timer; returns 0 (no transport). A null server is allowed.
int server_perform(serv *server);
void server_emergency_shutdown();
// Hands every connection to the disconnect callback, which frees what it
// made, and frees the record with its address. A null server is allowed.
void server_free(serv *server);
