// The point items of LAZ: how each part of a LAS point record is predicted
// from the points before it and coded, and how a chunk of records is
// decoded from, or encoded into, its bytes.
//
// Two families share the field coders declared here. Formats 0 to 5 code a
// chunk point by point into one stream (POINT10, GPSTIME11, RGB12,
// WAVEPACKET13 and BYTE, version 2). Formats 6 to 10 code each field into a
// layer of its own, with a state per scanner channel (POINT14, RGB14,
// RGBNIR14, WAVEPACKET14 and BYTE14, versions 3 and 4), so that a field that
// never changes in a chunk costs nothing.
//
// A chunk coder keeps its models between chunks only to reuse their storage:
// every chunk starts from fresh models, so each thread decoding chunks has a
// coder of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "model/laz_codec.h"

enum : uint16_t {
    LAZ_BYTE = 0,
    LAZ_POINT10 = 6,
    LAZ_GPSTIME11 = 7,
    LAZ_RGB12 = 8,
    LAZ_WAVEPACKET13 = 9,
    LAZ_POINT14 = 10,
    LAZ_RGB14 = 11,
    LAZ_RGBNIR14 = 12,
    LAZ_WAVEPACKET14 = 13,
    LAZ_BYTE14 = 14,
};

struct laz_item {
    uint16_t type = 0, size = 0, version = 0;
};

// The standard item list of a point format (0..10) with `extra` bytes after
// its base record, as writers give it.
std::vector<laz_item> laz_items_for(int format, unsigned extra);

// The reason the list cannot code records of `length` bytes of `format`
// with `compressor` (2 point-wise, 3 layered), or nullptr. Lists that say
// which item versions this coder lacks are refused here.
const char *laz_items_check(const std::vector<laz_item> &items, int format, uint16_t length, int compressor);

// ---- chunks ----

struct laz_chunk_coder;
struct laz_chunk_coder_free {
    void operator()(laz_chunk_coder *c) const;
};
using laz_chunk_coder_ptr = std::unique_ptr<laz_chunk_coder, laz_chunk_coder_free>;

// A coder for chunks of records of `length` bytes with these (checked)
// items; `layered` for compressor 3.
laz_chunk_coder_ptr laz_chunk_coder_new(const std::vector<laz_item> &items, uint16_t length, bool layered);

// Decodes `count` records from the chunk at data[0 .. n) into out
// (count * length bytes). *used is set to the bytes the chunk took, which
// is how a chunk is found after one whose size is not known. Returns
// nullptr, or what is wrong with the chunk (nothing of out is then to be
// trusted).
const char *laz_chunk_decode(laz_chunk_coder *c, const uint8_t *data, size_t n, uint32_t count, uint8_t *out,
                             size_t *used);

// Appends the chunk coding `count` (>= 1) records to out.
void laz_chunk_encode(laz_chunk_coder *c, const uint8_t *records, uint32_t count, std::vector<uint8_t> *out);

// ---- field coders shared by both families ----

// GPS time as the 64-bit pattern of its double, following up to four
// interleaved sequences. `layered` selects POINT14's symbol numbering, where
// an unchanged time needs no symbol.
struct laz_gps {
    bool layered = false;
    int64_t times[4] = {0, 0, 0, 0};
    int32_t diffs[4] = {0, 0, 0, 0};
    int32_t extreme[4] = {0, 0, 0, 0};
    unsigned last = 0, next = 0;
    laz_symbol_model multi, zero;
    laz_intc ic;
};
void laz_gps_init(laz_gps *g, bool layered, int64_t first);
int64_t laz_gps_decode(laz_gps *g, laz_decoder *d);
void laz_gps_encode(laz_gps *g, laz_encoder *e, int64_t t);

// RGB: the models of one colour, coded against a last colour that layered
// items may keep elsewhere.
struct laz_rgb_models {
    laz_symbol_model used, d[6];
};
void laz_rgb_init(laz_rgb_models *m);
void laz_rgb_decode(laz_rgb_models *m, laz_decoder *d, uint16_t last[3]);
// The 7-bit symbol coded; 0 when the colour equals `last`, grey or not.
uint32_t laz_rgb_encode(laz_rgb_models *m, laz_encoder *e, uint16_t last[3], const uint16_t rgb[3]);

// Wave packet descriptors (29 bytes): the models of one state, the last
// packet kept apart for the same reason.
struct laz_wave_models {
    int32_t last_diff = 0;
    uint32_t last_sym = 0;
    laz_symbol_model index, offset[4];
    laz_intc ic_offset, ic_size, ic_point, ic_xyz;
};
void laz_wave_init(laz_wave_models *m);
void laz_wave_decode(laz_wave_models *m, laz_decoder *d, uint8_t last[29]);
// Whether the packet differed from `last`.
bool laz_wave_encode(laz_wave_models *m, laz_encoder *e, uint8_t last[29], const uint8_t packet[29]);
