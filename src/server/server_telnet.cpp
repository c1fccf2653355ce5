// Telnet decoding for the command server (see server_telnet.h).
#include "server/server_telnet.h"

namespace
{

enum : int { TS_DATA = 0, TS_IAC, TS_OPTION, TS_SB_OPTION, TS_SB_DATA, TS_SB_IAC };

// We offer echo and suppress-go-ahead and want nothing from the client: a
// DO for those two is the client agreeing; every other request is refused,
// once per option, so that two peers can never bounce refusals forever.
void negotiate(server_telnet *t, unsigned char verb, unsigned char option, std::string &reply)
{
    if (verb == TN_WONT || verb == TN_DONT) return;
    if (verb == TN_DO && (option == TN_OPT_ECHO || option == TN_OPT_SGA)) return;
    unsigned char bit = (unsigned char)(1u << (option & 7));
    if (t->answered[option >> 3] & bit) return;
    t->answered[option >> 3] |= bit;
    reply += (char)TN_IAC;
    reply += (char)(verb == TN_WILL ? TN_DONT : TN_WONT);
    reply += (char)option;
}

int data_byte(server_telnet *t, unsigned char b)
{
    bool afterCR = t->afterCR;
    t->afterCR = b == '\r';
    if (afterCR && (b == '\n' || b == 0)) return SERVER_TN_NONE;
    if (b == '\n') {
        t->afterCR = true;
        return '\r';
    }
    return b;
}

// A command after IAC that is not negotiation.
int command(server_telnet *t, unsigned char b)
{
    switch (b) {
    case TN_IAC: return data_byte(t, b);
    case TN_IP: return data_byte(t, 3);
    case TN_EC: return data_byte(t, 8);
    case TN_EL: return data_byte(t, 21);
    default: return SERVER_TN_NONE;
    }
}

} // namespace

const unsigned char server_telnet_offer[6] = {TN_IAC, TN_WILL, TN_OPT_ECHO, TN_IAC, TN_WILL, TN_OPT_SGA};

int server_telnet_byte(server_telnet *t, unsigned char b, std::string &reply)
{
    switch (t->state) {
    case TS_IAC:
        if (b >= TN_WILL && b <= TN_DONT) {
            t->verb = b;
            t->state = TS_OPTION;
            return SERVER_TN_NONE;
        }
        t->state = b == TN_SB ? TS_SB_OPTION : TS_DATA;
        return b == TN_SB ? SERVER_TN_NONE : command(t, b);
    case TS_OPTION:
        t->state = TS_DATA;
        negotiate(t, t->verb, b, reply);
        return SERVER_TN_NONE;
    case TS_SB_OPTION:
        t->option = b;
        t->state = b == TN_IAC ? TS_SB_IAC : TS_SB_DATA;
        return SERVER_TN_NONE;
    case TS_SB_DATA:
        if (b == TN_IAC) t->state = TS_SB_IAC;
        return SERVER_TN_NONE;
    case TS_SB_IAC:
        if (b == TN_IAC) { // a doubled IAC inside the parameters
            t->state = TS_SB_DATA;
            return SERVER_TN_NONE;
        }
        // SE ends the subnegotiation; anything else is a broken one, ended too.
        t->state = TS_DATA;
        if (b != TN_SE) return SERVER_TN_NONE;
        if (t->option == SERVER_TELNET_FRAME) return SERVER_TN_FRAME;
        return t->option == SERVER_TELNET_FRAME_STATUS ? SERVER_TN_FRAME_STATUS : SERVER_TN_NONE;
    default:
        if (b == TN_IAC) {
            t->state = TS_IAC;
            return SERVER_TN_NONE;
        }
        return data_byte(t, b);
    }
}
