// The point items of formats 0 to 5, coded point by point into one stream,
// the field coders the layered items share with them, and the item lists.
#include "model/laz_items.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "model/laz_layers.h"

namespace {

// Goes through memcpy because fields lie in the record at offsets that need not suit T's
// alignment; the 64-bit offset of a wave packet, for one, starts at byte 1. The caller must have
// sizeof(T) bytes at p.
template <class T> T get(const uint8_t *p)
{
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}
// T is deduced from the argument, so the argument's type decides how many bytes are written.
// Passing an int where a uint16_t belongs would also overwrite the two bytes that follow.
template <class T> void put(uint8_t *p, T v) { memcpy(p, &v, sizeof v); }

// Keeps a predicted colour byte in range: 250 + 10 predicts 255, not 4. Encoder and decoder must
// clamp alike, as the coded correction is relative to this value.
inline int clamp8(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }
inline bool fits_i32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

}  // namespace

// ---- item lists ----

static const uint16_t kBase[11] = {20, 28, 26, 34, 57, 63, 30, 36, 38, 59, 67};

// The order of the items is the order of the fields in the record, and the coders find each field
// by adding up the sizes before it. Format 5 with 3 extra bytes gives 20 + 8 + 6 + 29 + 3 = 66
// bytes.
std::vector<laz_item> laz_items_for(int format, unsigned extra)
{
    std::vector<laz_item> v;
    if (format < 6) {
        v.push_back({LAZ_POINT10, 20, 2});
        // True for formats 1, 3, 4 and 5; format 2 has colour but no time.
        if (format == 1 || format >= 3) v.push_back({LAZ_GPSTIME11, 8, 2});
        if (format == 2 || format == 3 || format == 5) v.push_back({LAZ_RGB12, 6, 2});
        if (format == 4 || format == 5) v.push_back({LAZ_WAVEPACKET13, 29, 1});
        if (extra) v.push_back({LAZ_BYTE, (uint16_t)extra, 2});
    } else {
        v.push_back({LAZ_POINT14, 30, 3});
        if (format == 7) v.push_back({LAZ_RGB14, 6, 3});
        if (format == 8 || format == 10) v.push_back({LAZ_RGBNIR14, 8, 3});
        if (format == 9 || format == 10) v.push_back({LAZ_WAVEPACKET14, 29, 3});
        if (extra) v.push_back({LAZ_BYTE14, (uint16_t)extra, 3});
    }
    return v;
}

namespace {

// The fixed size of an item type, 0 for the extra bytes, -1 for a type
// that no point format holds.
int item_size(uint16_t type)
{
    switch (type) {
    case LAZ_BYTE: case LAZ_BYTE14: return 0;
    case LAZ_POINT10: return 20;
    case LAZ_GPSTIME11: return 8;
    case LAZ_RGB12: case LAZ_RGB14: return 6;
    case LAZ_WAVEPACKET13: case LAZ_WAVEPACKET14: return 29;
    case LAZ_POINT14: return 30;
    case LAZ_RGBNIR14: return 8;
    default: return -1;
    }
}

// Relies on the numbering of the item types: the layered ones must stay at LAZ_POINT14 and above,
// the point-wise ones below it.
bool layered_type(uint16_t type) { return type >= LAZ_POINT14; }

}  // namespace

// Returns nullptr when the list can be coded, else a fixed message that the caller must not free.
// The order of the tests matters, because later ones index and subtract with values that earlier
// ones have bounded.
const char *laz_items_check(const std::vector<laz_item> &items, int format, uint16_t length, int compressor)
{
    if (items.empty()) return "the LASzip record lists no items";
    if (format < 0 || format > 10) return "the point format is not 0 to 10";
    // The base length is the sum of the fixed items, such as 20 + 8 + 6 = 34 for format 3. Passing
    // this test also keeps the extra byte count computed further down from going negative.
    if (length < kBase[format]) return "the point record length is smaller than the point format needs";
    // The first item settles which family the whole list belongs to; the format, the compressor
    // and each later item are then held against it.
    bool layered = items[0].type == LAZ_POINT14;
    if (!layered && items[0].type != LAZ_POINT10) return "the first item is neither POINT10 nor POINT14";
    if (layered != (format >= 6)) return "the item list contradicts the point format";
    if (compressor != (layered ? 3 : 2))
        return layered ? "points of formats 6 to 10 need the layered compressor (3)"
                       : "points of formats 0 to 5 need the point-wise chunked compressor (2)";
    unsigned sum = 0;
    for (const laz_item &it : items) {
        int size = item_size(it.type);
        if (size < 0 || layered_type(it.type) != layered) return "the item list contradicts the point format";
        // An extra bytes item may have any size but 0, while the other types must match their
        // fixed size exactly.
        if (size == 0 ? it.size == 0 : it.size != size) return "an item's size contradicts its type";
        // Tested before the general version check so that these files get a message that says what
        // to do. WAVEPACKET13 is left out because 1 is the version it must have.
        if (!layered && it.version == 1 && it.type != LAZ_WAVEPACKET13)
            return "item version 1 (LASzip 1.x, 2010-2011) is not supported; recompress the file with a current LASzip";
        if (layered ? (it.version < 2 || it.version > 4) : it.type == LAZ_WAVEPACKET13 ? it.version != 1 : it.version != 2)
            return "an item version is not known";
        sum += it.size;
    }
    if (sum != length) return "the item sizes do not add up to the point record length";
    // The items must hold the record of the format itself, in its order.
    std::vector<laz_item> want = laz_items_for(format, length - kBase[format]);
    // Matches the fixed items one for one, in order. The walk stops at the expected extra bytes,
    // which are compared by the loop after it instead, since a list may split them over several
    // items where laz_items_for makes just one.
    size_t i = 0;
    for (const laz_item &w : want) {
        if (w.type == LAZ_BYTE || w.type == LAZ_BYTE14) break;
        if (i >= items.size() || items[i].type != w.type) return "the item list contradicts the point format";
        i++;
    }
    for (; i < items.size(); i++)
        if (items[i].type != LAZ_BYTE && items[i].type != LAZ_BYTE14)
            return "the item list contradicts the point format";
    return nullptr;
}

// ---- GPS time ----

void laz_gps_init(laz_gps *g, bool layered, int64_t first)
{
    g->layered = layered;
    // Only sequence 0 starts with a real time. The other three start at time 0 with no difference,
    // and a time within 32 bits of 0 could switch to one of them, so both sides must start them
    // alike.
    for (int i = 0; i < 4; i++) g->times[i] = g->diffs[i] = g->extreme[i] = 0;
    g->times[0] = first;
    g->last = g->next = 0;
    // The layered models have one symbol fewer because they lack "time unchanged". With it, the
    // zero model has unchanged, difference, new sequence and three switches, which makes 6.
    laz_symbol_init(&g->multi, layered ? 515 : 516);
    laz_symbol_init(&g->zero, layered ? 5 : 6);
    // The nine contexts are: 0 for a first difference, 1 for a multiple of 1, 2 for 2 to 9, 3 for
    // 10 to 499, 4 for 500 and up, 5 for -1 to -9, 6 for -10 and below, 7 for a multiple of 0, and
    // 8 for the upper half of a full time.
    laz_intc_init(&g->ic, 32, 9);
}

// Replaces the reference difference only at the fourth extreme multiple (0, 500 and up, or -10 and
// below), so that a single gap in the times does not spoil the prediction. A multiple of 1 resets
// the count; the other multiples leave it as it is.
static void gps_bump(laz_gps *g, int32_t d)
{
    if (++g->extreme[g->last] > 3) {
        g->diffs[g->last] = d;
        g->extreme[g->last] = 0;
    }
}

static void gps_new_sequence(laz_gps *g, int64_t t)
{
    // The four sequences form a ring, and next marks the one created most recently, whichever is
    // in use. A new sequence therefore overwrites the one that was created longest ago.
    g->next = (g->next + 1) & 3;
    g->times[g->next] = t;
    g->last = g->next;
    g->diffs[g->last] = 0;
    g->extreme[g->last] = 0;
}

// Mirrors laz_gps_encode symbol by symbol. A pass of the loop either returns a time or switches to
// another sequence and reads again from that sequence's own model.
int64_t laz_gps_decode(laz_gps *g, laz_decoder *d)
{
    // Corrupt data could switch sequences for ever.
    for (int guard = 0; guard < 8; guard++) {
        unsigned L = g->last;
        if (g->diffs[L] == 0) {
            uint32_t s = laz_dec_symbol(d, &g->zero);
            // Dropping the "unchanged" symbol here lets both variants share the code below, where
            // 0 is a difference, 1 a new sequence and 2 to 4 a switch.
            if (!g->layered) {
                if (s == 0) return g->times[L];
                s--;
            }
            if (s == 0) {
                int32_t D = laz_intc_decode(&g->ic, d, 0, 0);
                g->diffs[L] = D;
                g->times[L] += D;
                g->extreme[L] = 0;
                return g->times[L];
            }
            if (s > 1) {
                // Symbol 2 means the next sequence in the ring, 3 the one after it and 4 the
                // third. From L = 3, symbol 2 leads to sequence 0.
                g->last = (L + s - 1) & 3;
                continue;
            }
        } else {
            uint32_t s = laz_dec_symbol(d, &g->multi);
            int32_t diff = g->diffs[L];
            if (s == 1) {
                g->times[L] += laz_intc_decode(&g->ic, d, diff, 1);
                g->extreme[L] = 0;
                return g->times[L];
            }
            if (s <= 510) {
                int32_t D;
                if (s == 0) {
                    D = laz_intc_decode(&g->ic, d, 0, 7);
                    gps_bump(g, D);
                } else if (s < 500) {
                    // The symbol is itself the multiple, so with a difference of 1000 symbol 3
                    // predicts 3000, and the decoded value is taken relative to that.
                    D = laz_intc_decode(&g->ic, d, laz_wrap_mul((int32_t)s, diff), s < 10 ? 2 : 3);
                } else if (s == 500) {
                    D = laz_intc_decode(&g->ic, d, laz_wrap_mul(500, diff), 4);
                    gps_bump(g, D);
                } else if (s < 510) {
                    // Symbols 501 to 509 stand for the multiples -1 to -9: 503 gives 500 - 503 =
                    // -3.
                    D = laz_intc_decode(&g->ic, d, laz_wrap_mul(500 - (int32_t)s, diff), 5);
                } else {
                    D = laz_intc_decode(&g->ic, d, laz_wrap_mul(-10, diff), 6);
                    gps_bump(g, D);
                }
                g->times[L] += D;
                return g->times[L];
            }
            // From here 0 means unchanged (point-wise only), then comes the new sequence, then the
            // three switches.
            s -= 511;
            if (!g->layered) {
                if (s == 0) return g->times[L];
                s--;
            }
            if (s > 0) {
                g->last = (L + s) & 3;
                continue;
            }
        }
        // A new sequence: the full time.
        int32_t hi = laz_intc_decode(&g->ic, d, (int32_t)(g->times[L] >> 32), 8);
        uint32_t lo = laz_dec_u32(d);
        gps_new_sequence(g, (int64_t)(((uint64_t)(uint32_t)hi << 32) | lo));
        return g->times[g->last];
    }
    // A valid stream switches at most once per time, because the encoder moves only to a sequence
    // whose difference fits 32 bits. After eight switches the data is marked bad, and a time is
    // still returned so that the caller can carry on to its own check.
    d->bad = true;
    return g->times[g->last];
}

// Leaves the model in the state that laz_gps_decode reaches after reading the same symbols. The
// loop runs a second time only after a switch to another sequence.
void laz_gps_encode(laz_gps *g, laz_encoder *e, int64_t t)
{
    const uint32_t plain = g->layered ? 0 : 1;  // symbols POINT14 leaves out
    for (;;) {
        unsigned L = g->last;
        // Subtracts as unsigned so that times of opposite extremes wrap around instead of
        // overflowing a signed type.
        int64_t D64 = (int64_t)((uint64_t)t - (uint64_t)g->times[L]);
        if (g->diffs[L] == 0) {
            if (!g->layered && t == g->times[L]) return laz_enc_symbol(e, &g->zero, 0);
            if (fits_i32(D64)) {
                laz_enc_symbol(e, &g->zero, plain);
                laz_intc_encode(&g->ic, e, 0, (int32_t)D64, 0);
                g->diffs[L] = (int32_t)D64;
                g->extreme[L] = 0;
                g->times[L] = t;
                return;
            }
        } else {
            if (!g->layered && t == g->times[L]) return laz_enc_symbol(e, &g->multi, 511);
            if (fits_i32(D64)) {
                int32_t D = (int32_t)D64, diff = g->diffs[L];
                // The decoder reads the multiple instead of computing it, so the float rounding
                // need not be repeated there. With a difference of 1000 and D = 3010 the multiple
                // is 3 and D is coded against 3000. The divisor is not 0, as that case took the
                // other branch.
                long multi = std::lround((float)D / (float)diff);
                if (multi == 1) {
                    laz_enc_symbol(e, &g->multi, 1);
                    laz_intc_encode(&g->ic, e, diff, D, 1);
                    g->extreme[L] = 0;
                } else if (multi >= 2 && multi < 500) {
                    laz_enc_symbol(e, &g->multi, (uint32_t)multi);
                    laz_intc_encode(&g->ic, e, laz_wrap_mul((int32_t)multi, diff), D, multi < 10 ? 2 : 3);
                } else if (multi >= 500) {
                    laz_enc_symbol(e, &g->multi, 500);
                    laz_intc_encode(&g->ic, e, laz_wrap_mul(500, diff), D, 4);
                    gps_bump(g, D);
                } else if (multi < 0 && multi > -10) {
                    laz_enc_symbol(e, &g->multi, (uint32_t)(500 - multi));
                    laz_intc_encode(&g->ic, e, laz_wrap_mul((int32_t)multi, diff), D, 5);
                } else if (multi <= -10) {
                    laz_enc_symbol(e, &g->multi, 510);
                    laz_intc_encode(&g->ic, e, laz_wrap_mul(-10, diff), D, 6);
                    gps_bump(g, D);
                } else {
                    laz_enc_symbol(e, &g->multi, 0);
                    laz_intc_encode(&g->ic, e, 0, D, 7);
                    gps_bump(g, D);
                }
                g->times[L] = t;
                return;
            }
        }
        // Another sequence close enough, else a new one.
        laz_symbol_model *m = g->diffs[L] == 0 ? &g->zero : &g->multi;
        // Gives 2 or 512 for point-wise times and 1 or 511 for layered ones. The switches follow
        // directly, so adding i selects the sequence i steps ahead.
        uint32_t first = g->diffs[L] == 0 ? 1 + plain : 511 + plain;  // the "new sequence" symbol
        // Tries the other three sequences in ring order and takes the first one within 32 bits. If
        // none is, i ends at 4 and the full time is written.
        unsigned i = 1;
        while (i < 4 && !fits_i32((int64_t)((uint64_t)t - (uint64_t)g->times[(L + i) & 3]))) i++;
        if (i < 4) {
            laz_enc_symbol(e, m, first + i);
            g->last = (L + i) & 3;
            continue;
        }
        laz_enc_symbol(e, m, first);
        laz_intc_encode(&g->ic, e, (int32_t)(g->times[L] >> 32), (int32_t)((uint64_t)t >> 32), 8);
        laz_enc_u32(e, (uint32_t)t);
        gps_new_sequence(g, t);
        return;
    }
}

// ---- RGB ----

void laz_rgb_init(laz_rgb_models *m)
{
    // Has 128 symbols for seven flags: one for each of the six colour bytes that changed, and 64
    // for a colour whose channels are not all equal.
    laz_symbol_init(&m->used, 128);
    for (laz_symbol_model &d : m->d) laz_symbol_init(&d, 256);
}

// last holds the previous colour on entry and the decoded one on return. Corrections are added
// modulo 256: from 250 to 5 the symbol is 11, as 250 + 11 = 261 wraps to 5.
void laz_rgb_decode(laz_rgb_models *m, laz_decoder *d, uint16_t last[3])
{
    uint32_t sym = laz_dec_symbol(d, &m->used);
    int rl = last[0] & 255, rh = last[0] >> 8;
    int lo = sym & 1 ? (uint8_t)(laz_dec_symbol(d, &m->d[0]) + rl) : rl;
    int hi = sym & 2 ? (uint8_t)(laz_dec_symbol(d, &m->d[1]) + rh) : rh;
    uint16_t red = (uint16_t)(lo | hi << 8);
    // Without flag 64 the colour is grey: green and blue copy red and have no symbols of their
    // own, even if their changed flags are set.
    if (!(sym & 64)) {
        last[0] = last[1] = last[2] = red;
        return;
    }
    int gl = last[1] & 255, gh = last[1] >> 8, bl = last[2] & 255, bh = last[2] >> 8;
    // Green is expected to move as red did, and blue by the average of both moves. If red goes
    // from 100 to 110, green 50 predicts 60; if green becomes 62, the average is (10 + 12) / 2 =
    // 11 and blue 20 predicts 31.
    int dl = lo - rl;
    int glo = sym & 4 ? (uint8_t)(laz_dec_symbol(d, &m->d[2]) + clamp8(dl + gl)) : gl;
    int blo = bl;
    if (sym & 16) {
        dl = (dl + glo - gl) / 2;
        blo = (uint8_t)(laz_dec_symbol(d, &m->d[4]) + clamp8(dl + bl));
    }
    int dh = hi - rh;
    int ghi = sym & 8 ? (uint8_t)(laz_dec_symbol(d, &m->d[3]) + clamp8(dh + gh)) : gh;
    int bhi = bh;
    if (sym & 32) {
        dh = (dh + ghi - gh) / 2;
        bhi = (uint8_t)(laz_dec_symbol(d, &m->d[5]) + clamp8(dh + bh));
    }
    last[0] = red;
    last[1] = (uint16_t)(glo | ghi << 8);
    last[2] = (uint16_t)(blo | bhi << 8);
}

// Writes symbols in the order laz_rgb_decode reads them: red low and high, green low, blue low,
// green high, blue high. The returned flags are not a plain "changed" sign: repeating a grey
// colour gives 0, but repeating any other gives 64.
uint32_t laz_rgb_encode(laz_rgb_models *m, laz_encoder *e, uint16_t last[3], const uint16_t rgb[3])
{
    uint32_t sym = 0;
    for (int c = 0; c < 3; c++) {
        sym |= (uint32_t)((rgb[c] & 255) != (last[c] & 255)) << (2 * c);
        sym |= (uint32_t)((rgb[c] >> 8) != (last[c] >> 8)) << (2 * c + 1);
    }
    if (rgb[0] != rgb[1] || rgb[0] != rgb[2]) sym |= 64;
    laz_enc_symbol(e, &m->used, sym);
    int rl = last[0] & 255, rh = last[0] >> 8, lo = rgb[0] & 255, hi = rgb[0] >> 8;
    if (sym & 1) laz_enc_symbol(e, &m->d[0], (uint8_t)(lo - rl));
    if (sym & 2) laz_enc_symbol(e, &m->d[1], (uint8_t)(hi - rh));
    if (sym & 64) {
        int gl = last[1] & 255, gh = last[1] >> 8, bl = last[2] & 255, bh = last[2] >> 8;
        int glo = rgb[1] & 255, ghi = rgb[1] >> 8, blo = rgb[2] & 255, bhi = rgb[2] >> 8;
        int dl = lo - rl;
        if (sym & 4) laz_enc_symbol(e, &m->d[2], (uint8_t)(glo - clamp8(dl + gl)));
        if (sym & 16) {
            dl = (dl + glo - gl) / 2;
            laz_enc_symbol(e, &m->d[4], (uint8_t)(blo - clamp8(dl + bl)));
        }
        int dh = hi - rh;
        if (sym & 8) laz_enc_symbol(e, &m->d[3], (uint8_t)(ghi - clamp8(dh + gh)));
        if (sym & 32) {
            dh = (dh + ghi - gh) / 2;
            laz_enc_symbol(e, &m->d[5], (uint8_t)(bhi - clamp8(dh + bh)));
        }
    }
    for (int c = 0; c < 3; c++) last[c] = rgb[c];
    return sym;
}

// ---- wave packets ----

void laz_wave_init(laz_wave_models *m)
{
    // The previous offset symbol picks the model for the next one, and last_diff is the prediction
    // for the next coded offset difference. Both sides must start them at 0.
    m->last_diff = 0;
    m->last_sym = 0;
    laz_symbol_init(&m->index, 256);
    for (laz_symbol_model &o : m->offset) laz_symbol_init(&o, 4);
    laz_intc_init(&m->ic_offset, 32, 1);
    laz_intc_init(&m->ic_size, 32, 1);
    laz_intc_init(&m->ic_point, 32, 1);
    laz_intc_init(&m->ic_xyz, 32, 3);
}

// Updates the previous packet in place. Its layout is the index at byte 0, the offset at 1, the
// size at 9, the point at 13 and three 4-byte values from 17.
void laz_wave_decode(laz_wave_models *m, laz_decoder *d, uint8_t last[29])
{
    last[0] = (uint8_t)laz_dec_symbol(d, &m->index);
    uint32_t s = laz_dec_symbol(d, &m->offset[m->last_sym]);
    m->last_sym = s;
    uint64_t offset = get<uint64_t>(last + 1);
    // The old size is needed twice, to step over the previous packet and to predict the new size,
    // so it is read before last is overwritten.
    uint32_t size = get<uint32_t>(last + 9);
    if (s == 1) {
        offset += size;
    } else if (s == 2) {
        // Only this case updates last_diff, so packets that follow one another directly leave the
        // prediction alone.
        m->last_diff = laz_intc_decode(&m->ic_offset, d, m->last_diff, 0);
        offset += (uint64_t)(int64_t)m->last_diff;
    } else if (s == 3) {
        offset = laz_dec_u64(d);
    }
    put(last + 1, offset);
    put(last + 9, (uint32_t)laz_intc_decode(&m->ic_size, d, (int32_t)size, 0));
    put(last + 13, laz_intc_decode(&m->ic_point, d, get<int32_t>(last + 13), 0));
    for (int c = 0; c < 3; c++) put(last + 17 + 4 * c, laz_intc_decode(&m->ic_xyz, d, get<int32_t>(last + 17 + 4 * c), c));
}

bool laz_wave_encode(laz_wave_models *m, laz_encoder *e, uint8_t last[29], const uint8_t packet[29])
{
    // Must be compared before the packet is copied into last at the end, or the result would
    // always be false.
    bool changed = memcmp(last, packet, 29) != 0;
    laz_enc_symbol(e, &m->index, packet[0]);
    uint64_t offset = get<uint64_t>(packet + 1), before = get<uint64_t>(last + 1);
    uint32_t size = get<uint32_t>(last + 9);
    int64_t D = (int64_t)(offset - before);
    // The 32-bit test comes first, so a larger jump is written as a full 64-bit offset even when
    // it equals the previous size. With an old offset of 1000 and size of 256, a new offset of
    // 1256 gives 1, and 1300 gives 2 with a difference of 300.
    uint32_t s = !fits_i32(D) ? 3 : D == 0 ? 0 : offset == before + size ? 1 : 2;
    laz_enc_symbol(e, &m->offset[m->last_sym], s);
    m->last_sym = s;
    if (s == 2) {
        laz_intc_encode(&m->ic_offset, e, m->last_diff, (int32_t)D, 0);
        m->last_diff = (int32_t)D;
    } else if (s == 3) {
        laz_enc_u64(e, offset);
    }
    laz_intc_encode(&m->ic_size, e, (int32_t)size, get<int32_t>(packet + 9), 0);
    laz_intc_encode(&m->ic_point, e, get<int32_t>(last + 13), get<int32_t>(packet + 13), 0);
    for (int c = 0; c < 3; c++)
        laz_intc_encode(&m->ic_xyz, e, get<int32_t>(last + 17 + 4 * c), get<int32_t>(packet + 17 + 4 * c), c);
    memcpy(last, packet, 29);
    return changed;
}

// ---- POINT10 ----

namespace {

// The 20-byte record unpacked into fields; p10_read and p10_write use explicit offsets, so the
// padding and order of this struct do not affect the data.
struct p10 {
    int32_t x, y, z;
    uint16_t intensity;
    uint8_t bits, cls, angle, user;
    uint16_t source;
};

p10 p10_read(const uint8_t *p)
{
    return {get<int32_t>(p), get<int32_t>(p + 4), get<int32_t>(p + 8), get<uint16_t>(p + 12), p[14], p[15], p[16],
            p[17], get<uint16_t>(p + 18)};
}

void p10_write(uint8_t *p, const p10 &v)
{
    put(p, v.x), put(p + 4, v.y), put(p + 8, v.z), put(p + 12, v.intensity);
    p[14] = v.bits, p[15] = v.cls, p[16] = v.angle, p[17] = v.user;
    put(p + 18, v.source);
}

// Everything that predicts the next point. The 16-entry arrays are indexed by the class m from
// laz_map8, and last_height by the distance between return number and number of returns, which is
// 0 to 7.
struct point10 {
    p10 last;
    uint16_t last_intensity[16];
    int32_t last_height[8];
    laz_median5 mx[16], my[16];
    laz_symbol_model changed, bit_byte[256], cls[256], user[256], angle[2];
    laz_intc ic_intensity, ic_source, ic_dx, ic_dy, ic_z;
};

void point10_init(point10 *s, const uint8_t *first)
{
    s->last = p10_read(first);
    // Must match the zeroed last_intensity. If the second point has intensity 0 and nothing else
    // changed, the encoder sends no flags and the decoder keeps last.intensity, which would
    // otherwise be that of the first point.
    s->last.intensity = 0;
    memset(s->last_intensity, 0, sizeof s->last_intensity);
    memset(s->last_height, 0, sizeof s->last_height);
    for (int i = 0; i < 16; i++) s->mx[i] = s->my[i] = laz_median5{};
    laz_symbol_init(&s->changed, 64);
    // The models in these three tables are fetched through laz_symbol_ready at each use, unlike
    // the two angle models, which are set up here.
    laz_symbol_forget(s->bit_byte, 256);
    laz_symbol_forget(s->cls, 256);
    laz_symbol_forget(s->user, 256);
    laz_symbol_init(&s->angle[0], 256);
    laz_symbol_init(&s->angle[1], 256);
    laz_intc_init(&s->ic_intensity, 16, 4);
    laz_intc_init(&s->ic_source, 16, 1);
    laz_intc_init(&s->ic_dx, 32, 2);
    laz_intc_init(&s->ic_dy, 32, 22);
    laz_intc_init(&s->ic_z, 32, 20);
}

// Decodes x, y and z in that order because each step feeds the next: the context for dy uses
// ic_dx.k, and that for z uses the mean of both k values. point10_encode must read them at the
// same moments.
inline void point10_xyz_decode(point10 *s, laz_decoder *d, unsigned n, unsigned m, unsigned l)
{
    p10 &q = s->last;
    unsigned one = n == 1;
    int32_t dx = laz_intc_decode(&s->ic_dx, d, laz_median(s->mx[m]), one);
    q.x = laz_wrap_add(q.x, dx);
    laz_median_add(&s->mx[m], dx);
    int32_t dy = laz_intc_decode(&s->ic_dy, d, laz_median(s->my[m]), one + laz_kctx(s->ic_dx.k, 20));
    q.y = laz_wrap_add(q.y, dy);
    laz_median_add(&s->my[m], dy);
    unsigned kz = (s->ic_dx.k + s->ic_dy.k) / 2;
    // The height is predicted from the last point with the same l, not from the point just before
    // it, so that different returns of a pulse do not disturb each other.
    q.z = laz_intc_decode(&s->ic_z, d, s->last_height[l], one + laz_kctx(kz, 18));
    s->last_height[l] = q.z;
}

void point10_decode(point10 *s, laz_decoder *d, uint8_t *out)
{
    p10 &q = s->last;
    uint32_t chg = laz_dec_symbol(d, &s->changed);
    if (chg & 32) q.bits = (uint8_t)laz_dec_symbol(d, laz_symbol_ready(&s->bit_byte[q.bits], 256));
    // Computed after the flag byte is updated, since the contexts for the intensity and the
    // coordinates belong to the new point. Bits 0x0A, for example, give r = 2, n = 1 and l = 1.
    unsigned r = q.bits & 7, n = (q.bits >> 3) & 7, m = laz_map8[n][r], l = (unsigned)std::abs((int)n - (int)r);
    if (chg & 16) {
        q.intensity = (uint16_t)laz_intc_decode(&s->ic_intensity, d, s->last_intensity[m], m < 3 ? m : 3);
        s->last_intensity[m] = q.intensity;
    } else if (chg) {
        q.intensity = s->last_intensity[m];
    }
    if (chg & 8) q.cls = (uint8_t)laz_dec_symbol(d, laz_symbol_ready(&s->cls[q.cls], 256));
    // The sum wraps modulo 256, which also carries negative angles. The model is picked by bit 6
    // of the new flag byte, already in q.bits.
    if (chg & 4) q.angle = (uint8_t)(q.angle + laz_dec_symbol(d, &s->angle[(q.bits >> 6) & 1]));
    if (chg & 2) q.user = (uint8_t)laz_dec_symbol(d, laz_symbol_ready(&s->user[q.user], 256));
    if (chg & 1) q.source = (uint16_t)laz_intc_decode(&s->ic_source, d, q.source, 0);
    point10_xyz_decode(s, d, n, m, l);
    p10_write(out, q);
}

void point10_encode(point10 *s, laz_encoder *e, const uint8_t *in)
{
    p10 p = p10_read(in), &q = s->last;
    unsigned r = p.bits & 7, n = (p.bits >> 3) & 7, m = laz_map8[n][r], l = (unsigned)std::abs((int)n - (int)r);
    // Intensity is compared with the last one of its class, but the other fields with the previous
    // point. The decoder relies on the same bit positions, from 32 for the flag byte down to 1 for
    // the source.
    uint32_t chg = (uint32_t)(p.bits != q.bits) << 5 | (uint32_t)(p.intensity != s->last_intensity[m]) << 4 |
                   (uint32_t)(p.cls != q.cls) << 3 | (uint32_t)(p.angle != q.angle) << 2 |
                   (uint32_t)(p.user != q.user) << 1 | (uint32_t)(p.source != q.source);
    laz_enc_symbol(e, &s->changed, chg);
    if (chg & 32) laz_enc_symbol(e, laz_symbol_ready(&s->bit_byte[q.bits], 256), p.bits);
    if (chg & 16) {
        laz_intc_encode(&s->ic_intensity, e, s->last_intensity[m], p.intensity, m < 3 ? m : 3);
        s->last_intensity[m] = p.intensity;
    }
    if (chg & 8) laz_enc_symbol(e, laz_symbol_ready(&s->cls[q.cls], 256), p.cls);
    if (chg & 4) laz_enc_symbol(e, &s->angle[(p.bits >> 6) & 1], (uint8_t)(p.angle - q.angle));
    if (chg & 2) laz_enc_symbol(e, laz_symbol_ready(&s->user[q.user], 256), p.user);
    if (chg & 1) laz_intc_encode(&s->ic_source, e, q.source, p.source, 0);
    unsigned one = n == 1;
    int32_t dx = laz_wrap_sub(p.x, q.x), dy = laz_wrap_sub(p.y, q.y);
    laz_intc_encode(&s->ic_dx, e, laz_median(s->mx[m]), dx, one);
    laz_median_add(&s->mx[m], dx);
    laz_intc_encode(&s->ic_dy, e, laz_median(s->my[m]), dy, one + laz_kctx(s->ic_dx.k, 20));
    laz_median_add(&s->my[m], dy);
    unsigned kz = (s->ic_dx.k + s->ic_dy.k) / 2;
    laz_intc_encode(&s->ic_z, e, s->last_height[l], p.z, one + laz_kctx(kz, 18));
    s->last_height[l] = p.z;
    // Must come last: the old values in q serve as model indexes and predictions throughout the
    // function.
    q = p;
}

// ---- the point-wise chunk ----

struct extra_bytes {
    // Each byte position has its own previous value and its own model, so a position that hardly
    // varies is not affected by its neighbours.
    std::vector<uint8_t> last;
    std::vector<laz_symbol_model> models;
};

void extra_init(extra_bytes *x, const uint8_t *first, size_t n)
{
    x->last.assign(first, first + n);
    x->models.resize(n);
    for (laz_symbol_model &m : x->models) laz_symbol_init(&m, 256);
}

struct pointwise_item {
    uint16_t type, size, at;  // at: its offset in the record
};

}  // namespace

// Keeps one state for each fixed kind of item, so a list can hold each of them only once; only the
// extra bytes may occur repeatedly. The state is set anew for each chunk.
struct laz_pointwise {
    std::vector<pointwise_item> items;
    uint16_t length = 0;
    point10 point;
    laz_gps gps;
    laz_rgb_models rgb;
    uint16_t rgb_last[3];
    laz_wave_models wave;
    uint8_t wave_last[29];
    std::vector<extra_bytes> extra;  // one per BYTE item
};

// Resets each coder and takes the first record, which is stored raw, as its first prediction.
// Chunks can thus be decoded independently of one another.
static void pointwise_start(laz_pointwise *c, const uint8_t *first)
{
    size_t x = 0;
    for (const pointwise_item &it : c->items) {
        const uint8_t *p = first + it.at;
        switch (it.type) {
        case LAZ_POINT10: point10_init(&c->point, p); break;
        case LAZ_GPSTIME11: laz_gps_init(&c->gps, false, get<int64_t>(p)); break;
        case LAZ_RGB12:
            laz_rgb_init(&c->rgb);
            for (int k = 0; k < 3; k++) c->rgb_last[k] = get<uint16_t>(p + 2 * k);
            break;
        case LAZ_WAVEPACKET13:
            laz_wave_init(&c->wave);
            memcpy(c->wave_last, p, 29);
            break;
        // Whatever is not a fixed item is treated as extra bytes, and x pairs the k-th such item
        // with the k-th entry of extra. The list must therefore hold only point-wise types, and
        // the two functions below must count in the same way.
        default: extra_init(&c->extra[x++], p, it.size); break;
        }
    }
}

static void pointwise_decode_one(laz_pointwise *c, laz_decoder *d, uint8_t *rec)
{
    size_t x = 0;
    for (const pointwise_item &it : c->items) {
        uint8_t *p = rec + it.at;
        switch (it.type) {
        case LAZ_POINT10: point10_decode(&c->point, d, p); break;
        case LAZ_GPSTIME11: put(p, laz_gps_decode(&c->gps, d)); break;
        case LAZ_RGB12:
            laz_rgb_decode(&c->rgb, d, c->rgb_last);
            memcpy(p, c->rgb_last, 6);
            break;
        case LAZ_WAVEPACKET13:
            laz_wave_decode(&c->wave, d, c->wave_last);
            memcpy(p, c->wave_last, 29);
            break;
        default: {
            extra_bytes &e = c->extra[x++];
            // Adds the symbol to the same byte of the previous record and keeps the low 8 bits:
            // 250 followed by symbol 10 gives 4.
            for (size_t i = 0; i < it.size; i++) e.last[i] = p[i] = (uint8_t)(e.last[i] + laz_dec_symbol(d, &e.models[i]));
        }
        }
    }
}

// The items share one stream, so they have to be written in the very order in which
// pointwise_decode_one reads them.
static void pointwise_encode_one(laz_pointwise *c, laz_encoder *e, const uint8_t *rec)
{
    size_t x = 0;
    for (const pointwise_item &it : c->items) {
        const uint8_t *p = rec + it.at;
        switch (it.type) {
        case LAZ_POINT10: point10_encode(&c->point, e, p); break;
        case LAZ_GPSTIME11: laz_gps_encode(&c->gps, e, get<int64_t>(p)); break;
        case LAZ_RGB12: {
            uint16_t rgb[3];
            memcpy(rgb, p, 6);
            laz_rgb_encode(&c->rgb, e, c->rgb_last, rgb);
            break;
        }
        case LAZ_WAVEPACKET13: laz_wave_encode(&c->wave, e, c->wave_last, p); break;
        default: {
            extra_bytes &b = c->extra[x++];
            for (size_t i = 0; i < it.size; i++) {
                laz_enc_symbol(e, &b.models[i], (uint8_t)(p[i] - b.last[i]));
                b.last[i] = p[i];
            }
        }
        }
    }
}

// Expects count to be at least 1 and out to have room for count records. On an error out may be
// partly filled.
static const char *pointwise_decode(laz_pointwise *c, const uint8_t *data, size_t n, uint32_t count, uint8_t *out,
                                    size_t *used)
{
    if (n < c->length) return "the chunk is cut short";
    memcpy(out, data, c->length);
    pointwise_start(c, out);
    laz_decoder d;
    laz_dec_init(&d, data + c->length, n - c->length);
    // An overrun ends the loop early, but a stream marked bad is decoded to its end and reported
    // afterwards.
    for (uint32_t i = 1; i < count && !d.overrun; i++) pointwise_decode_one(c, &d, out + (size_t)i * c->length);
    *used = (size_t)(d.p - data);
    if (d.overrun) return "the chunk is cut short or corrupt (its stream ends before its points)";
    if (d.bad) return "the chunk is corrupt";
    return nullptr;
}

// Appends to out without clearing it. count must be at least 1, since the first record is copied
// unconditionally.
static void pointwise_encode(laz_pointwise *c, const uint8_t *records, uint32_t count, std::vector<uint8_t> *out)
{
    out->insert(out->end(), records, records + c->length);
    pointwise_start(c, records);
    laz_encoder e;
    laz_enc_init(&e);
    // A quarter of the raw size is only a starting capacity; the vector grows if the stream gets
    // longer.
    e.out.reserve((size_t)count * c->length / 4);
    for (uint32_t i = 1; i < count; i++) pointwise_encode_one(c, &e, records + (size_t)i * c->length);
    laz_enc_done(&e);
    out->insert(out->end(), e.out.begin(), e.out.end());
}

// ---- chunk coders ----

struct laz_chunk_coder {
    // Decides which of the two pointers is set; the other stays null, so the functions below must
    // test it before using either.
    bool layered = false;
    std::unique_ptr<laz_pointwise> pointwise;
    laz_layered_ptr layers;
};

// Defined here, where the struct is complete, so that deleting it also runs the destructors of
// both members.
void laz_chunk_coder_free::operator()(laz_chunk_coder *c) const { delete c; }

// Does not check the list itself. The items should have passed laz_items_check for this length,
// which also ensures that the running 16-bit offset does not wrap.
laz_chunk_coder_ptr laz_chunk_coder_new(const std::vector<laz_item> &items, uint16_t length, bool layered)
{
    laz_chunk_coder_ptr c(new laz_chunk_coder);
    c->layered = layered;
    if (layered) {
        c->layers = laz_layered_new(items, length);
        return c;
    }
    c->pointwise = std::make_unique<laz_pointwise>();
    laz_pointwise &p = *c->pointwise;
    p.length = length;
    uint16_t at = 0;
    for (const laz_item &it : items) {
        p.items.push_back({it.type, it.size, at});
        if (it.type == LAZ_BYTE) p.extra.emplace_back();
        at = (uint16_t)(at + it.size);
    }
    return c;
}

const char *laz_chunk_decode(laz_chunk_coder *c, const uint8_t *data, size_t n, uint32_t count, uint8_t *out,
                             size_t *used)
{
    *used = 0;
    // Returns before any coder runs, because the point-wise path would otherwise copy a first
    // record that does not exist.
    if (count == 0) return nullptr;
    if (c->layered) return laz_layered_decode(c->layers.get(), data, n, count, out, used);
    return pointwise_decode(c->pointwise.get(), data, n, count, out, used);
}

void laz_chunk_encode(laz_chunk_coder *c, const uint8_t *records, uint32_t count, std::vector<uint8_t> *out)
{
    if (c->layered) return laz_layered_encode(c->layers.get(), records, count, out);
    pointwise_encode(c->pointwise.get(), records, count, out);
}
