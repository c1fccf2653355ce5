// The floor every subsystem stands on: the global record `state`
// (base/common.h) and its defaults, error text, debug logging and the fatal
// end of a failed allocation (RK_ALLOC, common.h). Results follow one rule
// everywhere: 1 for success, 0 for failure with the reason in
// state.errorText, which the caller decides where to show. `state` owns
// everything reachable from it for the whole process; the shell
// (app/orkal_shell.h) tears it down.
//
// The floor's two source files call each other: orkal_init puts the headless
// graphics layer (gfx.cpp) in place, and that layer reports a refused capture
// through orkal_error. Nothing in base/ includes another folder.
#pragma once

#include "base/common.h"

// Clears `st` and sets every default; every slot's transform becomes the
// identity, camLog the standard output and the graphics layer the headless
// one. Returns 1. It releases nothing: see orkal_free (app/orkal_shell.h).
int orkal_init(rk_state *st);

// Formats the message into st->errorText (cut at 255 characters) and
// returns 0, so a failing operation can `return orkal_error(...)`.
int orkal_error(rk_state *st, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Writes the message to the standard error stream when level <= verbosity.
// Returns 0.
int orkal_debug(rk_state *st, unsigned level, const char *format, ...) __attribute__((format(printf, 3, 4)));

// Puts a message on the status line of the window (view/render.h), replacing
// the one there: `error` 1 for an error, 0 for a notice (a load, a save, a
// count). Line breaks in the text become ": ". Returns 0.
int orkal_message(rk_state *st, int error, const char *format, ...) __attribute__((format(printf, 3, 4)));

// Seconds on a steady clock, for the status line's timing.
double orkal_now();

// A command's answer (a count, a dump, where the camera went): to the
// connection that sent the command now running (st->sources.answer, set by
// the command sources), its line feeds sent as CR LF; otherwise to `local`,
// the stream the program writes that answer to for its own commands, which
// is flushed. Layers below the commands call this instead of printing, so
// that a console sees what its commands say. Returns 0.
int orkal_answer(rk_state *st, FILE *local, const char *format, ...) __attribute__((format(printf, 3, 4)));
// A trace of what a command did inside (the slots a drag binding filled,
// the lamp's terms): a connection that sent the command gets it as its
// answer, as orkal_answer gives it; the program's own commands (keys,
// orkal.ini, -c files, batch runs) write it to `local` only at -v and above,
// so that a start-up or a batch run says no more than what was asked and
// what went wrong. Returns 0.
int orkal_trace(rk_state *st, FILE *local, const char *format, ...) __attribute__((format(printf, 3, 4)));
// A stream for a long answer (dump lines): `local` itself when no connection
// is being answered, else a stream into the answer that the caller ends with
// orkal_answer_close. Null only when such a stream cannot be made.
FILE *orkal_answer_open(rk_state *st, FILE *local);
// Ends a stream of orkal_answer_open (flushing `local` when it is that).
void orkal_answer_close(FILE *answer, FILE *local);
