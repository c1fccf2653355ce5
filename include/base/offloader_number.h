// Number conversion in place, for loaders that parse large text files where
// they lie in memory. Each function recognises only the plain decimal forms
// it can convert exactly as strtof, strtod or strtol would, and returns null
// for everything else ('+', hexadecimal, octal, inf, nan, long digit runs),
// which the caller then converts with the C library. They read up to eight
// bytes past the number's first digit, so the buffer needs that many readable
// bytes after its last line. `end` bounds the longer floats; the byte at
// `end` must not continue a number (a line feed, say).
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <type_traits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

// Blanks that strtof and strtol skip inside a line; carriage return, line
// feed and NUL end it.
inline const char *off_skip_blanks(const char *p)
{
    while (*p == ' ' || *p == '\t' || *p == '\v' || *p == '\f') p++;
    return p;
}

inline bool off_is_digit(char c) { return c >= '0' && c <= '9'; }

// Past the blanks strtod skips before a number, up to a line feed.
inline const char *off_number_start(const char *p)
{
    while (*p == ' ' || *p == '\t' || *p == '\v' || *p == '\f' || *p == '\r') p++;
    return p;
}

// Whether the number at p is spelt as an infinity or a NaN (strtod's "inf",
// "infinity", "nan", "nan(...)" in any case, signed or not) rather than in
// digits, which become infinite only by overflowing: the messages of the
// readers tell the two apart.
inline bool off_spells_non_finite(const char *p)
{
    p = off_number_start(p);
    p += *p == '-' || *p == '+';
    char c = (char)(*p | 0x20);
    return c == 'i' || c == 'n';
}

// How the OFF and point text readers begin the message for a coordinate
// whose number (at p) gives no finite float.
inline const char *off_unfit_coordinate(const char *p)
{
    return off_spells_non_finite(p) ? "Coordinate not finite" : "Value out of range for float";
}

// Up to eight decimal digits at p, eight bytes at a time: returns how many
// there are (8 when there may be more) and their value. Bytes past the first
// non-digit do not matter: they only ever carry or borrow into higher bytes.
inline int off_eight_digits(const char *p, uint64_t &value)
{
    uint64_t x;
    memcpy(&x, p, sizeof x);
    uint64_t t = x - 0x3030303030303030ull;
    uint64_t other = (t | (t + 0x7676767676767676ull)) & 0x8080808080808080ull;
    int len = other ? __builtin_ctzll(other) / 8 : 8;
    if (!len) return value = 0, 0;
    t <<= 64 - 8 * len;  // the digits move up, zeros fill in as leading digits
    t = t * 10 + (t >> 8);
    t = (((t & 0x000000ff000000ffull) * (100 + (1000000ull << 32))) +
         (((t >> 16) & 0x000000ff000000ffull) * (1 + (10000ull << 32)))) >>
        32;
    value = (uint32_t)t;
    return len;
}

// Plain decimal numbers only ("-12.5", ".5", "1e-3"), as float or double;
// null for anything the reference conversion must decide. `end` bounds a
// block ending in '\n'.
//
// Most numbers are short fixed-point decimals: their digits make an integer
// below 10^14, exact in a double, and the quotient by a power of ten up to
// 10^7 is rounded once, to double. That is the correctly rounded double. The
// float is that double rounded again, which is correctly rounded unless the
// double lies exactly half way between two floats; those, and the floats
// beyond the normal range, go on with the rest. Exponents and long digit runs
// go to from_chars, which rounds as strtof and strtod do.
template <class T> [[gnu::always_inline]] inline const char *off_fast_real(const char *p, const char *end, T &f)
{
    static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>);
    static constexpr double pow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7};
    static constexpr uint64_t pow10i[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};
    p = off_skip_blanks(p);
    const char *q = p + (*p == '-');
    uint64_t whole, frac = 0;
    int wl = off_eight_digits(q, whole), fl = 0;
    const char *d = q + wl;
    if (*d == '.') {
        fl = off_eight_digits(d + 1, frac);
        d += 1 + fl;
    }
    if (wl + fl > 0 && wl < 8 && fl < 8 && *d != 'e' && *d != 'E' && *d != 'x' && *d != 'X') {
        double v = (double)(whole * pow10i[fl] + frac);
        if (fl) v /= pow10[fl];  // the division costs more than the rest; by 1 it changes nothing
        bool once = true;  // rounding v to T rounds the decimal correctly
        if constexpr (std::is_same_v<T, float>) {
            uint64_t bits;
            memcpy(&bits, &v, sizeof bits);
            bool half = (bits & 0x1fffffff) == 0x10000000;
            once = v == 0 || (!half && v >= 0x1p-126 && v < 0x1p127);
        }
        if (once) {
            f = (T)(*p == '-' ? -v : v);
            return d;
        }
    }
    if (!off_is_digit(*q) && *q != '.') return nullptr;
    auto [e, ec] = std::from_chars(p, end, f, std::chars_format::general);
    if (ec != std::errc() || *e == 'x' || *e == 'X') return nullptr;
    return e;
}

// Plain decimal integers only; null for '+', octal, hexadecimal, long digit runs.
inline const char *off_fast_int(const char *p, long &v)
{
    p = off_skip_blanks(p);
    bool neg = *p == '-';
    p += neg;
    if (*p == '0') {
        if (off_is_digit(p[1]) || p[1] == 'x' || p[1] == 'X') return nullptr;
        v = 0;
        return p + 1;
    }
    uint64_t x;
    int len = off_eight_digits(p, x);
    if (!len) return nullptr;
    p += len;
    if (len == 8)
        while (off_is_digit(*p)) {
            if (++len > 18) return nullptr;
            x = x * 10 + (uint64_t)(*p++ - '0');
        }
    v = neg ? -(long)x : (long)x;
    return p;
}

// A colour of one to three decimal digits at p, which a reader of whole
// numbers would clamp to 255 alike: the byte past the digits, or null when p
// holds no digit or a fourth one follows. What follows is the caller's to
// judge. The digits are told apart without branches, since their count
// varies from point to point and would be mispredicted; up to three bytes
// past the first digit are read, so the data must be followed by the zeros
// after the buffer.
inline const char *off_fast_byte(const char *p, uint8_t &b)
{
    unsigned d0 = (unsigned char)p[0] - '0';
    if (d0 >= 10) return nullptr;
    unsigned d1 = (unsigned char)p[1] - '0', d2 = (unsigned char)p[2] - '0';
    bool two = d1 < 10, three = two && d2 < 10;
    unsigned v = three ? d0 * 100 + d1 * 10 + d2 : two ? d0 * 10 + d1 : d0;
    const char *q = p + 1 + two + three;
    if (off_is_digit(*q)) return nullptr;
    b = (uint8_t)(v < 255 ? v : 255);
    return q;
}

// Line feeds in [p, end), sixteen bytes at a time.
inline size_t off_count_lines(const char *p, const char *end)
{
    size_t n = 0;
#ifdef __SSE2__
    const __m128i nl = _mm_set1_epi8('\n'), zero = _mm_setzero_si128();
    while (end - p >= 16) {
        // Byte counters would overflow after 255 rounds.
        size_t rounds = std::min<size_t>((size_t)(end - p) / 16, 255);
        __m128i acc = zero;
        for (size_t r = 0; r < rounds; r++, p += 16)
            acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i *)p), nl));
        __m128i sum = _mm_sad_epu8(acc, zero);
        n += (size_t)_mm_cvtsi128_si32(sum) + (size_t)_mm_extract_epi16(sum, 4);
    }
#endif
    for (; p < end; p++) n += *p == '\n';
    return n;
}
