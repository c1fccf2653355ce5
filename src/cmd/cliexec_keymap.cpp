// Keymaps: named sets of key and drag bindings, created on first use and
// kept for the life of the process.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/clidata.h"
#include "cmd/cliexec.h"

rk_keymap *findmap(rk_state *st, const char *keyMap)
{
    if (!keyMap) keyMap = "root";
    for (rk_keymap *k = st->keys.keymaps; k; k = k->next)
        if (strcmp(k->name, keyMap) == 0) return k;

    rk_keymap *k;
    RK_ALLOC(k = (rk_keymap *)calloc(1, sizeof *k),
             "(k = (struct rk_keymap*) malloc(sizeof(struct rk_keymap)))", "cliexec", 42);
    RK_ALLOC(k->name = strdup(keyMap), "(k->name = strdup(keyMap))", "cliexec", 44);
    k->next = st->keys.keymaps;
    st->keys.keymaps = k;
    if (strcmp(keyMap, "root") == 0) st->keys.rootKeymap = k;
    return k;
}

int cl_key_code(const char *key)
{
    if (!key) return 0;
    long code = (key[0] && !key[1]) ? (unsigned char)key[0] : strtol(key, nullptr, 0);
    // Reduced mathematically, so that "-1" is 255 and not an index before the map.
    return (int)(((code % RK_KEYS) + RK_KEYS) % RK_KEYS);
}

void bindkey(rk_state *st, const char *keyMap, const char *key, int phase, const char *action)
{
    if (phase < 0 || phase >= RK_KEY_PHASES) return;
    rk_keymap *k = findmap(st, keyMap);
    size_t finLen;
    char *finAction;
    RK_ALLOC(finAction = (char *)malloc(finLen = strlen(action) + 16),
             "(finAction = (char*) malloc(finLen = strlen(action) + 16))", "cliexec", 65);
    snprintf(finAction, finLen, "%s\r", action);
    // The earlier text may belong to the binding whose command is running
    // now (a key that rebinds itself): bindings run from a copy of their
    // text (cl_key_binding), so it is no longer read and can go.
    char *&slot = k->actions[phase * RK_KEYS + cl_key_code(key)];
    free(slot);
    slot = finAction;
}

const char *cl_key_binding(const rk_state *st, int key, int phase)
{
    if (phase < 0 || phase >= RK_KEY_PHASES) return nullptr;
    int index = phase * RK_KEYS + (key & (RK_KEYS - 1));
    if (st->keys.activeKeymap && st->keys.activeKeymap->actions[index]) return st->keys.activeKeymap->actions[index];
    if (st->keys.rootKeymap && st->keys.rootKeymap->actions[index]) return st->keys.rootKeymap->actions[index];
    return nullptr;
}

const rk_keymap *cl_axis_keymap(const rk_state *st, int button, int axis)
{
    int index = button * 2 + axis;
    if (index < 0 || index >= RK_AXIS_SLOTS) return nullptr;
    if (st->keys.activeKeymap && st->keys.activeKeymap->axisAction[index] != CMDV_DRAG_NONE) return st->keys.activeKeymap;
    return st->keys.rootKeymap;
}

void cl_free_keymaps(rk_state *st)
{
    rk_keymap *k = st->keys.keymaps;
    while (k) {
        rk_keymap *next = k->next;
        for (char *a : k->actions) free(a);
        free(k->name);
        free(k);
        k = next;
    }
    st->keys = rk_keys{};
}

// --- what the keymaps bind, for the overlay and the title ---

namespace
{

// How a key is shown: itself when it prints, else its name on the keyboard.
std::string key_name(int code)
{
    switch (code) {
    case 8: return "Backspace";
    case 9: return "Tab";
    case 13: return "Enter";
    case 27: return "Esc";
    case 32: return "Space";
    case 127: return "Delete";
    default: break;
    }
    if (code >= 1 && code <= 26) return std::string("Ctrl-") + (char)('A' + code - 1);
    if (code > 32 && code < 127) return std::string(1, (char)code);
    return std::to_string(code);
}

const char *const kDragNames[] = {"none",         "camera-pitch", "camera-yaw", "camera-depth",
                                  "camera-offset", "camera-height", "marker-x",   "marker-y",
                                  "mark-points",  "measure",      "select-box", "select-lasso"};

const char *drag_name(int action)
{
    return action >= 0 && action < (int)(sizeof kDragNames / sizeof kDragNames[0]) ? kDragNames[action] : "?";
}

// The drag action in effect for button b (1 left, 2 right, 3 and 4 the same
// with Shift) and axis a, CMDV_DRAG_NONE when none.
int drag_action(const rk_state *st, int b, int a)
{
    const rk_keymap *k = cl_axis_keymap(st, b, a);
    return k ? (int)k->axisAction[b * 2 + a] : (int)CMDV_DRAG_NONE;
}

// A bound text without the carriage return that ends it.
std::string command_of(const char *bound)
{
    std::string text(bound);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    return text;
}

// The key bound to a command starting with `command` on a press, as shown, or "".
std::string key_for(const rk_state *st, const char *command)
{
    for (int key = 0; key < RK_KEYS; key++) {
        const char *bound = cl_key_binding(st, key, KEY_PRESS);
        if (bound && command_of(bound).starts_with(command)) return key_name(key);
    }
    return "";
}

}  // namespace

std::string cl_keys_text(const rk_state *st)
{
    const rk_keymap *active = st->keys.activeKeymap;
    std::string text = active && active != st->keys.rootKeymap
                           ? std::string("Keys of keymap ") + active->name + " (and root for the rest)\n"
                           : std::string("Keys of keymap root\n");
    static const char *const phases[RK_KEY_PHASES] = {"", " held", " up"};
    for (int key = 0; key < RK_KEYS; key++) {
        for (int phase = 0; phase < RK_KEY_PHASES; phase++) {
            const char *bound = cl_key_binding(st, key, phase);
            if (bound) text += key_name(key) + phases[phase] + "  " + command_of(bound) + "\n";
        }
    }
    static const char *const buttons[] = {"", "left drag", "right drag", "Shift+left drag", "Shift+right drag"};
    for (int b = 1; b <= 4; b++) {
        const int x = drag_action(st, b, 0), y = drag_action(st, b, 1);
        if (x == CMDV_DRAG_NONE && y == CMDV_DRAG_NONE) continue;
        text += buttons[b];
        if (x == y)
            text += std::string("  ") + drag_name(x) + "\n";
        else
            text += std::string("  ") + drag_name(x) + " across, " + drag_name(y) + " up and down\n";
    }
    return text;
}

void cl_keys_refresh(rk_state *st)
{
    free(st->view.keysText);
    st->view.keysText = nullptr;
    if (!st->view.keysShown) return;
    RK_ALLOC(st->view.keysText = strdup(cl_keys_text(st).c_str()), "(keysText = strdup(...))", "cliexec", 120);
}

void cl_keymap_title(const rk_state *st, char *out, size_t size)
{
    const std::string help = key_for(st, "view keys"), capture = key_for(st, "flag toggle fix-lmb");
    bool any = false;
    for (const rk_keymap *k = st->keys.keymaps; k && !any; k = k->next)
        for (const char *a : k->actions) any = any || a;
    std::string title = "Orkal";
    if (!any)
        title += st->sources.noKeymap ? ": no keymap (-n), keys do nothing" : ": no keys bound";
    if (!help.empty()) title += ". " + help + " shows the keys";
    if (!capture.empty()) title += ". " + capture + " captures the mouse";
    snprintf(out, size, "%s", title.c_str());
}
