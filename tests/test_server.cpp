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

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "cli/cli.h"
#include "cli/clidata.h"
#include "cmd/cliops.h"
#include "server/server.h"
#include "server/server_telnet.h"
#include "support.h"

namespace {

using Clock = std::chrono::steady_clock;

// The clock is steady, so a change of the system time during a run can neither stretch nor cut a
// timeout.
double seconds_since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// A loopback TCP client. Reads are non-blocking; `pump` runs between polls
// (the in-process server's step), so one thread drives both sides.
struct Client {
    // A negative value means there is no socket to close. A test that closes the socket itself
    // sets this back to -1, so the destructor does not close the number a second time.
    int fd = -1;
    std::string got; // everything received, telnet bytes included
    // Set by a failed connect or by drain(), and not cleared again. Bytes that came before the
    // close stay in `got`.
    bool closed = false;

    // A failed connect is only recorded in `closed`, so a caller can probe a port that may not be
    // listening yet. Connecting does not need the server to step: the kernel completes the
    // handshake from the listen queue, which lets one thread be both client and server.
    explicit Client(int port, int family = AF_INET)
    {
        // Close-on-exec keeps the socket out of the programs these tests start. A child that
        // inherited it would hold the connection open after the client closed its own end.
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
        // Set only after connect(), which therefore blocks until the connection stands or fails.
        // On a non-blocking socket it could return at once with the outcome still open.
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
            // MSG_NOSIGNAL turns a broken connection into an error return; otherwise SIGPIPE would
            // end the whole test program. A send may take only part of the bytes, so the next one
            // goes on at `done`.
            ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += (size_t)n;
                continue;
            }
            if (n < 0 && errno != EAGAIN) return false;
            // Running out of time also gives false, so a false result alone does not tell a closed
            // connection from a stalled one.
            if (seconds_since(start) > timeout) return false;
            if (pump) pump();
            pollfd p = {fd, POLLOUT, 0};
            // With a pump the server runs in this same thread, so the sleep is cut to 1 ms to let
            // it step again soon. Without one, another process does the work and 20 ms will do.
            poll(&p, 1, pump ? 1 : 20);
        }
        return true;
    }
    // Takes what has arrived; false once the peer closed or reset.
    bool drain()
    {
        // Reads until the socket is empty, so one call takes everything that has arrived, however
        // large. EAGAIN is the normal way out and leaves `closed` alone; a zero read or any other
        // error sets it.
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
    // Each turn steps the server, reads, and tests the condition before it looks at the clock, so
    // the condition is tested at least once even with a timeout of 0. A closed connection does not
    // end the wait, because some conditions are about the server and not about this client.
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
    // Searches everything received so far, not just new bytes. Clear `got` before waiting for a
    // text that has already appeared, such as the prompt, or the wait succeeds at once on the old
    // copy.
    bool wait_text(const std::string &text, const std::function<void()> &pump = {}, double timeout = 20)
    {
        return wait([&] { return got.find(text) != std::string::npos; }, pump, timeout);
    }
    bool wait_closed(const std::function<void()> &pump = {}, double timeout = 20)
    {
        return wait([&] { return closed; }, pump, timeout);
    }
};

// In telnet terms these are IAC WILL ECHO and IAC WILL SUPPRESS-GO-AHEAD. The two frame requests
// below are empty subnegotiations, IAC SB option IAC SE, with options 200 and 201.
const std::string kOffer = "\xff\xfb\x01\xff\xfb\x03";
const std::string kFrame = "\xff\xfa\xc8\xff\xf0";
const std::string kFrameStatus = "\xff\xfa\xc9\xff\xf0";

// ------------------------------------------------------------ telnet decoder

struct TelnetCase {
    const char *name;
    std::string in;
    std::string data;  // bytes for the interpreter, frame requests as "<F>"
    std::string reply; // what the server answers
};
// GoogleTest calls this to show a parameter; without it the case would be printed as a dump of its
// raw bytes.
void PrintTo(const TelnetCase &c, std::ostream *os) { *os << c.name; }

// A literal turned into std::string stops at its first zero byte, so cases containing one give
// their length: 12 is 1 for "a", 4 for the opening with its zero, 5 for "xterm" and 2 for the end.
// Literals are split where a letter such as "c" would be read as part of the hex escape before it.
// In the refusal case, the same offer made twice gets a single answer.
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
    {"FrameWithStatusRequest", "x" + kFrameStatus + "y", "x<S>y", ""},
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
        // The decoder keeps its place in `t` between calls and appends any answer to `reply`. The
        // two frame codes are compared before the result is taken as a byte, and a negative result
        // adds nothing, as in the middle of a command.
        int r = server_telnet_byte(&t, b, reply);
        if (r == SERVER_TN_FRAME)
            data += "<F>";
        else if (r == SERVER_TN_FRAME_STATUS)
            data += "<S>";
        else if (r >= 0)
            data += (char)r;
    }
    EXPECT_EQ(data, c.data);
    EXPECT_EQ(reply, c.reply);
}

// The case name becomes part of the test name, so it must be unique in the table and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Server, TelnetDecoder, ::testing::ValuesIn(kTelnetCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------------------ terminal keys

struct KeyLine {
    // The address of this member is handed to cli_init, so a KeyLine has to stay where it was
    // built. Only `cli` is filled in; the rest is zero, since no socket takes part.
    cli_conn conn{};
    KeyLine() { conn.cli = cli_init(cli_tab, ignore, nullptr, nullptr, nullptr, &conn); }
    ~KeyLine() { cli_free(conn.cli); }
    static int ignore(cli *, void *, const char *, unsigned) { return 1; }
    void type(const std::string &bytes) { sv_keys(&conn, (const unsigned char *)bytes.data(), (int)bytes.size()); }
    // Takes `len` bytes and does not look for a terminating zero in the buffer.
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
    // Starting from "second", two lefts put the cursor before the n, delete removes it, and X
    // gives "secoXd". Home and > then give ">secoXd", and End and < add the last character.
    k.type("\x1b[D\x1b[D\x1b[3~X\x1b[H>\x1b[4~<");
    EXPECT_EQ(k.line(), ">secoXd<");
    // A sequence split over several reads still counts as one key.
    k.type("\x1b");
    k.type("[");
    k.type("1");
    // The tilde completes the Home key begun three calls earlier, and the ! in the same chunk is
    // ordinary text again, so it lands in front of the line.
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
    // The unfinished sequence from the previous call is still pending here and is given up when a
    // new escape arrives. Right arrow at the end of the line has nowhere to go, so only the c is
    // added.
    k.type("\x1b\x1b[Cc");
    EXPECT_EQ(k.line(), "abc");
}

// ------------------------------------------------------------ in-process transport

// Records of the test server: each line received is answered "got <line>";
// "quit" asks to close, "spew <n>" answers n bytes.
struct EchoRecord {
    // `line` is the line being collected, without its carriage return and capped in length.
    // `input` keeps each byte the callback was given, carriage returns included, so a test can
    // check exactly what passed the telnet decoder.
    std::string line, input;
    int *live;
};

struct EchoServer {
    // Null when server_init failed. Tests check it before they pump or look at connections.
    serv *s = nullptr;
    int port = 0;
    int live = 0;         // records alive
    int disconnects = 0;

    // Passing `this` as the user pointer is what lets the static callbacks find the counters:
    // connect gets it as an argument, disconnect reads it from `server->user`.
    explicit EchoServer(int bound = 16777216, const char *address = "127.0.0.1")
    {
        port = free_loopback_port();
        s = server_init(port, address, 5, bound, this, connect, disconnect, input);
    }
    // Also runs when start-up failed and `s` is null, so it relies on server_close accepting null.
    ~EchoServer() { server_close(s); }
    // The returned function holds a plain pointer to this object and must not be called after it
    // is gone.
    std::function<void()> pump()
    {
        return [this] { server_perform(s); };
    }
    // Walks the server's own list, while `live` and `disconnects` are counted by the callbacks.
    // Comparing them shows whether each dropped connection also gave up its record.
    int conns() const
    {
        int n = 0;
        for (serv_conn *c = s->conns; c; c = c->next) n++;
        return n;
    }

    // The returned record belongs to the connection: the server passes it to each input call, and
    // the disconnect callback below deletes it.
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
        // A chunk can end anywhere in a line, so the unfinished part waits in the record until a
        // later call brings the carriage return.
        r->input.append((const char *)bytes, (size_t)count);
        for (int i = 0; i < count; i++) {
            if (bytes[i] != '\r') {
                // Characters past 4096 are dropped, so a longer line is answered with its
                // beginning only.
                if (r->line.size() < 4096) r->line += (char)bytes[i];
                continue;
            }
            // The close is asked for before the answer is written, so "got quit" arrives only if
            // the server still sends what is queued after that request. This loop does not stop
            // here either; keeping later lines unanswered is the server's part.
            if (r->line == "quit") server_disconnect(conn);
            if (r->line.rfind("spew ", 0) == 0) {
                // The prefix "spew " is five characters, so the number starts at offset 5: "spew
                // 3000000" answers three million z's, followed by the usual "got" line.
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
    // The list of bound addresses ends with null, so this shows that a numeric address opens one
    // listener and no more.
    EXPECT_EQ(server_bound_address(e.s, 1), nullptr);
    Client c(e.port);
    ASSERT_TRUE(c.wait_text("\r\n", e.pump()));
    // Searching backwards from position 0 is a test for a prefix: the offer must come before any
    // text. The comparison stops at the colon because the client's port differs from run to run.
    EXPECT_EQ(c.got.rfind(kOffer + "hello 127.0.0.1:", 0), 0u) << c.got;
    // The telnet offer sits in the middle of a word and the line ends in CR LF. The record must
    // see "abcd" in one piece and a single carriage return.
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
    // No line follows the request, so no command uses it up before the flag is looked at.
    ASSERT_TRUE(c.wait([&] { return e.s->conns && e.s->conns->frameNext; }, e.pump()));
    EXPECT_EQ(((EchoRecord *)e.s->conns->record)->input, "") << "the request is no input";
}

TEST(ServerTransport, CloseRequestSendsQueuedOutputAndIgnoresLaterLines)
{
    EchoServer e;
    ASSERT_NE(e.s, nullptr);
    Client c(e.port);
    // All three lines go out in one piece, so the closing line and the one after it can reach the
    // server together. The three million bytes stay well below the default bound of 16777216, so
    // that limit does not close the connection first.
    ASSERT_TRUE(c.send_all("spew 3000000\rquit\rspew 5\r"));
    ASSERT_TRUE(c.wait_closed(e.pump()));
    EXPECT_NE(c.got.find(std::string(3000000, 'z') + "got spew 3000000\r\ngot quit\r\n"), std::string::npos);
    EXPECT_EQ(c.got.find("got spew 5"), std::string::npos) << "nothing runs after the closing line";
    close(c.fd);
    // From here wait() only steps the server: poll ignores a negative descriptor and recv just
    // fails.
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
        // Both connections must be accepted before the scope ends, so that there are two records
        // to free: one with an unfinished line and one with no input at all.
        ASSERT_TRUE(a.wait([&] { return e.conns() == 2; }, e.pump()));
        ASSERT_TRUE(a.send_all("half a line"));
    }
    Client c(e.port);
    ASSERT_TRUE(c.wait([&] { return e.disconnects == 2 && e.conns() == 1; }, e.pump()));
    EXPECT_EQ(e.live, 1);
}

TEST(ServerTransport, BoundsCloseFloodersAndNonReadersOnly)
{
    // 1 MiB, far below the default, so that a few megabytes are enough to pass it.
    const int bound = 1 << 20;
    EchoServer e(bound);
    ASSERT_NE(e.s, nullptr);
    Client flood(e.port), deaf(e.port), good(e.port);
    ASSERT_TRUE(good.wait_text("hello", e.pump()));
    // More than the bound without a line end.
    bool sentAll = flood.send_all(std::string(4 * bound, 'x'), e.pump());
    // The close can show up in two ways: during sending, or only afterwards when the socket
    // buffers have swallowed the rest.
    EXPECT_TRUE(!sentAll || flood.wait_closed(e.pump()));
    // Output asked for and never read, far past the bound and the socket buffers.
    std::string asks;
    // 64 requests of 100000 bytes ask for 6.4 million bytes, about six times the bound.
    for (int i = 0; i < 64; i++) asks += "spew 100000\r";
    deaf.send_all(asks, e.pump());
    // The waiting is done through `good` on purpose. Calling wait() on `deaf` would read its
    // output and make it a client that reads.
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
    // Destroying the client closes its socket, which frees one place once the server has noticed.
    clients.pop_back();
    // `extra` is closed already and serves only to step the server until the place is free.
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
void PrintTo(const InitFailure &c, std::ostream *os) { *os << c.name; }

// The .invalid domain is reserved and does not resolve, so that case needs no particular network
// set-up.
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
    // Some port values in the table are codes: -1 is tried as port 0, 0 as the port `holder` is
    // listening on, and 1 as a free port, so that only the name can fail. Others, such as 65536
    // and -5, are passed on as they are. `holder` is declared outside the branch because it must
    // keep its port until server_init has been tried.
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

// ------------------------------------------------------------ the real program

// The shared data folder: beside the checkout, or where the machine keeps it.
std::string mesh_path()
{
    const char *rel = "/nvm/dlib_table/dlib_table_afsr_mesh.off";
    std::string beside = std::string(ORKAL_SOURCE_DIR) + "/../shared/data" + rel;
    // The fallback is returned without a check, so the caller has to test that the file can be
    // read.
    return access(beside.c_str(), R_OK) == 0 ? beside : std::string("/work/shared/data") + rel;
}

std::string send_path() { return tool_path("orkal-send"); }

// The viewer with a command server on a free loopback port, killed at the end.
struct Viewer {
    // Declared first and so destroyed last: the destructor kills the viewer before the lock is
    // given up.
    std::unique_ptr<WindowLock> lock;
    TempDir dir;
    pid_t pid = -1;
    int port = 0;

    explicit Viewer(const std::vector<std::string> &files = {})
    {
        // Leaves `pid` at -1; NEED_VIEWER looks at DISPLAY first and turns this into a skip, not a
        // failure.
        if (!getenv("DISPLAY")) return;
        lock = std::make_unique<WindowLock>();
        port = free_loopback_port();
        std::vector<std::string> argv = {ORKAL_BINARY, "-p", std::to_string(port)};
        argv.insert(argv.end(), files.begin(), files.end());
        std::string err = dir.path("err");
        pid = fork();
        if (pid == 0) {
            // The child leaves through _exit, so it does not flush the test program's copied
            // output buffers or run its exit handlers.
            if (chdir(dir.dir.c_str()) != 0) _exit(127);
            int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // Standard error goes to a file that err() reads back, while standard output is thrown
            // away. Tests can therefore only see what the viewer writes to standard error.
            dup2(fd, 2);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            std::vector<char *> args;
            for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        // Each try uses a new client, since a refused socket is of no further use. Seeing the
        // prompt, and not just a connection, shows that the viewer is already serving. If it never
        // comes, stop() sets `pid` to -1 and NEED_VIEWER fails with the viewer's error text.
        bool up = wait_for([&] {
            Client probe(port);
            return !probe.closed && probe.wait_text("# ", {}, 2);
        });
        if (!up) stop();
    }
    ~Viewer() { stop(); }
    void stop()
    {
        // Makes a second call harmless, as when the constructor has given up and the destructor
        // follows.
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        // Reaps the child, so no zombie is left behind and the process is really gone before the
        // members are destroyed.
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    bool running() const { return pid > 0; }
    std::string err() const { return read_file(dir.path("err")); }
    // Resident memory of the viewer (kB): now, or its peak.
    long memory(const char *field = "VmRSS:") const
    {
        // A line looks like "VmRSS:  5120 kB"; atol skips the blanks and stops after the digits,
        // giving 5120. A missing field gives -1.
        std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
        size_t at = status.find(field);
        return at == std::string::npos ? -1 : atol(status.c_str() + at + strlen(field));
    }
};

// Both checks leave the calling function, so this belongs directly in a test body and not in a
// helper.
#define NEED_VIEWER(v)                                                                        \
    if (!getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY: run the tests through scripts/test"; \
    ASSERT_TRUE((v).running()) << (v).err()

// This is the client's own end of the connection, which the server sees as its peer and prints in
// the frame lines.
std::string local_name(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr *)&a, &len);
    return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

TEST(ServerProgram, ConsoleEchoesHelpsCompletesRunsFramesAndExits)
{
    Viewer v;
    NEED_VIEWER(v);
    Client c(v.port);
    ASSERT_TRUE(c.wait_text("# "));
    EXPECT_EQ(c.got, kOffer + "# ");
    c.got.clear();
    // No carriage return is sent: help has to appear on the key itself.
    c.send_all("?");
    ASSERT_TRUE(c.wait_text("Alter camera position and orientation\r\n"));
    ASSERT_TRUE(c.wait_text("Disconnect CLI\r\n"));
    c.got.clear();
    c.send_all("ca\t");
    ASSERT_TRUE(c.wait_text("camera "));
    EXPECT_EQ(c.got, "camera ") << "echo of the typed part, then the completion";
    c.got.clear();
    // Ctrl-U first wipes the completed "camera " still in the line; otherwise the command would be
    // appended to it.
    c.send_all("\x15model 5 display points\r");
    ASSERT_TRUE(c.wait_text("Model 5 not loaded\r\n# "));
    EXPECT_EQ(v.err().find("not loaded"), std::string::npos) << "command output goes to the connection";

    c.got.clear();
    c.send_all(kFrame + "model 5 display points\r");
    std::string name = local_name(c.fd);
    ASSERT_TRUE(c.wait_text("--- End of output " + name + " ---\r\n# ")) << c.got;
    EXPECT_NE(c.got.find("\r\n--- Beginning of output " + name + " --- Seq "), std::string::npos) << c.got;
    // The 6 is the length of " ---\r\n", so `body` is the first byte after the opening line. The
    // answer keeps its own line end, and another one comes before the closing line.
    size_t body = c.got.find(" ---\r\n", c.got.find("Seq ")) + 6;
    EXPECT_EQ(c.got.substr(body, c.got.find("\r\n--- End") - body), "Model 5 not loaded\r\n");
    c.got.clear();
    c.send_all("veiw\r");
    ASSERT_TRUE(c.wait_text("Unambigious command!\r\n\"veiw\" not understood; did you mean view?\r\n# "));
    EXPECT_EQ(c.got.find("--- Beginning"), std::string::npos) << "framing covers one command only";

    c.send_all("exit\r");
    EXPECT_TRUE(c.wait_closed());
    // The viewer goes on serving.
    Client d(v.port);
    EXPECT_TRUE(d.wait_text("# "));
}

// The frame asked for with option 201 ends with the command's status; the
// frame of option 200 stays as it was.
TEST(ServerProgram, FrameWithStatusSaysWhetherTheCommandFailed)
{
    Viewer v;
    NEED_VIEWER(v);
    Client c(v.port);
    ASSERT_TRUE(c.wait_text("# "));
    // The status cases cut the last three dashes, leaving "--- End of output <name> ", and append
    // "--- Status failed ---" or "--- Status ok ---".
    std::string end = "--- End of output " + local_name(c.fd) + " ---";
    struct {
        std::string frame, command, endLine;
    } cases[] = {
        {kFrameStatus, "model 5 display points", end.substr(0, end.size() - 3) + "--- Status failed ---\r\n"},
        {kFrameStatus, "zork", end.substr(0, end.size() - 3) + "--- Status failed ---\r\n"},
        {kFrameStatus, "flag clear fix-lmb", end.substr(0, end.size() - 3) + "--- Status ok ---\r\n"},
        {kFrame, "model 5 display points", end + "\r\n"},
    };
    for (const auto &k : cases) {
        // Needed because neighbouring cases end alike: the first answer would otherwise satisfy
        // the wait of the second.
        c.got.clear();
        ASSERT_TRUE(c.send_all(k.frame + k.command + "\r"));
        EXPECT_TRUE(c.wait_text(k.endLine + "# ")) << k.command << ": " << c.got;
    }
}

// orkal-send prints a command's output and exits 1 when it failed, for one
// command and for each line of a script from a pipe.
TEST(ServerProgram, OrkalSendExitStatusSaysWhetherACommandFailed)
{
    Viewer v;
    NEED_VIEWER(v);
    std::string port = std::to_string(v.port);
    // The file goes into the viewer's working directory, where the viewer itself opens it for
    // "exec inner.cmd". Its first line works and its second fails, hence "inner.cmd:2:" in the
    // expected output.
    v.dir.write("inner.cmd", "flag set keep-moving\nmodel 7 display points\n");
    struct {
        std::vector<std::string> words;
        int status;
        std::string out;
    } cases[] = {
        {{"flag", "set", "fix-lmb"}, 0, ""},
        {{"model 5 display points"}, 1, "Model 5 not loaded\n"},
        {{"model", "0", "load", "missing.off"}, 1,
         "Cannot load model 'missing.off'\nCannot open file: missing.off: No such file or directory\n"},
        {{"exec inner.cmd"}, 1, "inner.cmd:2: Model 7 not loaded\n"},
        {{"camera", "set", "1", "2", "3"}, 0, ""},
    };
    // A command may be given as separate words or as one argument. A failed command still leaves
    // standard error empty, as its message is part of the printed answer.
    for (const auto &k : cases) {
        std::vector<std::string> argv = {send_path(), "-a", "localhost", "-p", port};
        argv.insert(argv.end(), k.words.begin(), k.words.end());
        RunResult r = run_program(argv, v.dir.dir);
        EXPECT_EQ(r.status, k.status) << k.words[0] << ": " << r.err;
        EXPECT_EQ(r.out, k.out) << k.words[0];
        EXPECT_EQ(r.err, "");
    }

    // A script: comments and blank lines are not sent, every answer is
    // printed, and one failed line makes the status 1.
    auto script = [&](const std::string &text) {
        v.dir.write("lines", text);
        return run_program({"/bin/sh", "-c", send_path() + " -p " + port + " < lines"}, v.dir.dir);
    };
    RunResult good = script("# set up\n\nflag set fix-lmb\n\tflag clear fix-lmb  \nexit\n");
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(good.out, "");
    RunResult bad = script("model 6 display points\nflag set log-all\ncamera ?\nmodel 8 display points");
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "Model 6 not loaded\nModel 8 not loaded\n");
    EXPECT_NE(bad.err.find("line 3: \"?\" asks for help"), std::string::npos) << bad.err;
    // Here a command is left over after "exit", which makes the status 1; in the first script
    // "exit" came last and the status was 0.
    RunResult cut = script("exit\nflag set fix-lmb\n");
    EXPECT_EQ(cut.status, 1);
    EXPECT_NE(cut.err.find("closed the connection before every command ran"), std::string::npos) << cut.err;
}

TEST(ServerProgram, OrkalSendReportsRefusedAndLostConnections)
{
    TempDir d;
    RunResult refused = run_program({send_path(), "-p", std::to_string(free_loopback_port()), "exit"}, d.dir);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("cannot connect to 127.0.0.1 port"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.out, "");

    // A server that takes the connection and drops it at once.
    EchoServer e;
    ASSERT_NE(e.s, nullptr);
    // Replaced before the pump thread starts, so no connection has met the old callback. The
    // connection itself is returned as a non-null record.
    e.s->connect = [](void *, serv *, serv_conn *conn) -> void * {
        server_disconnect(conn);
        return conn;
    };
    // The usual callback would delete the record as an EchoRecord, but here it is the connection.
    e.s->disconnect = nullptr;
    std::atomic<bool> done{false};
    // run_program keeps this thread busy until orkal-send ends, so another one has to step the
    // server. It is joined before `e` goes away.
    std::thread pump([&] {
        while (!done) {
            server_perform(e.s);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    RunResult lost = run_program({send_path(), "-p", std::to_string(e.port), "view", "switch", "plan"}, d.dir);
    done = true;
    pump.join();
    EXPECT_EQ(lost.status, 1);
    EXPECT_NE(lost.err.find("connection lost before the command finished"), std::string::npos) << lost.err;

    RunResult bad = run_program({send_path(), "-p", "70000", "exit"}, d.dir);
    // A wrong argument gives 2, apart from the 1 used for failed connections and commands.
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("bad port 70000"), std::string::npos) << bad.err;
}

struct BadPort {
    const char *name;
    const char *port;
    // Only the leading digits count: "4000x" is reported as 4000 and "abc" as 0.
    const char *shown; // the number in the message
};
void PrintTo(const BadPort &c, std::ostream *os) { *os << c.name; }

const BadPort kBadPorts[] = {
    {"Zero", "0", "0"},       {"TooHigh", "65536", "65536"}, {"Negative", "-1", "-1"},
    {"Word", "abc", "0"},     {"TrailingLetters", "4000x", "4000"},
};

class ServerStartup : public ::testing::TestWithParam<BadPort> {};

TEST_P(ServerStartup, BadPortStopsStartUp)
{
    if (!getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY";
    TempDir d;
    RunResult r = run_program({ORKAL_BINARY, "-p", GetParam().port}, d.dir);
    EXPECT_EQ(r.status, 1);
    // Nothing else: the local interpreter writes no prompt.
    EXPECT_EQ(r.err, std::string("Unable to initialize the CLI server at port ") + GetParam().shown + "\n");
}

INSTANTIATE_TEST_SUITE_P(Server, ServerStartup, ::testing::ValuesIn(kBadPorts),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ServerStartupInUse, PortInUseStopsStartUpAndNamesTheReasonWithV)
{
    if (!getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY";
    // Never pumped, because a listening socket is enough to keep the port taken.
    EchoServer holder;
    ASSERT_NE(holder.s, nullptr);
    TempDir d;
    RunResult r = run_program({ORKAL_BINARY, "-v", "-p", std::to_string(holder.port)}, d.dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Unable to initialize the CLI server at port " + std::to_string(holder.port) + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Address already in use"), std::string::npos) << r.err;
}

// What a command answers reaches the connection that ran it: not another
// connection, and not the viewer's own terminal.
TEST(ServerProgram, AnswersGoToTheConnectionThatRanTheCommand)
{
    TempDir data;
    std::string tri = data.write("tri.off", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n");
    Viewer v({tri});
    NEED_VIEWER(v);
    Client a(v.port), b(v.port);
    ASSERT_TRUE(a.wait_text("# "));
    ASSERT_TRUE(b.wait_text("# "));
    a.got.clear();
    b.got.clear();
    // Everything goes out in one send with "exit" last, so the close shows that all answers have
    // arrived and no single one needs waiting for.
    ASSERT_TRUE(a.send_all("camera set 1 2 3 90 0\rcamera log\rlight raise 0\r"
                           "bind drag left x-axis 0.5 camera-yaw\rmodel 0 transform scale 2\rexit\r"));
    ASSERT_TRUE(a.wait_closed()) << a.got;
    for (const char *want : {"camera log\r\ncamera set 1.000000 2.000000 3.000000 90.0 0.0\r\n",
                             "light raise 0\r\nlight now q ", "bind btn = 1 ax = 0 act = 2\r\n",
                             "Apply transform:\r\nx' = 2.000000*x +0.000000*y +0.000000*z -1.000000\r\n",
                             "Current matrix:\r\n", "model 0 transform matrix x 2.000000 0.000000 0.000000 -1.000000"})
        EXPECT_NE(a.got.find(want), std::string::npos) << want << "\n" << a.got;
    b.drain();
    EXPECT_EQ(b.got, "") << "the other connection hears nothing";
    std::string err = v.err();
    for (const char *own : {"light now", "Apply transform", "bind btn", "camera set"})
        EXPECT_EQ(err.find(own), std::string::npos) << own << " on the viewer's terminal:\n" << err;
}

// Clients that arrive together and wait for the prompt, as telnet users do,
// are all served: none is lost in an overflowing listen queue.
TEST(ServerProgram, FiftyClientsArrivingAtOnceAllGetThePrompt)
{
    Viewer v;
    NEED_VIEWER(v);
    auto start = Clock::now();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 50; i++) clients.push_back(std::make_unique<Client>(v.port));
    int served = 0;
    for (auto &c : clients) {
        // The five seconds are shared: if 3.2 have passed, the next client has 1.8 left. At 0 the
        // wait still reads once, so a prompt that is already there counts.
        double left = std::max(0.0, 5.0 - seconds_since(start));
        if (!c->closed && c->wait_text("# ", {}, left)) served++;
    }
    EXPECT_EQ(served, 50) << "clients greeted within 5 s";
}

// Load: 50 clients keep running commands while one pours 64 MB without a
// line end, one sends 1 MB of junk and one asks for output it never reads.
TEST(ServerProgram, StaysResponsiveAndBoundedUnderLoad)
{
    std::string mesh = mesh_path();
    if (access(mesh.c_str(), R_OK) != 0) GTEST_SKIP() << "test data missing: " << mesh;
    Viewer v({mesh});
    NEED_VIEWER(v);
    // Measured with the mesh given on the command line and the viewer serving, but before the
    // clients connect, so the growth checked below is that of the load.
    long before = v.memory();

    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 50; i++) {
        clients.push_back(std::make_unique<Client>(v.port));
        ASSERT_TRUE(clients.back()->wait_text("# "));
    }
    auto blocking = [&](std::function<void(int)> work) {
        // `work` is copied because the thread outlives this call. The socket stays blocking, so a
        // full buffer holds up only the thread that is sending.
        return std::thread([&v, work] {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons((uint16_t)v.port);
            if (connect(fd, (sockaddr *)&a, sizeof a) == 0) work(fd);
            close(fd);
        });
    };
    // True only when `total` bytes went out. False means the connection broke, which is how the
    // flags below learn that the server cut a client off.
    auto pour = [](int fd, const std::string &chunk, size_t total) {
        for (size_t sent = 0; sent < total;) {
            ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += (size_t)n;
        }
        return true;
    };
    std::atomic<bool> floodClosed{false}, deafClosed{false}, junkAnswered{false};
    std::thread flood = blocking([&](int fd) { floodClosed = !pour(fd, std::string(65536, 'x'), 64u << 20); });
    // "?" is answered without a line end, so each byte asks for more help output, and this thread
    // never reads. The 256 MiB limit ends it should the server not cut it off.
    std::thread deaf = blocking([&](int fd) { deafClosed = !pour(fd, std::string(4096, '?'), 256u << 20); });
    std::thread junk = blocking([&](int fd) {
        // A fixed seed gives the same junk on each run.
        std::mt19937 rng(13);
        std::string bytes;
        const char *pieces[] = {"\x1b[", "\x1b[1;5A", "\xc3\x28", "\xf0\x28\x8c\x28"};
        while (bytes.size() < (1u << 20)) {
            // Of 64 values, 0 to 3 pick an escape or broken UTF-8 piece and 4 a zero byte; the
            // others give one random byte.
            unsigned r = rng() % 64;
            if (r < 5) {
                bytes += r == 4 ? std::string(1, '\0') : pieces[r];
            } else {
                char ch = (char)(rng() % 256);
                if (ch != '\r' && ch != '\n') bytes += ch; // junk never runs a line
            }
        }
        // Ends the reader after 20 seconds without data, so the join below cannot hang on a silent
        // server.
        timeval tv{20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // Reading has to go on while the junk is sent. Echo left unread would pile up, and this
        // client would be one that never reads.
        std::thread reader([&] { // the junk client reads what it is sent
            std::string got;
            char buf[65536];
            ssize_t n;
            while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
                got.append(buf, (size_t)n);
                if (got.find("Model 5 not loaded") != std::string::npos) {
                    junkAnswered = true;
                    break;
                }
            }
        });
        // Ctrl-U clears the junk before the command is typed. The 24 is the length of that string:
        // Ctrl-U, 22 characters and the carriage return.
        if (pour(fd, bytes, bytes.size())) pour(fd, "\x15model 5 display points\r", 24);
        reader.join();
    });

    double worst = 0;
    int rounds = 0;
    auto start = Clock::now();
    // Runs at least three rounds and then until both offenders are cut off, so the ordinary
    // clients are timed while the load lasts. After 120 seconds no new round starts.
    while ((rounds < 3 || !floodClosed || !deafClosed) && seconds_since(start) < 120) {
        auto t = Clock::now();
        for (auto &c : clients) {
            c->got.clear();
            // All 50 commands are sent before the first answer is read, so the viewer has them
            // waiting together.
            ASSERT_TRUE(c->send_all("model 5 display points\r"));
        }
        for (auto &c : clients) ASSERT_TRUE(c->wait_text("Model 5 not loaded\r\n# ", {}, 10)) << "round " << rounds;
        worst = std::max(worst, seconds_since(t));
        rounds++;
    }
    flood.join();
    deaf.join();
    junk.join();
    // VmHWM is the highest resident size the process has reached, so a short peak between rounds
    // counts too.
    long peak = v.memory("VmHWM:");
    EXPECT_TRUE(floodClosed) << "a line that never ends is cut off";
    EXPECT_TRUE(deafClosed) << "a client that never reads is cut off";
    EXPECT_TRUE(junkAnswered) << "junk stalls nothing, not even its own connection";
    // Answers come within a second on a machine of its own (bench_server and
    // the figure printed below tell); a shared, loaded machine gets room here.
    EXPECT_LT(worst, 5.0) << "slowest round of 50 commands, seconds";
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(peak - before, 100 * 1024) << "viewer memory growth, kB";
#else
    // AddressSanitizer keeps freed memory in its quarantine (256 MB), so the
    // bound holds only for the plain build, where it is checked.
#endif
    RecordProperty("rounds", rounds);
    RecordProperty("worst_round_ms", (int)(worst * 1000));
    RecordProperty("memory_growth_kb", (int)(peak - before));
    printf("load: %d rounds, slowest %.0f ms, memory +%ld kB\n", rounds, worst * 1000, peak - before);
}

} // namespace
