// Keymaps: named sets of key and drag bindings, created on first use and
// kept for the life of the process.
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
