// Terminal keys on remote connections: the escape sequences that terminals
// send for the arrow, Home, End and Delete keys become the line editor's
// operations (up and down recall the history, which no plain byte reaches);
// every other escape sequence is dropped whole, so that none of its bytes
// lands in the line.
#include <cstring>

#include "cli/cli.h"
#include "cli/cli_screen.h"
#include "cmd/cliops.h"

namespace
{

enum : int { KEY_PLAIN = 0, KEY_ESC, KEY_CSI, KEY_SS3 };

void key_action(cli *c, unsigned char final, int param)
{
    switch (final) {
    case 'A': cli_hist_prev(c); break;
    case 'B': cli_hist_next(c); break;
    case 'C': cli_s_fwd(c); break;
    case 'D': cli_s_rev(c); break;
    case 'H': cli_s_bol(c); break;
    case 'F': cli_s_eol(c); break;
    case '~':
        if (param == 1 || param == 7) cli_s_bol(c);
        if (param == 4 || param == 8) cli_s_eol(c);
        if (param == 3) cli_s_del(c);
        break;
    default: break;
    }
}

// Takes one byte of an escape sequence; false when the byte ends the sequence
// without belonging to it (a control byte) and must be read as plain input.
bool key_byte(cli_conn *r, unsigned char b)
{
    switch (r->keyState) {
    case KEY_ESC:
        if (b == '[' || b == 'O') {
            r->keyState = b == '[' ? KEY_CSI : KEY_SS3;
            r->keyParam = 0;
            return true;
        }
        r->keyState = KEY_PLAIN;
        return b >= 32; // ESC and a printable byte: a meta key, dropped
    case KEY_CSI:
        if (b >= '0' && b <= '9') {
            r->keyParam = r->keyParam < 1000 ? r->keyParam * 10 + (b - '0') : r->keyParam;
            return true;
        }
        if (b == ';') {
            r->keyParam = 0; // modifiers of the key: ignored
            return true;
        }
        if (b >= 0x20 && b <= 0x3f) return true; // other parameter and intermediate bytes
        r->keyState = KEY_PLAIN;
        if (b >= 0x40 && b <= 0x7e) {
            key_action(r->cli, b, r->keyParam);
            return true;
        }
        return false;
    default: // KEY_SS3
        r->keyState = KEY_PLAIN;
        if (b >= 0x40 && b <= 0x7e) {
            key_action(r->cli, b, 0);
            return true;
        }
        return false;
    }
}

} // namespace

void sv_keys(cli_conn *r, const unsigned char *bytes, int count)
{
    int run = 0; // start of the plain bytes not yet fed
    for (int i = 0; i < count; i++) {
        if (r->keyState != KEY_PLAIN) {
            if (key_byte(r, bytes[i])) {
                run = i + 1;
                continue;
            }
            run = i;
        }
        if (bytes[i] == 27) {
            if (i > run) cli_input(r->cli, bytes + run, i - run);
            r->keyState = KEY_ESC;
            run = i + 1;
        }
    }
    if (count > run) cli_input(r->cli, bytes + run, count - run);
}
