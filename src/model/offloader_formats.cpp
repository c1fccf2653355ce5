// Which reader a model file needs: found by the file's first bytes, and for
// point text, which has no signature, by its name.
#include "model/offloader_formats.h"
#include "model/offloader_frame.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <strings.h>

#include "model/offloader_source.h"
#include "model/survey.h"

// The readers (ply_read.cpp, las_read.cpp, xyz_read.cpp).
int off_read_ply(rk_state *st, rk_model *m, off_source *s);
int off_read_las(rk_state *st, rk_model *m, off_source *s);
int off_read_xyz(rk_state *st, rk_model *m, off_source *s, bool pts);

namespace {

bool ends_with(const char *name, const char *ext)
{
    size_t n = strlen(name), e = strlen(ext);
    return n >= e && !strcasecmp(name + n - e, ext);
}

int by_name(const char *file)
{
    if (ends_with(file, ".xyz")) return OFF_FORMAT_XYZ;
    if (ends_with(file, ".pts")) return OFF_FORMAT_PTS;
    return OFF_FORMAT_OFF;
}

// A survey is small beside a scan (15 bytes an item): it is read whole, then decoded.
int read_survey(rk_state *st, rk_model *m, off_source *s)
{
    if (s->mem && s->size != UINT64_MAX) {
        // Bytes already in memory are read where they lie: copying them into
        // the source's buffer first was a third of a large survey's load.
        const uint64_t at = s->offset();
        if (!survey_read_3d(st, m, s->mem + at, (size_t)(s->size - at))) return off_fail_arrays(st, m);
        return 1;
    }
    if (s->size != UINT64_MAX) off_source_need(s, (size_t)s->left());
    while (!s->eof) off_source_need(s, s->avail() * 2 + 65536);
    if (!survey_read_3d(st, m, s->pos, s->avail())) return off_fail_arrays(st, m);
    return 1;
}

int read_with(rk_state *st, rk_model *m, int kind, off_source *s)
{
    switch (kind) {
    case OFF_FORMAT_PLY: return off_read_ply(st, m, s);
    case OFF_FORMAT_LAS: return off_read_las(st, m, s);
    case OFF_FORMAT_SURVEY: return read_survey(st, m, s);
    default: return off_read_xyz(st, m, s, kind == OFF_FORMAT_PTS);
    }
}

}  // namespace

int off_format_of_bytes(const char *head, size_t n, const char *file)
{
    if (n >= 4 && (!memcmp(head, "ply\n", 4) || (n >= 5 && !memcmp(head, "ply\r\n", 5)))) return OFF_FORMAT_PLY;
    if (n >= 4 && !memcmp(head, "LASF", 4)) return OFF_FORMAT_LAS;
    if (survey_is_3d(head, n)) return OFF_FORMAT_SURVEY;
    // The OFF family keeps its reader whatever the name.
    size_t line = 0;
    while (line < n && head[line] != '\n' && head[line] != '\r') line++;
    for (const char *h : {"OFF", "COFF", "NOFF", "NCOFF"})
        if (line == strlen(h) && !memcmp(head, h, line)) return OFF_FORMAT_OFF;
    return by_name(file ? file : "");
}

void off_read_head(int fd, off_head *h)
{
    ssize_t n = pread(fd, h->bytes, sizeof h->bytes, 0);
    if (n >= 0) {
        h->n = (size_t)n, h->taken = 0;
        return;
    }
    // A pipe: its first bytes are read for good, however they arrive.
    h->n = 0;
    while (h->n < sizeof h->bytes) {
        n = read(fd, h->bytes + h->n, sizeof h->bytes - h->n);
        if (n > 0) h->n += (size_t)n;
        else if (n == 0 || errno != EINTR) break;
    }
    h->taken = h->n;
}

int off_format_of(const off_head &h, const char *file)
{
    return off_format_of_bytes(h.bytes, h.n, file);
}

int off_load_format(rk_state *st, rk_model *m, int kind, int fd, const off_head &h)
{
    off_source s;
    if (!off_source_open_fd(st, &s, fd, m->filename)) return 0;
    off_source_put(&s, h.bytes, h.taken);
    return read_with(st, m, kind, &s);
}

int off_load_format_memory(rk_state *st, rk_model *m, int kind, const void *data, size_t size)
{
    return off_load_framed(st, m, [&](off_read_info *info) {
        info->kind = kind, info->again = true;
        off_source s;
        if (!off_source_open_mem(st, &s, data, size, m->filename ? m->filename : "")) return 0;
        return read_with(st, m, kind, &s);
    });
}

