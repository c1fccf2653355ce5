// Progress of long loads on a terminal and in the window title.
#include "base/orkal_progress.h"

#include <chrono>
#include <cstring>
#include <string>

#include <unistd.h>

#include "base/gfx.h"

// Reports a long load as a rewritten line on the terminal and as a window title. Start decides
// which of the two apply and records that in the progress record, which update and end then
// follow. Updates are limited by the time since the last drawing, and end puts the title back.
const char *const ORKAL_TITLE = "Orkal";

double orkal_progress_clock()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void orkal_progress_line(char *out, size_t size, const char *name, uint64_t done, uint64_t total, double seconds)
{
    // An empty total counts as complete. With 50 MB of 200 MB done in 2 seconds the line reads 25%
    // and 25.0 MB/s.
    int percent = total ? (int)(done * 100 / total) : 100;
    double rate = seconds > 0 ? (double)done / 1e6 / seconds : 0.0;
    snprintf(out, size, "%s: %d%% %.1f MB/s", name, percent > 100 ? 100 : percent, rate);
}

static void show(rk_progress *p, uint64_t done, double now, const char *end)
{
    char line[512];
    orkal_progress_line(line, sizeof line, p->name, done, p->total, now - p->start);
    // The line is rewritten from its start; the erase keeps no longer tail.
    fprintf(p->out, "\r%s\033[K%s", line, end);
    fflush(p->out);
    p->shown = now;
}

void orkal_progress_start(rk_state *st, rk_progress *p, const char *name, uint64_t total)
{
    *p = rk_progress{st, name, nullptr, total, orkal_progress_clock(), 0, false};
    // For a small load the output stays null and titled false, so update and end do nothing.
    if (total <= ORKAL_PROGRESS_BYTES) return;
    // A redirected stderr gets no progress line, but the title is still set.
    if (isatty(fileno(stderr))) p->out = stderr;
    std::string title = std::string("Orkal. Loading ") + name + " ...";
    orkal_gfx_title(st, title.c_str());
    p->titled = true;
    if (p->out) show(p, 0, p->start, "");
}

void orkal_progress_update(rk_progress *p, uint64_t done)
{
    if (!p->out) return;
    double now = orkal_progress_clock();
    if (now - p->shown >= ORKAL_PROGRESS_EVERY) show(p, done, now, "");
}

void orkal_progress_end(rk_progress *p)
{
    // Draws the full total whatever the last update showed, and the line feed frees the line for
    // later output.
    if (p->out) show(p, p->total, orkal_progress_clock(), "\n");
    if (p->titled) orkal_gfx_title(p->st, p->st->title[0] ? p->st->title : ORKAL_TITLE);
    // Cleared so that a repeated end has no effect.
    p->out = nullptr;
    p->titled = false;
}
