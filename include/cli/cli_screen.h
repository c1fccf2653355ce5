// Line editor and history of an interpreter (cli.h). The line is edited in
// place and the remote terminal is kept in step using only printable
// characters, blanks and byte 8 as cursor-left: no escape sequences. Echo goes
// through cli_out/cli_out_char, so a quiet interpreter edits silently.
// The history is a ring of at most 8 executed lines.
#pragma once

struct cli;

// Inserts ch at the cursor; dropped when the line already holds 2046 characters.
void cli_s_insert(cli *c, char ch);
// Overwrites the character at the cursor (extends the line at its end).
void cli_s_insert_overwrite(cli *c, char ch);
void cli_s_fwd(cli *c);            // cursor one right
void cli_s_rev(cli *c);            // cursor one left
void cli_s_bol(cli *c);            // cursor to the beginning
void cli_s_eol(cli *c);            // cursor to the end
void cli_s_fwd_word(cli *c);       // cursor to the start of the next word
void cli_s_rev_word(cli *c);       // cursor to the start of the current word
void cli_s_del(cli *c);            // delete the character at the cursor
void cli_s_backspace(cli *c);      // delete the character before the cursor
void cli_s_kline(cli *c);          // delete from the cursor to the end
void cli_s_erase(cli *c);          // delete the whole line, reset history recall
void cli_s_del_word(cli *c);       // delete the word at the cursor
void cli_s_backspace_word(cli *c); // delete the word before the cursor
void cli_s_redraw(cli *c);         // print the whole line, cursor to its end

// Records the line in the history (once when it repeats the newest entry).
void cli_hist_add(cli *c);
// Replaces the line with history slot hist_cur (wrapping past the end to 0).
void cli_hist_display(cli *c);
void cli_hist_prev(cli *c);
void cli_hist_next(cli *c);
