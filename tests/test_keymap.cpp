// Keymaps: where bindkey stores a binding, findmap's creation rules, and the
// lookups with their fall-back from the active keymap to "root".
#include <cctype>
#include <cstring>
#include <string>

#include "base/orkal.h"
#include "cli/clidata.h"
#include "cmd/cliexec.h"
#include "support.h"
#include "app/orkal_shell.h"

namespace
{

// Pairs a key text as bindkey receives it with the slot it must reach inside each phase.
struct KeyCase {
    const char *key;
    int code;
};

// googletest finds this overload through the argument's namespace; without it a failing case would
// print the struct's raw bytes instead of the key.
void PrintTo(const KeyCase &c, std::ostream *os) { *os << '"' << c.key << '"'; }

// One character stands for itself; anything else is an integer with base
// detection, reduced into 0..255 even when negative.
const KeyCase kKeys[] = {
    {"a", 97},     {"5", 53},
    {"0x05", 5},   {"32", 32},
    {"300", 44},   {"010", 8},
    {"-1", 255},   {"-257", 255},
    {"-256", 0},   {"abc", 0},
    {"", 0},       {"12abc", 12},
    {"0xff", 255}, {"99999999999999999999", 255},
};

class KeyCode : public ::testing::TestWithParam<KeyCase>
{
};

TEST_P(KeyCode, LandsInItsSlotOfEveryPhase)
{
    // Static, so a single object serves every parameter: orkal_init must make it usable again, and
    // the keymaps are freed at the end of the case.
    static rk_state st;
    orkal_init(&st);
    const KeyCase &k = GetParam();
    // "5" is one character and gives 53, so code 5 needs "0x05". "300" gives 300 - 256 = 44, "010"
    // is octal 8, and -257 + 512 = 255.
    EXPECT_EQ(cl_key_code(k.key), k.code);
    for (int phase = 0; phase < RK_KEY_PHASES; phase++)
        bindkey(&st, nullptr, k.key, phase, "camera advance");
    rk_keymap *root = st.keys.rootKeymap;
    ASSERT_NE(root, nullptr);
    // Counting over the whole table shows that each of the three calls filled one slot and that
    // nothing spilled into another key or phase.
    int bound = 0;
    for (int i = 0; i < RK_KEY_PHASES * RK_KEYS; i++)
        bound += root->actions[i] != nullptr;
    EXPECT_EQ(bound, 3);
    for (int phase = 0; phase < RK_KEY_PHASES; phase++) {
        // The table is flat: a phase takes RK_KEYS consecutive slots, so key 97 of phase 1 is at
        // RK_KEYS + 97.
        const char *text = root->actions[phase * RK_KEYS + k.code];
        ASSERT_NE(text, nullptr) << "phase " << phase;
        EXPECT_STREQ(text, "camera advance\r");
    }
    cl_free_keymaps(&st);
}

INSTANTIATE_TEST_SUITE_P(Keys, KeyCode, ::testing::ValuesIn(kKeys), [](const auto &info) {
    // Test names may hold only letters, digits and underscores and must differ. "-1" becomes
    // code255__1_6, where the index at the end keeps keys apart that look alike after replacement.
    std::string name = "code" + std::to_string(info.param.code) + "_";
    // The cast is needed because isalnum is undefined for a negative char.
    for (const char *c = info.param.key; *c; c++) name += std::isalnum((unsigned char)*c) ? *c : '_';
    return name + "_" + std::to_string(info.index);
});

// googletest builds a new fixture for each test, so no keymap carries over from one to the next.
class Keymaps : public ::testing::Test
{
  protected:
    void SetUp() override { orkal_init(&st); }
    void TearDown() override { orkal_free(&st); }
    rk_state st;
};

TEST_F(Keymaps, FindmapCreatesOnceNewestFirst)
{
    // A null name stands for "root".
    rk_keymap *root = findmap(&st, nullptr);
    EXPECT_STREQ(root->name, "root");
    EXPECT_EQ(st.keys.rootKeymap, root);
    rk_keymap *fly = findmap(&st, "fly");
    EXPECT_EQ(st.keys.keymaps, fly);
    // New keymaps go to the head of the list, so fly, made second, points to root.
    EXPECT_EQ(fly->next, root);
    EXPECT_EQ(findmap(&st, "fly"), fly);
    EXPECT_EQ(findmap(&st, "root"), root);
    EXPECT_NE(findmap(&st, "Fly"), fly) << "names compare exactly";
    EXPECT_EQ(st.keys.rootKeymap, root);
    EXPECT_EQ(st.keys.activeKeymap, nullptr) << "creating a keymap does not activate it";
}

TEST_F(Keymaps, RebindingReplacesTheSlot)
{
    bindkey(&st, "root", "w", KEY_HOLD, "camera advance");
    bindkey(&st, "root", "w", KEY_HOLD, "camera retreat");
    // KEY_HOLD is phase 1, hence the offset of one RK_KEYS; the same key in phase 0 must stay
    // empty.
    EXPECT_STREQ(st.keys.rootKeymap->actions[RK_KEYS + 'w'], "camera retreat\r");
    EXPECT_EQ(st.keys.rootKeymap->actions['w'], nullptr);
}

TEST_F(Keymaps, KeysFallBackToRoot)
{
    EXPECT_EQ(cl_key_binding(&st, 'w', KEY_PRESS), nullptr) << "no keymap at all";
    bindkey(&st, "root", "w", KEY_PRESS, "camera advance");
    bindkey(&st, "root", " ", KEY_PRESS, "flag toggle fix-lmb");
    bindkey(&st, "fly", " ", KEY_PRESS, "camera up");
    EXPECT_STREQ(cl_key_binding(&st, ' ', KEY_PRESS), "flag toggle fix-lmb\r") << "fly is not active yet";
    st.keys.activeKeymap = findmap(&st, "fly");
    EXPECT_STREQ(cl_key_binding(&st, ' ', KEY_PRESS), "camera up\r");
    EXPECT_STREQ(cl_key_binding(&st, 'w', KEY_PRESS), "camera advance\r") << "fly binds no w";
    EXPECT_EQ(cl_key_binding(&st, 'w', KEY_HOLD), nullptr);
    // Phase 3 is one past the last, and the lookup must answer null instead of reading behind the
    // table.
    EXPECT_EQ(cl_key_binding(&st, 'w', 3), nullptr);
}

TEST_F(Keymaps, DragsFallBackToRootWhenActiveBindsNone)
{
    EXPECT_EQ(cl_axis_keymap(&st, 1, 0), nullptr);
    rk_keymap *root = findmap(&st, "root");
    rk_keymap *fly = findmap(&st, "fly");
    // Drags are indexed by button * 2 + axis: button 1 has slot 2 for axis 0 and slot 3 for axis
    // 1. Button 0 with axis -1 would land at -1, so it must be refused.
    root->axisAction[2] = CMDV_DRAG_CAMERA_YAW;
    fly->axisAction[3] = CMDV_DRAG_CAMERA_PITCH;
    st.keys.activeKeymap = fly;
    EXPECT_EQ(cl_axis_keymap(&st, 1, 0), root) << "none in the active keymap does not hide root's drag";
    EXPECT_EQ(cl_axis_keymap(&st, 1, 1), fly);
    EXPECT_EQ(cl_axis_keymap(&st, 5, 0), nullptr) << "no such button";
    EXPECT_EQ(cl_axis_keymap(&st, 0, -1), nullptr);
}

TEST_F(Keymaps, ActiveKeymapWithoutRoot)
{
    // Only "fly" is created, so rootKeymap stays null and both fall-backs have to cope with that.
    rk_keymap *fly = findmap(&st, "fly");
    st.keys.activeKeymap = fly;
    EXPECT_EQ(cl_axis_keymap(&st, 2, 1), nullptr) << "nothing bound and no root";
    EXPECT_EQ(cl_key_binding(&st, 'x', KEY_RELEASE), nullptr);
}

TEST_F(Keymaps, RebindingReleasesTheOldText)
{
    // Under the sanitizer build every replaced text must have been freed.
    for (int i = 0; i < 100; i++) bindkey(&st, "fly", "k", KEY_HOLD, i % 2 ? "camera advance" : "camera up");
    EXPECT_EQ(cl_key_binding(&st, 'k', KEY_HOLD), nullptr) << "fly is not active";
    st.keys.activeKeymap = findmap(&st, "fly");
    // The last round has i = 99, which is odd, so "camera advance" is the text that remains.
    EXPECT_STREQ(cl_key_binding(&st, 'k', KEY_HOLD), "camera advance\r");
}

} // namespace
