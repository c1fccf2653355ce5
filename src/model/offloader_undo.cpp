// A model's edit history: steps of changed elements with their other values.
#include "model/offloader_undo.h"

#include <cstring>
#include <deque>
#include <vector>

#include "base/orkal.h"

namespace {

// Changed elements of one array of `size`-byte elements, with the values
// that are not the model's: sparse (indices) or dense (a bitmap), whichever
// is smaller.
struct changes {
    size_t size = 0;
    bool dense = false;
    std::vector<uint32_t> index;
    std::vector<unsigned char> bitmap;
    std::vector<unsigned char> values;

    size_t bytes() const { return index.size() * 4 + bitmap.size() + values.size(); }
    bool empty() const { return values.empty(); }
};

// Compares `before` with the model's elements (elem(i) points to element i).
template <class Elem> changes diff(const unsigned char *before, uint32_t count, size_t size, Elem elem)
{
    changes c;
    c.size = size;
    for (uint32_t i = 0; i < count; i++)
        if (memcmp(before + (size_t)i * size, elem(i), size)) c.index.push_back(i);
    if (c.index.empty()) return c;
    for (uint32_t i : c.index) c.values.insert(c.values.end(), before + (size_t)i * size, before + (size_t)(i + 1) * size);
    if ((size_t)count / 8 + 1 < c.index.size() * 4) {
        c.dense = true;
        c.bitmap.assign((size_t)count / 8 + 1, 0);
        for (uint32_t i : c.index) rk_bit_set(c.bitmap.data(), i);
        c.index.clear();
        c.index.shrink_to_fit();
    }
    return c;
}

template <class Elem> void swap_in(changes &c, uint32_t count, Elem elem)
{
    size_t k = 0;
    auto one = [&](uint32_t i) {
        unsigned char *e = (unsigned char *)elem(i), tmp[16];
        memcpy(tmp, e, c.size);
        memcpy(e, &c.values[k * c.size], c.size);
        memcpy(&c.values[k * c.size], tmp, c.size);
        k++;
    };
    if (c.dense) {
        for (uint32_t i = 0; i < count; i++)
            if (rk_bit(c.bitmap.data(), i)) one(i);
    } else {
        for (uint32_t i : c.index) one(i);
    }
}

// The bits of a vertex set an edit changed, with their other values: each
// changed byte keeps a mask of its changed bits and those bits' values, so
// that undoing touches no bit the edit left alone.
struct bit_changes {
    std::vector<uint32_t> index;       // changed bytes
    std::vector<unsigned char> masks;  // their changed bits
    std::vector<unsigned char> bits;   // the values of those bits that are not the model's

    size_t bytes() const { return index.size() * 4 + masks.size() + bits.size(); }
    bool empty() const { return index.empty(); }
};

bit_changes diff_bits(const unsigned char *before, const unsigned char *now, size_t count)
{
    bit_changes c;
    for (size_t i = 0; i < count; i++) {
        const unsigned char mask = (unsigned char)(before[i] ^ now[i]);
        if (!mask) continue;
        c.index.push_back((uint32_t)i);
        c.masks.push_back(mask);
        c.bits.push_back((unsigned char)(before[i] & mask));
    }
    return c;
}

void swap_bits(bit_changes &c, unsigned char *set)
{
    for (size_t k = 0; k < c.index.size(); k++) {
        unsigned char &b = set[c.index[k]];
        const unsigned char mask = c.masks[k], now = (unsigned char)(b & mask);
        b = (unsigned char)((b & ~mask) | c.bits[k]);
        c.bits[k] = now;
    }
}

// A whole marked set: marks are made between edits without a step of their
// own, so a step brings back the set its edit found, never a blend of it
// with marks made later. Kept as indices or as the bitmap, whichever is
// smaller.
struct whole_set {
    bool kept = false, dense = false;
    std::vector<uint32_t> index;
    std::vector<unsigned char> bitmap;

    size_t bytes() const { return index.size() * 4 + bitmap.size(); }
};

whole_set copy_set(const unsigned char *set, uint32_t nv)
{
    whole_set w;
    w.kept = true;
    for (uint32_t i = 0; i < nv; i++)
        if (rk_bit(set, i)) w.index.push_back(i);
    if (rk_bitset_bytes(nv) < w.index.size() * 4) {
        w.dense = true;
        w.bitmap.assign(set, set + rk_bitset_bytes(nv));
        std::vector<uint32_t>().swap(w.index);
    }
    return w;
}

void restore_set(const whole_set &w, unsigned char *set, uint32_t nv)
{
    if (w.dense) {
        memcpy(set, w.bitmap.data(), rk_bitset_bytes(nv));
        return;
    }
    memset(set, 0, rk_bitset_bytes(nv));
    for (uint32_t i : w.index) rk_bit_set(set, i);
}

void swap_set(whole_set &w, unsigned char *set, uint32_t nv)
{
    whole_set now = copy_set(set, nv);
    restore_set(w, set, nv);
    w = std::move(now);
}

// The flags an edit may change: a recolouring makes the model coloured.
// Everything else in the word (how it is drawn, its normals, whether it is
// listed) is left to what was done since.
constexpr uint32_t EDIT_FLAGS = MODEL_COLORS;

struct step {
    changes colours;
    bit_changes deleted;
    whole_set marked;
    bool hasTransform = false, hasPoints = false;
    rk_affine transform;
    float points[RK_MAX_SAVED_POINTS][3];
    uint32_t flagMask = 0;  // the EDIT_FLAGS the edit changed
    uint32_t flags = 0;     // their other values
    size_t bytes() const { return sizeof(step) + colours.bytes() + deleted.bytes() + marked.bytes(); }
};

} // namespace

struct rk_undo {
    // Snapshot of the edit under way.
    bool open = false;
    std::vector<unsigned char> colours, deleted, marked;
    rk_affine transform;
    float points[RK_MAX_SAVED_POINTS][3];
    uint32_t flags = 0;
    std::deque<step> undo, redo;  // oldest first
    size_t bytes = 0;
};

namespace {

const unsigned char *colour_of(const rk_model *m, uint32_t i) { return &m->v[i].r; }

rk_undo *history(rk_model *m)
{
    if (!m->undo) m->undo = new rk_undo;
    return m->undo;
}

void apply(rk_model *m, step &s)
{
    if (m->v) swap_in(s.colours, m->nv, [m](uint32_t i) { return &m->v[i].r; });
    if (m->dv) swap_bits(s.deleted, m->dv);
    if (m->mv && s.marked.kept) swap_set(s.marked, m->mv, m->nv);
    if (s.hasTransform) std::swap(s.transform, m->transform);
    if (s.hasPoints) {
        float tmp[RK_MAX_SAVED_POINTS][3];
        memcpy(tmp, m->savedPoints, sizeof tmp);
        memcpy(m->savedPoints, s.points, sizeof tmp);
        memcpy(s.points, tmp, sizeof tmp);
    }
    const uint32_t now = m->flags & s.flagMask;
    m->flags = (m->flags & ~s.flagMask) | s.flags;
    s.flags = now;
}

// Drops the oldest steps (undo first, then the farthest redo) until the
// history fits its bound.
void fit(rk_model *m, rk_undo *u)
{
    const size_t limit = off_undo_limit(m);
    while (u->bytes > limit && !u->undo.empty()) u->bytes -= u->undo.front().bytes(), u->undo.pop_front();
    while (u->bytes > limit && !u->redo.empty()) u->bytes -= u->redo.front().bytes(), u->redo.pop_front();
}

} // namespace

size_t off_undo_limit(const rk_model *m)
{
    size_t own = (size_t)m->nv * sizeof(rk_vertex) + (size_t)m->nf * sizeof(rk_triangle);
    if (m->dv) own += 2 * rk_bitset_bytes(m->nv);
    return own > OFF_UNDO_FLOOR ? own : OFF_UNDO_FLOOR;
}

void off_undo_begin(rk_state *, rk_model *m)
{
    rk_undo *u = history(m);
    u->open = true;
    const size_t sets = m->dv ? rk_bitset_bytes(m->nv) : 0;
    u->colours.resize(m->v ? (size_t)m->nv * 3 : 0);
    for (uint32_t i = 0; m->v && i < m->nv; i++) memcpy(&u->colours[(size_t)i * 3], colour_of(m, i), 3);
    u->deleted.assign(m->dv, m->dv + sets);
    u->marked.assign(m->mv, m->mv + (m->mv ? sets : 0));
    u->transform = m->transform;
    memcpy(u->points, m->savedPoints, sizeof u->points);
    u->flags = m->flags;
}

int off_undo_end(rk_state *, rk_model *m)
{
    rk_undo *u = m->undo;
    if (!u || !u->open) return 0;
    u->open = false;
    step s;
    const uint32_t sets = (uint32_t)u->deleted.size();
    if (m->v && u->colours.size() == (size_t)m->nv * 3)
        s.colours = diff(u->colours.data(), m->nv, 3, [m](uint32_t i) { return colour_of(m, i); });
    if (m->dv) s.deleted = diff_bits(u->deleted.data(), m->dv, sets);
    if (m->mv && u->marked.size() == sets && memcmp(u->marked.data(), m->mv, sets))
        s.marked = copy_set(u->marked.data(), m->nv);
    s.hasTransform = memcmp(&u->transform, &m->transform, sizeof u->transform) != 0;
    if (s.hasTransform) s.transform = u->transform;
    s.hasPoints = memcmp(u->points, m->savedPoints, sizeof u->points) != 0;
    if (s.hasPoints) memcpy(s.points, u->points, sizeof s.points);
    s.flagMask = (u->flags ^ m->flags) & EDIT_FLAGS;
    s.flags = u->flags & s.flagMask;
    // The snapshot is only needed while an edit is under way.
    std::vector<unsigned char>().swap(u->colours);
    std::vector<unsigned char>().swap(u->deleted);
    std::vector<unsigned char>().swap(u->marked);
    if (s.colours.empty() && s.deleted.empty() && !s.marked.kept && !s.hasTransform && !s.hasPoints && !s.flagMask)
        return 0;
    for (const step &r : u->redo) u->bytes -= r.bytes();
    u->redo.clear();
    u->bytes += s.bytes();
    u->undo.push_back(std::move(s));
    fit(m, u);
    return !u->undo.empty();
}

int off_undo(rk_state *st, rk_model *m)
{
    rk_undo *u = m->undo;
    if (!u || u->undo.empty()) return orkal_error(st, "Nothing to undo");
    apply(m, u->undo.back());
    u->redo.push_back(std::move(u->undo.back()));
    u->undo.pop_back();
    return 1;
}

int off_redo(rk_state *st, rk_model *m)
{
    rk_undo *u = m->undo;
    if (!u || u->redo.empty()) return orkal_error(st, "Nothing to redo");
    apply(m, u->redo.back());
    u->undo.push_back(std::move(u->redo.back()));
    u->redo.pop_back();
    return 1;
}

void off_undo_clear(rk_model *m)
{
    delete m->undo;
    m->undo = nullptr;
}

size_t off_undo_steps(const rk_model *m) { return m->undo ? m->undo->undo.size() : 0; }
size_t off_redo_steps(const rk_model *m) { return m->undo ? m->undo->redo.size() : 0; }
size_t off_undo_bytes(const rk_model *m) { return m->undo ? m->undo->bytes : 0; }
