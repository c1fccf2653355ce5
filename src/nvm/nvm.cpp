// Loading NVM reconstructions onto model slots.
//
// The dialect is read as lines of at most 8191 characters (a longer line
// goes on as the next line), each cut at its first carriage return or line
// feed, empty lines skipped. Counts convert as strtoul with base detection,
// floats as strtof and integers as strtol with base detection, each token in
// full. Blank-only lines before a count line are skipped and blanks after the
// number are accepted, as written by today's tools.
//
// Reconstructions reach millions of measurements, so the file is read in
// large blocks and point lines are parsed where they lie, on two threads:
// plain decimals are converted by the OFF loader's in-place converters, and
// whatever else a token holds (a '+', hexadecimal or octal, exponents the
// fast path cannot round, inf, junk) is decided by the C library on a copy
// of that one token, so results and messages are those of the line
// functions nvm_fgets and nvm_pop*, which remain the reference. Each camera's
// measurements are counted while parsing, and the index by camera is filled
// on both threads from a count taken half way.
#include "nvm/nvm.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/gfx.h"
#include "base/offloader_number.h"
#include "base/orkal.h"
#include "base/orkal_mem.h"
#include "base/orkal_shift.h"
#include "nvm/nvm_cam.h"

namespace {

constexpr size_t PIECE = NVM_LINE - 1;  // characters per line read
constexpr size_t PAD = 16;              // readable bytes the number scanners need past a line
constexpr int PROJ_STEP = 16384;        // measurement array growth

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

// ---- block reader ----

// Hands out the lines fgets into an NVM_LINE buffer would return, in place.
struct Reader {
    int fd = -1;
    size_t block = 0;       // bytes read from the file at a time (tuning.nvmBlockBytes)
    char *buf = nullptr;    // a block and PAD zeros for the number scanners
    char *spare = nullptr;  // the same again: a refill moves to it, so the text
                            // of the last block stays readable for one more
    char *pos = nullptr;  // next unread byte
    char *end = nullptr;  // end of the bytes read
    bool eof = false;
    bool lineStart = true;  // pos starts a line, not the rest of a long one
    size_t taken = 0;       // bytes read from the file so far

    size_t offset() const { return taken - (size_t)(end - pos); }

    ~Reader()
    {
        if (fd >= 0) close(fd);
        free(buf);
        free(spare);
    }

    void refill()
    {
        size_t keep = (size_t)(end - pos);
        memcpy(spare, pos, keep);
        std::swap(buf, spare);
        pos = buf;
        end = buf + keep;
        while (!eof && end < buf + block) {
            ssize_t n = read(fd, end, (size_t)(buf + block - end));
            if (n > 0)
                end += n, taken += (size_t)n;
            else if (n == 0 || errno != EINTR)
                eof = true;  // a read error ends the file, as it ends fgets
        }
        memset(end, 0, PAD);
    }

    // One piece as fgets returns it: [*b, *e) before its line feed, carriage
    // return or NUL. False at the end of the file.
    bool piece(const char **b, const char **e)
    {
        if (!eof && (size_t)(end - pos) < PIECE) refill();
        if (pos == end) return false;
        size_t n = std::min((size_t)(end - pos), PIECE);
        const char *nl = (const char *)memchr(pos, '\n', n);
        const char *stop = nl ? nl : pos + n;
        *b = pos;
        pos += nl ? (size_t)(nl - pos) + 1 : n;
        lineStart = nl != nullptr;
        if (const char *c = (const char *)memchr(*b, '\r', (size_t)(stop - *b))) stop = c;
        if (const char *c = (const char *)memchr(*b, '\0', (size_t)(stop - *b))) stop = c;
        *e = stop;
        return true;
    }

    // The next non-empty line, in place.
    bool line(const char **b, const char **e)
    {
        while (piece(b, e))
            if (*e > *b) return true;
        return false;
    }

    // The next non-empty line copied into line[NVM_LINE], as nvm_fgets does.
    char *next(char *line)
    {
        const char *b, *e;
        if (!this->line(&b, &e)) return nullptr;
        memcpy(line, b, (size_t)(e - b));
        line[e - b] = 0;
        return line;
    }
};

// nvm_fgets as a line source, so skipping and counts read the same from
// either.
struct FileSource {
    FILE *f;
    char *next(char *line) { return nvm_fgets(line, f); }
};

// ---- counts ----

bool blank_only(const char *s)
{
    while (is_blank(*s)) s++;
    return !*s;
}

// The next count line that holds more than blanks; null at the end of the file.
template <class Src> char *next_count_line(Src &src, char *line)
{
    char *s;
    while ((s = src.next(line)) && blank_only(s)) {
    }
    return s;
}

// A count: an unsigned number with base detection, then nothing but blanks.
// 0 with *bogus at the text after the number (the whole line when it does
// not start with one).
int parse_count(char *line, unsigned long *value, char **bogus)
{
    char *e;
    errno = 0;
    *value = strtoul(line, &e, 0);
    if (e == line) return *bogus = line, 0;
    if (!blank_only(e)) return *bogus = e, 0;
    return 1;
}

template <class Src> int skip_models(Src &src, int count)
{
    char line[NVM_LINE], *bogus;
    for (int model = 0; model < count; model++)
        for (int block = 0; block < 2; block++) {
            unsigned long n;
            if (!next_count_line(src, line) || !parse_count(line, &n, &bogus)) return 0;
            for (unsigned long k = 0; k < n; k++)
                if (!src.next(line)) return 0;
        }
    return 1;
}

// ---- tokens in place ----

// The reference conversions, and the fast ones of the OFF loader.
inline void convert(const char *s, char **rest, float &v) { v = strtof(s, rest); }
inline void convert(const char *s, char **rest, double &v) { v = strtod(s, rest); }
inline void convert(const char *s, char **rest, long &v) { v = strtol(s, rest, 0); }
template <class T> inline const char *fast(const char *p, const char *e, T &v) { return off_fast_real(p, e, v); }
inline const char *fast(const char *p, const char *, long &v) { return off_fast_int(p, v); }

// The reference conversion on a copy of one token.
template <class T> bool exact(const char *b, const char *e, T *out)
{
    char tok[NVM_LINE];
    memcpy(tok, b, (size_t)(e - b));
    tok[e - b] = 0;
    char *rest;
    T v;
    convert(tok, &rest, v);
    if (rest == tok || *rest) return false;
    return *out = v, true;
}

// ---- numbers in place ----

inline const char *token_end(const char *p, const char *e)
{
    while (p < e && !is_blank(*p)) p++;
    return p;
}

// The next token of [p, e) as a number: the end of the token, or null when
// there is none or it does not convert in full. A number that starts right
// after the blank (or blanks) is converted by the fast path; a token it
// leaves, or whose number does not end at a blank, goes to the C library.
// The fast path is not given vertical tabs and form feeds, which it would
// skip as blanks but which start a token here. Survey coordinates are read
// as double: they keep their millimetres only until the shift is taken off.
inline bool number_start(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '.'; }

template <class T> inline const char *scan(const char *p, const char *e, T *out)
{
    if (p < e && is_blank(*p)) p++;  // the usual single blank
    while (p < e && is_blank(*p)) p++;
    if (p == e) return nullptr;
    if (number_start(*p)) {
        const char *q = fast(p, e, *out);
        if (q && (q == e || (q < e && is_blank(*q)))) return q;
    }
    const char *te = token_end(p, e);
    return exact(p, te, out) ? te : nullptr;
}

// ---- point lines ----

// POINT_LONG: a line too long for one piece, left to the line reader.
enum PointResult { POINT_OK, POINT_NO_COUNT, POINT_SHORT, POINT_CAMERA, POINT_TOO_MANY, POINT_LONG };

// Where parsed measurements go: the reconstruction's own array, or a
// helper thread's, appended to it afterwards.
struct Loading {
    int cams;               // cameras of the reconstruction
    rk_nvmpoint *points;    // the reconstruction's, or a helper thread's from its first point
    rk_nvmproj *&projs;     // grown in steps of PROJ_STEP
    int &n;                 // measurements stored
    int *counts;            // n_cams: measurements stored per camera
    int cap = 0;            // measurements allocated
    int first = 0;          // capacity of the first allocation, when larger than one step
    bool reserved = false;  // projs holds room for the whole file, to be cut to size
    size_t present = 0;     // bytes of projs made present
    bool negative = false;  // some measurement lies left of or above the image
    const double *shift = nullptr;  // the models' coordinate shift, when there is one
    // The counts as they stood at measurement `half`, about half way through
    // the file, so that two threads can build the index; half -1 when not taken.
    int half = -1;
    int *below = nullptr;
};

// Makes the pages of [p, p + bytes) present in one call instead of one page
// fault each; for arrays that are filled completely anyway. Only advice: an
// older kernel refuses it.
void make_present(void *p, size_t bytes)
{
    orkal_prefer_huge(p, bytes);
    const uintptr_t page = 4096;
    uintptr_t b = ((uintptr_t)p + page - 1) & ~(page - 1), e = ((uintptr_t)p + bytes) & ~(page - 1);
    if (e > b) madvise((void *)b, e - b, MADV_POPULATE_WRITE);
}

// Makes room for m more measurements, in steps of PROJ_STEP (rounded up to
// 2 MiB past 4 MiB). Pages are made present 2 MiB at a time as the
// measurements reach them, never far ahead: a large first allocation costs
// only address space.
void grow_projs(Loading &l, int m)
{
    const size_t need = sizeof(rk_nvmproj) * ((size_t)l.n + (size_t)std::max(m, 0));
    if (l.cap > l.n + m) {
        if (need > l.present) {
            const size_t to = std::min(need + (2u << 20), sizeof(rk_nvmproj) * (size_t)l.cap);
            make_present((char *)l.projs + l.present, to - l.present);
            l.present = to;
        }
        return;
    }
    long long cap = l.cap;
    while (cap <= (long long)l.n + m) cap += PROJ_STEP;
    cap = std::max<long long>(cap, l.first);
    const long long huge = (2 << 20) / sizeof(rk_nvmproj);  // a multiple of PROJ_STEP
    if (cap * (long long)sizeof(rk_nvmproj) >= (4 << 20)) cap = (cap + huge - 1) / huge * huge;
    l.cap = (int)std::min<long long>(cap, INT_MAX);
    RK_ALLOC(l.projs = (rk_nvmproj *)realloc(l.projs, sizeof(rk_nvmproj) * (size_t)l.cap),
             "(nvm->projs = (struct rk_nvmproj*) realloc(nvm->projs, sizeof(struct rk_nvmproj)*projsAllocated))",
             "nvm", 298);
    const size_t has = sizeof(rk_nvmproj) * (size_t)l.cap;
    if (has < (4u << 20)) {
        l.present = has;  // small arrays fault page by page
        return;
    }
    const size_t to = std::min(need + (2u << 20), has);
    if (to > l.present) make_present((char *)l.projs + l.present, to - l.present);
    l.present = std::max(l.present, to);
}

// Reads point i from the line [b, e). Measurements are checked in order, so
// the first one that fails decides the message, as with the pop chain.
PointResult parse_point(Loading &l, int i, const char *p, const char *e)
{
    rk_nvmpoint &pt = l.points[i];
    if (l.shift) {
        for (int k = 0; k < 3; k++) {
            double d;
            if (!(p = scan(p, e, &d))) return POINT_NO_COUNT;
            pt.pos[k] = (float)(d - l.shift[k]);
        }
    } else {
        for (float &f : pt.pos)
            if (!(p = scan(p, e, &f))) return POINT_NO_COUNT;
    }
    long k[4];
    for (long &v : k)
        if (!(p = scan(p, e, &v))) return POINT_NO_COUNT;
    long m = k[3];
    pt.n_projs = (int)std::clamp<long>(m, INT_MIN, INT_MAX);
    pt.firstProj = l.n;
    if (m <= 0) return POINT_OK;
    // Every measurement takes at least eight characters: a count beyond what
    // the rest of the line can hold fails at its first missing measurement,
    // and is checked without growing the array for it.
    bool fits = m <= (e - p) / 8;
    if (fits) {
        if (m > INT_MAX - l.n) return POINT_TOO_MANY;
        grow_projs(l, (int)m);
    }
    for (long j = 0; j < m; j++) {
        long cam, feature;
        float x, y;
        if (!(p = scan(p, e, &cam)) || !(p = scan(p, e, &feature)) || !(p = scan(p, e, &x)) ||
            !(p = scan(p, e, &y)))
            return POINT_SHORT;
        if (cam < 0 || cam >= l.cams) return POINT_CAMERA;
        if (!fits) continue;
        if (x < 0 || y < 0) l.negative = true;
        l.counts[cam]++;
        l.projs[l.n++] = rk_nvmproj{i, (int)cam, x, y};
    }
    return fits ? POINT_OK : POINT_SHORT;
}

// ---- record ----

void set_rotation(rk_nvmcam *c, float w, float x, float y, float z)
{
    float(*r)[3] = c->rot;
    r[0][0] = 1 - 2 * y * y - 2 * z * z, r[0][1] = 2 * x * y - 2 * z * w, r[0][2] = 2 * x * z + 2 * y * w;
    r[1][0] = 2 * x * y + 2 * z * w, r[1][1] = 1 - 2 * x * x - 2 * z * z, r[1][2] = 2 * y * z - 2 * x * w;
    r[2][0] = 2 * x * z - 2 * y * w, r[2][1] = 2 * y * z + 2 * x * w, r[2][2] = 1 - 2 * x * x - 2 * y * y;
}

// A reconstruction of a z-up model is z-up too: its cameras and points turn
// into the scene's axes with the model. A camera maps the file's axes to its
// own, so in the scene's it takes the file's axes from the scene's first.
void turn_up(rk_nvm *nvm)
{
    for (int i = 0; i < nvm->n_cams; i++) {
        rk_nvmcam &c = nvm->cams[i];
        orkal_zup_to_scene(c.center);
        for (float *row : c.rot) orkal_zup_to_scene(row);
    }
    for (int i = 0; i < nvm->n_points; i++) orkal_zup_to_scene(nvm->points[i].pos);
}

char *copy_string(const char *s)
{
    char *c;
    RK_ALLOC(c = strdup(s), "(c = strdup(s))", "nvm", 118);
    return c;
}

// The per-camera index by counting: how many measurements each camera made
// (counted while parsing), where each camera's run starts, then every
// measurement into its run. With `below` (the counts of measurements
// before `half`), the measurements from `half` on go to their runs on a
// second thread, each camera's share starting where the first thread's ends.
void build_index(rk_nvm *nvm, const int *counts, int half, int *below)
{
    int total = 0;
    for (int j = 0; j < nvm->n_cams; j++) {
        rk_nvmcam &c = nvm->cams[j];
        c.firstIndex = total;
        total += counts[j];
        c.n_projs = 0;
        nvm->camIndex[j] = (unsigned)j;
    }
    auto place = [nvm](int from, int to, int *next) {
        for (int k = from; k < to; k++) nvm->projIndex[next[nvm->projs[k].camera]++] = (unsigned)k;
    };
    std::thread helper;
    if (below && half > 0 && half < nvm->n_projs) {
        for (int j = 0; j < nvm->n_cams; j++) below[j] += nvm->cams[j].firstIndex;
        try {
            helper = std::thread(place, half, nvm->n_projs, below);
        } catch (const std::system_error &) {
        }
    }
    const int mine = helper.joinable() ? half : nvm->n_projs;
    for (int k = 0; k < mine; k++) {
        rk_nvmcam &c = nvm->cams[nvm->projs[k].camera];
        nvm->projIndex[c.firstIndex + c.n_projs++] = (unsigned)k;
    }
    if (helper.joinable()) {
        helper.join();
        for (int j = 0; j < nvm->n_cams; j++) nvm->cams[j].n_projs = counts[j];
    }
}

// The next token of a line as a number, converted in full; null when there
// is none or it does not convert.
template <class T> char *pop_number(char *rest, T *value)
{
    char *tok;
    if (!(rest = nvm_popstring(rest, &tok))) return nullptr;
    char *e;
    T v;
    convert(tok, &e, v);
    if (e == tok || *e) return nullptr;
    *value = v;
    return rest;
}

int read_cameras(rk_state *st, const char *file, Reader &r, rk_nvm *nvm)
{
    char line[NVM_LINE], *bogus;
    unsigned long n;
    if (!next_count_line(r, line))
        return nvm_error(st, file, "Premature end of file while reading camera count", nullptr, nvm);
    if (!parse_count(line, &n, &bogus))
        return nvm_error_str(st, file, "Bogus data past camera count", bogus, nullptr, nvm);
    if (n < 1 || n > NVM_MAX_CAMS) return nvm_error_str(st, file, "Suspicious camera count", line, nullptr, nvm);
    nvm->n_cams = (int)n;
    RK_ALLOC(nvm->cams = (rk_nvmcam *)calloc(n, sizeof(rk_nvmcam)),
             "(nvm->cams = (struct rk_nvmcam*) calloc(nvm->n_cams, sizeof(struct rk_nvmcam)))", "nvm", 215);
    orkal_debug(st, 2, "Reading %d cameras\n", nvm->n_cams);
    const bool shifted = nvm->model && orkal_model_shifted(nvm->model);
    const double *origin = shifted ? nvm->model->frame.origin : nullptr;
    for (int i = 0; i < nvm->n_cams; i++) {
        rk_nvmcam *c = &nvm->cams[i];
        if (!r.next(line))
            return nvm_error_num(st, file, "Premature end of file while reading camera information", i, nullptr, nvm);
        char *name = nullptr, *s;
        float q[4];
        s = nvm_popstring(line, &name);
        s = nvm_popfloat(s, &c->focal);
        for (float &v : q) s = nvm_popfloat(s, &v);
        // A reconstruction is in its model's coordinates: when the model keeps
        // an origin of its own (survey coordinates), its cameras and points
        // take the same one, subtracted before rounding to float.
        for (int k = 0; k < 3; k++) {
            double at;
            if (!shifted)
                s = nvm_popfloat(s, &c->center[k]);
            else if ((s = pop_number(s, &at)))
                c->center[k] = (float)(at - origin[k]);
        }
        // The tenth token, when there is one, is the radial distortion; the
        // eleventh (always 0) is not read.
        if (s) {
            while (is_blank(*s)) s++;
            if (*s) s = nvm_popfloat(s, &c->radial);
        }
        if (!s) return nvm_error_num(st, file, "Incomprehensible camera data", i, nullptr, nvm);
        set_rotation(c, q[0], q[1], q[2], q[3]);
        c->filename = copy_string(name);
        c->nvm = nvm;
        c->index = i;
        orkal_debug(st, 3, "Got camera %d: %s (%f, %f, %f)\n", i, name, c->center[0], c->center[1], c->center[2]);
    }
    return 1;
}

// Parsing whole lines of a block, [b, e) ending in a line feed, with no
// line longer than one piece.
struct Run {
    int parsed = 0;                 // points stored
    PointResult how = POINT_OK;     // why point `first + parsed` failed
    const char *stop = nullptr;     // first byte not consumed
};

Run parse_lines(Loading &l, int first, int max, const char *b, const char *e)
{
    Run run;
    while (run.parsed < max && b < e) {
        const char *nl = (const char *)memchr(b, '\n', (size_t)(e - b)), *stop = nl;
        if (const char *c = (const char *)memchr(b, '\r', (size_t)(stop - b))) stop = c;
        if (const char *c = (const char *)memchr(b, '\0', (size_t)(stop - b))) stop = c;
        if ((size_t)(nl - b) > PIECE) {
            run.how = POINT_LONG;
            break;
        }
        if (stop > b) {
            run.how = parse_point(l, first + run.parsed, b, stop);
            if (run.how != POINT_OK) break;
            run.parsed++;
        }
        b = nl + 1;
    }
    run.stop = b;
    return run;
}

// Where the first `count` non-empty lines of [b, e) end.
const char *after_points(const char *b, const char *e, int count)
{
    while (count > 0) {
        const char *nl = (const char *)memchr(b, '\n', (size_t)(e - b));
        count -= *b != '\n' && *b != '\r' && *b != '\0';
        b = nl + 1;
    }
    return b;
}

// Blocks are parsed in pieces of about tuning.nvmChunkBytes of whole lines. The
// loading thread takes pieces from the front and writes straight into the
// reconstruction; a helper thread takes them from the back into its own
// arrays, appended afterwards. Whichever thread gets more of the machine
// parses more, and the loading thread never waits for the helper: when it
// runs out of pieces while the helper is still on one, it parses that piece
// itself and the helper's copy is dropped. A helper may so outlive its block:
// blocks alternate between two helpers, each joined before its arrays or
// the reader's buffer it reads from are used again.

enum PieceState { PIECE_FREE, PIECE_HELPER, PIECE_DONE, PIECE_TAKEN_BACK };

// What a helper made of one piece: its points and measurements in the
// helper's arrays (point numbers counted from the piece's first point).
struct Piece {
    const char *b, *e;
    PieceState state;
    int firstPoint, firstProj;
    Run run;
};

// One helper thread and its arrays, sized for a whole block so that they
// never move while the loading thread reads them.
struct Helper {
    std::thread thread;
    std::mutex lock;             // guards front, back and every piece's state
    std::vector<Piece> pieces;
    int front = 0, back = 0;     // pieces [front, back) are not taken yet
    int max = 0;                 // points the file still holds
    rk_nvmpoint *points = nullptr;  // block / 14 + pieces: a point line takes 14 bytes at least
    rk_nvmproj *projs = nullptr;    // block / 8: a measurement takes 8 bytes at least
    int *counts = nullptr;
    int cams = 0;
    const double *shift = nullptr;

    void join()
    {
        if (thread.joinable()) thread.join();
    }
    ~Helper()
    {
        join();
        free(points);
        free(projs);
        free(counts);
    }
    int take_back()
    {
        std::lock_guard<std::mutex> g(lock);
        if (front >= back) return -1;
        pieces[--back].state = PIECE_HELPER;
        return back;
    }
    int take_front()
    {
        std::lock_guard<std::mutex> g(lock);
        return front < back ? front++ : -1;
    }
    // The helper's loop: pieces from the back, each kept unless the loading
    // thread took it back meanwhile.
    void run()
    {
        int np = 0, nq = 0;
        for (int k; (k = take_back()) >= 0;) {
            Piece &p = pieces[k];
            Loading h{cams, points + np, projs, nq, counts};
            h.cap = INT_MAX, h.present = SIZE_MAX;  // sized for the block already
            h.shift = shift;
            int first = nq;
            Run run = parse_lines(h, 0, max, p.b, p.e);
            std::lock_guard<std::mutex> g(lock);
            if (p.state == PIECE_TAKEN_BACK) {
                nq = first;
                continue;
            }
            p.state = PIECE_DONE, p.firstPoint = np, p.firstProj = first, p.run = run;
            np += run.parsed;
        }
    }
};

// Parses the block [b, e) from point i on, at most max points: the points
// stored and how the run ended. `block` is the reader's block size, which
// bounds the helper's arrays, `chunk` the size of a piece.
Run parse_block(Loading &l, Helper &help, size_t block, size_t chunk, int i, int max, const char *b,
                const char *e)
{
    help.join();
    if (!help.counts) {
        help.cams = l.cams;
        RK_ALLOC(help.counts = (int *)calloc((size_t)l.cams, sizeof(int)),
                 "(help.counts = (int*) calloc(cams, sizeof(int)))", "nvm", 430);
        const size_t most = block / 14 + block / chunk + 2;
        RK_ALLOC(help.points = (rk_nvmpoint *)malloc(sizeof(rk_nvmpoint) * most),
                 "(help.points = (struct rk_nvmpoint*) malloc(...))", "nvm", 433);
        RK_ALLOC(help.projs = (rk_nvmproj *)malloc(sizeof(rk_nvmproj) * (block / 8 + 1)),
                 "(help.projs = (struct rk_nvmproj*) malloc(...))", "nvm", 435);
    }
    // Pieces end after a line feed.
    help.pieces.clear();
    for (const char *p = b; p < e;) {
        const char *q = p + std::min<size_t>(chunk, (size_t)(e - p) - 1);
        q = (const char *)memchr(q, '\n', (size_t)(e - q)) + 1;
        help.pieces.push_back(Piece{p, q, PIECE_FREE, 0, 0, {}});
        p = q;
    }
    help.front = 0, help.back = (int)help.pieces.size(), help.max = max;
    help.shift = l.shift;
    try {
        help.thread = std::thread(&Helper::run, &help);
    } catch (const std::system_error &) {
    }

    Run run;
    run.stop = b;
    auto mine = [&](int k) {
        Run r = parse_lines(l, i + run.parsed, max - run.parsed, help.pieces[k].b, help.pieces[k].e);
        run = Run{run.parsed + r.parsed, r.how, r.stop};
    };
    for (int k; run.how == POINT_OK && run.parsed < max && (k = help.take_front()) >= 0;) mine(k);
    int next;  // the first piece the helper took
    {
        std::lock_guard<std::mutex> g(help.lock);
        next = help.back = help.front;  // the helper takes no more pieces
        if (next < (int)help.pieces.size() && help.pieces[next].state == PIECE_HELPER) {
            help.pieces[next].state = PIECE_TAKEN_BACK;
            next++;
        } else {
            next = -1;
        }
    }
    if (next >= 0 && run.how == POINT_OK && run.parsed < max) mine(next - 1);
    if (next < 0) next = help.front;

    // The helper's pieces, in file order, follow on where this thread ended.
    for (int k = next; k < (int)help.pieces.size(); k++) {
        const Piece &p = help.pieces[k];
        if (run.how != POINT_OK || run.parsed == max || run.stop != p.b) break;
        Run r = p.run;
        const int want = max - run.parsed;
        // The file's points may end inside the piece: what follows them is
        // not read, so only the points wanted count, errors included.
        if (r.parsed > want || (r.parsed == want && r.how != POINT_OK))
            r = Run{want, POINT_OK, after_points(p.b, p.e, want)};
        const rk_nvmpoint *hp = help.points + p.firstPoint;
        const int nh =
            r.parsed ? hp[r.parsed - 1].firstProj + std::max(hp[r.parsed - 1].n_projs, 0) - p.firstProj : 0;
        if ((long long)l.n + nh > INT_MAX) return Run{run.parsed, POINT_TOO_MANY, run.stop};
        const int base = i + run.parsed, shift = l.n - p.firstProj;
        for (int j = 0; j < r.parsed; j++) {
            rk_nvmpoint &pt = l.points[base + j];
            pt = hp[j];
            pt.firstProj += shift;
        }
        grow_projs(l, nh);
        rk_nvmproj *to = l.projs + l.n;
        const rk_nvmproj *from = help.projs + p.firstProj;
        for (int j = 0; j < nh; j++) {
            const rk_nvmproj &q = from[j];
            to[j] = rk_nvmproj{q.point + base, q.camera, q.x, q.y};
            l.counts[q.camera]++;
            l.negative |= q.x < 0 || q.y < 0;
        }
        l.n += nh;
        run = Run{run.parsed + r.parsed, r.how, r.stop};
    }
    return run;
}

int point_error(rk_state *st, const char *file, rk_nvm *nvm, int i, PointResult how);

int read_points(rk_state *st, const char *file, Reader &r, rk_nvm *nvm, Loading &l)
{
    char line[NVM_LINE], *bogus;
    unsigned long n;
    if (!next_count_line(r, line))
        return nvm_error(st, file, "Premature end of file while reading point count", nullptr, nvm);
    if (!parse_count(line, &n, &bogus))
        return nvm_error_str(st, file, "Bogus data past point count", bogus, nullptr, nvm);
    if (n < 1 || n > NVM_MAX_POINTS) return nvm_error_str(st, file, "Suspicious point count", line, nullptr, nvm);
    nvm->n_points = (int)n;
    RK_ALLOC(nvm->points = (rk_nvmpoint *)calloc(n, sizeof(rk_nvmpoint)),
             "(nvm->points = (struct rk_nvmpoint*) calloc(nvm->n_points, sizeof(struct rk_nvmpoint)))", "nvm", 262);
    l.points = nvm->points;
    struct stat sb;
    const size_t start = r.offset();
    const size_t left = fstat(r.fd, &sb) == 0 ? (size_t)sb.st_size - std::min((size_t)sb.st_size, start) : 0;
    // Only as many points as the rest of the file can hold (a point line
    // takes 14 bytes at least) are made present: a count that the file
    // does not bear out costs address space, not memory.
    make_present(nvm->points, std::min<size_t>(n, left / 14 + 1) * sizeof(rk_nvmpoint));
    const size_t middle = left ? start + left / 2 : SIZE_MAX;
    // Measurements of a large file go into one array of the most the rest of
    // the file can hold (a measurement takes 8 bytes at least), made present
    // only as far as they reach and cut to size at the end: it never moves,
    // where each move would cost a page fault per page on the next pass over
    // it. Where the system will not give that much address space, the array
    // starts at a size the allocator maps by itself (above its largest mmap
    // threshold, 32 MiB), so that realloc moves its pages instead of copying.
    const rk_tuning &tune = st->tuning;
    if (left >= tune.nvmReserveBytes) {
        const size_t most = std::min<size_t>(left / 8 + PROJ_STEP, INT_MAX);
        if ((l.projs = (rk_nvmproj *)malloc(sizeof(rk_nvmproj) * most))) {
            l.cap = (int)most;
            l.reserved = true;
            orkal_prefer_huge(l.projs, sizeof(rk_nvmproj) * most);
        } else {
            l.first = (32 << 20) / (int)sizeof(rk_nvmproj) + PROJ_STEP;
        }
    }
    orkal_debug(st, 2, "Reading %d points\n", nvm->n_points);
    const bool chatty = st->verbosity >= 3;
    // Blocks alternate between the helpers; a refill writes over the buffer
    // the helper before last read from, so that one is joined first.
    Helper helpers[2];
    int blocks = 0;
    auto join_all = [&] {
        helpers[0].join();
        helpers[1].join();
    };
    int byLine = 0;  // points left to the line reader after a long line
    for (int i = 0; i < nvm->n_points;) {
        if (l.half < 0 && tune.loadThreads > 1 && r.offset() >= middle) {
            RK_ALLOC(l.below = (int *)malloc(sizeof(int) * (size_t)nvm->n_cams), "(l.below = (int*) malloc(...))",
                     "nvm", 512);
            memcpy(l.below, l.counts, sizeof(int) * (size_t)nvm->n_cams);
            l.half = l.n;
        }
        // Large blocks of whole lines go to both cores.
        if (!chatty && tune.loadThreads > 1 && r.lineStart && --byLine < 0) {
            if (!r.eof && (size_t)(r.end - r.pos) < r.block / 2) {
                helpers[blocks % 2].join();
                r.refill();
            }
            const char *last = (const char *)memrchr(r.pos, '\n', (size_t)(r.end - r.pos));
            if (!last || (size_t)(last - r.pos) < tune.nvmSplitBytes) {
                byLine = 4096;
            } else {
                Helper &help = helpers[blocks++ % 2];
                const int max = nvm->n_points - i;
                Run run = parse_block(l, help, r.block, tune.nvmChunkBytes, i, max, r.pos, last + 1);
                r.pos = const_cast<char *>(run.stop);
                i += run.parsed;
                if (run.how == POINT_OK) continue;
                if (run.how == POINT_LONG) {
                    byLine = 4096;
                    continue;
                }
                join_all();
                if (!point_error(st, file, nvm, i, run.how)) return 0;
            }
        }
        join_all();  // the line reader may refill at any line
        const char *b, *e;
        if (!r.line(&b, &e))
            return nvm_error_num(st, file, "Premature end of file while reading point information", i, nullptr, nvm);
        PointResult how = parse_point(l, i, b, e);
        if (how != POINT_OK) return point_error(st, file, nvm, i, how);
        if (chatty) {
            const rk_nvmpoint &p = nvm->points[i];
            orkal_debug(st, 3, "Got point %d: (%f, %f, %f) w/%d measurements\n", i, p.pos[0], p.pos[1], p.pos[2],
                        p.n_projs);
        }
        i++;
    }
    return 1;
}

int point_error(rk_state *st, const char *file, rk_nvm *nvm, int i, PointResult how)
{
        switch (how) {
        case POINT_NO_COUNT:
            return nvm_error_num(st, file, "Incomprehensible point data - cannot get measurement count", i, nullptr,
                                 nvm);
        case POINT_SHORT:
            return nvm_error_num(st, file, "Incomprehensible point data - cannot retrieve all measurements", i,
                                 nullptr, nvm);
        case POINT_CAMERA:
            return nvm_error_num(st, file, "Incomprehensible point data - camera index out of range", i, nullptr,
                                 nvm);
        case POINT_TOO_MANY:
            return nvm_error_num(st, file, "Too many measurements", i, nullptr, nvm);
        case POINT_OK:
        case POINT_LONG: break;
        }
        return 1;
}

} // namespace

// ---- line and token reading ----

void nvm_trim(char *line)
{
    if (char *c = strchr(line, '\r')) *c = 0;
    if (char *c = strchr(line, '\n')) *c = 0;
}

char *nvm_fgets(char *buffer, FILE *file)
{
    while (fgets(buffer, NVM_LINE, file)) {
        nvm_trim(buffer);
        if (*buffer) return buffer;
    }
    return nullptr;
}

int nvm_skipto(rk_state *, FILE *file, int count)
{
    FileSource src{file};
    return skip_models(src, count);
}

char *nvm_popstring(char *rest, char **token)
{
    if (!rest) return nullptr;
    while (is_blank(*rest)) rest++;
    if (!*rest) return nullptr;
    *token = rest;
    while (*rest && !is_blank(*rest)) rest++;
    if (*rest) *rest++ = 0;
    return rest;
}

char *nvm_popfloat(char *rest, float *value) { return pop_number(rest, value); }

char *nvm_popint(char *rest, long *value) { return pop_number(rest, value); }

// ---- errors ----

int nvm_error(rk_state *st, const char *filename, const char *reason, FILE *file, rk_nvm *nvm)
{
    nvm_free(nvm);
    if (file) fclose(file);
    return orkal_error(st, "Cannot load %s: %s", filename, reason);
}

int nvm_error_str(rk_state *st, const char *filename, const char *reason, const char *detail, FILE *file,
                  rk_nvm *nvm)
{
    // The message may name the file, which the record owns.
    orkal_error(st, "Cannot load %s: %s (%s)", filename, reason, detail);
    nvm_free(nvm);
    if (file) fclose(file);
    return 0;
}

int nvm_error_num(rk_state *st, const char *filename, const char *reason, int number, FILE *file, rk_nvm *nvm)
{
    char n[16];
    snprintf(n, sizeof n, "%d", number);
    return nvm_error_str(st, filename, reason, n, file, nvm);
}

// ---- record ----

void nvm_free(rk_nvm *nvm)
{
    if (!nvm) return;
    if (nvm->cams)
        for (int i = 0; i < nvm->n_cams; i++) free(nvm->cams[i].filename);
    free(nvm->cams);
    free(nvm->points);
    free(nvm->projs);
    free(nvm->projIndex);
    free(nvm->camIndex);
    free(nvm->filename);
    free(nvm->dirname);
    free(nvm);
}

void nvm_release(rk_state *st, rk_nvm *nvm)
{
    if (!nvm) return;
    for (int i = 0; nvm->cams && i < nvm->n_cams; i++)
        nvm_cam_unlist(st, &nvm->cams[i]);
    rk_nvmcam *&shown = st->recon.texturedCam;
    if (shown >= nvm->cams && shown < nvm->cams + nvm->n_cams) shown = nullptr;
    nvm_texture_forget(nvm);
    nvm_free(nvm);
}

int nvm_load(rk_state *st, rk_model *model, const char *filename, int index)
{
    orkal_debug(st, 1, "Opening NVM file %s for loading\n", filename);
    Reader r;
    r.fd = open(filename, O_RDONLY | O_CLOEXEC);
    if (r.fd < 0) return orkal_error(st, "Cannot open %s: %s", filename, strerror(errno));
    struct stat sb;
    const bool known = fstat(r.fd, &sb) == 0;
    if (known && S_ISDIR(sb.st_mode)) return orkal_error(st, "Cannot open %s: %s", filename, strerror(EISDIR));
    const size_t block = r.block = st->tuning.nvmBlockBytes;
    RK_ALLOC(r.buf = (char *)malloc(block + PAD), "(r.buf = (char*) malloc(BLOCK + PAD))", "nvm", 166);
    RK_ALLOC(r.spare = (char *)malloc(block + PAD), "(r.spare = (char*) malloc(BLOCK + PAD))", "nvm", 167);
    if (known && sb.st_size > 0) {  // as much of the buffers as the file will fill
        make_present(r.buf, std::min((size_t)sb.st_size, block));
        if ((size_t)sb.st_size > block) make_present(r.spare, block);
    }
    r.pos = r.end = r.buf;

    rk_nvm *nvm;
    RK_ALLOC(nvm = (rk_nvm *)calloc(1, sizeof(rk_nvm)), "(nvm = (struct rk_nvm*) calloc(1, sizeof(struct rk_nvm)))",
             "nvm", 171);
    nvm->model = model;
    nvm->filename = copy_string(filename);
    nvm->dirname = copy_string(filename);
    if (char *slash = strrchr(nvm->dirname, '/'))
        *slash = 0;
    else
        strcpy(nvm->dirname, ".");  // the name opened, so it holds at least one character

    const char *b, *e;
    if (!r.piece(&b, &e)) return nvm_error(st, filename, "Cannot read header", nullptr, nvm);
    orkal_debug(st, 2, "Skipping to model %d\n", index);
    if (!skip_models(r, index)) return nvm_error(st, filename, "Model index past EOF", nullptr, nvm);

    if (!read_cameras(st, filename, r, nvm)) return 0;
    std::unique_ptr<int, decltype(&free)> counts((int *)calloc((size_t)nvm->n_cams, sizeof(int)), free);
    RK_ALLOC(counts.get(), "(counts = (int*) calloc(nvm->n_cams, sizeof(int)))", "nvm", 330);
    Loading l{nvm->n_cams, nullptr, nvm->projs, nvm->n_projs, counts.get()};
    if (model && orkal_model_shifted(model)) l.shift = model->frame.origin;
    if (!read_points(st, filename, r, nvm, l)) return free(l.below), 0;
    if (l.reserved)  // shrinking an array mapped by itself leaves it in place
        if (void *p = realloc(nvm->projs, sizeof(rk_nvmproj) * (size_t)std::max(nvm->n_projs, 1)))
            nvm->projs = (rk_nvmproj *)p;
    nvm->absolute = nvm->n_projs > 0 && !l.negative;

    RK_ALLOC(nvm->projIndex = (unsigned *)orkal_alloc_big(sizeof(unsigned) * ((size_t)nvm->n_projs + 1)),
             "(nvm->projIndex = (unsigned int*) malloc(sizeof(unsigned int)*nvm->n_projs))", "nvm", 333);
    make_present(nvm->projIndex, sizeof(unsigned) * (size_t)nvm->n_projs);
    RK_ALLOC(nvm->camIndex = (unsigned *)malloc(sizeof(unsigned) * (size_t)nvm->n_cams),
             "(nvm->camIndex = (unsigned int*) malloc(sizeof(unsigned int)*nvm->n_cams))", "nvm", 335);
    orkal_debug(st, 2, "Generating projIndex by camera\n");
    build_index(nvm, counts.get(), l.half, l.below);
    free(l.below);
    if (model && model->frame.upZ) turn_up(nvm);
    nvm_release(st, model->nvm);
    model->nvm = nvm;
    orkal_debug(st, 1, "NVM loaded\n");
    return 1;
}
