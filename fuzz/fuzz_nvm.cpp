// The NVM loader on arbitrary bytes: loading on one thread and on two must
// give the same result, field for field and message for message. A second
// model index is loaded too, for the skipping code. A failed load must leave
// the slot as it was. The second model loads onto a z-up model kept about an
// origin of its own, as onto a scan in survey coordinates, which reads
// positions in double and turns them into the scene, and with room for its
// measurements reserved up front.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "fuzz_memfile.h"
#include "base/orkal.h"
#include "nvm/nvm.h"

namespace {

struct Outcome {
    int ok;
    char error[512];
    rk_model m;
};

void load(rk_state *st, Outcome &o, const char *path, int index, int threads)
{
    st->tuning.loadThreads = threads;
    o.m = rk_model{};
    if (index) {
        o.m.frame.origin[0] = 512000.0, o.m.frame.origin[1] = 4123000.0, o.m.frame.origin[2] = -1000.0;
        o.m.frame.upZ = 1;
    }
    st->errorText[0] = 0;
    o.ok = nvm_load(st, &o.m, path, index);
    snprintf(o.error, sizeof o.error, "%s", o.ok ? "" : st->errorText);
    if (o.ok != (o.m.nvm != nullptr)) {
        fprintf(stderr, "nvm: load returned %d but the slot holds %p (threads %d)\n", o.ok, (void *)o.m.nvm, threads);
        abort();
    }
    if (!o.ok && !o.error[0]) {
        fprintf(stderr, "nvm: load failed without a message (threads %d)\n", threads);
        abort();
    }
}

bool same_floats(const float *a, const float *b, size_t n) { return memcmp(a, b, n * sizeof(float)) == 0; }

// memcmp of n elements; the arrays may be null when n is 0.
template <class T> bool same(const T *a, const T *b, int n) { return n <= 0 || memcmp(a, b, sizeof(T) * (size_t)n) == 0; }

const char *difference(const rk_nvm *a, const rk_nvm *b)
{
    if (a->n_cams != b->n_cams || a->n_points != b->n_points || a->n_projs != b->n_projs) return "counts";
    if (a->absolute != b->absolute) return "absolute";
    for (int i = 0; i < a->n_cams; i++) {
        const rk_nvmcam &x = a->cams[i], &y = b->cams[i];
        if (strcmp(x.filename, y.filename) != 0 || x.index != y.index) return "camera name";
        if (!same_floats(x.center, y.center, 3) || !same_floats(&x.focal, &y.focal, 1) ||
            !same_floats(&x.rot[0][0], &y.rot[0][0], 9))
            return "camera pose";
        if (x.n_projs != y.n_projs || x.firstIndex != y.firstIndex) return "camera measurements";
    }
    for (int i = 0; i < a->n_points; i++) {
        const rk_nvmpoint &x = a->points[i], &y = b->points[i];
        if (!same_floats(x.pos, y.pos, 3) || x.n_projs != y.n_projs || x.firstProj != y.firstProj) return "point";
    }
    if (!same(a->projs, b->projs, a->n_projs)) return "measurement";
    if (!same(a->projIndex, b->projIndex, a->n_projs)) return "measurement index";
    if (!same(a->camIndex, b->camIndex, a->n_cams)) return "camera index";
    return nullptr;
}

void expect_same(const Outcome &one, const Outcome &two, int index)
{
    const char *what = nullptr;
    if (one.ok != two.ok)
        what = "result";
    else if (strcmp(one.error, two.error) != 0)
        what = "message";
    else if (one.ok)
        what = difference(one.m.nvm, two.m.nvm);
    if (what) {
        fprintf(stderr, "nvm: %s differs between one and two threads, model %d: \"%s\" against \"%s\"\n", what, index,
                one.error, two.error);
        abort();
    }
}

// Everything the one-thread load made must also be consistent in itself:
// measurements name real points and cameras, and every camera's run of the
// index lies inside it.
void check(const rk_nvm *n)
{
    for (int i = 0; i < n->n_projs; i++) {
        const rk_nvmproj &p = n->projs[i];
        if (p.point < 0 || p.point >= n->n_points || p.camera < 0 || p.camera >= n->n_cams) {
            fprintf(stderr, "nvm: measurement %d names point %d, camera %d\n", i, p.point, p.camera);
            abort();
        }
        if (n->projIndex[i] >= (unsigned)n->n_projs) {
            fprintf(stderr, "nvm: index entry %d is %u\n", i, n->projIndex[i]);
            abort();
        }
    }
    for (int c = 0; c < n->n_cams; c++) {
        const rk_nvmcam &cam = n->cams[c];
        if (cam.n_projs < 0 || cam.firstIndex < 0 || (long)cam.firstIndex + cam.n_projs > n->n_projs) {
            fprintf(stderr, "nvm: camera %d has run %d + %d of %d\n", c, cam.firstIndex, cam.n_projs, n->n_projs);
            abort();
        }
        for (int k = 0; k < cam.n_projs; k++)
            if (n->projs[n->projIndex[cam.firstIndex + k]].camera != c) {
                fprintf(stderr, "nvm: camera %d's run holds another camera's measurement\n", c);
                abort();
            }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static rk_state st;
    static Outcome one, two;
    orkal_init(&st);
    // Small blocks and pieces, so that short inputs cross blocks and reach
    // the two-thread path, its piece boundaries and its long-line fallback.
    st.tuning.nvmBlockBytes = 3 * NVM_LINE;
    st.tuning.nvmSplitBytes = 64;
    st.tuning.nvmChunkBytes = 40;
    fuzz_memfile f;
    fuzz_memfile_open(&f, data, size);
    for (int index : {0, 1}) {
        st.tuning.nvmReserveBytes = index ? 1 : (size_t)64 << 20;  // room for the whole file, cut to size
        load(&st, one, f.path, index, 1);
        load(&st, two, f.path, index, 2);
        expect_same(one, two, index);
        if (one.ok) check(one.m.nvm);
        nvm_free(one.m.nvm);
        nvm_free(two.m.nvm);
    }
    fuzz_memfile_close(&f);
    return 0;
}
