// A model's edit history: undoing every step gives back the model bit for
// bit (colours, deleted and marked sets, transform, saved points, flags),
// redoing gives back the edited one, and the history stays within its bound.
#include <cstring>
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

} // namespace
