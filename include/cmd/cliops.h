// Command sources: the quiet local interpreter (start-up file, -c files, key
// bindings; its output goes to the standard error stream), command files,
// output framing with the sequence number state.sources.outputSeq, and the callbacks
// that give each server connection its own echoing interpreter.
//
// state.sources.outputSeq counts every executed command and every reported parse
// error, across all interpreters.
//
// A frame's End line can also carry the command's status:
// "--- End of output <name> --- Status ok ---" or "... Status failed ---". A
// command failed when a line did not parse or the executor reported an error
// (cl_fail: a refused number, a model that is not loaded, a failed load,
// save, capture or reprojection, ...), including any line of a command file
// it ran.
#pragma once

#include <cstdio>

#include "base/common.h"
#include "cli/cli.h"
#include "server/server.h"

// One per interpreter; the interpreter's `user` pointer.
struct cli_conn {
    struct cli *cli; // the interpreter this record belongs to
    serv_conn *conn; // server connection; null for the local interpreter
    rk_state *state; // handed to the executor
    int framing;     // 0 none, 1 frame the next command, 2 framed command running
    int frameStatus; // the frame's End line says whether the command failed
    int failed;      // a failure was reported since the frame opened (cl_fail, cl_error)
    char name[128];  // label of the frame lines
    int keyState;    // remote: where in a terminal escape sequence the input is
    int keyParam;    // remote: number read in that sequence
    int rejected;    // set when a line did not parse; command files clear and read it
    const char *file; // command file whose line is running (cli_load), null for none
    unsigned line;    // that line's number
};

// Creates the quiet local interpreter (it writes no prompt: nobody types at
// it) and points st->sources.localConn at its record,
// which the state owns. Called again (tests), it replaces the previous one.
void cli_init_internal(rk_state *st);

// Frees the local interpreter and its record; nothing when there is none.
void cli_free_internal(rk_state *st);

// The most a command file may hold: reading stops there, so that a device or
// stream that never ends (/dev/zero, a pipe that goes on) cannot hold the
// program.
constexpr size_t CL_FILE_LIMIT = (size_t)64 << 20;

// Runs a text's first line (up to CR, LF or CR LF, or the whole text) in an
// interpreter (null: the local one) as written (cli_run_line): a bound key's
// command, a line of a tool. Returns the bytes consumed with the line end, 0
// when there is no interpreter.
int cli_process(rk_state *st, struct cli *c, const char *text);

// Runs an open file's lines as written (cli_run_line); a last line without a
// line end runs like any other, a line starting with "#" (after blanks) is a
// comment, which is not run, and a line longer than CLI_LINE_MAX characters is
// refused whole. Each line that does not parse or is refused is reported on
// the standard error stream as "<name>:<line number>: cannot parse: <line>
// (<why>)" (name null: "(commands)"; a long line by its first 80 characters),
// besides what the interpreter itself answers; the executor's failures
// (cl_fail) carry the same "<name>:<line number>: " in front. Reads at most
// CL_FILE_LIMIT bytes. The caller opens and closes the file. Returns 1 at the
// end of the file, 0 when reading failed (a folder opens for reading but
// cannot be read) or the file goes on past CL_FILE_LIMIT (with why in
// errorText).
int cli_load(rk_state *st, struct cli *c, FILE *file, const char *name = nullptr);

// Interpreter callbacks; `record` is the interpreter's cli_conn.
int cl_out_load(struct cli *c, void *record, const char *text, unsigned length); // to stderr, plain LF in batch
int cl_out(struct cli *c, void *record, const char *text, unsigned length);      // to the connection
int cl_complete(struct cli *c, void *record, unsigned code, char *text, unsigned capacity); // always 0
void cl_exec(struct cli *c, void *record); // framing and outputSeq around cl_exec_real
void cl_error(struct cli *c, void *record, const char *message);

// Connection callbacks for server_init. sv_connect returns a new cli_conn (or
// null to refuse); sv_disconnect frees it with its interpreter.
void *sv_connect(void *user, serv *server, serv_conn *conn);
void sv_disconnect(serv *server, serv_conn *conn, void *record);
// sv_input also takes the connection's request to frame the next command, and
// its terminal keys through sv_keys. The frame lines carry the peer's address.
int sv_input(serv *server, serv_conn *conn, void *record, const unsigned char *bytes, int count);
// Feeds remote input to the record's interpreter, turning the arrow, Home, End
// and Delete key sequences into editor operations and dropping other escape
// sequences; a sequence may be split across calls.
void sv_keys(cli_conn *record, const unsigned char *bytes, int count);
