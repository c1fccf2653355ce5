// Command interpreter: one editable line per interpreter, matched word by word
// against a command table (clidata.h) when it is ended with a carriage return.
// Each matched node appends a token (code and value) to the token table and
// the execute callback reads the command back through the token queries below.
// "?" prints help for the list the line has reached, TAB completes keywords.
// All output goes through callbacks; a quiet interpreter echoes nothing and
// shows no prompt, help or completion, but still passes cli_printf output on.
//
// Everything runs on the one event-loop thread. The execute callback may feed
// more input into the same interpreter (each parse has its own work copy),
// but the nested parses overwrite the token table.
//
// An interpreter owns its line, tokens, contexts and history; its creator
// owns the interpreter (cli_free). The interpreter knows nothing of what a
// command does: the command table is clidata.h, the executor lives above in
// cmd/. The parser (cli.cpp) and the line editor (cli_screen.h) call each
// other, the editor echoing through cli_out and the parser editing the line
// as keys arrive: they are one interpreter in two files.
#pragma once

#include <cstdint>

#include "base/common.h"

constexpr unsigned CLI_MAX_TOKEN_LEN = 1024;
constexpr unsigned CLI_LINE_ALLOC = 2048; // alloc_len; a line keeps at most alloc_len - 2 characters
constexpr unsigned CLI_LINE_MAX = CLI_LINE_ALLOC - 2; // the longest line taken; a longer one is refused whole
constexpr unsigned CLI_MAX_TOKENS = 64;
constexpr unsigned CLI_MAX_CONTEXTS = 8;
constexpr unsigned CLI_PROMPT_SIZE = 48; // prompt text of at most 47 characters
constexpr unsigned CLI_HIST_SLOTS = 8;
constexpr unsigned CLI_COMPLETE_ROOM = 128; // bytes a completion may extend a word in place
constexpr unsigned CLI_PRINTF_SIZE = 2048;  // cli_printf's buffer, output cut at 2047 characters
constexpr unsigned CLI_PROBLEM_SIZE = 256;  // why a line was rejected, at most 255 characters

// Parse modes of cli_parse.
enum : int { CLI_MODE_HELP = 0, CLI_MODE_COMPLETE = 1, CLI_MODE_EXECUTE = 2 };

// Bits of cli_token::flags.
enum : uint8_t {
    CLI_TOKEN_LAST = 0x01,  // last token of the command
    CLI_TOKEN_FENCE = 0x02, // token searches stop after this token
};

struct cli;

// One matched node. Note: the query function cli_token() hides the type name,
// so name the type as `struct cli_token` (or use auto).
struct cli_token {
    uint16_t code; // code of the matched node
    uint8_t flags; // CLI_TOKEN_* bits
    uint8_t index; // position in the token table
    // Number nodes and valued keywords: the integer. Word and string nodes: a
    // `char *` into the parse's work copy, valid only while execute runs.
    // Plain keywords: undefined.
    intptr_t value;
};

typedef int (*cli_output_fn)(cli *c, void *user, const char *text, unsigned length);
// Extends a word or string argument in place (within `capacity` bytes); nonzero when it did.
typedef int (*cli_complete_fn)(cli *c, void *user, unsigned code, char *text, unsigned capacity);
typedef void (*cli_execute_fn)(cli *c, void *user);
typedef void (*cli_error_fn)(cli *c, void *user, const char *message);

struct cli_context {
    char *b;             // saved line, owned
    char *return_prompt; // prompt to restore on exit, owned
};

struct cli {
    const unsigned char *tree; // command table; byte 0 is the root list
    unsigned char *buffer;     // the line, zero at len; alloc_len + CLI_MAX_TOKEN_LEN + 16 bytes
    unsigned alloc_len;        // 2048
    unsigned cursor;           // 0 .. len
    unsigned len;              // 0 .. alloc_len - 2
    cli_output_fn output;
    cli_complete_fn complete; // may be null
    cli_execute_fn execute;   // may be null
    cli_error_fn error;       // may be null
    char prompt[CLI_PROMPT_SIZE];
    void *user;                  // handed to every callback
    struct cli_token *token_tab; // max_tokens entries
    unsigned n_tokens;
    unsigned max_tokens; // 64
    cli_context ctx[CLI_MAX_CONTEXTS];
    unsigned ctx_pos;    // contexts entered, 0 .. 8
    char **hist_ent;     // hist_count owned lines, null until the first line is added
    unsigned hist_count; // 0 .. 8
    unsigned hist_last;  // slot of the newest line
    unsigned hist_cur;   // slot the next recall shows
    uint8_t quiet;       // 1 = no echo, prompt, help or completion
    uint8_t overflow;    // keys were typed past CLI_LINE_MAX: the line is refused when it ends
    // Why the last line that did not parse was rejected: the word that was
    // not understood, where, and the keywords it may have meant. Empty after
    // a line that parsed.
    char problem[CLI_PROBLEM_SIZE];
};

// Creates an interpreter parsing against `tree` and prints the prompt "# "
// once. Never returns null: allocation failure is fatal.
cli *cli_init(const unsigned char *tree, cli_output_fn output, cli_complete_fn complete,
              cli_execute_fn execute, cli_error_fn error, void *user);
// Frees the line, tokens, history, entered contexts and the record.
void cli_free(cli *c);

// Feeds bytes (editing keys, "?", TAB, carriage return) as a person types
// them at a console; returns count. A line typed past CLI_LINE_MAX characters
// is refused whole when it ends, never run cut.
int cli_input(cli *c, const unsigned char *bytes, int count);
// Runs `length` bytes, without their line end, as one whole line as written:
// the way for every line that is not typed (command files, bindings). No key
// edits it ("?", TAB and the control keys are a typist's), a tab is a blank,
// and a line longer than CLI_LINE_MAX or holding another control character
// is refused whole, through the error callback with why in c->problem,
// without running. Replaces what the line held; the history is left alone.
void cli_run_line(cli *c, const char *text, size_t length);
// Parses the line in CLI_MODE_*: help, completion or execution. Execution
// returns 0 when a word matches nothing or is ambiguous, and then says why in
// c->problem: '"veiw" not understood; did you mean view?', '"swich" not
// understood after "view"; did you mean switch?', '"ex" could be exit or
// exec', '"x" not understood after "model"; expected a number'. The rejected
// line's report ("Unambigious command!") goes to the error callback; without
// one it is printed, followed by the problem.
int cli_parse(cli *c, int mode);
// Parses `line` against `tree` as cli_run_line takes it, without running
// anything. 1 when it parses; 0 with
// the reason (as in cli::problem) in `why`.
int cli_check(const unsigned char *tree, const char *line, char *why, unsigned size);
// Prints the entries of the node list at `list`, then prompt and line;
// returns 1, or 0 without output when quiet.
int cli_help(cli *c, const unsigned char *list);

// Output through the callback; when quiet these print nothing and return 1.
int cli_out(cli *c, const char *text);
int cli_write(cli *c, const char *bytes, unsigned count);
int cli_out_char(cli *c, char ch);
int cli_prompt(cli *c);
// Formats into one shared 2048-byte buffer (cut at 2047 characters) and
// passes it to the output callback even when quiet; returns its result.
int cli_printf(cli *c, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Copies at most 47 characters of text into the prompt.
void cli_set_prompt(cli *c, const char *text);
// First character of text that is not a space (the only blank).
const char *cli_skip_blanks(const char *text);
// Appends at most *room - 1 characters of text and a blank at *position,
// keeping the copy terminated; advances *position and reduces *room.
void cli_parse_append(char *work, unsigned *position, unsigned *room, const char *text);

// Token queries for the execute callback. A search examines at most `count`
// tokens after `after` (from the first when null) and stops after a token
// carrying the fence bit; the fenced token itself can still be returned.
struct cli_token *cli_token_within(cli *c, unsigned code, const struct cli_token *after, unsigned count);
struct cli_token *cli_token_next(cli *c, unsigned code, const struct cli_token *after);
struct cli_token *cli_token(cli *c, unsigned code);
// Text of the first token with code (word and string nodes), else def.
const char *cli_token_str(cli *c, unsigned code, const char *def);
// Integer of the first token with code (number nodes, valued keywords), else def.
long cli_token_num(cli *c, unsigned code, long def);
// 1 when the token with code exists and is the last of the command.
int cli_token_last(cli *c, unsigned code);
void cli_fence(cli *c, struct cli_token *token);

// Contexts: entering saves the line (prefixed to every later line) and the
// prompt; at most 8, further requests are ignored. Exit returns 0 when none
// is entered, else restores the saved prompt and returns 1.
void cli_enter_context(cli *c);
int cli_exit_context(cli *c);
void cli_set_context(cli *c, const unsigned char *tree);

