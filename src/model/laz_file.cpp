// LAZ files as wholes: the LASzip VLR, the chunk table, and the chunks
// decoded or encoded on both cores.
#include "model/laz_file.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/orkal_math.h"

namespace {

// Header fields lie at odd addresses, such as the point count at byte 107, so they are copied out
// and not read through a cast pointer. The bytes are taken in the host's order, which fits the
// little-endian files on little-endian hosts.
template <class T> T get(const uint8_t *p)
{
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}
template <class T> void put(uint8_t *p, T v) { memcpy(p, &v, sizeof v); }
template <class T> void append(std::vector<uint8_t> *out, T v)
{
    uint8_t b[sizeof v];
    put(b, v);
    out->insert(out->end(), b, b + sizeof v);
}

// Returns false so that a caller can report and leave in one statement. The text is cut at 511
// characters, and error must not be null.
__attribute__((format(printf, 2, 3))) bool fail(std::string *error, const char *format, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    *error = text;
    return false;
}

// The shortest record of each point format, 0 to 10. parse_las checks the format before it indexes
// here; what a record has beyond this length counts as extra bytes.
const uint16_t kBase[11] = {20, 28, 26, 34, 57, 63, 30, 36, 38, 59, 67};
constexpr size_t HEADER_MIN = 227, HEADER_14 = 375, VLR_HEAD = 54;
constexpr uint16_t LASZIP_RECORD = 22204;

// Positions are offsets into the file's bytes, so a span can be used for copying from the source
// after the output has been reallocated.
struct vlr_span {
    size_t at, size;  // header included
    bool laszip;
};

// What the LAZ code needs of a LAS header and its VLRs.
struct las_layout {
    // parse_las fills these once its checks pass. vlrs is the header's own claim and may be more
    // than the list holds, because the walk stops where no further VLR header fits before the
    // points.
    int minor = 0;
    uint16_t header_size = 0;
    uint32_t point_offset = 0, vlrs = 0;
    uint8_t format_byte = 0;
    int format = 0;
    uint16_t length = 0;
    uint64_t count = 0;
    std::vector<vlr_span> list;
    size_t vlr_end = 0;  // after the last VLR
};

// Files are told compressed by the user id alone; the record that says how
// has the LASzip record id too.
bool says_laszip(const uint8_t *vlr) { return !strncmp((const char *)vlr + 2, "laszip encoded", 16); }
// A record with the user id but another record id is kept as an ordinary VLR.
bool is_laszip(const uint8_t *vlr) { return says_laszip(vlr) && get<uint16_t>(vlr + 18) == LASZIP_RECORD; }

// The checks run in an order that lets later ones read: the length before any field, the header
// size before the 1.3 and 1.4 fields, the format before the record length. trailing_start and
// move_trailing rely on them and test no bounds themselves.
bool parse_las(const uint8_t *data, size_t n, const char *file, las_layout *h, std::string *error)
{
    if (n < HEADER_MIN || memcmp(data, "LASF", 4))
        return fail(error, "Not a LAS file, or its header is cut short: %s", file);
    h->minor = data[25];
    if (data[24] != 1 || h->minor > 4)
        return fail(error, "Unsupported LAS version %d.%d in file: %s", data[24], h->minor, file);
    h->header_size = get<uint16_t>(data + 94);
    h->point_offset = get<uint32_t>(data + 96);
    h->vlrs = get<uint32_t>(data + 100);
    h->format_byte = data[104];
    // The two top bits mark compression and are no part of the format: 0x82 is format 2,
    // compressed.
    h->format = h->format_byte & 0x3F;
    h->length = get<uint16_t>(data + 105);
    // Version 1.3 adds one 8-byte offset at byte 227, hence 235. A header shorter than its version
    // needs would have later code read VLRs or points as header fields.
    size_t least = h->minor >= 4 ? HEADER_14 : h->minor == 3 ? 235 : HEADER_MIN;
    if (h->header_size < least || n < least || h->header_size > n)
        return fail(error, "LAS header of %u bytes is too short for version 1.%d in file: %s", h->header_size,
                    h->minor, file);
    if (h->point_offset < h->header_size || h->point_offset > n)
        return fail(error, "LAS point data offset %u lies outside the file: %s", h->point_offset, file);
    if (h->format > 10) return fail(error, "Unsupported LAS point format %d in file: %s", h->format, file);
    if (h->length < kBase[h->format])
        return fail(error, "LAS point records of %u bytes are shorter than format %d needs (%u) in file: %s",
                    h->length, h->format, kBase[h->format], file);
    // The 32-bit count wins where it is set. A 1.4 file that leaves it at 0 gives its count in the
    // 64-bit field.
    h->count = get<uint32_t>(data + 107);
    if (h->minor >= 4 && !h->count) h->count = get<uint64_t>(data + 247);
    size_t at = h->header_size;
    // A header that claims more VLRs than there is room for is accepted, and the bytes left over
    // stay between vlr_end and the points. A VLR whose own length runs into the points is an
    // error.
    for (uint32_t i = 0; i < h->vlrs && at + VLR_HEAD <= h->point_offset; i++) {
        size_t size = VLR_HEAD + get<uint16_t>(data + at + 20);
        if (at + size > h->point_offset)
            return fail(error, "LAS VLR %u runs past the point data in file: %s", i + 1, file);
        h->list.push_back({at, size, is_laszip(data + at)});
        at += size;
    }
    h->vlr_end = at;
    return true;
}

// The pointer leads into h.list and holds as long as that list is neither changed nor destroyed.
// Should there be several such VLRs, the first one counts.
const vlr_span *laszip_span(const las_layout &h)
{
    for (const vlr_span &v : h.list)
        if (v.laszip) return &v;
    return nullptr;
}

// Reads the VLR's payload, without its 54-byte header. The payload must be exactly 34 bytes plus 6
// for each item, so three items take 52.
bool parse_vlr(const uint8_t *p, size_t size, const char *file, laz_vlr *v, std::string *error)
{
    if (size < 34) return fail(error, "LAZ file %s: its LASzip VLR is cut short", file);
    v->compressor = get<uint16_t>(p);
    v->coder = get<uint16_t>(p + 2);
    v->major = p[4];
    v->minor = p[5];
    v->revision = get<uint16_t>(p + 6);
    v->options = get<uint32_t>(p + 8);
    v->chunk_size = get<uint32_t>(p + 12);
    uint16_t items = get<uint16_t>(p + 32);
    if (size != 34 + 6 * (size_t)items)
        return fail(error, "LAZ file %s: its LASzip VLR of %zu bytes does not hold its %u items", file, size, items);
    v->items.clear();
    for (uint16_t i = 0; i < items; i++)
        v->items.push_back({get<uint16_t>(p + 34 + 6 * i), get<uint16_t>(p + 36 + 6 * i), get<uint16_t>(p + 38 + 6 * i)});
    if (v->coder != 0) return fail(error, "LAZ file %s: coder %u is not known (only the arithmetic coder, 0)", file, v->coder);
    if (v->compressor < 1 || v->compressor > 3)
        return fail(error, "LAZ file %s: compressor %u is not known", file, v->compressor);
    if (v->options & 1)
        return fail(error,
                    "LAZ file %s uses the LAS 1.4 compatibility mode (formats 6-10 stored as 1-5), which is not "
                    "supported; recompress it natively",
                    file);
    // A chunk size of 0 would divide by zero in read_table and keep chunks_in_order from ever
    // advancing. Compressor 1 has a single chunk and does not use the size.
    if (v->compressor != 1 && v->chunk_size == 0) return fail(error, "LAZ file %s: its chunk size is 0", file);
    return true;
}

// Where later parts of the file start: EVLRs (1.4) or waveform data (1.3),
// whichever comes first after the points; n when there are none.
uint64_t trailing_start(const uint8_t *data, size_t n, const las_layout &h, uint64_t after)
{
    // Offsets before the given position are ignored, which also passes over a 0 for none.
    // plan_chunks asks from the start of the points, to_las again from the end of the last chunk.
    uint64_t start = n;
    if (h.minor >= 3) {
        uint64_t wave = get<uint64_t>(data + 227);
        if (wave >= after && wave < start) start = wave;
    }
    if (h.minor >= 4) {
        uint64_t evlr = get<uint64_t>(data + 235);
        if (evlr >= after && evlr < start) start = evlr;
    }
    return start;
}

// h describes the source while header is the copy being written; the fields lie at the same bytes
// in both. A field of 0 stays 0, and one that points before from is left as it is. A negative
// shift works because the unsigned sum wraps.
void move_trailing(uint8_t *header, const las_layout &h, uint64_t from, int64_t by)
{
    if (h.minor >= 3 && get<uint64_t>(header + 227) >= from && get<uint64_t>(header + 227))
        put(header + 227, get<uint64_t>(header + 227) + by);
    if (h.minor >= 4 && get<uint64_t>(header + 235) >= from && get<uint64_t>(header + 235))
        put(header + 235, get<uint64_t>(header + 235) + by);
}

struct chunk_span {
    uint64_t start = 0, bytes = 0;  // bytes 0: not known (read in order)
    uint64_t first = 0;             // its first point
    uint32_t points = 0;
};

bool read_table(const uint8_t *data, uint64_t end, uint64_t table, uint64_t area, const laz_vlr &v, uint64_t count,
                const char *file, std::vector<chunk_span> *chunks, std::string *error)
{
    if (table < area || table + 8 > end)
        return fail(error, "LAZ file %s: its chunk table position %llu lies outside the file", file,
                    (unsigned long long)table);
    // The table opens with its version and chunk count, uncompressed, and the coded sizes follow.
    uint32_t version = get<uint32_t>(data + table), n = get<uint32_t>(data + table + 4);
    if (version != 0) return fail(error, "LAZ file %s: its chunk table has version %u, not 0", file, version);
    bool variable = v.chunk_size == LAZ_VARIABLE_CHUNKS;
    // Rounded up: 120000 points in chunks of 50000 need 3. With varying sizes the number cannot be
    // foretold, and the sums below check the table instead.
    uint64_t want = variable ? 0 : (count + v.chunk_size - 1) / v.chunk_size;
    if (!variable && n != want)
        return fail(error, "LAZ file %s: its chunk table lists %u chunks where %llu points in chunks of %u need %llu",
                    file, n, (unsigned long long)count, v.chunk_size, (unsigned long long)want);
    // A chunk takes at least one byte, so a count above the bytes available is refused before the
    // list is allocated for it.
    if (n > table - area)
        return fail(error, "LAZ file %s: its chunk table lists %u chunks, more than its %llu bytes of chunks hold",
                    file, n, (unsigned long long)(table - area));
    if (n == 0) {
        if (count) return fail(error, "LAZ file %s: its chunk table lists no chunks for %llu points", file, (unsigned long long)count);
        return true;
    }
    laz_decoder d;
    laz_dec_init(&d, data + table + 8, end - table - 8);
    laz_intc ic;
    // Context 0 codes point counts and context 1 byte sizes, each as the difference from the entry
    // before. laz_chunk_table_encode must use the same contexts and order.
    laz_intc_init(&ic, 32, 2);
    int32_t points = 0, bytes = 0;
    uint64_t at = area, first = 0;
    chunks->resize(n);
    for (uint32_t i = 0; i < n; i++) {
        if (variable) points = laz_intc_decode(&ic, &d, points, 0);
        bytes = laz_intc_decode(&ic, &d, bytes, 1);
        chunk_span &c = (*chunks)[i];
        c.start = at;
        c.bytes = (uint32_t)bytes;
        c.first = first;
        // The last chunk of fixed size takes what is left: 120000 points give 50000, 50000 and
        // 20000.
        c.points = variable ? (uint32_t)points : (uint32_t)std::min<uint64_t>(v.chunk_size, count - first);
        // Checked in each round, before the numbers just decoded are used to move on.
        if (d.overrun || d.bad) return fail(error, "LAZ file %s: its chunk table is cut short or corrupt", file);
        // This keeps at from passing table, so the subtraction here does not wrap in the next
        // round. The point test below does the same for first and count.
        if (c.bytes == 0 || c.bytes > table - at)
            return fail(error, "LAZ file %s: chunk %u of %u does not lie between the points' start and the chunk table "
                        "(the chunk table is corrupt)", file, i + 1, n);
        if (variable && (c.points == 0 || c.points > count - first))
            return fail(error, "LAZ file %s: the chunk table's point counts do not add up to the header's %llu points",
                        file, (unsigned long long)count);
        at += c.bytes;
        first += c.points;
    }
    // With fixed sizes the number of chunks has settled this already; here a table of varying
    // sizes that ends too early is caught.
    if (first != count)
        return fail(error, "LAZ file %s: the chunk table's point counts do not add up to the header's %llu points",
                    file, (unsigned long long)count);
    return true;
}

// Chunks of fixed size whose table is missing: found one after another,
// since each ends where its decoder stops reading.
void chunks_in_order(uint64_t area, uint64_t count, uint32_t size, std::vector<chunk_span> *chunks)
{
    // Each span gets the start of the whole area and 0 bytes. decode_in_order keeps its own
    // position and takes just the point numbers from here.
    for (uint64_t first = 0; first < count; first += size) {
        chunk_span c;
        c.start = area;
        c.first = first;
        c.points = (uint32_t)std::min<uint64_t>(size, count - first);
        chunks->push_back(c);
    }
}

}  // namespace

// Answers before the header has been checked, so the walk over the VLRs is held within both the
// point offset and the file's length. A damaged header ends the walk and gives false, and the
// error is left to the parser.
bool laz_is_compressed(const uint8_t *data, size_t n)
{
    if (n < HEADER_MIN || memcmp(data, "LASF", 4)) return false;
    if (data[104] & 0xC0) return true;
    uint16_t header = get<uint16_t>(data + 94);
    uint32_t offset = get<uint32_t>(data + 96), vlrs = get<uint32_t>(data + 100);
    size_t at = header;
    for (uint32_t i = 0; i < vlrs && at + VLR_HEAD <= offset && at + VLR_HEAD <= n; i++) {
        if (says_laszip(data + at)) return true;
        at += VLR_HEAD + get<uint16_t>(data + at + 20);
    }
    return false;
}

namespace {

// Where a file's chunks lie, found before any record is decoded.
struct chunk_plan {
    // area is where the first chunk starts, past the 8-byte table position if there is one. end is
    // where waveform data or EVLRs begin, or the file's end.
    laz_vlr v;
    bool layered = false, in_order = false;
    uint64_t area = 0, end = 0;
    std::vector<chunk_span> chunks;
};

// Needs a header that parse_las accepted. The plan either gives a place and size to each chunk or
// sets in_order, and decode_chunks then picks its way by that flag.
bool plan_chunks(const uint8_t *data, size_t n, const char *file, const las_layout &h, chunk_plan *plan,
                 std::string *error)
{
    const vlr_span *z = laszip_span(h);
    if (!z) return fail(error, "LAZ file %s: its points are marked compressed but it has no LASzip VLR (\"laszip encoded\", record 22204) to say how", file);
    laz_vlr &v = plan->v;
    if (!parse_vlr(data + z->at + VLR_HEAD, z->size - VLR_HEAD, file, &v, error)) return false;
    // The first item decides for the whole file whether its chunks are layered.
    plan->layered = !v.items.empty() && v.items[0].type == LAZ_POINT14;
    if (const char *why = laz_items_check(v.items, h.format, h.length, v.compressor == 1 && !plan->layered ? 2 : v.compressor))
        return fail(error, "LAZ file %s: %s", file, why);
    uint64_t area = h.point_offset;
    // Points a chunk may hold: even the most uniform points take a few
    // bits each, so a count the file's size cannot hold is refused before
    // anything is allocated for it.
    if (h.count > (uint64_t)(n - area) * 2048 + 65536)
        return fail(error, "LAZ file %s: %llu points cannot be held in its %llu bytes", file,
                    (unsigned long long)h.count, (unsigned long long)(n - area));
    std::vector<chunk_span> &chunks = plan->chunks;
    uint64_t end = trailing_start(data, n, h, area);
    // Compressor 1 has no table, so its one chunk reaches to the trailing data or the file's end.
    // decode_chunks then demands that the decoder stop exactly there.
    if (v.compressor == 1) {
        if (h.count > UINT32_MAX) return fail(error, "LAZ file %s: too many points for one chunk", file);
        if (h.count) chunks.push_back({area, end - area, 0, (uint32_t)h.count});
    } else {
        if (area + 8 > end) return fail(error, "LAZ file %s: the point data is cut short before the chunk table position", file);
        // The first 8 bytes of the point data give the table's position, counted from the start of
        // the file, and the chunks follow them.
        int64_t table = get<int64_t>(data + area);
        area += 8;
        // -1: a writer that could not seek back put the position at the end.
        if (table == -1) {
            // The last 8 bytes are believed if they point behind the start of the chunks and leave
            // room for a table header before end. If not, the chunks are read in order.
            int64_t last = n >= 8 ? get<int64_t>(data + n - 8) : -1;
            if (last >= (int64_t)area && (uint64_t)last + 8 <= end) table = last;
            else plan->in_order = true;
        } else if ((uint64_t)table == area - 8) {
            // area has already moved past the field, so area - 8 is the field's own place.
            plan->in_order = true;  // the writer was interrupted before writing the table
        }
        if (plan->in_order) {
            if (v.chunk_size == LAZ_VARIABLE_CHUNKS)
                return fail(error, "LAZ file %s has no chunk table (its writer was interrupted) and chunks of varying "
                            "size, which cannot be found without it", file);
            chunks_in_order(area, h.count, v.chunk_size, &chunks);
        } else if (!read_table(data, end, (uint64_t)table, area, v, h.count, file, &chunks, error)) {
            return false;
        }
    }
    plan->area = area;
    plan->end = end;
    return true;
}

// Chunks without a table are found one after the other, on one thread.
bool decode_in_order(const uint8_t *data, const char *file, const las_layout &h, const chunk_plan &plan,
                     uint8_t *records, uint64_t *after, std::string *error)
{
    const std::vector<chunk_span> &chunks = plan.chunks;
    // One coder serves all the chunks in turn. The decoder reports how many bytes it used, and
    // that gives the start of the next chunk; a wrong length in one would spoil those after it.
    laz_chunk_coder_ptr c = laz_chunk_coder_new(plan.v.items, h.length, plan.layered);
    uint64_t at = plan.area;
    for (size_t i = 0; i < chunks.size(); i++) {
        size_t used = 0;
        if (at >= plan.end) return fail(error, "LAZ file %s, chunk %zu of %zu (no chunk table): the file ends before it", file, i + 1, chunks.size());
        const char *why = laz_chunk_decode(c.get(), data + at, plan.end - at, chunks[i].points,
                                           records + chunks[i].first * h.length, &used);
        if (why) return fail(error, "LAZ file %s, chunk %zu of %zu (no chunk table): %s", file, i + 1, chunks.size(), why);
        at += used;
    }
    *after = at;
    return true;
}

// Chunks are taken one at a time by whichever thread is free: their costs
// differ, and a fixed half each would leave one core waiting.
bool decode_chunks(const uint8_t *data, const char *file, unsigned threads, const las_layout &h,
                   const chunk_plan &plan, uint8_t *records, uint64_t *after, std::string *error)
{
    // Fills records, which must have room for all the points, and sets after to the end of the
    // last chunk, from where to_las looks for trailing data.
    if (plan.in_order) return decode_in_order(data, file, h, plan, records, after, error);
    const std::vector<chunk_span> &chunks = plan.chunks;
    std::atomic<size_t> next{0};
    std::mutex lock;
    // The number of chunks stands for no fault found.
    size_t bad = chunks.size();
    std::string why;
    unsigned parts = threads > 1 && chunks.size() > 1 ? 2 : 1;
    orkal_parallel(parts, [&](unsigned) {
        // Each thread has a coder of its own, as it holds state while decoding. The records need
        // no lock: a chunk writes to its own stretch of the output, from its first point on.
        laz_chunk_coder_ptr c = laz_chunk_coder_new(plan.v.items, h.length, plan.layered);
        for (size_t i; (i = next++) < chunks.size();) {
            const chunk_span &s = chunks[i];
            size_t used = 0;
            const char *fault = laz_chunk_decode(c.get(), data + s.start, s.bytes, s.points,
                                                 records + s.first * h.length, &used);
            // Decoding may seem to succeed on data cut in the wrong place, so the bytes used must
            // also match the table.
            if (!fault && used != s.bytes) fault = "its data does not end where the chunk table says (a corrupt chunk table)";
            if (fault) {
                std::lock_guard<std::mutex> g(lock);
                // A fault does not stop the other chunks, so all are tried and the lowest faulty
                // one is reported, whichever thread met it first.
                if (i < bad) bad = i, why = fault;
            }
        }
    });
    if (bad < chunks.size())
        return fail(error, "LAZ file %s, chunk %zu of %zu: %s", file, bad + 1, chunks.size(), why.c_str());
    *after = chunks.empty() ? plan.area : chunks.back().start + chunks.back().bytes;
    return true;
}

// Turns a failed allocation into an error the caller can pass on.
template <class V> bool grow(V *v, size_t size, const char *file, uint64_t count, std::string *error)
{
    try {
        v->resize(size);
    } catch (const std::bad_alloc &) {
        return fail(error, "Not enough memory for the %llu points of LAZ file %s", (unsigned long long)count, file);
    }
    return true;
}

// Builds the LAS in file order: header and VLRs without the LASzip one, decoded records, then
// waveform data and EVLRs. The source's chunk table is not carried over.
template <class V>
bool to_las(const uint8_t *data, size_t n, const char *file, unsigned threads, V *las, std::string *error)
{
    las_layout h;
    chunk_plan plan;
    if (!parse_las(data, n, file, &h, error) || !plan_chunks(data, n, file, h, &plan, error)) return false;
    const vlr_span *z = laszip_span(h);
    V &out = *las;
    out.clear();
    // The points move up by the VLR taken out. With three items that is 54 + 52 = 106 bytes, so an
    // offset of 500 becomes 394.
    uint32_t offset = h.point_offset - (uint32_t)z->size;
    size_t records = (size_t)(h.count * h.length);
    try {
        // Everything is reserved at once, with the compressed size as an upper bound for what
        // trails, so the steps below do not have to move the buffer.
        out.reserve(offset + records + (n - h.point_offset));
    } catch (const std::bad_alloc &) {
        return fail(error, "Not enough memory for the %llu points of LAZ file %s", (unsigned long long)h.count, file);
    }
    out.insert(out.end(), data, data + z->at);
    out.insert(out.end(), data + z->at + z->size, data + h.point_offset);
    put(out.data() + 96, offset);
    put(out.data() + 100, h.vlrs - 1);
    // Writing the bare format clears the compression bits, or readers would take the result for
    // LAZ again.
    out[104] = (uint8_t)h.format;
    uint64_t after = 0;
    // The buffer must grow before out.data() is taken for the decoder, since growing may move it.
    // The || keeps that order.
    if (!grow(&out, offset + records, file, h.count, error) ||
        !decode_chunks(data, file, threads, h, plan, out.data() + offset, &after, error)) {
        V().swap(out);
        return false;
    }
    // Searched again from the true end of the chunks, which lies past the first search's start.
    uint64_t from = trailing_start(data, n, h, after);
    if (from < n) {
        // The shift is the new end of the points less the old start of the trailing data: from
        // 5000 to 12000 adds 7000. It must be worked out before that data is appended.
        move_trailing(out.data(), h, from, (int64_t)(offset + records) - (int64_t)from);
        out.insert(out.end(), data + from, data + n);
    }
    return true;
}

}  // namespace

// Gives the records alone, without header or VLRs. After a failure in growing or decoding the
// records are released, but format, length, count and vlr stay filled in, so the return value has
// to be tested.
bool laz_decode_points(const uint8_t *data, size_t n, const char *file, unsigned threads, laz_points *points,
                       std::string *error)
{
    las_layout h;
    chunk_plan plan;
    if (!parse_las(data, n, file, &h, error) || !plan_chunks(data, n, file, h, &plan, error)) return false;
    points->format = h.format;
    points->length = h.length;
    points->count = h.count;
    points->vlr = plan.v;
    uint64_t after = 0;
    if (!grow(&points->records, (size_t)(h.count * h.length), file, h.count, error) ||
        !decode_chunks(data, file, threads, h, plan, points->records.data(), &after, error)) {
        laz_bytes().swap(points->records);
        return false;
    }
    return true;
}

bool laz_to_las(const uint8_t *data, size_t n, const char *file, unsigned threads, std::vector<uint8_t> *las,
                std::string *error)
{
    return to_las(data, n, file, threads, las, error);
}

bool laz_to_las(const uint8_t *data, size_t n, const char *file, unsigned threads, laz_bytes *las, std::string *error)
{
    return to_las(data, n, file, threads, las, error);
}

// Gives the coded part alone; the caller writes the version and chunk count before it. points is
// read when variable is set and then needs an entry for each of bytes; otherwise it may be empty.
std::vector<uint8_t> laz_chunk_table_encode(const std::vector<uint32_t> &points, const std::vector<uint32_t> &bytes,
                                            bool variable)
{
    laz_encoder e;
    laz_enc_init(&e);
    laz_intc ic;
    laz_intc_init(&ic, 32, 2);
    int32_t lp = 0, lb = 0;
    for (size_t i = 0; i < bytes.size(); i++) {
        if (variable) {
            laz_intc_encode(&ic, &e, lp, (int32_t)points[i], 0);
            lp = (int32_t)points[i];
        }
        // Sizes of 1000 and 1010 are coded as 1000 from a prediction of 0, then as 10 from 1000.
        laz_intc_encode(&ic, &e, lb, (int32_t)bytes[i], 1);
        lb = (int32_t)bytes[i];
    }
    laz_enc_done(&e);
    return e.out;
}

static std::vector<uint8_t> laszip_vlr(const std::vector<laz_item> &items, bool layered, uint32_t chunk)
{
    // The array holds 8 items at most, so a longer list from laz_items_for needs more room here.
    // Starting from zeros also pads the two text fields and sets the coder and options to 0.
    uint8_t vlr[VLR_HEAD + 34 + 6 * 8] = {};  // the lists written have at most 5 items
    size_t size = VLR_HEAD + 34 + 6 * items.size();
    uint8_t *p = vlr;
    memcpy(p + 2, "laszip encoded", 14);
    put(p + 18, LASZIP_RECORD);
    put(p + 20, (uint16_t)(34 + 6 * items.size()));
    memcpy(p + 22, "compressed by Orkal", 19);
    p += VLR_HEAD;
    put<uint16_t>(p, layered ? 3 : 2);  // compressor; coder 0
    p[4] = 3, p[5] = 4;                 // the LASzip release whose items these are
    put(p + 12, chunk);
    put<int64_t>(p + 16, -1);
    put<int64_t>(p + 24, -1);
    put(p + 32, (uint16_t)items.size());
    for (size_t i = 0; i < items.size(); i++) {
        put(p + 34 + 6 * i, items[i].type);
        put(p + 36 + 6 * i, items[i].size);
        put(p + 38 + 6 * i, items[i].version);
    }
    return std::vector<uint8_t>(vlr, vlr + size);
}

// Rebuilds the file around freshly coded chunks: header, VLRs with a new LASzip one last, table
// position, chunks, chunk table, then all that followed the points. On failure the contents of laz
// are not to be used.
bool laz_from_las(const uint8_t *data, size_t n, const char *file, std::vector<uint8_t> *laz, std::string *error,
                  uint32_t chunk, unsigned threads)
{
    las_layout h;
    if (!parse_las(data, n, file, &h, error)) return false;
    if (h.format_byte & 0xC0) return fail(error, "LAS file %s is compressed already", file);
    if (chunk == 0) return fail(error, "LAZ chunks of 0 points");
    uint64_t bytes = h.count * h.length;
    // Dividing the space avoids the overflow that a product with a huge count could have. The
    // length is not 0, since parse_las holds it to the format's least.
    if (h.count > (n - h.point_offset) / h.length)
        return fail(error, "LAS file %s: %llu points of %u bytes do not fit in the file", file,
                    (unsigned long long)h.count, h.length);
    // The second argument is the number of extra bytes: records of 28 bytes in format 0 have 8.
    std::vector<laz_item> items = laz_items_for(h.format, h.length - kBase[h.format]);
    bool layered = h.format >= 6;
    std::vector<uint8_t> &out = *laz;
    out.clear();
    for (const vlr_span &s : h.list) {
        if (out.empty()) out.insert(out.end(), data, data + h.header_size);
        // An old LASzip VLR is dropped, because a second one would describe chunks that no longer
        // exist.
        if (!s.laszip) out.insert(out.end(), data + s.at, data + s.at + s.size);
    }
    // Without VLRs the loop has not run, and the header still has to be copied.
    if (out.empty()) out.insert(out.end(), data, data + h.header_size);
    uint32_t vlrs = 1;
    // Counted from the VLRs actually found and not from the header's claim, as those are the ones
    // copied.
    for (const vlr_span &s : h.list) vlrs += !s.laszip;
    std::vector<uint8_t> vlr = laszip_vlr(items, layered, chunk);
    out.insert(out.end(), vlr.begin(), vlr.end());
    out.insert(out.end(), data + h.vlr_end, data + h.point_offset);
    uint64_t area = out.size();
    put(out.data() + 96, (uint32_t)area);
    put(out.data() + 100, vlrs);
    out[104] = (uint8_t)(h.format | 0x80);
    // Holds the place of the table's position, which is known once all the chunks are written.
    append<int64_t>(&out, 0);

    const uint8_t *records = data + h.point_offset;
    size_t chunks = (size_t)((h.count + chunk - 1) / chunk);
    // Chunks are coded into buffers of their own and joined by index later, so the file comes out
    // the same however the threads share the work.
    std::vector<std::vector<uint8_t>> coded(chunks);
    std::atomic<size_t> next{0};
    orkal_parallel(threads > 1 && chunks > 1 ? 2 : 1, [&](unsigned) {
        laz_chunk_coder_ptr c = laz_chunk_coder_new(items, h.length, layered);
        for (size_t i; (i = next++) < chunks;) {
            uint64_t first = (uint64_t)i * chunk;
            uint32_t k = (uint32_t)std::min<uint64_t>(chunk, h.count - first);
            laz_chunk_encode(c.get(), records + first * h.length, k, &coded[i]);
        }
    });
    std::vector<uint32_t> sizes;
    for (std::vector<uint8_t> &c : coded) {
        sizes.push_back((uint32_t)c.size());
        out.insert(out.end(), c.begin(), c.end());
        // Frees each buffer once it is copied, so that the coded points are not held twice to the
        // end.
        std::vector<uint8_t>().swap(c);
    }
    // Counted from the start of the file, and set before the table's first byte is appended.
    put(out.data() + area, (int64_t)out.size());
    append<uint32_t>(&out, 0);
    append<uint32_t>(&out, (uint32_t)sizes.size());
    // A file without points ends its table after the count of 0, which read_table accepts.
    if (!sizes.empty()) {
        std::vector<uint8_t> table = laz_chunk_table_encode({}, sizes, false);
        out.insert(out.end(), table.begin(), table.end());
    }
    // All that follows the points is kept, whether or not an offset in the header leads to it.
    // Offsets at or after this place move by the change in its position.
    uint64_t from = h.point_offset + bytes;
    if (from < n) {
        move_trailing(out.data(), h, from, (int64_t)out.size() - (int64_t)from);
        out.insert(out.end(), data + from, data + n);
    }
    return true;
}
