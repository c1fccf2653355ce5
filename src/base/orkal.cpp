// The floor of the program: the one global record, its defaults, the error
// text, debug logging and the fatal end of a failed allocation.
#include "base/orkal.h"

#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/gfx.h"

// Holds the program-wide record and the routines that set it up and report through it. orkal_init
// must run before the others, since it clears the record and installs the headless graphics table.
// Errors and messages are stored in the record as text, while answers go to the connection's sink
// if one is set and otherwise to a local stream. Debug output goes straight to stderr.
rk_state state;

void orkal_alloc_failed(const char *expr, const char *module, int line)
{
    fprintf(stderr, "orkal: %s:%d: Assertion `%s' failed.\n", module, line, expr);
    // abort does not return, so no code after a failed allocation runs.
    abort();
}

int orkal_init(rk_state *st)
{
    // This must precede the defaults, which it would erase. Fields not set below stay zero or
    // null.
    memset(st, 0, sizeof *st);
    st->view.viewMode = VIEW_CAVER;
    st->walkStep = 0.5f;
    st->rotateStep = 0.034906585f;
    st->view.zoomStep = 1.1f;
    st->recon.rasterRange = 1.0f;
    st->view.fov = 60.0f;
    st->light.lightQuadratic = 1.0f;
    st->light.lightLinear = 1.0f;
    st->light.lightConstant = 1.0f;
    st->tuning.loadThreads = 2;
    st->tuning.offSplitBytes = (size_t)1 << 20;  // smaller blocks are not worth a second thread
    st->tuning.nvmBlockBytes = (size_t)8 << 20;
    st->tuning.nvmSplitBytes = (size_t)1 << 20;
    // 256 << 10 is 262144 bytes, a quarter of nvmSplitBytes.
    st->tuning.nvmChunkBytes = (size_t)256 << 10;
    st->tuning.nvmReserveBytes = (size_t)64 << 20;
    st->tuning.maxTexture = 0;
    st->tuning.imageLimit = (size_t)1 << 30;
    st->tuning.reprojectThreads = 0;
    st->tuning.reprojectBudget = (size_t)56 << 20;
    for (rk_view &v : st->view.views) v = rk_view{100.0f, 300.0f, 0.0f, 10.0f};
    for (rk_model &m : st->models) {
        float *a = m.transform.m;
        // These four are the diagonal of a 4x4 matrix. With the zeros from memset, each model
        // starts with the identity transform.
        a[0] = a[5] = a[10] = a[15] = 1.0f;
    }
    st->camLog = stdout;
    // With a table in place from the start, the orkal_gfx calls work before orkal_gfx_use picks
    // another layer.
    st->gfx.ops = &orkal_gfx_headless;
    st->gfx.lightOn = -1;
    st->pace.frameBudget = 50.0f;
    st->pace.nsPerElement = 150.0;  // software GL; frames teach the real cost
    return 1;
}

int orkal_error(rk_state *st, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsnprintf(st->errorText, sizeof st->errorText, format, ap);
    va_end(ap);
    // The constant 0 lets a caller fail and report in one statement, as no_capture does.
    return 0;
}

int orkal_message(rk_state *st, int error, const char *format, ...)
{
    // Formatting into a local copy lets an argument point into the message now stored.
    char text[sizeof st->message.text];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    // One line: the lines of a message of several are joined.
    std::string line;
    for (const char *p = text; *p; p++) {
        // The CR of a CR LF pair is skipped, so the pair counts as one break. A break at the very
        // end adds nothing: "a\r\nb\n" becomes "a: b".
        if (*p == '\r' && p[1] == '\n') continue;
        if (*p == '\n' || *p == '\r') {
            if (p[1]) line += ": ";
        } else {
            line += *p;
        }
    }
    // One break becomes two characters, so the joined line can outgrow the field and is cut again
    // here.
    snprintf(st->message.text, sizeof st->message.text, "%s", line.c_str());
    st->message.error = error ? 1 : 0;
    st->message.shownAt = 0;
    return 0;
}

double orkal_now()
{
    using namespace std::chrono;
    // A steady clock is not moved by changes to the system time. Use the differences between
    // readings, not the readings themselves.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Sends text to the connection's sink with every line feed as CR LF.
static void answer_send(rk_state *st, const char *text, size_t length)
{
    const char *end = text + length;
    while (text < end) {
        const char *lf = (const char *)memchr(text, '\n', (size_t)(end - text));
        const char *stop = lf ? lf : end;
        // Empty runs are not sent: "a\n\nb" goes out as "a", CR LF, CR LF, "b".
        if (stop > text) st->sources.answer(st->sources.answerTo, text, (unsigned)(stop - text));
        if (lf) st->sources.answer(st->sources.answerTo, "\r\n", 2);
        text = lf ? lf + 1 : end;
    }
}

static void answer_text(rk_state *st, FILE *local, const char *format, va_list ap)
{
    char text[2048];
    int n = vsnprintf(text, sizeof text, format, ap);
    if (n < 0) return;
    // vsnprintf returns the length the full text would have had. A result of 3000 is cut to the
    // 2047 characters the buffer holds.
    size_t length = (size_t)n < sizeof text ? (size_t)n : sizeof text - 1;
    if (st->sources.answer) {
        answer_send(st, text, length);
    } else if (local) {
        fwrite(text, 1, length, local);
        fflush(local);
    }
}

int orkal_answer(rk_state *st, FILE *local, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    answer_text(st, local, format, ap);
    va_end(ap);
    return 0;
}

int orkal_trace(rk_state *st, FILE *local, const char *format, ...)
{
    // A connection gets the trace at any verbosity; the local stream needs at least 1.
    if (!st->sources.answer && st->verbosity < 1) return 0;
    va_list ap;
    va_start(ap, format);
    answer_text(st, local, format, ap);
    va_end(ap);
    return 0;
}

static ssize_t answer_write(void *cookie, const char *bytes, size_t size)
{
    answer_send((rk_state *)cookie, bytes, size);
    // The sink reports no count, so the whole size is claimed; a smaller one would make stdio see
    // a write error.
    return (ssize_t)size;
}

FILE *orkal_answer_open(rk_state *st, FILE *local)
{
    // Without a connection the caller gets its own stream back, so it must end with
    // orkal_answer_close and the same local, not with fclose.
    if (!st->sources.answer) return local;
    cookie_io_functions_t io{};
    io.write = answer_write;
    return fopencookie(st, "w", io);
}

void orkal_answer_close(FILE *answer, FILE *local)
{
    if (!answer) return;
    // A stream equal to local was borrowed and is just flushed. Closing the other kind also sends
    // what it still buffers.
    if (answer == local)
        fflush(local);
    else
        fclose(answer);
}

int orkal_debug(rk_state *st, unsigned level, const char *format, ...)
{
    // At verbosity 1, levels 0 and 1 are printed and level 2 is dropped.
    if (level > st->verbosity) return 0;
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    return 0;
}
