// The layered items of formats 6 to 10. Each field has a stream of its own
// in the chunk, and each scanner channel a state of its own, so that the
// interleaved lines of a multi-channel scanner predict from their own
// previous points.
#include "model/laz_layers.h"

#include <cstdlib>
#include <cstring>

namespace {

// Goes through memcpy because the fields sit at unaligned offsets in the record, such as the
// 8-byte time at byte 22. The bytes are taken in the host's order.
template <class T> T get(const uint8_t *p)
{
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}
template <class T> void put(uint8_t *p, T v) { memcpy(p, &v, sizeof v); }

// ---- POINT14 ----

struct p14 {
    int32_t x, y, z;
    uint16_t intensity;
    uint8_t ret, fl, cls, user;  // ret: r | n << 4; fl: flags, channel, direction, edge
    int16_t angle;
    uint16_t source;
    int64_t gps;
};

p14 p14_read(const uint8_t *p)
{
    return {get<int32_t>(p),      get<int32_t>(p + 4), get<int32_t>(p + 8), get<uint16_t>(p + 12),
            p[14],                p[15],               p[16],               p[17],
            get<int16_t>(p + 18), get<uint16_t>(p + 20), get<int64_t>(p + 22)};
}

void p14_write(uint8_t *p, const p14 &v)
{
    put(p, v.x), put(p + 4, v.y), put(p + 8, v.z), put(p + 12, v.intensity);
    p[14] = v.ret, p[15] = v.fl, p[16] = v.cls, p[17] = v.user;
    put(p + 18, v.angle), put(p + 20, v.source), put(p + 22, v.gps);
}

inline unsigned ret_r(const p14 &v) { return v.ret & 15; }
inline unsigned ret_n(const p14 &v) { return v.ret >> 4; }
inline unsigned channel_of(const p14 &v) { return (v.fl >> 4) & 3; }
// Edge, direction and the four classification flags in six bits.
inline unsigned flags6(const p14 &v) { return ((v.fl >> 2) & 0x30) | (v.fl & 15); }
// Inverse of flags6 with the channel put back. Example: fl 0xD1 is channel 1 and gives flags6
// 0x31; from these, 0xC0 | 0x10 | 1 is 0xD1 again.
inline uint8_t flag_byte(unsigned flags, unsigned channel)
{
    return (uint8_t)(((flags & 0x30) << 2) | (channel << 4) | (flags & 15));
}

// Everything one scanner channel remembers between points. It holds nothing usable until
// p14_ctx_make has set used.
struct p14_ctx {
    bool used = false;
    p14 last;
    bool gps_changed = false;
    // changed is picked by last_pair, n_returns and r_number by the previous point's value of the
    // same field.
    laz_symbol_model changed[8], channel, n_returns[16], r_number[16], r_same_gps;
    laz_intc ic_dx, ic_dy;
    // Picked by shape.m * 2 + (1 if the time changed), so laz_map6ctx must yield 0 to 5.
    laz_median5 mx[12], my[12];
    laz_intc ic_z;
    // One height per distance between return number and return count, with 7 standing for 7 and
    // more.
    int32_t last_z[8];
    laz_symbol_model cls[64], flags[64];
    laz_intc ic_intensity;
    // Picked by cpr * 2 + (1 if the time changed), at most 3 * 2 + 1 = 7.
    uint16_t last_intensity[8];
    laz_intc ic_angle;
    laz_symbol_model user[64];
    laz_intc ic_source;
    laz_gps gps;
};

// Starts a channel from a seed point, which becomes its first prediction. Encoder and decoder must
// seed from the same point, or their models part ways from there on.
void p14_ctx_make(p14_ctx *c, const p14 &seed)
{
    c->used = true;
    c->last = seed;
    c->gps_changed = false;
    // Models that are only forgotten here must be reached through laz_symbol_ready, which is told
    // their symbol count. Those used directly, channel and r_same_gps, need laz_symbol_init now.
    laz_symbol_forget(c->changed, 8);
    laz_symbol_init(&c->channel, 3);
    laz_symbol_forget(c->n_returns, 16);
    laz_symbol_forget(c->r_number, 16);
    laz_symbol_init(&c->r_same_gps, 13);
    laz_intc_init(&c->ic_dx, 32, 2);
    laz_intc_init(&c->ic_dy, 32, 22);
    for (int i = 0; i < 12; i++) c->mx[i] = c->my[i] = laz_median5{};
    laz_intc_init(&c->ic_z, 32, 20);
    for (int32_t &z : c->last_z) z = seed.z;
    laz_symbol_forget(c->cls, 64);
    laz_symbol_forget(c->flags, 64);
    laz_intc_init(&c->ic_intensity, 16, 4);
    for (uint16_t &i : c->last_intensity) i = seed.intensity;
    laz_intc_init(&c->ic_angle, 16, 2);
    laz_symbol_forget(c->user, 64);
    laz_intc_init(&c->ic_source, 16, 1);
    laz_gps_init(&c->gps, true, seed.gps);
}

struct point14 {
    p14_ctx ctx[4];
    unsigned cur = 0;
};

// Must run before the first coded point. Only the first point's channel gets a context; the others
// are marked unused and get theirs at the first switch to them, so nothing carries over from an
// earlier chunk.
void point14_start(point14 *s, const uint8_t *first)
{
    p14 p = p14_read(first);
    for (p14_ctx &c : s->ctx) c.used = false;
    s->cur = channel_of(p);
    p14_ctx_make(&s->ctx[s->cur], p);
}

// Sums up the previous point in 0 to 7: first return, last return, time changed. A single return
// with a new time gives 1 + 2 + 4 = 7; the first of three with the old time gives 1.
inline unsigned last_pair(const p14_ctx &c)
{
    unsigned r = ret_r(c.last), n = ret_n(c.last);
    return (r == 1) + (r >= n ? 2u : 0u) + (c.gps_changed ? 4u : 0u);
}

struct p14_shape {
    unsigned m, l, cpr, one;
};

// Both arguments must be 0 to 15 to index the map. For n = 5, r = 2 the distance l is 3 and cpr is
// 0; for n = r = 1, l is 0, cpr is 3 and one is 1. A return number above the count is treated as a
// last return.
inline p14_shape shape_of(unsigned n, unsigned r)
{
    unsigned l = (unsigned)std::abs((int)n - (int)r);
    return {laz_map6ctx[n][r], l < 7 ? l : 7, (r == 1 ? 2u : 0u) + (r >= n ? 1u : 0u), n == 1};
}

// Decodes one point into out; returns the context handed to the items after it.
unsigned point14_decode(point14 *s, laz_decoder *dec, const bool *has, uint8_t *out, unsigned version)
{
    // The symbol tells what differs from the previous point: bits 0-1 the return number, 2 the
    // return count, 3 the angle, 4 the time, 5 the source, 6 the channel. It is coded with the old
    // channel's model, since the new channel is not known yet.
    p14_ctx *C = &s->ctx[s->cur];
    uint32_t cv = laz_dec_symbol(&dec[0], laz_symbol_ready(&C->changed[last_pair(*C)], 128));
    // Before version 4 the later items receive the real channel only from a point that switches; a
    // point that stays in its channel hands over 0. The encoder must do the same.
    unsigned hand = version >= 4 ? s->cur : 0;
    if (cv & 64) {
        // The symbol is the step to the new channel minus one, modulo 4: from channel 3, symbol 1
        // leads to (3 + 1 + 1) & 3 = 1. It cannot lead back to the current channel, so the seed
        // below comes from a different context.
        unsigned nc = (s->cur + laz_dec_symbol(&dec[0], &C->channel) + 1) & 3;
        if (!s->ctx[nc].used) p14_ctx_make(&s->ctx[nc], C->last);
        s->cur = hand = nc;
        C = &s->ctx[nc];
    }
    // A reference, not a copy: C->last must stay untouched until the whole point is decoded.
    const p14 &R = C->last;
    p14 p;
    unsigned rn = ret_n(R), rr = ret_r(R);
    unsigned n = cv & 4 ? laz_dec_symbol(&dec[0], laz_symbol_ready(&C->n_returns[rn], 16)) : rn;
    unsigned r;
    // Return numbers wrap modulo 16, so adding 15 steps back by one. With an unchanged time, the
    // remaining steps of 2 to 14 are the 13 symbols of r_same_gps: from 2 to 5 is symbol 1.
    switch (cv & 3) {
    case 0: r = rr; break;
    case 1: r = (rr + 1) & 15; break;
    case 2: r = (rr + 15) & 15; break;
    default:
        if (cv & 16) r = laz_dec_symbol(&dec[0], laz_symbol_ready(&C->r_number[rr], 16));
        else r = (rr + laz_dec_symbol(&dec[0], &C->r_same_gps) + 2) & 15;
    }
    p14_shape sh = shape_of(n, r);
    unsigned g = (cv >> 4) & 1, idx = sh.m * 2 + g;
    // X comes before Y because the context for dy uses the k that decoding dx leaves in ic_dx.
    // Likewise Z uses the k of both.
    int32_t dx = laz_intc_decode(&C->ic_dx, &dec[0], laz_median(C->mx[idx]), sh.one);
    p.x = laz_wrap_add(R.x, dx);
    laz_median_add(&C->mx[idx], dx);
    int32_t dy = laz_intc_decode(&C->ic_dy, &dec[0], laz_median(C->my[idx]), sh.one + laz_kctx(C->ic_dx.k, 20));
    p.y = laz_wrap_add(R.y, dy);
    laz_median_add(&C->my[idx], dy);
    // Z is predicted from the last height of a similar return, not from the previous point. With
    // an empty layer, the previous point's height is repeated.
    if (has[1]) {
        unsigned kz = (C->ic_dx.k + C->ic_dy.k) / 2;
        p.z = laz_intc_decode(&C->ic_z, &dec[1], C->last_z[sh.l], sh.one + laz_kctx(kz, 18));
        C->last_z[sh.l] = p.z;
    } else {
        p.z = R.z;
    }
    // Here and below, a field whose layer is empty keeps the value of the channel's previous
    // point.
    p.cls = has[2] ? (uint8_t)laz_dec_symbol(&dec[2], laz_symbol_ready(&C->cls[(R.cls & 31) * 2 + (sh.cpr == 3)], 256))
                   : R.cls;
    unsigned fl = has[3] ? laz_dec_symbol(&dec[3], laz_symbol_ready(&C->flags[flags6(R)], 64)) : flags6(R);
    if (has[4]) {
        // li is both the prediction and the slot to update, so the next point of this kind
        // predicts from this intensity.
        uint16_t &li = C->last_intensity[sh.cpr * 2 + g];
        li = (uint16_t)laz_intc_decode(&C->ic_intensity, &dec[4], li, sh.cpr);
        p.intensity = li;
    } else {
        p.intensity = R.intensity;
    }
    // The angle passes through uint16_t so that a negative one enters the coder as a 16-bit
    // pattern; the casts back restore its sign.
    p.angle = has[5] && (cv & 8) ? (int16_t)(uint16_t)laz_intc_decode(&C->ic_angle, &dec[5], (uint16_t)R.angle, g)
                                 : R.angle;
    p.user = has[6] ? (uint8_t)laz_dec_symbol(&dec[6], laz_symbol_ready(&C->user[R.user / 4], 256)) : R.user;
    p.source = has[7] && (cv & 32) ? (uint16_t)laz_intc_decode(&C->ic_source, &dec[7], R.source, 0) : R.source;
    p.gps = has[8] && (cv & 16) ? laz_gps_decode(&C->gps, &dec[8]) : R.gps;
    p.ret = (uint8_t)(r | n << 4);
    // The channel comes from the switch symbol, not from the flags layer, which carries six bits
    // without it.
    p.fl = flag_byte(fl, s->cur);
    C->last = p;
    C->gps_changed = (cv & 16) != 0;
    p14_write(out, p);
    return hand;
}

// Mirror of point14_decode: models must be picked and updated in the same order with the same
// values. It also notes in changed which layers carry news; the caller clears the array per chunk.
unsigned point14_encode(point14 *s, laz_encoder *enc, bool *changed, const uint8_t *in, unsigned version)
{
    p14 p = p14_read(in);
    unsigned pc = channel_of(p);
    p14_ctx *C = &s->ctx[s->cur];
    bool sw = pc != s->cur;
    // The point that the decoder will hold as its previous one after the switch. An unused channel
    // will be seeded from the current one, so that channel's last point serves. The change bits
    // must compare against it before the switch happens.
    const p14 &R0 = sw && s->ctx[pc].used ? s->ctx[pc].last : C->last;
    unsigned rr = ret_r(R0), rn = ret_n(R0), r = ret_r(p), n = ret_n(p);
    unsigned rbits = r == rr ? 0 : r == ((rr + 1) & 15) ? 1 : r == ((rr + 15) & 15) ? 2 : 3;
    // Example: same channel, next return number, new time, the rest equal gives 16 + 1 = 17.
    uint32_t cv = (uint32_t)sw << 6 | (uint32_t)(p.source != R0.source) << 5 | (uint32_t)(p.gps != R0.gps) << 4 |
                  (uint32_t)(p.angle != R0.angle) << 3 | (uint32_t)(n != rn) << 2 | rbits;
    laz_enc_symbol(&enc[0], laz_symbol_ready(&C->changed[last_pair(*C)], 128), cv);
    unsigned hand = version >= 4 ? s->cur : 0;
    if (sw) {
        laz_enc_symbol(&enc[0], &C->channel, (pc - s->cur - 1) & 3);
        if (!s->ctx[pc].used) p14_ctx_make(&s->ctx[pc], C->last);
        s->cur = hand = pc;
        C = &s->ctx[pc];
    }
    const p14 &R = C->last;
    if (cv & 4) laz_enc_symbol(&enc[0], laz_symbol_ready(&C->n_returns[rn], 16), n);
    if (rbits == 3) {
        // Differences 0, 1 and 15 were taken by rbits 0 to 2, so the result is 0 to 12 and fits
        // the 13 symbols.
        if (cv & 16) laz_enc_symbol(&enc[0], laz_symbol_ready(&C->r_number[rr], 16), r);
        else laz_enc_symbol(&enc[0], &C->r_same_gps, (r - rr - 2) & 15);
    }
    p14_shape sh = shape_of(n, r);
    unsigned g = (cv >> 4) & 1, idx = sh.m * 2 + g;
    // The difference wraps at 32 bits and the decoder's addition wraps back, so coordinates far
    // apart still survive.
    int32_t dx = laz_wrap_sub(p.x, R.x), dy = laz_wrap_sub(p.y, R.y);
    laz_intc_encode(&C->ic_dx, &enc[0], laz_median(C->mx[idx]), dx, sh.one);
    laz_median_add(&C->mx[idx], dx);
    laz_intc_encode(&C->ic_dy, &enc[0], laz_median(C->my[idx]), dy, sh.one + laz_kctx(C->ic_dx.k, 20));
    laz_median_add(&C->my[idx], dy);
    unsigned kz = (C->ic_dx.k + C->ic_dy.k) / 2;
    laz_intc_encode(&C->ic_z, &enc[1], C->last_z[sh.l], p.z, sh.one + laz_kctx(kz, 18));
    C->last_z[sh.l] = p.z;
    // Class, flags, intensity and user data are coded even when equal, because a later point may
    // still change them. If none does, the caller drops the whole stream.
    laz_enc_symbol(&enc[2], laz_symbol_ready(&C->cls[(R.cls & 31) * 2 + (sh.cpr == 3)], 256), p.cls);
    changed[2] |= p.cls != R.cls;
    laz_enc_symbol(&enc[3], laz_symbol_ready(&C->flags[flags6(R)], 64), flags6(p));
    changed[3] |= flags6(p) != flags6(R);
    uint16_t &li = C->last_intensity[sh.cpr * 2 + g];
    laz_intc_encode(&C->ic_intensity, &enc[4], li, p.intensity, sh.cpr);
    li = p.intensity;
    changed[4] |= p.intensity != R.intensity;
    if (cv & 8) laz_intc_encode(&C->ic_angle, &enc[5], (uint16_t)R.angle, (uint16_t)p.angle, g);
    laz_enc_symbol(&enc[6], laz_symbol_ready(&C->user[R.user / 4], 256), p.user);
    changed[6] |= p.user != R.user;
    if (cv & 32) laz_intc_encode(&C->ic_source, &enc[7], R.source, p.source, 0);
    if (cv & 16) laz_gps_encode(&C->gps, &enc[8], p.gps);
    changed[5] |= (cv & 8) != 0;
    changed[7] |= (cv & 32) != 0;
    changed[8] |= (cv & 16) != 0;
    // R refers to C->last, so this must follow the last comparison with R.
    C->last = p;
    C->gps_changed = (cv & 16) != 0;
    return hand;
}

// ---- the items after POINT14 ----

struct item_ctx {
    // An item's state for one channel. Which members are set up depends on the item's type, see
    // item_ctx_make.
    bool used = false;
    uint8_t last[64];  // the item's part of the last record (at most 29 bytes but extra bytes)
    std::vector<uint8_t> extra_last;
    laz_rgb_models rgb;
    laz_symbol_model nir_used, n0, n1;
    laz_wave_models wave;
    std::vector<laz_symbol_model> bytes;
};

struct layered_item {
    laz_item it;
    uint16_t at = 0;       // offset in the record
    unsigned layer0 = 0;   // its first layer in the chunk
    unsigned layers = 0;
    unsigned cur = 0;
    item_ctx ctx[4];
};

// The choice of store must agree with item_ctx_make, which fills extra_last for extra bytes, as
// their number may exceed the fixed buffer.
uint8_t *item_last(item_ctx &c, const layered_item &li)
{
    return li.it.type == LAZ_BYTE14 ? c.extra_last.data() : c.last;
}

void item_ctx_make(item_ctx *c, const layered_item &li, const uint8_t *seed)
{
    c->used = true;
    switch (li.it.type) {
    case LAZ_RGB14: case LAZ_RGBNIR14:
        memcpy(c->last, seed, li.it.size);
        laz_rgb_init(&c->rgb);
        laz_symbol_init(&c->nir_used, 4);
        laz_symbol_init(&c->n0, 256);
        laz_symbol_init(&c->n1, 256);
        break;
    case LAZ_WAVEPACKET14:
        memcpy(c->last, seed, 29);
        laz_wave_init(&c->wave);
        break;
    default:
        c->extra_last.assign(seed, seed + li.it.size);
        c->bytes.resize(li.it.size);
        for (laz_symbol_model &m : c->bytes) laz_symbol_init(&m, 256);
    }
}

// Moves the item to context `ctx` and returns the context whose last value
// it predicts from and updates (8.5's "ref", which version 3 keeps behind).
unsigned item_switch(layered_item *li, unsigned ctx, unsigned version)
{
    unsigned ref = li->cur;
    if (ctx == li->cur) return ref;
    unsigned old = li->cur;
    li->cur = ctx;
    if (!li->ctx[ctx].used) {
        // A new context starts from the item's value in the channel just left, so it is its own
        // reference in both versions.
        item_ctx_make(&li->ctx[ctx], *li, item_last(li->ctx[old], *li));
        return ctx;
    }
    // In version 3, a switch from channel 0 to a used channel 2 codes with the models of 2 but
    // predicts from and updates the value kept in 0.
    return version >= 4 ? ctx : ref;
}

void item_decode(layered_item *li, unsigned ctx, laz_decoder *dec, const bool *has, uint8_t *out)
{
    unsigned ref = item_switch(li, ctx, li->it.version);
    // C supplies the models, R the last value; they may be different contexts.
    item_ctx &C = li->ctx[li->cur], &R = li->ctx[ref];
    switch (li->it.type) {
    case LAZ_RGB14: case LAZ_RGBNIR14: {
        uint16_t last[4];
        // The array holds four 16-bit values, so the item may have at most 8 bytes. If its layers
        // are empty, the previous colour passes through unchanged.
        memcpy(last, R.last, li->it.size);
        if (has[0]) laz_rgb_decode(&C.rgb, &dec[0], last);
        if (li->it.type == LAZ_RGBNIR14 && has[1]) {
            uint32_t sym = laz_dec_symbol(&dec[1], &C.nir_used);
            unsigned lo = last[3] & 255, hi = last[3] >> 8;
            // Corrections add modulo 256: a low byte of 250 with correction 10 becomes 4.
            if (sym & 1) lo = (uint8_t)(laz_dec_symbol(&dec[1], &C.n0) + lo);
            if (sym & 2) hi = (uint8_t)(laz_dec_symbol(&dec[1], &C.n1) + hi);
            last[3] = (uint16_t)(lo | hi << 8);
        }
        memcpy(R.last, last, li->it.size);
        memcpy(out, last, li->it.size);
        break;
    }
    case LAZ_WAVEPACKET14:
        if (has[0]) laz_wave_decode(&C.wave, &dec[0], R.last);
        memcpy(out, R.last, 29);
        break;
    default:
        for (unsigned i = 0; i < li->it.size; i++) {
            // Extra bytes have one layer per byte position, so a position that stays constant
            // costs nothing beyond its size word.
            if (has[i]) R.extra_last[i] = (uint8_t)(R.extra_last[i] + laz_dec_symbol(&dec[i], &C.bytes[i]));
            out[i] = R.extra_last[i];
        }
    }
}

void item_encode(layered_item *li, unsigned ctx, laz_encoder *enc, bool *changed, const uint8_t *in)
{
    unsigned ref = item_switch(li, ctx, li->it.version);
    item_ctx &C = li->ctx[li->cur], &R = li->ctx[ref];
    switch (li->it.type) {
    case LAZ_RGB14: case LAZ_RGBNIR14: {
        uint16_t last[4], now[4];
        memcpy(last, R.last, li->it.size);
        memcpy(now, in, li->it.size);
        changed[0] |= laz_rgb_encode(&C.rgb, &enc[0], last, now) != 0;
        if (li->it.type == LAZ_RGBNIR14) {
            unsigned lo = last[3] & 255, hi = last[3] >> 8, nlo = now[3] & 255, nhi = now[3] >> 8;
            // Bit 0 marks a new low byte, bit 1 a new high byte. From 0x1234 to 0x1250 the symbol
            // is 1, followed by the difference 0x1C.
            uint32_t sym = (uint32_t)(lo != nlo) | (uint32_t)(hi != nhi) << 1;
            laz_enc_symbol(&enc[1], &C.nir_used, sym);
            if (sym & 1) laz_enc_symbol(&enc[1], &C.n0, (uint8_t)(nlo - lo));
            if (sym & 2) laz_enc_symbol(&enc[1], &C.n1, (uint8_t)(nhi - hi));
            changed[1] |= sym != 0;
        }
        memcpy(R.last, in, li->it.size);
        break;
    }
    case LAZ_WAVEPACKET14: changed[0] |= laz_wave_encode(&C.wave, &enc[0], R.last, in); break;
    default:
        for (unsigned i = 0; i < li->it.size; i++) {
            uint8_t d = (uint8_t)(in[i] - R.extra_last[i]);
            laz_enc_symbol(&enc[i], &C.bytes[i], d);
            changed[i] |= d != 0;
            R.extra_last[i] = in[i];
        }
    }
}

}  // namespace

// Coder state reused from chunk to chunk; layered_start and the per-chunk set-up of layers make it
// fresh. dec, enc, has and changed share one index, the layer number.
struct laz_layered {
    uint16_t length = 0;
    unsigned version = 3;  // POINT14's
    point14 point;
    std::vector<layered_item> items;  // after POINT14
    // POINT14 takes layers 0 to 8: X, Y and returns; Z; class; flags; intensity; angle; user data;
    // source; time.
    unsigned layers = 9;
    std::vector<laz_decoder> dec;
    std::vector<laz_encoder> enc;
    std::unique_ptr<bool[]> has, changed;
};

void laz_layered_free::operator()(laz_layered *c) const { delete c; }

// The list must not be empty and must begin with POINT14. Layers are numbered in item order: with
// RGBNIR14 and then five extra bytes, these get layers 9-10 and 11-15, 16 in total.
laz_layered_ptr laz_layered_new(const std::vector<laz_item> &items, uint16_t length)
{
    laz_layered_ptr c(new laz_layered);
    c->length = length;
    c->version = items[0].version;
    uint16_t at = items[0].size;
    c->items.reserve(items.size());
    for (size_t i = 1; i < items.size(); i++) {
        c->items.emplace_back();
        layered_item &li = c->items.back();
        li.it = items[i];
        li.at = at;
        li.layer0 = c->layers;
        li.layers = items[i].type == LAZ_RGBNIR14 ? 2 : items[i].type == LAZ_BYTE14 ? items[i].size : 1;
        c->layers += li.layers;
        at = (uint16_t)(at + items[i].size);
    }
    c->dec.resize(c->layers);
    c->enc.resize(c->layers);
    c->has.reset(new bool[c->layers]);
    c->changed.reset(new bool[c->layers]);
    return c;
}

// Shared by both directions: the first record is stored raw and seeds the point and the items in
// the same channel.
static void layered_start(laz_layered *c, const uint8_t *first)
{
    point14_start(&c->point, first);
    unsigned ch = c->point.cur;
    for (layered_item &li : c->items) {
        for (item_ctx &x : li.ctx) x.used = false;
        li.cur = ch;
        item_ctx_make(&li.ctx[ch], li, first + li.at);
    }
}

// A chunk is the first record, a 4-byte count, a 4-byte size per layer, then the layers in order.
// Returns null on success, else a message, when out may be partly filled. The count must be at
// least 1 and out must have room for that many records.
const char *laz_layered_decode(laz_layered *c, const uint8_t *data, size_t n, uint32_t count, uint8_t *out,
                               size_t *used)
{
    size_t head = (size_t)c->length + 4 + 4 * (size_t)c->layers;
    if (n < head) return "the chunk is cut short (in its first point or layer sizes)";
    memcpy(out, data, c->length);
    size_t at = head;
    for (unsigned i = 0; i < c->layers; i++) {
        uint32_t size = get<uint32_t>(data + c->length + 4 + 4 * i);
        // at does not pass n, so n - at cannot wrap, and testing before adding keeps it so.
        if (size > n - at) return "the chunk is cut short or its layer sizes are corrupt";
        c->has[i] = size > 0;
        if (size) laz_dec_init(&c->dec[i], data + at, size);
        at += size;
    }
    *used = at;
    // point14_decode reads layer 0 without asking has, so more than one point needs it. The other
    // layers may be empty.
    if (count > 1 && !c->has[0]) return "the chunk is corrupt: its point layer is empty";
    layered_start(c, out);
    for (uint32_t i = 1; i < count; i++) {
        uint8_t *rec = out + (size_t)i * c->length;
        unsigned ctx = point14_decode(&c->point, c->dec.data(), c->has.get(), rec, c->version);
        for (layered_item &li : c->items)
            item_decode(&li, ctx, &c->dec[li.layer0], &c->has[li.layer0], rec + li.at);
        // Stops early once the point layer runs dry; the loop below reports it, together with the
        // other layers' errors.
        if (c->dec[0].overrun) break;
    }
    for (unsigned i = 0; i < c->layers; i++) {
        // The decoder of an empty layer was not set up for this chunk, so its error marks mean
        // nothing.
        if (!c->has[i]) continue;
        if (c->dec[i].overrun) return "the chunk is cut short or corrupt (a layer ends before its points)";
        if (c->dec[i].bad) return "the chunk is corrupt";
    }
    return nullptr;
}

// Appends one chunk to out in the layout that laz_layered_decode reads. The first record is read
// unconditionally, so count must be at least 1.
void laz_layered_encode(laz_layered *c, const uint8_t *records, uint32_t count, std::vector<uint8_t> *out)
{
    out->insert(out->end(), records, records + c->length);
    layered_start(c, records);
    for (unsigned i = 0; i < c->layers; i++) {
        laz_enc_init(&c->enc[i]);
        c->changed[i] = i < 2;  // the point layer and Z are always written
    }
    for (uint32_t i = 1; i < count; i++) {
        const uint8_t *rec = records + (size_t)i * c->length;
        unsigned ctx = point14_encode(&c->point, c->enc.data(), c->changed.get(), rec, c->version);
        for (layered_item &li : c->items)
            item_encode(&li, ctx, &c->enc[li.layer0], &c->changed[li.layer0], rec + li.at);
    }
    uint8_t word[4];
    put(word, count);
    out->insert(out->end(), word, word + 4);
    for (unsigned i = 0; i < c->layers; i++) {
        // The sizes stand before the data, so each stream must be finished here before its length
        // is known. A size of 0 tells the decoder to repeat the previous values.
        laz_enc_done(&c->enc[i]);
        put(word, c->changed[i] ? (uint32_t)c->enc[i].out.size() : 0u);
        out->insert(out->end(), word, word + 4);
    }
    for (unsigned i = 0; i < c->layers; i++)
        if (c->changed[i]) out->insert(out->end(), c->enc[i].out.begin(), c->enc[i].out.end());
}
