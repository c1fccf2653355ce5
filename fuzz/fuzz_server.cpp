// The bytes a client sends to the command server, telnet sequences included,
// through the connection's telnet decoder and, one line at a time as the
// transport hands them on, into sv_input of a connection record made by
// sv_connect (remote key sequences, framing, the real executor, headless, in
// a private scratch folder: fuzz_command.h).
//
// The decoder is checked against a plain model of it: answers are refusals
// (IAC DONT / IAC WONT and an option), never two for one option; no line
// feed reaches the interpreter; and on input without IAC bytes the data is
// the input with CR LF, CR NUL and a lone LF all made one CR.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_command.h"
#include "server/server.h"
#include "server/server_telnet.h"

namespace {

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "server: %s\n", what);
    abort();
}

std::string plain_lines(const uint8_t *data, size_t size)
{
    std::string out;
    bool afterCR = false;
    for (size_t i = 0; i < size; i++) {
        const unsigned char b = data[i];
        const bool was = afterCR;
        afterCR = b == '\r' || b == '\n';
        if (was && (b == '\n' || b == 0)) {
            afterCR = false;
            continue;
        }
        out += b == '\n' ? '\r' : (char)b;
    }
    return out;
}

void check_reply(const std::string &reply, bool *refused)
{
    if (reply.size() % 3) fail("answer is not whole commands");
    for (size_t i = 0; i < reply.size(); i += 3) {
        const unsigned char iac = reply[i], verb = reply[i + 1], option = reply[i + 2];
        if (iac != TN_IAC || (verb != TN_DONT && verb != TN_WONT)) fail("answer is not a refusal");
        if (refused[option]) fail("option refused twice");
        refused[option] = true;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!fuzz_command_begin(data, size)) return -1;

    serv_conn conn{};
    snprintf(conn.peer, sizeof conn.peer, "127.0.0.1:40000");
    void *record = sv_connect(&state, nullptr, &conn);
    if (!record) fail("connection refused");
    conn.record = record;

    server_telnet tn{};
    std::string pending, reply, decoded;
    bool refused[256] = {};
    bool anyIAC = false;
    auto deliver = [&] {
        if (!pending.empty() && !conn.closeRequested)
            sv_input(nullptr, &conn, record, (const unsigned char *)pending.data(), (int)pending.size());
        pending.clear();
    };
    for (size_t i = 0; i < size && !conn.closeRequested; i++) {
        anyIAC |= data[i] == TN_IAC;
        const int r = server_telnet_byte(&tn, data[i], reply);
        check_reply(reply, refused);
        reply.clear();
        if (r == SERVER_TN_FRAME || r == SERVER_TN_FRAME_STATUS) {
            deliver();
            conn.frameNext = r == SERVER_TN_FRAME ? 1 : 2;
        } else if (r >= 0) {
            if (r > 255) fail("decoder returned past a byte");
            if (r == '\n') fail("a line feed reached the interpreter");
            pending += (char)r;
            decoded += (char)r;
            if (r == '\r') deliver();
        } else if (r != SERVER_TN_NONE) {
            fail("decoder returned an unknown value");
        }
    }
    deliver();
    if (!anyIAC && !conn.closeRequested && decoded != plain_lines(data, size)) fail("data differs from the plain decoding");
    sv_disconnect(nullptr, &conn, record);
    orkal_free(&state);
    return 0;
}
