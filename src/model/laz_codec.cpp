// The range coder, its models and the integer compressor of LAZ.
#include "model/laz_codec.h"

#include <cstring>

// ---- models ----

// Entry t: the largest symbol whose dist is at most t << shift, so a value
// v decodes to a symbol from entry v >> shift to the one after it. The last
// entries are the last symbol, where values beyond 2^15 land.
static void symbol_table(laz_symbol_model *m)
{
    // The dist values never fall from one symbol to the next, so s need not restart for each entry
    // and one pass over the symbols fills the table.
    uint32_t top = (uint32_t)m->table.size() - 2, s = 0;
    for (uint32_t t = 0; t <= top; t++) {
        while (s + 1 < m->n && m->dist[s + 1] <= (t << m->shift)) s++;
        m->table[t] = (uint16_t)s;
    }
    m->table[top + 1] = (uint16_t)(m->n - 1);
}

void laz_symbol_init(laz_symbol_model *m, uint32_t n)
{
    // A table is kept above 16 symbols. For n = 33, bits is 6, the shift is 9 and the table has 66
    // entries; n = 256 gives 8, 7 and 258.
    m->n = n;
    m->count.assign(n, 1);
    m->dist.assign(n, 0);
    unsigned bits = 0;
    while (bits < 10 && (1u << bits) < n) bits++;
    m->shift = 15 - bits;
    if (n > 16) m->table.assign((1u << bits) + 2, 0);
    else m->table.clear();
    // With a total of 0 and a cycle of n, the update below brings the total to n, the sum of the
    // counts just set to 1. The update also changes the cycle, so the real first one is set after
    // it, 19 symbols for n = 33.
    m->total = 0;
    m->cycle = n;
    laz_symbol_update(m);
    m->cycle = m->until = (n + 6) >> 1;
}

void laz_symbol_update(laz_symbol_model *m)
{
    // The total is moved on by a whole cycle, not summed, so it agrees with the counts when one
    // count was raised for each symbol of that cycle.
    m->total += m->cycle;
    if (m->total > (1u << 15)) {
        uint32_t sum = 0;
        for (uint32_t &c : m->count) {
            // Rounding up keeps a count of 1 at 1. A count of 0 would leave its symbol no share of
            // the range and make it impossible to code.
            c = (c + 1) >> 1;
            sum += c;
        }
        m->total = sum;
    }
    // The product of scale and acc stays within 2^31, so it fits 32 bits, and dist is a 15-bit
    // fraction. Four symbols counted once each get 0, 8192, 16384 and 24576.
    uint32_t scale = 0x80000000u / m->total, acc = 0;
    for (uint32_t s = 0; s < m->n; s++) {
        m->dist[s] = (scale * acc) >> 16;
        acc += m->count[s];
    }
    if (!m->table.empty()) symbol_table(m);
    // Updates grow rarer as the model settles: for n = 33 the cycles run 19, 23, 28, 35 and so on
    // up to 312. Encoder and decoder must follow the same schedule, or their models part.
    m->cycle = (5 * m->cycle) >> 2;
    if (m->cycle > (m->n + 6) * 8) m->cycle = (m->n + 6) * 8;
    m->until = m->cycle;
}

void laz_bit_update(laz_bit_model *b)
{
    b->cnt += b->cycle;
    if (b->cnt > 8192) {
        // Halving can make the two counts equal, as 8194 and 8193 both become 4097. The total is
        // then raised by one, or p0 would reach 8192, the whole 13-bit range, and a 1 could not be
        // coded.
        b->cnt = (b->cnt + 1) >> 1;
        b->c0 = (b->c0 + 1) >> 1;
        if (b->c0 == b->cnt) b->cnt++;
    }
    b->p0 = (b->c0 * (0x80000000u / b->cnt)) >> 18;
    b->cycle = (5 * b->cycle) >> 2;
    if (b->cycle > 64) b->cycle = 64;
    b->until = b->cycle;
}

// ---- decoder ----

void laz_dec_init(laz_decoder *d, const uint8_t *data, size_t n)
{
    d->p = data;
    d->end = data + n;
    // The flags and pointers are set before the first bytes are fetched. The first byte ends up
    // highest: 01 02 03 04 gives 0x01020304.
    d->overrun = d->bad = false;
    d->value = 0;
    for (int i = 0; i < 4; i++) d->value = (d->value << 8) | laz_dec_byte(d);
    d->length = 0xFFFFFFFFu;
}

uint32_t laz_dec_bits(laz_decoder *d, unsigned k)
{
    // A shift by many bits would leave too little of length to divide by, so 24 bits are read as
    // 16 and then 8. The low half is read in a statement of its own because the operands of | have
    // no fixed order.
    if (k > 19) {
        uint32_t lo = laz_dec_bits(d, 16);
        return lo | (laz_dec_bits(d, k - 16) << 16);
    }
    d->length >>= k;
    uint32_t v = d->value / d->length;
    d->value -= v * d->length;
    laz_dec_renorm(d);
    // The encoder adds v * length with v below 2^k, so a larger quotient cannot come from its
    // output. The fault is noted and decoding goes on; the caller has to look at bad.
    if (v >> k) d->bad = true;
    return v;
}

// ---- encoder ----

void laz_enc_init(laz_encoder *e)
{
    e->out.clear();
    e->base = 0;
    e->length = 0xFFFFFFFFu;
}

void laz_enc_carry(laz_encoder *e)
{
    // A carry out of base belongs to bytes already written. It turns trailing FF bytes to 00 and
    // raises the byte before them: 12 FF FF becomes 13 00 00.
    size_t i = e->out.size();
    while (i > 0 && e->out[i - 1] == 0xFF) e->out[--i] = 0;
    if (i > 0) e->out[i - 1]++;
}

void laz_enc_bits(laz_encoder *e, unsigned k, uint32_t v)
{
    // The low 16 bits go first, as laz_dec_bits reads them.
    if (k > 19) {
        laz_enc_bits(e, 16, v & 0xFFFF);
        v >>= 16;
        k -= 16;
    }
    e->length >>= k;
    laz_enc_add(e, v * e->length);
    laz_enc_renorm(e);
}

void laz_enc_done(laz_encoder *e)
{
    // A value inside the last interval is chosen and length is cut down, so that renormalising
    // pushes the deciding bytes out. The zeros after them feed the decoder, which holds four bytes
    // at a time and so reads ahead.
    bool one = e->length > 2 * (1u << 24);
    if (one) {
        laz_enc_add(e, 1u << 24);
        e->length = 1u << 23;
    } else {
        laz_enc_add(e, 1u << 23);
        e->length = 1u << 15;
    }
    laz_enc_renorm(e);
    e->out.push_back(0);
    e->out.push_back(0);
    if (one) e->out.push_back(0);
}

// ---- the integer compressor ----

void laz_intc_init(laz_intc *c, unsigned bits, unsigned contexts)
{
    c->bits = bits;
    c->contexts = contexts;
    // For 8 bits the range is 256 and correctors run from -128 to 127. A range of 0 marks full
    // 32-bit values, where the arithmetic wraps by itself.
    if (bits >= 1 && bits <= 31) {
        c->corr_bits = bits;
        c->corr_range = (int64_t)1 << bits;
        c->corr_min = -((int64_t)1 << (bits - 1));
        c->corr_max = ((int64_t)1 << (bits - 1)) - 1;
    } else {
        c->corr_bits = 32;
        c->corr_range = 0;
        c->corr_min = INT32_MIN;
        c->corr_max = INT32_MAX;
    }
    c->k = 0;
    c->mk.resize(contexts);
    for (laz_symbol_model &m : c->mk) laz_symbol_init(&m, c->corr_bits + 1);
    c->m0 = laz_bit_model{};
    // The corrector models are made when first used: most values of a
    // chunk need only a few sizes of corrector.
    laz_symbol_forget(c->mc, 33);
}

// Above 8 bits the model covers the top 8 and the rest are stored as raw bits. Both directions
// size their models here, so that they agree.
static inline uint32_t corrector_symbols(unsigned k) { return k <= 8 ? 1u << k : 256u; }

int32_t laz_intc_decode(laz_intc *c, laz_decoder *d, int32_t pred, unsigned ctx)
{
    // Class k names the size of the corrector: 0 holds 0 and 1, 1 holds -1 and 2, 2 holds -3, -2,
    // 3 and 4. Class 32 holds the smallest 32-bit integer alone and needs no further bits.
    unsigned k = laz_dec_symbol(d, &c->mk[ctx]);
    c->k = k;
    int64_t corr;
    if (k == 0) {
        corr = laz_dec_bit(d, &c->m0);
    } else if (k < 32) {
        laz_symbol_model *mc = laz_symbol_ready(&c->mc[k], corrector_symbols(k));
        uint32_t u = laz_dec_symbol(d, mc);
        if (k > 8) u = (u << (k - 8)) | laz_dec_bits(d, k - 8);
        if (u >= (1u << (k - 1))) corr = (int64_t)u + 1;
        else corr = (int64_t)u - (int64_t)((1ull << k) - 1);
    } else {
        corr = c->corr_min;
    }
    if (c->bits >= 32 || c->bits == 0) return laz_wrap_add(pred, (int32_t)(uint32_t)corr);
    // The sum is folded back into the range, undoing the fold in laz_intc_encode. With 8 bits,
    // going from 250 to 4 is a difference of -246, coded as 10; here 250 + 10 = 260 becomes 4.
    int64_t real = (int64_t)pred + corr;
    if (real < 0) real += c->corr_range;
    else if (real >= c->corr_range) real -= c->corr_range;
    return (int32_t)real;
}

void laz_intc_encode(laz_intc *c, laz_encoder *e, int32_t pred, int32_t real, unsigned ctx)
{
    int32_t corr = laz_wrap_sub(real, pred);
    if (c->corr_range) {
        if (corr < c->corr_min) corr = (int32_t)(corr + c->corr_range);
        else if (corr > c->corr_max) corr = (int32_t)(corr - c->corr_range);
    }
    unsigned k = 0;
    if (corr != 0 && corr != 1) {
        uint32_t mag = corr <= 0 ? 0u - (uint32_t)corr : (uint32_t)corr - 1;
        while (k < 32 && (mag >> k)) k++;
    }
    c->k = k;
    laz_enc_symbol(e, &c->mk[ctx], k);
    if (k == 0) {
        laz_enc_bit(e, &c->m0, (uint32_t)corr);
    } else if (k < 32) {
        // A corrector of 1000 has k = 10 and u = 999, sent as 249 through the model and 3 as two
        // raw bits. The decoder joins them to 999, which is at least 512, and adds 1.
        uint32_t u = corr > 0 ? (uint32_t)corr - 1 : (uint32_t)((int64_t)corr + (int64_t)((1ull << k) - 1));
        laz_symbol_model *mc = laz_symbol_ready(&c->mc[k], corrector_symbols(k));
        if (k <= 8) {
            laz_enc_symbol(e, mc, u);
        } else {
            unsigned r = k - 8;
            laz_enc_symbol(e, mc, u >> r);
            laz_enc_bits(e, r, u & ((1u << r) - 1));
        }
    }
}

// ---- shared helpers ----

void laz_median_add(laz_median5 *m, int32_t x)
{
    // The five values stay sorted with the median in v[2], and high says which end gives way. The
    // flag flips when x does not fall on the far side of the median: 1 2 3 4 5 with high set takes
    // 3 and becomes 1 2 3 3 4 with high cleared.
    int32_t *v = m->v;
    if (m->high) {
        if (x < v[2]) {
            v[4] = v[3];
            v[3] = v[2];
            if (x < v[0]) {
                v[2] = v[1];
                v[1] = v[0];
                v[0] = x;
            } else if (x < v[1]) {
                v[2] = v[1];
                v[1] = x;
            } else {
                v[2] = x;
            }
        } else {
            if (x < v[3]) {
                v[4] = v[3];
                v[3] = x;
            } else {
                v[4] = x;
            }
            m->high = false;
        }
    } else {
        if (v[2] < x) {
            v[0] = v[1];
            v[1] = v[2];
            if (v[4] < x) {
                v[2] = v[3];
                v[3] = v[4];
                v[4] = x;
            } else if (v[3] < x) {
                v[2] = v[3];
                v[3] = x;
            } else {
                v[2] = x;
            }
        } else {
            if (v[1] < x) {
                v[0] = v[1];
                v[1] = x;
            } else {
                v[0] = x;
            }
            m->high = true;
        }
    }
}

const uint8_t laz_map8[8][8] = {
    {15, 14, 13, 12, 11, 10, 9, 8},    {14, 0, 1, 3, 6, 10, 10, 9},      {13, 1, 2, 4, 7, 11, 11, 10},
    {12, 3, 4, 5, 8, 12, 12, 11},      {11, 6, 7, 8, 9, 13, 13, 12},     {10, 10, 11, 12, 13, 14, 14, 13},
    {9, 10, 11, 12, 13, 14, 15, 14},   {8, 9, 10, 11, 12, 13, 14, 15},
};

const uint8_t laz_map6ctx[16][16] = {
    {0, 1, 2, 3, 4, 5, 3, 4, 4, 5, 5, 5, 5, 5, 5, 5}, {1, 0, 1, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3},
    {2, 1, 2, 4, 4, 4, 4, 4, 4, 4, 4, 3, 3, 3, 3, 3}, {3, 3, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4},
    {4, 3, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}, {5, 3, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4},
    {3, 3, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4}, {4, 3, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4},
    {4, 3, 4, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4}, {5, 3, 4, 4, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4},
    {5, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4}, {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 4, 4, 4},
    {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 4, 4}, {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 4},
    {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5}, {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5},
};
