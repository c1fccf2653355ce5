// The layered chunk of formats 6 to 10: POINT14 with its scanner-channel
// contexts, and RGB14, RGBNIR14, WAVEPACKET14 and BYTE14 following the
// context POINT14 hands them. laz_items.h's chunk coder is the way in; this
// is its half for compressor 3.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "model/laz_items.h"

struct laz_layered;
struct laz_layered_free {
    void operator()(laz_layered *c) const;
};
using laz_layered_ptr = std::unique_ptr<laz_layered, laz_layered_free>;

laz_layered_ptr laz_layered_new(const std::vector<laz_item> &items, uint16_t length);
const char *laz_layered_decode(laz_layered *c, const uint8_t *data, size_t n, uint32_t count, uint8_t *out,
                               size_t *used);
void laz_layered_encode(laz_layered *c, const uint8_t *records, uint32_t count, std::vector<uint8_t> *out);
