// Telnet on the command server: the offer of character-at-a-time mode sent to
// every new connection, and a byte-at-a-time decoder that takes commands,
// option negotiation and subnegotiations out of the received stream, answers
// what needs an answer, and turns line ends into the carriage return the line
// editor executes on (CR LF, CR NUL and a lone LF all become one CR).
#pragma once

#include <string>

constexpr int SERVER_TN_NONE = -1;  // the byte was consumed by the protocol
constexpr int SERVER_TN_FRAME = 256; // the client asked to frame its next command
constexpr int SERVER_TN_FRAME_STATUS = 257; // ... with its status on the End line
// Private telnet option: IAC SB SERVER_TELNET_FRAME IAC SE (bytes 255 250 200
// 255 240) asks that the output of the next command be framed. The same with
// SERVER_TELNET_FRAME_STATUS (201) asks for the frame whose End line also
// says whether the command failed; clients that use 200 see no change.
constexpr unsigned char SERVER_TELNET_FRAME = 200;
constexpr unsigned char SERVER_TELNET_FRAME_STATUS = 201;

enum : unsigned char {
    TN_SE = 240, TN_NOP = 241, TN_DM = 242, TN_BRK = 243, TN_IP = 244, TN_AO = 245, TN_AYT = 246,
    TN_EC = 247, TN_EL = 248, TN_GA = 249, TN_SB = 250, TN_WILL = 251, TN_WONT = 252, TN_DO = 253,
    TN_DONT = 254, TN_IAC = 255,
    TN_OPT_ECHO = 1, TN_OPT_SGA = 3,
};

// Decoder state of one connection; zero is the start state.
struct server_telnet {
    int state;            // where in a command the decoder is
    unsigned char verb;   // WILL, WONT, DO or DONT being read
    unsigned char option; // option of the subnegotiation being read
    bool afterCR;         // the last data byte was a carriage return
    unsigned char answered[32]; // one bit per option already refused, so no refusal repeats
};

// What the server sends on connect: WILL ECHO, WILL SUPPRESS-GO-AHEAD.
extern const unsigned char server_telnet_offer[6];

// Decodes one received byte: returns the data byte (0 .. 255) to hand to the
// interpreter, SERVER_TN_NONE, SERVER_TN_FRAME or SERVER_TN_FRAME_STATUS. Answers to negotiation are
// appended to `reply`. Interrupt, erase-character and erase-line commands
// become the editor's Ctrl-C, backspace and Ctrl-U.
int server_telnet_byte(server_telnet *t, unsigned char b, std::string &reply);
