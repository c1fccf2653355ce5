// Application shell: the global record's defaults, error text, debug logging
// and loading a model into the next free slot.
#pragma once

#include "common.h"

// Clears `st` and sets every default; every slot's transform becomes the
// identity, camLog the standard output and the graphics layer the headless
// one. Returns 1. It releases nothing: see orkal_free.
int orkal_init(rk_state *st);

// Releases everything `st` owns (model arrays, display lists and names,
// fitted planes, keymaps, the local interpreter, the command server, a camera
// log file) and sets the defaults again, keeping the graphics layer. With
// the GL layer the window's context must be current.
void orkal_free(rk_state *st);

// Formats the message into st->errorText (cut at 255 characters) and
// returns 0, so a failing operation can `return orkal_error(...)`.
int orkal_error(rk_state *st, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Writes the message to the standard error stream when level <= verbosity.
// Returns 0.
int orkal_debug(rk_state *st, unsigned level, const char *format, ...) __attribute__((format(printf, 3, 4)));

// Loads an OFF file into the next free slot; failures are reported on the
// standard error stream and leave the slot free.
void load(const char *name);

// A model loaded from the command line is shown at once: faces for a mesh,
// points for a cloud, unless a command chose how slot m is displayed.
void orkal_default_display(rk_model *m);

// Runs a command file through the local interpreter; 0 when it cannot be
// opened or read.
int orkal_run_file(const char *name);

// Handles the command-line options in order (getopt state must be fresh:
// set optind to 0 before a second call). Returns -1 to go on with start-up,
// otherwise the exit status (0 after -h, 1 on a fatal option error).
int orkal_options(int argc, char **argv);

// Runs the start-up sequence and the main loop; the program's main
// (orkal_glut.cpp).
int orkal_main(int argc, char **argv);

// --- the window (orkal_glut.cpp, GLUT initialised) ---

// Creates the program's 640 x 480 double-buffered RGB window with a depth
// buffer and makes its context current; returns its GLUT number.
int orkal_glut_window(const char *title);

// Initialises GLUT and opens such a window for a test or a benchmark, which
// may close it without ending the process. Needs a display.
int orkal_glut_test_window(const char *title);

// Makes the window's context current again.
void orkal_glut_select(int window);
