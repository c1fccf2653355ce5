// Application shell: the global record's defaults, error text, debug logging
// and loading a model into the next free slot.
#pragma once

#include "common.h"

// Clears `st` and sets every default; every slot's transform becomes the
// identity and camLog the standard output. Returns 1.
int orkal_init(rk_state *st);

// Formats the message into st->errorText (cut at 255 characters) and
// returns 0, so a failing operation can `return orkal_error(...)`.
int orkal_error(rk_state *st, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Writes the message to the standard error stream when level <= verbosity.
// Returns 0.
int orkal_debug(rk_state *st, unsigned level, const char *format, ...) __attribute__((format(printf, 3, 4)));

// Loads an OFF file into the next free slot; failures are reported on the
// standard error stream and leave the slot free.
void load(const char *name);

// Handles the command-line options in order (getopt state must be fresh:
// set optind to 0 before a second call). Returns -1 to go on with start-up,
// otherwise the exit status (0 after -h, 1 on a fatal option error).
int orkal_options(int argc, char **argv);

// Runs the start-up sequence and the main loop; the program's main.
int orkal_main(int argc, char **argv);
