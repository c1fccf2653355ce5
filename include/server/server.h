// Command server: a TCP listener polled from the 10 ms timer, its connections
// and the calls that write to them. Everything runs on the event-loop thread
// with non-blocking sockets, so no call here ever waits for the network.
//
// Each accepted connection is offered telnet character-at-a-time mode and gets
// its record from the connect callback; the received bytes, with telnet
// commands and option negotiation taken out, go to the input callback, and
// what server_write_conn queues is sent as the socket accepts it. The fourth
// server_init argument bounds the bytes waiting in each direction (output not
// yet sent, input received since the last line end): a connection that passes
// it is closed. A client asks for the output of its next command to be framed
// with the telnet subnegotiation IAC SB SERVER_TELNET_FRAME IAC SE, or
// SERVER_TELNET_FRAME_STATUS for a frame that also says whether the command
// failed (server_telnet.h); neither reaches the line editor.
//
// The server knows bytes, not commands: the callbacks (cmd/cliops.h) give
// each connection its interpreter. server_init returns the server or null
// (server_error says why); the server owns its listeners and connections,
// the caller owns the records the connect callback made and frees them in
// the disconnect callback. The console client orkal-send (orkal_send.cpp)
// speaks the same telnet and framing from the other side.
#pragma once

#include "base/common.h"

constexpr unsigned SERVER_PRINTF_BUFFER_SIZE = 2048;
constexpr unsigned SERVER_PRINTF_MAX = 2031; // characters server_printf sends at most
constexpr int SERVER_MAX_CONNS = 64;         // more are told so and closed
constexpr int SERVER_MAX_LISTENERS = 8;      // addresses one name may resolve to

struct serv_conn;
struct server_io;     // transport side of a connection (server.cpp)
struct server_listen; // listening sockets (server.cpp)

// A new connection: returns the record handed to the other two callbacks, or
// null to refuse the connection.
typedef void *(*serv_connect_fn)(void *user, serv *server, serv_conn *conn);
typedef void (*serv_disconnect_fn)(serv *server, serv_conn *conn, void *record);
// Bytes received; returns how many were consumed (the transport delivers each
// byte once and does not hold back the rest).
typedef int (*serv_input_fn)(serv *server, serv_conn *conn, void *record, const unsigned char *bytes,
                             int count);

struct serv_conn {
    serv_conn *next;    // next connection of the server
    serv *server;       // owning server
    void *record;       // what connect returned
    int closeRequested; // set by server_disconnect, honoured by the transport
    int frameNext;      // the client asked to frame its next command (1; 2 with its status); the input callback clears it
    char peer[64];      // peer address and port: "127.0.0.1:40122", "[::1]:40122"
    server_io *io;      // socket and queues; null for a connection a caller linked in itself
};

struct serv {
    void *listener;      // server_listen of the transport, null without one
    int third, fourth;   // listen backlog asked for; byte bound per connection and direction (<= 0: none)
    void *user;          // handed to connect
    char *printf_buffer; // SERVER_PRINTF_BUFFER_SIZE bytes
    serv_conn *conns;    // singly linked, newest first
    serv_connect_fn connect;
    serv_disconnect_fn disconnect;
    serv_input_fn input;
    int port;            // where the transport listens
    char *address;       // owned copy
};

// Creates the server record and listens on every address `address` (a
// numeric IPv4 or IPv6 address or a host name) resolves to, at `port`
// (1 .. 65535), with `third` as the backlog (at least SERVER_MAX_CONNS, so
// that clients arriving together all reach the server). Returns null, with the reason in
// server_error(), when the port is out of range, the address does not resolve
// or a socket cannot be bound (port in use). Warns on the standard error
// stream when it listens on an address other than a loopback one.
serv *server_init(int port, const char *address, int third, int fourth, void *user, serv_connect_fn connect,
                  serv_disconnect_fn disconnect, serv_input_fn input);
// Why the last server_init failed.
const char *server_error();
// Numeric address of the i-th listening socket ("127.0.0.1", "[::1]"), or null
// past the last one.
const char *server_bound_address(serv *server, int i);
// Closes every connection (through the disconnect callback) and the listener,
// and frees the record. A null server is allowed.
void server_close(serv *server);

// Queues bytes for one connection; they are sent from server_perform. A
// connection whose queue would pass the bound is closed instead.
void server_write_conn(serv *server, serv_conn *conn, const void *bytes, int count);
// Formats (at most 2031 characters) and sends a non-empty text to conn; with
// a null server the connection's own is used. Returns the characters sent.
int server_printf(serv *server, serv_conn *conn, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// Sends the bytes to every connection, in list order.
void server_write(serv *server, const void *bytes, int count);
// Asks for the connection to be closed once its queued output is sent.
void server_disconnect(serv_conn *conn);
// The transport's work step, run from the timer: accepts, reads and feeds,
// sends, closes. Returns 1 when anything moved, 0 when all was idle. A null
// server is allowed.
int server_perform(serv *server);
// Closes every socket of every server at once, without callbacks (for a
// process that is going down).
void server_emergency_shutdown();
