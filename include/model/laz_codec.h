// The entropy coder under LAZ: a 32-bit range coder with byte-wise
// renormalisation, its adaptive symbol and bit models, the integer
// compressor that codes a value as its corrector from a prediction, and the
// helpers the point items share (the streaming median, the return tables).
//
// The models and the coder must follow the format's arithmetic to the bit:
// a decoder only agrees with the writer when every update happens at the
// same symbol count, so nothing here may be "improved". The hot paths are
// inline; each chunk of a file is coded by coders of its own, so nothing is
// shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// ---- models ----

// An adaptive model of n symbols (2..2048). n == 0 marks a model not made
// yet: the point items keep large arrays of models, one per previous value,
// and only make the few a chunk uses.
// Models of more than 16 symbols keep a table, remade with dist, of the
// first symbol a value's top bits can decode to: the decoder then searches
// a few symbols instead of all of them, with the same answer.
struct laz_symbol_model {
    uint32_t n = 0;
    uint32_t total = 0, cycle = 0, until = 0;
    uint32_t shift = 0;  // of a value over the unit, to its table entry
    std::vector<uint32_t> count, dist;
    std::vector<uint16_t> table;  // empty for 16 symbols or fewer
};

void laz_symbol_init(laz_symbol_model *m, uint32_t n);
void laz_symbol_update(laz_symbol_model *m);

// The model fresh for this chunk: made on first use after a reset.
inline laz_symbol_model *laz_symbol_ready(laz_symbol_model *m, uint32_t n)
{
    if (m->n != n) laz_symbol_init(m, n);
    return m;
}

// Marks every model of an array as not made, keeping its storage.
inline void laz_symbol_forget(laz_symbol_model *m, size_t k)
{
    for (size_t i = 0; i < k; i++) m[i].n = 0;
}

inline void laz_symbol_count(laz_symbol_model *m, uint32_t s)
{
    m->count[s]++;
    if (--m->until == 0) laz_symbol_update(m);
}

struct laz_bit_model {
    uint32_t c0 = 1, cnt = 2, p0 = 4096, cycle = 4, until = 4;
};

void laz_bit_update(laz_bit_model *b);

// ---- decoder ----

// Reading past the stream gives zero bytes and sets `overrun`: corrupt data
// may ask for more than there is, and the caller decides what that means.
struct laz_decoder {
    const uint8_t *p = nullptr, *end = nullptr;
    uint32_t value = 0, length = 0;
    bool overrun = false;
    bool bad = false;  // a raw read out of its range
};

void laz_dec_init(laz_decoder *d, const uint8_t *data, size_t n);

inline uint32_t laz_dec_byte(laz_decoder *d)
{
    if (d->p < d->end) return *d->p++;
    d->overrun = true;
    return 0;
}

inline void laz_dec_renorm(laz_decoder *d)
{
    while (d->length < (1u << 24)) {
        d->value = (d->value << 8) | laz_dec_byte(d);
        d->length <<= 8;
    }
}

inline uint32_t laz_dec_symbol(laz_decoder *d, laz_symbol_model *m)
{
    uint32_t unit = d->length >> 15;
    const uint32_t *dist = m->dist.data();
    uint32_t s = 0, hi = m->n;
    if (m->table.empty()) {
        while (hi - s > 1) {
            uint32_t mid = (s + hi) >> 1;
            if (dist[mid] * unit > d->value) hi = mid;
            else s = mid;
        }
    } else {
        // dist[s] * unit <= value exactly when dist[s] <= value / unit.
        uint32_t v = d->value / unit;
        uint32_t t = v >> m->shift, top = (uint32_t)m->table.size() - 2;
        if (t > top) t = top;
        s = m->table[t];
        hi = m->table[t + 1] + 1u;
        while (hi - s > 1) {
            uint32_t mid = (s + hi) >> 1;
            if (dist[mid] > v) hi = mid;
            else s = mid;
        }
    }
    uint32_t low = dist[s] * unit;
    uint32_t high = s + 1 == m->n ? d->length : dist[s + 1] * unit;
    d->value -= low;
    d->length = high - low;
    laz_dec_renorm(d);
    laz_symbol_count(m, s);
    return s;
}

inline uint32_t laz_dec_bit(laz_decoder *d, laz_bit_model *b)
{
    uint32_t x = b->p0 * (d->length >> 13);
    uint32_t bit;
    if (d->value < x) {
        bit = 0;
        d->length = x;
        b->c0++;
    } else {
        bit = 1;
        d->value -= x;
        d->length -= x;
    }
    laz_dec_renorm(d);
    if (--b->until == 0) laz_bit_update(b);
    return bit;
}

// k raw bits, 1 <= k <= 32.
uint32_t laz_dec_bits(laz_decoder *d, unsigned k);
inline uint32_t laz_dec_u32(laz_decoder *d)
{
    uint32_t lo = laz_dec_bits(d, 16);
    return lo | (laz_dec_bits(d, 16) << 16);
}
inline uint64_t laz_dec_u64(laz_decoder *d)
{
    uint64_t lo = laz_dec_u32(d);
    return lo | ((uint64_t)laz_dec_u32(d) << 32);
}

// ---- encoder ----

struct laz_encoder {
    std::vector<uint8_t> out;
    uint32_t base = 0, length = 0xFFFFFFFFu;
};

void laz_enc_init(laz_encoder *e);
void laz_enc_carry(laz_encoder *e);

inline void laz_enc_add(laz_encoder *e, uint32_t x)
{
    uint32_t before = e->base;
    e->base += x;
    if (e->base < before) laz_enc_carry(e);
}

inline void laz_enc_renorm(laz_encoder *e)
{
    while (e->length < (1u << 24)) {
        e->out.push_back((uint8_t)(e->base >> 24));
        e->base <<= 8;
        e->length <<= 8;
    }
}

inline void laz_enc_symbol(laz_encoder *e, laz_symbol_model *m, uint32_t s)
{
    const uint32_t *dist = m->dist.data();
    if (s + 1 == m->n) {
        uint32_t x = dist[s] * (e->length >> 15);
        laz_enc_add(e, x);
        e->length -= x;
    } else {
        e->length >>= 15;
        uint32_t x = dist[s] * e->length;
        laz_enc_add(e, x);
        e->length = dist[s + 1] * e->length - x;
    }
    laz_enc_renorm(e);
    laz_symbol_count(m, s);
}

inline void laz_enc_bit(laz_encoder *e, laz_bit_model *b, uint32_t bit)
{
    uint32_t x = b->p0 * (e->length >> 13);
    if (bit == 0) {
        e->length = x;
        b->c0++;
    } else {
        laz_enc_add(e, x);
        e->length -= x;
    }
    laz_enc_renorm(e);
    if (--b->until == 0) laz_bit_update(b);
}

void laz_enc_bits(laz_encoder *e, unsigned k, uint32_t v);
inline void laz_enc_u32(laz_encoder *e, uint32_t v)
{
    laz_enc_bits(e, 16, v & 0xFFFF);
    laz_enc_bits(e, 16, v >> 16);
}
inline void laz_enc_u64(laz_encoder *e, uint64_t v)
{
    laz_enc_u32(e, (uint32_t)v);
    laz_enc_u32(e, (uint32_t)(v >> 32));
}

// Finishes the stream so that a decoder of every symbol reads exactly its
// bytes; the encoder's output is complete afterwards.
void laz_enc_done(laz_encoder *e);

// ---- the integer compressor ----

struct laz_intc {
    unsigned bits = 0, contexts = 0, corr_bits = 0;
    int64_t corr_range = 0, corr_min = 0, corr_max = 0;
    unsigned k = 0;  // of the last value coded: a context for the next field
    std::vector<laz_symbol_model> mk;
    laz_bit_model m0;
    laz_symbol_model mc[33];  // by k, 1..corr_bits
};

void laz_intc_init(laz_intc *c, unsigned bits, unsigned contexts);
int32_t laz_intc_decode(laz_intc *c, laz_decoder *d, int32_t pred, unsigned ctx);
void laz_intc_encode(laz_intc *c, laz_encoder *e, int32_t pred, int32_t real, unsigned ctx);

// ---- shared helpers of the point items ----

// Not the median of the last five values but the format's own cheap
// approximation of it, which the coder has to follow step by step.
struct laz_median5 {
    int32_t v[5] = {0, 0, 0, 0, 0};
    bool high = true;
};

void laz_median_add(laz_median5 *m, int32_t x);
inline int32_t laz_median(const laz_median5 &m) { return m.v[2]; }

extern const uint8_t laz_map8[8][8];       // POINT10: return number, number of returns -> 0..15
extern const uint8_t laz_map6ctx[16][16];  // POINT14: -> 0..5

inline unsigned laz_kctx(unsigned k, unsigned cap) { return k < cap ? (k & ~1u) : cap; }

// Folds the 32-bit wrapping difference a - b into an int32.
inline int32_t laz_wrap_sub(int32_t a, int32_t b) { return (int32_t)((uint32_t)a - (uint32_t)b); }
inline int32_t laz_wrap_add(int32_t a, int32_t b) { return (int32_t)((uint32_t)a + (uint32_t)b); }
inline int32_t laz_wrap_mul(int32_t a, int32_t b) { return (int32_t)((uint32_t)a * (uint32_t)b); }
