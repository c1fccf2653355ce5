// The application shell and the window: start-up in the program's order
// (options, models, command files, the init file), loading from the command
// line, the GLUT window and main loop, and tearing the state down. These are
// the top of the program: they may call every subsystem, and nothing below
// the shell calls them.
//
// How a command travels: a key press reaches the input callbacks
// (app/render_input.h), which feed its bound text to the local interpreter
// (cmd/cliops.h); a line from a socket reaches the same interpreter code
// through the command server (server/server.h). The interpreter matches the
// line against the command table (cli/cli.h, cli/clidata.h) and calls the
// executor (cmd/cliexec.h), whose handlers change `state` (base/common.h)
// through the subsystems and end with a frame (view/render.h), which the
// graphics layer in use draws (base/gfx.h, gl/render_gl.h).
#pragma once

#include "base/common.h"

// Releases everything `st` owns (model arrays, display lists and names,
// fitted planes, keymaps, the local interpreter, the command server, a camera
// log file) and sets the defaults again, keeping the graphics layer. With
// the GL layer the window's context must be current.
void orkal_free(rk_state *st);

// Loads an OFF file into the next free slot; failures are reported on the
// standard error stream and leave the slot free.
void load(const char *name);

// Runs a command file through the local interpreter: 1; 0 when it cannot be
// opened or read; -1, said on the standard error stream and counted as a
// failure, when it goes on past the most a command file may hold.
int orkal_run_file(const char *name);

// Handles the command-line options in order (getopt state must be fresh:
// set optind to 0 before a second call). Returns -1 to go on with start-up,
// otherwise the exit status (0 after -h, 1 on a fatal option error).
int orkal_options(int argc, char **argv);

// The option string: -b (batch) besides the classic ones; '+' keeps getopt
// from permuting, so that options end at the first file name.
#define ORKAL_OPTIONS "+bvd:D:m:hp:a:c:l:u:n"

// Whether the options ask for batch mode (-b) or the usage (-h), both run
// without a window: -h after -m and -c loads and runs them headless, as a
// batch run would, then prints the usage and exits 0. Leaves getopt fresh.
bool orkal_batch_asked(int argc, char **argv);

// The shipped keymap, examples/orkal.ini as it was when the program was
// built (made into a source file by cmake/embed_keymap.cmake): one copy,
// which the program cannot drift from.
extern const char orkal_shipped_keymap[];
extern const unsigned long orkal_shipped_keymap_size;

// The init file, after the options: orkal.ini of the current folder; without
// one, the shipped keymap (never in batch runs, which bind no keys: their
// steps stay the program's own); with -n neither, which the status line
// says. Returns 1 when one ran.
int orkal_run_init();

// Batch mode: no window and no GL. The options are handled in order (their
// -m loads and -c files), then orkal.ini and the file arguments, all drawn
// by the headless layer; then it returns the exit status: 1 when a command
// line failed (did not parse, or its operation failed: a load, save,
// reproject, capture, ...; each told on the standard error stream with its
// file and line) or a model named on the command line did not load, else 0.
int orkal_batch(int argc, char **argv);

// Runs the start-up sequence and the main loop: the program's main, in
// orkal_glut.cpp.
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
