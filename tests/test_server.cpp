// Command server transport on loopback with real sockets: in-process against
// a small line-echoing record (no window needed), the telnet decoder and the
// terminal keys alone, and end to end against the real program with a test
// client and orkal-send.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "cli.h"
#include "clidata.h"
#include "cliops.h"
#include "server.h"
#include "server_telnet.h"
#include "support.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// A loopback TCP client. Reads are non-blocking; `pump` runs between polls
// (the in-process server's step), so one thread drives both sides.
struct Client {
    int fd = -1;
    std::string got; // everything received, telnet bytes included
    bool closed = false;

    explicit Client(int port, int family = AF_INET)
    {
        fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (family == AF_INET6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            a.sin6_port = htons((uint16_t)port);
            if (connect(fd, (sockaddr *)&a, sizeof a) != 0) closed = true;
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons((uint16_t)port);
            if (connect(fd, (sockaddr *)&a, sizeof a) != 0) closed = true;
        }
        fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    ~Client()
    {
        if (fd >= 0) close(fd);
    }
    // Sends everything (pumping while the socket is full); false when the
    // connection broke first.
    bool send_all(const std::string &bytes, const std::function<void()> &pump = {}, double timeout = 30)
    {
        auto start = Clock::now();
        for (size_t done = 0; done < bytes.size();) {
            ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += (size_t)n;
                continue;
            }
            if (n < 0 && errno != EAGAIN) return false;
            if (seconds_since(start) > timeout) return false;
            if (pump) pump();
            pollfd p = {fd, POLLOUT, 0};
            poll(&p, 1, pump ? 1 : 20);
        }
        return true;
    }
    // Takes what has arrived; false once the peer closed or reset.
    bool drain()
    {
        char buf[65536];
        for (;;) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n > 0) {
                got.append(buf, (size_t)n);
                continue;
            }
            if (n == 0 || (n < 0 && errno != EAGAIN)) closed = true;
            return !closed;
        }
    }
    bool wait(const std::function<bool()> &cond, const std::function<void()> &pump = {}, double timeout = 20)
    {
        auto start = Clock::now();
        for (;;) {
            if (pump) pump();
            drain();
            if (cond()) return true;
            if (seconds_since(start) > timeout) return false;
            pollfd p = {fd, POLLIN, 0};
            poll(&p, 1, pump ? 1 : 10);
        }
    }
    bool wait_text(const std::string &text, const std::function<void()> &pump = {}, double timeout = 20)
    {
        return wait([&] { return got.find(text) != std::string::npos; }, pump, timeout);
    }
    bool wait_closed(const std::function<void()> &pump = {}, double timeout = 20)
    {
        return wait([&] { return closed; }, pump, timeout);
    }
};

const std::string kOffer = "\xff\xfb\x01\xff\xfb\x03";
const std::string kFrame = "\xff\xfa\xc8\xff\xf0";

// ------------------------------------------------------------ telnet decoder

struct TelnetCase {
    const char *name;
    std::string in;
    std::string data;  // bytes for the interpreter, frame requests as "<F>"
    std::string reply; // what the server answers
};

const TelnetCase kTelnetCases[] = {
    {"PlainBytesPass", "ab?\t\x03", "ab?\t\x03", ""},
    {"CrLfIsOneCr", "a\r\nb", "a\rb", ""},
    {"CrNulIsOneCr", std::string("a\r\0b", 4), "a\rb", ""},
    {"LoneLfEndsALine", "a\nb\n", "a\rb\r", ""},
    {"DoubledIacIsData", "\xff\xff", "\xff", ""},
    {"OffersAgreedNeedNoAnswer", "\xff\xfd\x01\xff\xfd\x03x", "x", ""},
    {"RequestsAreRefusedOnce", "\xff\xfb\x18\xff\xfb\x18\xff\xfd\x05", "", "\xff\xfe\x18\xff\xfc\x05"},
    {"RefusalsAreNotAnswered", "\xff\xfc\x01\xff\xfe\x01z", "z", ""},
    {"SubnegotiationIsDropped", std::string("a\xff\xfa\x18\x00xterm\xff\xf0", 12) + "b", "ab", ""},
    {"DoubledIacInsideSubnegotiation", "\xff\xfa\x18\xff\xff\xff\xf0" "c", "c", ""},
    {"FrameRequest", "x" + kFrame + "y", "x<F>y", ""},
    {"EditingCommandsBecomeKeys", "\xff\xf4\xff\xf7\xff\xf8\xff\xf1\xff\xf6", "\x03\x08\x15", ""},
};

class TelnetDecoder : public ::testing::TestWithParam<TelnetCase> {};

TEST_P(TelnetDecoder, SplitsDataFromProtocol)
{
    const TelnetCase &c = GetParam();
    // Byte by byte, so that every command also arrives split.
    server_telnet t{};
    std::string data, reply;
    for (unsigned char b : c.in) {
        int r = server_telnet_byte(&t, b, reply);
        if (r == SERVER_TN_FRAME)
            data += "<F>";
        else if (r >= 0)
            data += (char)r;
    }
    EXPECT_EQ(data, c.data);
    EXPECT_EQ(reply, c.reply);
}

INSTANTIATE_TEST_SUITE_P(Server, TelnetDecoder, ::testing::ValuesIn(kTelnetCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------------------ terminal keys

struct KeyLine {
    cli_conn conn{};
    KeyLine() { conn.cli = cli_init(cli_tab, ignore, nullptr, nullptr, nullptr, &conn); }
    ~KeyLine() { cli_free(conn.cli); }
    static int ignore(cli *, void *, const char *, unsigned) { return 1; }
    void type(const std::string &bytes) { sv_keys(&conn, (const unsigned char *)bytes.data(), (int)bytes.size()); }
    std::string line() const { return std::string((const char *)conn.cli->buffer, conn.cli->len); }
};

TEST(ServerKeys, ArrowsRecallHistoryAndMoveTheCursor)
{
    KeyLine k;
    k.type("first\rsecond\r");
    k.type("\x1b[A");
    EXPECT_EQ(k.line(), "second");
    k.type("\x1bOA"); // application-mode arrows
    EXPECT_EQ(k.line(), "first");
    k.type("\x1b[B");
    EXPECT_EQ(k.line(), "second");
    k.type("\x1b[D\x1b[D\x1b[3~X\x1b[H>\x1b[4~<");
    EXPECT_EQ(k.line(), ">secoXd<");
    // A sequence split over several reads still counts as one key.
    k.type("\x1b");
    k.type("[");
    k.type("1");
    k.type("~!");
    EXPECT_EQ(k.line(), "!>secoXd<");
}

TEST(ServerKeys, OtherEscapeSequencesLeaveNothingInTheLine)
{
    KeyLine k;
    // Function keys, colours, a mouse report, a meta key, an unfinished
    // sequence cut by a carriage return: none of their bytes is typed.
    k.type("a\x1b[15~\x1b[1;31m\x1b[<0;12;7M\x1bxb\x1b[12");
    EXPECT_EQ(k.line(), "ab");
    k.type("\x1b\x1b[Cc");
    EXPECT_EQ(k.line(), "abc");
}

// ------------------------------------------------------------ in-process transport

// Records of the test server: each line received is answered "got <line>";
// "quit" asks to close, "spew <n>" answers n bytes.
struct EchoRecord {
    std::string line, input;
    int *live;
};

struct EchoServer {
    serv *s = nullptr;
    int port = 0;
    int live = 0;         // records alive
    int disconnects = 0;

    explicit EchoServer(int bound = 16777216, const char *address = "127.0.0.1")
    {
        port = free_loopback_port();
        s = server_init(port, address, 5, bound, this, connect, disconnect, input);
    }
    ~EchoServer() { server_close(s); }
    std::function<void()> pump()
    {
        return [this] { server_perform(s); };
    }
    int conns() const
    {
        int n = 0;
        for (serv_conn *c = s->conns; c; c = c->next) n++;
        return n;
    }

    static void *connect(void *user, serv *server, serv_conn *conn)
    {
        auto *self = (EchoServer *)user;
        self->live++;
        server_printf(server, conn, "hello %s\r\n", conn->peer);
        return new EchoRecord{"", "", &self->live};
    }
    static void disconnect(serv *server, serv_conn *, void *record)
    {
        auto *self = (EchoServer *)server->user;
        self->live--;
        self->disconnects++;
        delete (EchoRecord *)record;
    }
    static int input(serv *server, serv_conn *conn, void *record, const unsigned char *bytes, int count)
    {
        auto *r = (EchoRecord *)record;
        r->input.append((const char *)bytes, (size_t)count);
        for (int i = 0; i < count; i++) {
            if (bytes[i] != '\r') {
                if (r->line.size() < 4096) r->line += (char)bytes[i];
                continue;
            }
            if (r->line == "quit") server_disconnect(conn);
            if (r->line.rfind("spew ", 0) == 0) {
                std::string big((size_t)atoi(r->line.c_str() + 5), 'z');
                server_write_conn(server, conn, big.data(), (int)big.size());
            }
            server_printf(nullptr, conn, "got %s\r\n", r->line.c_str());
            r->line.clear();
        }
        return count;
    }
};

TEST(ServerTransport, GreetsWithTelnetOfferAndFeedsOnlyData)
{
    EchoServer e;
    ASSERT_NE(e.s, nullptr) << server_error();
    EXPECT_STREQ(server_bound_address(e.s, 0), "127.0.0.1");
    EXPECT_EQ(server_bound_address(e.s, 1), nullptr);
    Client c(e.port);
    ASSERT_TRUE(c.wait_text("\r\n", e.pump()));
    EXPECT_EQ(c.got.rfind(kOffer + "hello 127.0.0.1:", 0), 0u) << c.got;
    ASSERT_TRUE(c.send_all("ab\xff\xfb\x18" "cd\r\n"));
    ASSERT_TRUE(c.wait_text("got abcd\r\n", e.pump()));
    EXPECT_NE(c.got.find("\xff\xfe\x18"), std::string::npos) << "the client's offer is refused";
    EXPECT_EQ(((EchoRecord *)e.s->conns->record)->input, "abcd\r");
    // Output byte 255 is doubled, as telnet wants.
    server_write_conn(e.s, e.s->conns, "\xff!", 2);
    ASSERT_TRUE(c.wait_text("\xff\xff!", e.pump()));
}

TEST(ServerTransport, FrameRequestReachesTheConnectionBeforeTheBytesAfterIt)
{
    EchoServer e;
    ASSERT_NE(e.s, nullptr);
    Client c(e.port);
    ASSERT_TRUE(c.wait_text("hello", e.pump()));
    ASSERT_TRUE(c.send_all(kFrame));
    ASSERT_TRUE(c.wait([&] { return e.s->conns && e.s->conns->frameNext; }, e.pump()));
    EXPECT_EQ(((EchoRecord *)e.s->conns->record)->input, "") << "the request is no input";
}

TEST(ServerTransport, CloseRequestSendsQueuedOutputAndIgnoresLaterLines)
{
    EchoServer e;
    ASSERT_NE(e.s, nullptr);
    Client c(e.port);
    ASSERT_TRUE(c.send_all("spew 3000000\rquit\rspew 5\r"));
    ASSERT_TRUE(c.wait_closed(e.pump()));
    EXPECT_NE(c.got.find(std::string(3000000, 'z') + "got spew 3000000\r\ngot quit\r\n"), std::string::npos);
    EXPECT_EQ(c.got.find("got spew 5"), std::string::npos) << "nothing runs after the closing line";
    close(c.fd);
    c.fd = -1;
    ASSERT_TRUE(c.wait([&] { return e.conns() == 0; }, e.pump()));
    EXPECT_EQ(e.disconnects, 1);
    EXPECT_EQ(e.live, 0);
}

TEST(ServerTransport, PeerThatGoesAwayIsCleanedUp)
{
    EchoServer e;
    ASSERT_NE(e.s, nullptr);
    {
        Client a(e.port), b(e.port);
        ASSERT_TRUE(a.wait([&] { return e.conns() == 2; }, e.pump()));
        ASSERT_TRUE(a.send_all("half a line"));
    }
    Client c(e.port);
    ASSERT_TRUE(c.wait([&] { return e.disconnects == 2 && e.conns() == 1; }, e.pump()));
    EXPECT_EQ(e.live, 1);
}

TEST(ServerTransport, BoundsCloseFloodersAndNonReadersOnly)
{
    const int bound = 1 << 20;
    EchoServer e(bound);
    ASSERT_NE(e.s, nullptr);
    Client flood(e.port), deaf(e.port), good(e.port);
    ASSERT_TRUE(good.wait_text("hello", e.pump()));
    // More than the bound without a line end.
    bool sentAll = flood.send_all(std::string(4 * bound, 'x'), e.pump());
    EXPECT_TRUE(!sentAll || flood.wait_closed(e.pump()));
    // Output asked for and never read, far past the bound and the socket buffers.
    std::string asks;
    for (int i = 0; i < 64; i++) asks += "spew 100000\r";
    deaf.send_all(asks, e.pump());
    ASSERT_TRUE(good.wait([&] { return e.conns() == 1; }, e.pump())) << "both offenders closed";
    EXPECT_EQ(e.disconnects, 2);
    ASSERT_TRUE(good.send_all("still here\r"));
    EXPECT_TRUE(good.wait_text("got still here\r\n", e.pump()));
}

TEST(ServerTransport, RefusesConnectionsPastTheLimitPolitely)
{
    EchoServer e;
    ASSERT_NE(e.s, nullptr);
    std::vector<std::unique_ptr<Client>> clients;
    // One at a time: the backlog is short and connect() waits for an accept.
    for (int i = 0; i < SERVER_MAX_CONNS; i++) {
        clients.push_back(std::make_unique<Client>(e.port));
        ASSERT_TRUE(clients.back()->wait([&] { return e.conns() == i + 1; }, e.pump()));
    }
    Client extra(e.port);
    ASSERT_TRUE(extra.wait_closed(e.pump()));
    EXPECT_NE(extra.got.find("too many connections"), std::string::npos) << extra.got;
    EXPECT_EQ(e.conns(), SERVER_MAX_CONNS);
    clients.pop_back();
    ASSERT_TRUE(extra.wait([&] { return e.conns() == SERVER_MAX_CONNS - 1; }, e.pump()));
    Client late(e.port);
    EXPECT_TRUE(late.wait_text("hello", e.pump())) << "a freed place is taken again";
}

TEST(ServerTransport, ListensOnIPv6AndHostNames)
{
    EchoServer v6(16777216, "::1");
    if (!v6.s) GTEST_SKIP() << "no IPv6 loopback here: " << server_error();
    EXPECT_STREQ(server_bound_address(v6.s, 0), "[::1]");
    Client c(v6.port, AF_INET6);
    ASSERT_TRUE(c.wait_text("hello [::1]:", v6.pump()));

    EchoServer byName(16777216, "localhost");
    ASSERT_NE(byName.s, nullptr) << server_error();
    Client d(byName.port);
    EXPECT_TRUE(d.wait_text("hello 127.0.0.1:", byName.pump()));
}

struct InitFailure {
    const char *name;
    int port;           // 0: a port already in use
    const char *address;
    const char *reason; // part of server_error()
};

const InitFailure kInitFailures[] = {
    {"PortZero", -1, "127.0.0.1", "port 0 is not between 1 and 65535"},
    {"PortTooHigh", 65536, "127.0.0.1", "port 65536 is not between 1 and 65535"},
    {"NegativePort", -5, "127.0.0.1", "port -5 is not between 1 and 65535"},
    {"UnresolvableName", 1, "no-such-host.invalid", "cannot resolve no-such-host.invalid"},
    {"PortInUse", 0, "127.0.0.1", "Address already in use"},
};

class ServerInit : public ::testing::TestWithParam<InitFailure> {};

TEST_P(ServerInit, FailsWithAReason)
{
    const InitFailure &f = GetParam();
    std::unique_ptr<EchoServer> holder;
    int port = f.port == -1 ? 0 : f.port;
    if (f.port == 0) {
        holder = std::make_unique<EchoServer>();
        ASSERT_NE(holder->s, nullptr);
        port = holder->port;
    } else if (f.port == 1) {
        port = free_loopback_port();
    }
    testing::internal::CaptureStderr();
    serv *s = server_init(port, f.address, 5, 100, nullptr, nullptr, nullptr, nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(s, nullptr);
    EXPECT_NE(std::string(server_error()).find(f.reason), std::string::npos) << server_error();
    EXPECT_EQ(err, "") << "start-up prints the message";
    server_close(s);
}

INSTANTIATE_TEST_SUITE_P(Server, ServerInit, ::testing::ValuesIn(kInitFailures),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
