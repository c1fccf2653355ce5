// A model's edit history: undoing every step gives back the model bit for
// bit (colours, deleted and marked sets, transform, saved points, flags),
// redoing gives back the edited one, and the history stays within its bound.
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/orkal.h"
#include "geom/affine.h"
#include "model/offloader.h"
#include "model/offloader_undo.h"
#include "support.h"

namespace {

// A mesh of n vertices in a strip, coloured, loaded from memory; each
// triangle comes twice (both windings), so that there are about twice as
// many triangles as vertices, as in a scanned surface.
void load_strip(rk_model *m, uint32_t n)
{
    std::string off = "COFF\n" + std::to_string(n) + " " + std::to_string(2 * (n - 2)) + " 0\n";
    for (uint32_t i = 0; i < n; i++)
        off += std::to_string(i / 2) + " " + std::to_string(i % 2) + " 0 " + std::to_string(i % 256) + " 10 20\n";
    for (uint32_t i = 0; i + 2 < n; i++)
        off += "3 " + std::to_string(i) + " " + std::to_string(i + 1) + " " + std::to_string(i + 2) + "\n3 " +
               std::to_string(i + 2) + " " + std::to_string(i + 1) + " " + std::to_string(i) + "\n";
    ASSERT_EQ(off_load_memory(&state, m, off.data(), off.size()), 1) << state.errorText;
}

struct image {
    std::vector<unsigned char> colours, dv, mv;
    rk_affine transform;
    std::vector<float> points;
    uint32_t flags;
    bool operator==(const image &o) const
    {
        return colours == o.colours && dv == o.dv && mv == o.mv && !memcmp(&transform, &o.transform, sizeof transform) &&
               points == o.points && flags == o.flags;
    }
};

image take(const rk_model *m)
{
    image s;
    for (uint32_t i = 0; i < m->nv; i++) s.colours.insert(s.colours.end(), &m->v[i].r, &m->v[i].r + 3);
    s.dv.assign(m->dv, m->dv + rk_bitset_bytes(m->nv));
    s.mv.assign(m->mv, m->mv + rk_bitset_bytes(m->nv));
    s.transform = m->transform;
    s.points.assign(&m->savedPoints[0][0], &m->savedPoints[0][0] + RK_MAX_SAVED_POINTS * 3);
    s.flags = m->flags;
    return s;
}

TEST(Undo, EveryKindOfEditRoundTripsBitForBit)
{
    orkal_init(&state);
    rk_model *m = &state.models[0];
    load_strip(m, 1000);
    std::vector<image> seen{take(m)};
    auto edit = [&](auto fn) {
        off_undo_begin(&state, m);
        fn();
        EXPECT_EQ(off_undo_end(&state, m), 1);
        seen.push_back(take(m));
    };
    edit([&] { for (uint32_t i = 0; i < 300; i += 3) rk_bit_set(m->mv, i); });
    edit([&] { off_delete(&state, m); });
    edit([&] { for (uint32_t i = 0; i < m->nv; i++) m->v[i].r = m->v[i].g = m->v[i].b = 192; });  // dense
    edit([&] { m->v[7].g = 1, m->flags &= ~MODEL_COLORS; });                                         // sparse
    edit([&] { off_undelete_all(&state, m); });
    edit([&] { af_gen_scale(&m->transform, 2); });
    edit([&] { m->savedPoints[5][1] = 3; });
    EXPECT_EQ(off_undo_steps(m), 7u);

    off_undo_begin(&state, m);
    EXPECT_EQ(off_undo_end(&state, m), 0) << "an edit that changes nothing is no step";

    for (size_t k = seen.size() - 1; k > 0; k--) {
        ASSERT_EQ(off_undo(&state, m), 1);
        EXPECT_TRUE(take(m) == seen[k - 1]) << "after undoing step " << k;
    }
    EXPECT_EQ(off_undo(&state, m), 0);
    EXPECT_STREQ(state.errorText, "Nothing to undo");
    for (size_t k = 1; k < seen.size(); k++) {
        ASSERT_EQ(off_redo(&state, m), 1);
        EXPECT_TRUE(take(m) == seen[k]) << "after redoing step " << k;
    }
    EXPECT_EQ(off_redo(&state, m), 0);

    // A new edit after undoing drops what could be redone.
    off_undo(&state, m);
    edit([&] { m->v[0].b = 9; });
    EXPECT_EQ(off_redo_steps(m), 0u);
    off_unload(&state, m);
    EXPECT_EQ(off_undo_steps(m), 0u) << "unloading clears the history";
    EXPECT_EQ(m->undo, nullptr);
}

// Full recolours of a large mesh: the last 16 fit and are kept, the history
// never passes the size of the model's arrays, and the oldest go first.
TEST(Undo, HistoryKeepsSixteenFullRecoloursWithinTheModelsOwnSize)
{
    orkal_init(&state);
    rk_model *m = &state.models[0];
    load_strip(m, 200000);
    std::vector<image> seen{take(m)};
    for (int k = 1; k <= 40; k++) {
        off_undo_begin(&state, m);
        for (uint32_t i = 0; i < m->nv; i++) m->v[i].r = (unsigned char)(k * 5 + i), m->v[i].g = (unsigned char)k;
        off_undo_end(&state, m);
        seen.push_back(take(m));
        EXPECT_LE(off_undo_bytes(m), off_undo_limit(m)) << k;
    }
    const size_t kept = off_undo_steps(m);
    EXPECT_GE(kept, 16u);
    EXPECT_LT(kept, 40u) << "40 full recolours do not fit";
    for (size_t k = 0; k < kept; k++) ASSERT_EQ(off_undo(&state, m), 1);
    EXPECT_TRUE(take(m) == seen[40 - kept]);
    EXPECT_EQ(off_undo(&state, m), 0);
    off_unload(&state, m);
}

// Random edits with marks, display changes and normals between them, each
// edit's randomness drawn from its own seed so that it can be replayed.
// Undoing back to any step must give what replaying the edits and all that
// came between them up to that step gives, for what steps own (colours, the
// deleted set, transform, saved points, the colour flag; the marks when the
// undone step changed them), while what was done since and is no part of any
// step (display bits, normals) stays as it is; redoing gives the end again.
struct op {
    bool step;      // an edit, bracketed as one step
    int kind;
    uint32_t seed;
};

void run_op(rk_model *m, const op &o)
{
    std::mt19937 rng(o.seed);
    auto any = [&](uint32_t n) { return (uint32_t)(rng() % n); };
    if (o.step) off_undo_begin(&state, m);
    switch (o.kind) {
    case 0:  // marks, as a drag makes them: a new set
        memset(m->mv, 0, rk_bitset_bytes(m->nv));
        for (uint32_t i = any(m->nv), n = any(200); n-- > 0;) rk_bit_set(m->mv, (i + any(300)) % m->nv);
        break;
    case 1: m->flags ^= any(2) ? MODEL_POINTS | MODEL_FACES : MODEL_NORMALS; break;
    case 2: off_delete(&state, m); break;
    case 3: off_undelete_all(&state, m); break;
    case 4: off_unmark_all(&state, m); break;
    case 5:
        for (uint32_t n = any(500); n-- > 0;) m->v[any(m->nv)].g = (unsigned char)rng();
        if (any(3) == 0) m->flags ^= MODEL_COLORS;
        break;
    case 6: af_gen_rotation(&m->transform, (float)any(360), (int)any(3)); break;
    case 7: m->savedPoints[any(RK_MAX_SAVED_POINTS)][any(3)] = (float)any(1000); break;
    }
    if (o.step) off_undo_end(&state, m);
}

constexpr uint32_t OWNED_FLAGS = MODEL_COLORS;

bool same_owned(const image &a, const image &b, bool marks)
{
    return a.colours == b.colours && a.dv == b.dv && !memcmp(&a.transform, &b.transform, sizeof a.transform) &&
           a.points == b.points && (a.flags & OWNED_FLAGS) == (b.flags & OWNED_FLAGS) && (!marks || a.mv == b.mv);
}

TEST(Undo, RandomEditsUndoToWhatReplayGives)
{
    for (uint32_t run = 0; run < 40; run++) {
        std::mt19937 rng(run);
        std::vector<op> ops;
        for (int i = 0; i < 30; i++) {
            op o{false, (int)(rng() % 8), (uint32_t)rng()};
            o.step = o.kind >= 2;
            ops.push_back(o);
        }
        orkal_init(&state);
        rk_model *m = &state.models[0];
        load_strip(m, 700);
        // Forward: the state before each step, and whether the step changed the marks.
        std::vector<size_t> stepAt;
        std::vector<bool> stepMarks;
        for (size_t i = 0; i < ops.size(); i++) {
            image was = take(m);
            const size_t steps = off_undo_steps(m);
            run_op(m, ops[i]);
            if (off_undo_steps(m) > steps) stepAt.push_back(i), stepMarks.push_back(take(m).mv != was.mv);
        }
        const image end = take(m);
        for (size_t k = stepAt.size(); k-- > 0;) {
            ASSERT_EQ(off_undo(&state, m), 1);
            rk_model fresh{};
            af_gen_unit(&fresh.transform);
            load_strip(&fresh, 700);
            for (size_t i = 0; i < stepAt[k]; i++) run_op(&fresh, ops[i]);
            const image now = take(m), replay = take(&fresh);
            EXPECT_TRUE(same_owned(now, replay, stepMarks[k])) << "run " << run << ", undoing step " << k;
            EXPECT_EQ(now.flags & ~OWNED_FLAGS, end.flags & ~OWNED_FLAGS) << "run " << run << ": later state stays";
            off_unload(&state, &fresh);
        }
        EXPECT_EQ(off_undo(&state, m), 0);
        for (size_t k = 0; k < stepAt.size(); k++) ASSERT_EQ(off_redo(&state, m), 1);
        EXPECT_TRUE(same_owned(take(m), end, true)) << "run " << run << ": redone to the end";
        off_unload(&state, m);
    }
}

} // namespace
