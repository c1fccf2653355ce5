// LAZ files: a LAS file whose point records are compressed in chunks, with
// a "laszip encoded" VLR saying how, and a chunk table after the chunks.
//
// Both directions work on whole files in memory: a LAZ file becomes the
// LAS file it stands for (the same header, VLRs and EVLRs, the records
// exactly as an uncompressed file holds them), and a LAS file becomes LAZ.
// Chunks are independent, so both code them on both cores. Any fault of a
// file gives a message naming the file and, where it lies in one, the chunk;
// nothing is returned then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/laz_items.h"

// Bytes whose growth leaves them unset: decoded records are written once,
// on both cores, so zeroing hundreds of megabytes first on one would only
// cost time.
template <class T> struct laz_uninit_alloc : std::allocator<T> {
    template <class U> struct rebind {
        using other = laz_uninit_alloc<U>;
    };
    laz_uninit_alloc() = default;
    template <class U> laz_uninit_alloc(const laz_uninit_alloc<U> &) {}
    template <class U> void construct(U *p) { ::new ((void *)p) U; }
    template <class U, class... A> void construct(U *p, A &&...a) { ::new ((void *)p) U(std::forward<A>(a)...); }
};
using laz_bytes = std::vector<uint8_t, laz_uninit_alloc<uint8_t>>;

// The LASzip VLR's payload.
struct laz_vlr {
    uint16_t compressor = 0, coder = 0;
    uint8_t major = 0, minor = 0;
    uint16_t revision = 0;
    uint32_t options = 0;
    uint32_t chunk_size = 0;  // LAZ_VARIABLE_CHUNKS: counts in the chunk table
    std::vector<laz_item> items;
};

constexpr uint32_t LAZ_VARIABLE_CHUNKS = 0xFFFFFFFFu;
constexpr uint32_t LAZ_CHUNK_POINTS = 50000;  // what writers use and this one writes

// Whether the LAS file at data holds compressed points: its point format
// byte has bit 7 or 6 set, or a VLR says "laszip encoded".
bool laz_is_compressed(const uint8_t *data, size_t n);

// Decodes the LAZ file data[0 .. n), called `file` in messages, into the
// LAS file it stands for, on `threads` threads (1 or 2). The LASzip VLR is
// left out and the point format byte made plain; the rest of the header,
// the other VLRs and the EVLRs stay as they are, their offsets moved.
// false with *error set when the file cannot be decoded.
bool laz_to_las(const uint8_t *data, size_t n, const char *file, unsigned threads, std::vector<uint8_t> *las,
                std::string *error);
bool laz_to_las(const uint8_t *data, size_t n, const char *file, unsigned threads, laz_bytes *las,
                std::string *error);

// Only the records: count * record length bytes, and the format and length.
struct laz_points {
    int format = 0;
    uint16_t length = 0;
    uint64_t count = 0;
    laz_vlr vlr;
    laz_bytes records;
};
bool laz_decode_points(const uint8_t *data, size_t n, const char *file, unsigned threads, laz_points *points,
                       std::string *error);

// Compresses the LAS file data[0 .. n) (header, VLRs, records, EVLRs) into
// LAZ with fixed chunks of `chunk` points: the same header with the format
// byte marked, its VLRs (an old LASzip VLR replaced by the new one, which
// comes last) and EVLRs, offsets moved. Formats 0 to 10 with any extra bytes.
bool laz_from_las(const uint8_t *data, size_t n, const char *file, std::vector<uint8_t> *laz, std::string *error,
                  uint32_t chunk = LAZ_CHUNK_POINTS, unsigned threads = 2);

// The chunk table's stream alone, as it follows the table's two words.
std::vector<uint8_t> laz_chunk_table_encode(const std::vector<uint32_t> &points, const std::vector<uint32_t> &bytes,
                                            bool variable);
