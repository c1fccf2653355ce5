// Command server over TCP: non-blocking listening and connected sockets,
// polled from the 10 ms timer step, so that a slow or hostile peer can cost
// the window at most one bounded slice of work per step.
#include "server/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "server/server_telnet.h"

struct server_listen {
    int fds[SERVER_MAX_LISTENERS];
    char names[SERVER_MAX_LISTENERS][64]; // numeric address of each, IPv6 in brackets
    int count;
};

struct server_io {
    int fd = -1;
    std::string out;         // queued output, sent from outHead on
    size_t outHead = 0;
    size_t lineBytes = 0;    // received since the last line end
    server_telnet tn{};
    bool dead = false;       // peer gone, socket error or bound passed: close at once
    bool eof = false;        // the peer will send nothing more
    bool lingering = false;  // shut down for writing, reading out what the peer still sends
    double deadline = 0;     // when a closing connection is given up
};

namespace
{

constexpr int READ_SLICE = 256 * 1024; // bytes taken from one connection per step
constexpr int ACCEPTS_PER_STEP = 16;   // per listening socket
constexpr double LINGER_SECONDS = 2.0; // waiting for the peer's end after ours
constexpr double DRAIN_SECONDS = 30.0; // a closing peer that reads nothing is dropped
const char kBusy[] = "The command server has too many connections; try again later.\r\n";

char errorText[256];
std::vector<serv *> liveServers; // for server_emergency_shutdown

int fail(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsnprintf(errorText, sizeof errorText, format, ap);
    va_end(ap);
    return 0;
}

double now()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// "127.0.0.1" or "[::1]", and the port when asked.
void address_text(const sockaddr *sa, socklen_t len, char *text, size_t size, bool withPort)
{
    char host[NI_MAXHOST] = "?", port[NI_MAXSERV] = "?";
    getnameinfo(sa, len, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
    const char *open = sa->sa_family == AF_INET6 ? "[" : "", *close = sa->sa_family == AF_INET6 ? "]" : "";
    if (withPort)
        snprintf(text, size, "%s%s%s:%s", open, host, close, port);
    else
        snprintf(text, size, "%s%s%s", open, host, close);
}

bool is_loopback(const sockaddr *sa)
{
    if (sa->sa_family == AF_INET)
        return (ntohl(((const sockaddr_in *)sa)->sin_addr.s_addr) >> 24) == 127;
    if (sa->sa_family != AF_INET6) return false;
    const in6_addr &a = ((const sockaddr_in6 *)sa)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
}

// Opens, binds and listens one socket; 0 with errno kept on failure.
int open_listener(const addrinfo *ai, int backlog)
{
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) return -1;
    int one = 1;
    // Reuse lets a restarted viewer take its port while old connections
    // linger in TIME_WAIT; a port another program listens on stays refused.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || listen(fd, backlog) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

void close_listeners(server_listen *l)
{
    for (int i = 0; i < l->count; i++) close(l->fds[i]);
    l->count = 0;
}

// Listens on every address the name resolves to. A name may resolve to a
// family this host cannot serve (IPv6 switched off): those addresses are
// skipped as long as one other is bound; any other failure fails the whole.
int listen_all(server_listen *l, int port, const char *address, int backlog)
{
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    char service[16];
    snprintf(service, sizeof service, "%d", port);
    int rc = getaddrinfo(address && *address ? address : nullptr, service, &hints, &res);
    if (rc != 0) return fail("cannot resolve %s: %s", address, gai_strerror(rc));
    int skippedErr = 0;
    char where[128] = "";
    for (addrinfo *ai = res; ai && l->count < SERVER_MAX_LISTENERS; ai = ai->ai_next) {
        char name[64];
        address_text(ai->ai_addr, ai->ai_addrlen, name, sizeof name, false);
        bool seen = false;
        for (int i = 0; i < l->count; i++) seen = seen || strcmp(l->names[i], name) == 0;
        if (seen) continue;
        int fd = open_listener(ai, backlog);
        if (fd < 0) {
            int e = errno;
            address_text(ai->ai_addr, ai->ai_addrlen, where, sizeof where, true);
            if (e == EADDRNOTAVAIL || e == EAFNOSUPPORT) {
                skippedErr = e;
                continue;
            }
            freeaddrinfo(res);
            close_listeners(l);
            return fail("cannot listen at %s: %s", where, strerror(e));
        }
        l->fds[l->count] = fd;
        snprintf(l->names[l->count], sizeof l->names[0], "%s", name);
        l->count++;
        if (!is_loopback(ai->ai_addr))
            fprintf(stderr,
                    "Warning: the command server listens at %s:%d, which is not a loopback address: "
                    "anyone who can reach it can run every command, including saving files, with your "
                    "rights\n",
                    name, port);
    }
    freeaddrinfo(res);
    if (l->count == 0) return fail("cannot listen at %s: %s", where, strerror(skippedErr ? skippedErr : EINVAL));
    return 1;
}

// Queues bytes as they are, or marks the connection dead when they would
// pass the bound.
void queue(serv *s, server_io *io, const char *bytes, size_t count)
{
    if (io->dead || io->lingering || count == 0) return;
    size_t waiting = io->out.size() - io->outHead;
    if (s->fourth > 0 && waiting + count > (size_t)s->fourth) {
        io->dead = true;
        std::string().swap(io->out);
        io->outHead = 0;
        return;
    }
    io->out.append(bytes, count);
}

void send_queued(server_io *io, bool &moved)
{
    while (!io->dead && io->outHead < io->out.size()) {
        ssize_t n = send(io->fd, io->out.data() + io->outHead, io->out.size() - io->outHead,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            io->outHead += (size_t)n;
            moved = true;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            io->dead = true;
        }
    }
    if (io->outHead == io->out.size()) {
        io->out.clear();
        io->outHead = 0;
    } else if (io->outHead > 65536 && io->outHead > io->out.size() / 2) {
        io->out.erase(0, io->outHead);
        io->outHead = 0;
    }
}

void deliver(serv *s, serv_conn *c, std::string &pending)
{
    if (pending.empty()) return;
    if (s->input && c->record && !c->closeRequested && !c->io->dead)
        s->input(s, c, c->record, (const unsigned char *)pending.data(), (int)pending.size());
    pending.clear();
}

// Decodes received bytes and hands them on, one line at a time, so that a
// line closing the connection ("exit") is the last one run.
void feed(serv *s, serv_conn *c, const unsigned char *bytes, size_t count)
{
    server_io *io = c->io;
    std::string pending, reply;
    for (size_t i = 0; i < count; i++) {
        if (c->closeRequested || io->dead) break;
        if (s->fourth > 0 && ++io->lineBytes > (size_t)s->fourth) {
            io->dead = true; // a line that never ends
            break;
        }
        int r = server_telnet_byte(&io->tn, bytes[i], reply);
        if (!reply.empty()) {
            queue(s, io, reply.data(), reply.size());
            reply.clear();
        }
        if (r == SERVER_TN_FRAME || r == SERVER_TN_FRAME_STATUS) {
            deliver(s, c, pending);
            c->frameNext = r == SERVER_TN_FRAME ? 1 : 2;
        } else if (r >= 0) {
            pending += (char)r;
            if (r == '\r') {
                io->lineBytes = 0;
                deliver(s, c, pending);
            }
        }
    }
    deliver(s, c, pending);
}

void receive(serv *s, serv_conn *c, bool &moved)
{
    static unsigned char buf[65536];
    server_io *io = c->io;
    for (int taken = 0; taken < READ_SLICE && !io->dead && !io->eof;) {
        ssize_t n = recv(io->fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        moved = true;
        if (n <= 0) {
            // End of the peer's stream: what it asked for is still sent.
            io->eof = true;
            if (n < 0 || io->lingering) io->dead = true;
            break;
        }
        taken += (int)n;
        if (!io->lingering && !c->closeRequested) feed(s, c, buf, (size_t)n);
    }
}

void accept_one(serv *s, int fd, const sockaddr_storage &peer, socklen_t len)
{
    int count = 0;
    for (serv_conn *c = s->conns; c; c = c->next) count++;
    if (count >= SERVER_MAX_CONNS) {
        // Told why, then closed; the short text fits any socket buffer.
        (void)!send(fd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        close(fd);
        return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one); // echo one key at a time
    serv_conn *c;
    RK_ALLOC(c = (serv_conn *)calloc(1, sizeof(serv_conn)), "(c = (struct serv_conn*) malloc(sizeof(struct serv_conn)))",
             "server", 140);
    c->server = s;
    c->io = new server_io;
    c->io->fd = fd;
    address_text((const sockaddr *)&peer, len, c->peer, sizeof c->peer, true);
    c->next = s->conns;
    s->conns = c;
    queue(s, c->io, (const char *)server_telnet_offer, sizeof server_telnet_offer);
    if (!s->connect) return;
    c->record = s->connect(s->user, s, c);
    if (c->record) return;
    s->conns = c->next; // refused
    close(fd);
    delete c->io;
    free(c);
}

bool accept_new(serv *s)
{
    auto *l = (server_listen *)s->listener;
    bool moved = false;
    for (int i = 0; i < l->count; i++) {
        for (int k = 0; k < ACCEPTS_PER_STEP; k++) {
            sockaddr_storage peer{};
            socklen_t len = sizeof peer;
            int fd = accept4(l->fds[i], (sockaddr *)&peer, &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) break; // none waiting, or out of descriptors until one closes
            accept_one(s, fd, peer, len);
            moved = true;
        }
    }
    return moved;
}

void drop(serv *s, serv_conn *c)
{
    if (s->disconnect && c->record) s->disconnect(s, c, c->record);
    if (c->io) {
        if (c->io->fd >= 0) close(c->io->fd);
        delete c->io;
    }
    free(c);
}

// Ends what is finished: dead connections at once; a connection asked to
// close once its output is out, after the peer has had its end of the stream.
bool sweep(serv *s)
{
    bool moved = false;
    double t = now();
    for (serv_conn **p = &s->conns; *p;) {
        serv_conn *c = *p;
        server_io *io = c->io;
        if (io && !io->dead && (c->closeRequested || io->eof)) {
            if (io->deadline == 0) io->deadline = t + DRAIN_SECONDS;
            bool sent = io->outHead == io->out.size();
            if (sent && io->eof) {
                io->dead = true;
            } else if (sent && !io->lingering) {
                shutdown(io->fd, SHUT_WR);
                io->lingering = true;
                io->deadline = t + LINGER_SECONDS;
            } else if (t > io->deadline) {
                io->dead = true;
            }
        }
        if (io && io->dead) {
            *p = c->next;
            drop(s, c);
            moved = true;
        } else {
            p = &c->next;
        }
    }
    return moved;
}

} // namespace

serv *server_init(int port, const char *address, int third, int fourth, void *user, serv_connect_fn connect,
                  serv_disconnect_fn disconnect, serv_input_fn input)
{
    if (port < 1 || port > 65535) {
        fail("port %d is not between 1 and 65535", port);
        return nullptr;
    }
    server_listen l{};
    // Connections the server has not taken yet wait in the listen queue. A
    // queue shorter than the connections it serves overflows when many
    // clients arrive at once, and then a client that waits for the greeting
    // (as a telnet user does) is left hanging: its connection looks made to
    // it but never reaches the server. So the queue holds at least as many.
    if (!listen_all(&l, port, address, std::max(third, SERVER_MAX_CONNS))) return nullptr;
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
    RK_ALLOC(s->address = strdup(address ? address : ""), "(s->address = strdup(address))", "server", 89);
    RK_ALLOC(s->printf_buffer = (char *)malloc(SERVER_PRINTF_BUFFER_SIZE),
             "(s->printf_buffer = (char*) malloc(SERVER_PRINTF_BUFFER_SIZE))", "server", 90);
    s->listener = new server_listen(l);
    liveServers.push_back(s);
    return s;
}

const char *server_error()
{
    return errorText;
}

const char *server_bound_address(serv *server, int i)
{
    auto *l = server ? (server_listen *)server->listener : nullptr;
    return l && i >= 0 && i < l->count ? l->names[i] : nullptr;
}

void server_close(serv *server)
{
    if (!server) return;
    while (serv_conn *c = server->conns) {
        server->conns = c->next;
        drop(server, c);
    }
    if (auto *l = (server_listen *)server->listener) {
        close_listeners(l);
        delete l;
    }
    liveServers.erase(std::remove(liveServers.begin(), liveServers.end(), server), liveServers.end());
    free(server->address);
    free(server->printf_buffer);
    free(server);
}

void server_write_conn(serv *server, serv_conn *conn, const void *bytes, int count)
{
    if (!conn || !conn->io || count <= 0) return;
    if (!server) server = conn->server;
    // Telnet reserves byte 255: a data byte 255 goes out doubled.
    const char *b = (const char *)bytes, *end = b + count;
    while (b < end) {
        const char *iac = (const char *)memchr(b, TN_IAC, (size_t)(end - b));
        const char *stop = iac ? iac + 1 : end;
        queue(server, conn->io, b, (size_t)(stop - b));
        if (iac) queue(server, conn->io, iac, 1);
        b = stop;
    }
}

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

int server_perform(serv *server)
{
    if (!server || !server->listener) return 0;
    bool moved = false;
    for (serv_conn *c = server->conns; c; c = c->next)
        if (c->io) {
            send_queued(c->io, moved); // room first, so answers below can go out at once
            receive(server, c, moved);
        }
    // Places freed by peers that left are free for the connections waiting.
    moved = sweep(server) || moved;
    moved = accept_new(server) || moved;
    for (serv_conn *c = server->conns; c; c = c->next)
        if (c->io) send_queued(c->io, moved);
    return moved ? 1 : 0;
}

void server_emergency_shutdown()
{
    for (serv *s : liveServers) {
        for (serv_conn *c = s->conns; c; c = c->next)
            if (c->io && c->io->fd >= 0) {
                close(c->io->fd);
                c->io->fd = -1;
                c->io->dead = true;
            }
        if (auto *l = (server_listen *)s->listener) close_listeners(l);
    }
}
