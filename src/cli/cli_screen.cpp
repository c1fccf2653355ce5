// Line editor and history. The terminal only ever receives printable
// characters, blanks and byte 8 (cursor left), so any dumb terminal follows.
#include "cli/cli_screen.h"

#include <cstdlib>
#include <cstring>

#include "cli/cli.h"

static void echo_repeat(cli *c, char ch, unsigned n)
{
    char run[64];
    memset(run, ch, sizeof run);
    while (n > 0) {
        unsigned k = n < sizeof run ? n : (unsigned)sizeof run;
        cli_write(c, run, k);
        n -= k;
    }
}

static bool line_full(const cli *c)
{
    return c->len + 2 >= c->alloc_len;
}

static bool blank_at(const cli *c, unsigned i)
{
    return c->buffer[i] == ' ';
}

void cli_s_insert(cli *c, char ch)
{
    if (line_full(c)) {
        c->overflow = 1;
        return;
    }
    unsigned t = c->len - c->cursor;
    unsigned char *at = c->buffer + c->cursor;
    memmove(at + 1, at, t);
    *at = (unsigned char)ch;
    c->buffer[c->len + 1] = 0;
    cli_write(c, (const char *)at, t + 1);
    echo_repeat(c, '\b', t);
    c->cursor++;
    c->len++;
}

void cli_s_insert_overwrite(cli *c, char ch)
{
    if (line_full(c)) {
        c->overflow = 1;
        return;
    }
    c->buffer[c->cursor++] = (unsigned char)ch;
    if (c->cursor > c->len) {
        c->len++;
        c->buffer[c->len] = 0;
    }
    cli_out_char(c, ch);
}

void cli_s_fwd(cli *c)
{
    if (c->cursor >= c->len) return;
    cli_out_char(c, (char)c->buffer[c->cursor++]);
}

void cli_s_rev(cli *c)
{
    if (c->cursor == 0) return;
    c->cursor--;
    cli_out_char(c, '\b');
}

void cli_s_bol(cli *c)
{
    while (c->cursor > 0)
        cli_s_rev(c);
}

void cli_s_eol(cli *c)
{
    while (c->cursor < c->len)
        cli_s_fwd(c);
}

void cli_s_fwd_word(cli *c)
{
    while (c->cursor < c->len && !blank_at(c, c->cursor))
        cli_s_fwd(c);
    while (c->cursor < c->len && blank_at(c, c->cursor))
        cli_s_fwd(c);
}

void cli_s_rev_word(cli *c)
{
    while (c->cursor > 0 && blank_at(c, c->cursor - 1))
        cli_s_rev(c);
    while (c->cursor > 0 && !blank_at(c, c->cursor - 1))
        cli_s_rev(c);
}

void cli_s_del(cli *c)
{
    if (c->len == 0 || c->cursor >= c->len) return;
    unsigned t = c->len - c->cursor;
    unsigned char *at = c->buffer + c->cursor;
    memmove(at, at + 1, t - 1);
    c->len--;
    c->buffer[c->len] = 0;
    // The blank wipes the old last character on the terminal.
    cli_write(c, (const char *)at, t - 1);
    cli_out_char(c, ' ');
    echo_repeat(c, '\b', t);
}

void cli_s_backspace(cli *c)
{
    if (c->cursor == 0) return;
    cli_s_rev(c);
    cli_s_del(c);
}

void cli_s_kline(cli *c)
{
    unsigned t = c->len - c->cursor;
    if (t == 0) return;
    echo_repeat(c, ' ', t);
    echo_repeat(c, '\b', t);
    c->len = c->cursor;
    c->buffer[c->len] = 0;
}

void cli_s_erase(cli *c)
{
    cli_s_bol(c);
    cli_s_kline(c);
    c->overflow = 0;
    c->hist_cur = c->hist_last + 1;
}

void cli_s_del_word(cli *c)
{
    while (c->cursor < c->len && blank_at(c, c->cursor))
        cli_s_del(c);
    while (c->cursor < c->len && !blank_at(c, c->cursor))
        cli_s_del(c);
}

void cli_s_backspace_word(cli *c)
{
    while (c->cursor > 0 && blank_at(c, c->cursor - 1))
        cli_s_backspace(c);
    while (c->cursor > 0 && !blank_at(c, c->cursor - 1))
        cli_s_backspace(c);
}

void cli_s_redraw(cli *c)
{
    cli_write(c, (const char *)c->buffer, c->len);
    c->cursor = c->len;
}

// ---------------------------------------------------------------- history

void cli_hist_add(cli *c)
{
    const char *line = (const char *)c->buffer;
    if (c->hist_count > 0 && strcmp(c->hist_ent[c->hist_last], line) == 0) {
        c->hist_cur = c->hist_last + 1;
        return;
    }
    if (c->hist_count < CLI_HIST_SLOTS) {
        // Grown in two steps so that a failed realloc keeps the old array for the message.
        char **grown = (char **)realloc(c->hist_ent, sizeof(char *) * (c->hist_count + 1));
        RK_ALLOC(grown, "(r->hist_ent = (char**) realloc(r->hist_ent, sizeof(char*) * (++r->hist_count)))",
                 "cli_screen", 216);
        c->hist_ent = grown;
        c->hist_ent[c->hist_count++] = nullptr;
    }
    if (++c->hist_last >= c->hist_count) c->hist_last = 0;
    free(c->hist_ent[c->hist_last]);
    RK_ALLOC(c->hist_ent[c->hist_last] = strdup(line),
             "(r->hist_ent[r->hist_last] = (char*) strdup((char*) r->buffer))", "cli_screen", 224);
    c->hist_cur = c->hist_last + 1;
}

void cli_hist_display(cli *c)
{
    if (c->hist_cur >= c->hist_count) c->hist_cur = 0;
    if (c->hist_count == 0) return;
    cli_s_bol(c);
    cli_s_kline(c);
    c->overflow = 0;
    const char *text = c->hist_ent[c->hist_cur];
    size_t n = strlen(text);
    if (n > c->alloc_len - 2) n = c->alloc_len - 2; // keep the line within its limit
    memcpy(c->buffer, text, n);
    c->buffer[n] = 0;
    c->cursor = c->len = (unsigned)n;
    cli_s_redraw(c);
}

void cli_hist_prev(cli *c)
{
    c->hist_cur--;
    cli_hist_display(c);
}

void cli_hist_next(cli *c)
{
    c->hist_cur++;
    cli_hist_display(c);
}
