// Progress of a long load: one line on the standard error stream, rewritten
// in place (percent and MB/s, at most ten times a second), while the window
// title names the file. Only files over ORKAL_PROGRESS_BYTES show it, and the
// line only when the standard error stream is a terminal. Every loader calls
// the same three functions with the bytes it has read.
#pragma once

#include <cstdint>
#include <cstdio>

#include "base/common.h"

constexpr uint64_t ORKAL_PROGRESS_BYTES = 64ull << 20;
constexpr double ORKAL_PROGRESS_EVERY = 0.1;  // seconds between rewrites

// The title of the window when nothing is loading and no keymap has given
// it a better one (st->title, which names the keys that help).
extern const char *const ORKAL_TITLE;

struct rk_progress {
    rk_state *st;
    const char *name;   // the file, as named
    FILE *out;          // where the line goes; null: no line
    uint64_t total;     // bytes in the file
    double start;       // seconds, monotonic
    double shown;       // when the line was last written
    bool titled;        // the window title names the file
};

// Starts the progress of loading `total` bytes of `name`: the window title
// names a file over ORKAL_PROGRESS_BYTES, and its line goes to the standard
// error stream when that is a terminal.
void orkal_progress_start(rk_state *st, rk_progress *p, const char *name, uint64_t total);

// `done` bytes are read: rewrites the line when a tenth of a second passed.
void orkal_progress_update(rk_progress *p, uint64_t done);

// Ends the line (with the total rate) and gives the window its title back.
void orkal_progress_end(rk_progress *p);

// The line for `done` of `total` bytes after `seconds`, without line end:
// "<name>: 45% 830.2 MB/s".
void orkal_progress_line(char *out, size_t size, const char *name, uint64_t done, uint64_t total, double seconds);

// Seconds on the monotonic clock.
double orkal_progress_clock();
