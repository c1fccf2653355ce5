// The OFF loader on arbitrary bytes: every parsing strategy must give the
// line-by-line reader's result, field for field and message for message.
// Blocks are split from 64 bytes on, so that small inputs reach the
// two-thread path and the long-line fallbacks between blocks.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "base/orkal.h"
#include "model/offloader.h"

namespace {

// What one load gave, with its own copy of the error text, since the next load initialises the
// shared state again.
struct Outcome {
    int ok;
    char error[256];
    rk_model m;
};

// Loads the bytes into `o` with the given thread count and split size. The model in `o` is
// overwritten, not released, so arrays from an earlier load must have been unloaded before, as the
// entry point does at the end of each input.
void load(Outcome &o, const uint8_t *data, size_t size, int threads, size_t split)
{
    static rk_state st;
    orkal_init(&st);
    st.tuning.loadThreads = threads;
    st.tuning.offSplitBytes = split;
    o.m = rk_model{};
    o.m.filename = const_cast<char *>("fuzz.off");
    o.ok = off_load_memory(&st, &o.m, data, size);
    snprintf(o.error, sizeof o.error, "%s", o.ok ? "" : st.errorText);
    // Checked here for each load by itself, because expect_same does not look at the arrays when
    // both loads failed.
    if (!o.ok && (o.m.v || o.m.t || o.m.mv || o.m.dv)) {
        fprintf(stderr, "failed load kept its arrays (threads %d)\n", threads);
        abort();
    }
}

// Compares the bits, so a NaN equals the same NaN and 0 differs from -0, where == would say the
// reverse of both.
bool same_bits(float a, float b) { return memcmp(&a, &b, sizeof a) == 0; }

bool same_vertex(const rk_vertex &a, const rk_vertex &b)
{
    return same_bits(a.x, b.x) && same_bits(a.y, b.y) && same_bits(a.z, b.z) && same_bits(a.nx, b.nx) &&
           same_bits(a.ny, b.ny) && same_bits(a.nz, b.nz) && a.r == b.r && a.g == b.g && a.b == b.b;
}

// The chain stops at the first difference. The arrays are reached only when both loads succeeded
// with the same nv and nf, which keeps every index below within both models.
void expect_same(const Outcome &ref, const Outcome &o, int threads)
{
    const char *what = nullptr;
    if (o.ok != ref.ok)
        what = "result";
    else if (strcmp(o.error, ref.error) != 0)
        what = "message";
    else if (o.m.flags != ref.m.flags || o.m.nv != ref.m.nv || o.m.nf != ref.m.nf)
        what = "flags or counts";
    else if (o.ok) {
        for (uint32_t i = 0; i < o.m.nv && !what; i++)
            if (!same_vertex(o.m.v[i], ref.m.v[i])) what = "vertex";
        if (!what && memcmp(o.m.t, ref.m.t, sizeof(rk_triangle) * o.m.nf) != 0) what = "triangle";
        // These bits are held against zero, not against the reference: a fresh load must have none
        // set.
        for (size_t j = 0; j < rk_bitset_bytes(o.m.nv) && !what; j++)
            if (o.m.mv[j] || o.m.dv[j]) what = "vertex sets";
    }
    if (what) {
        fprintf(stderr, "%s differs with %d threads: \"%s\" against \"%s\"\n", what, threads, o.error, ref.error);
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static rk_state st;
    static Outcome ref, one, two;
    // Thread count 0 gives the reference that the loads with 1 and 2 are compared to.
    load(ref, data, size, 0, 64);
    load(one, data, size, 1, 64);
    load(two, data, size, 2, 64);
    expect_same(ref, one, 1);
    expect_same(ref, two, 2);
    for (Outcome *o : {&ref, &one, &two}) off_unload(&st, &o->m);
    return 0;
}
