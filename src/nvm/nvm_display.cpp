// Camera drawings decided without GL; see nvm_display.h.
#include "nvm/nvm_display.h"
#include "nvm/nvm_lens.h"
#include "nvm/nvm_select.h"

namespace {

constexpr float CROSS = 0.02f;   // half size of a planar cross, normalised units
constexpr float MARKER = 0.05f;  // half size of the marker cross, normalised units
constexpr int GRID = 16;         // cells a side of a distorted photo's quad mesh

// Takes vertices in the camera's own axes and passes them on in the space of the reconstruction's
// points. It only borrows the camera and the sink, so it must not outlive the call that made it.
struct Frame {
    const rk_nvmcam *cam;
    nvm_sink &out;
    void vertex(float u, float v, float w)
    {
        float p[3];
        nvm_local(cam, u, v, w, p);
        out.vertex(p[0], p[1], p[2]);
    }
};

// The photo on the ideal image plane: a mesh of GRID x GRID quads whose
// corners sit at the ideal positions of photo positions, so that the photo
// lies under the crosses of its measurements. Cells with a corner the lens
// does not reach are left out.
void photo_mesh(const rk_nvmcam *cam, float s, float h, Frame &f)
{
    // GRID cells need GRID + 1 corners a side, and neighbouring cells share them, so the lens is
    // solved once per corner. An entry of at is used only where ok is true.
    float at[GRID + 1][GRID + 1][2];
    bool ok[GRID + 1][GRID + 1];
    for (int j = 0; j <= GRID; j++)
        for (int i = 0; i <= GRID; i++) {
            // Grid steps become photo positions from -1 to 1: i = 0 gives -1, 8 gives 0, 16 gives
            // 1.
            const float u = 2.0f * i / GRID - 1, v = 2.0f * j / GRID - 1;
            ok[j][i] = nvm_ideal_norm(cam, u, v, &at[j][i][0], &at[j][i][1]);
        }
    static const int corner[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    for (int j = 0; j < GRID; j++)
        for (int i = 0; i < GRID; i++) {
            if (!ok[j][i] || !ok[j][i + 1] || !ok[j + 1][i + 1] || !ok[j + 1][i]) continue;
            for (const auto &c : corner) {
                const int x = i + c[0], y = j + c[1];
                // The texture keeps the even photo grid while the vertex takes the bent ideal
                // position: x = 4 reads the texture at 0.25, which is u = -0.5.
                f.out.texcoord((float)x / GRID, (float)y / GRID);
                f.vertex(at[y][x][0] * s, at[y][x][1] * h, 0);
            }
        }
}

} // namespace

void nvm_local(const rk_nvmcam *cam, float u, float v, float w, float *out)
{
    // The sums run down the columns of rot, so the offset is multiplied by its transpose, camera
    // axes to world, before the centre is added.
    const float *r = &cam->rot[0][0];
    out[0] = cam->center[0] + (r[0] * u + r[3] * v + r[6] * w);
    out[1] = cam->center[1] + (r[1] * u + r[4] * v + r[7] * w);
    out[2] = cam->center[2] + (r[2] * u + r[5] * v + r[8] * w);
}

int nvm_cam_walk(const rk_nvm *nvm, const rk_nvmcam *cam, float s, float range, bool image, nvm_sink &out)
{
    // s is half the drawn width and h half the height in the photo's proportions: 4000 x 3000 with
    // s = 1 gives h = 0.75. The width must not be zero.
    const float h = cam->height * s / cam->width;
    const unsigned *run = nvm->projIndex + cam->firstIndex;
    Frame f{cam, out};
    // Each pass over the measurements visits those in range, with their
    // position j in the camera's run (counted over all of them).
    float mx, my;
    nvm_marker_ideal(cam, &mx, &my);
    auto each = [&](auto fn) {
        int in = 0;
        for (int j = 0; j < cam->n_projs; j++) {
            const rk_nvmproj *p = &nvm->projs[run[j]];
            float u, v;
            if (!nvm_proj_ideal(nvm, cam, p, &u, &v) || !in_range(u, v, mx, my, range)) continue;
            fn(j, p, u, v);
            in++;
        }
        return in;
    };
    // An empty pass gets the count, so the result is the same whichever drawings the flags select.
    int in = each([](int, const rk_nvmproj *, float, float) {});

    if (cam->flags & NVMCAM_SPATIAL) {
        out.begin(NVM_PRIM_POINTS);
        out.color(0, 0, 1);
        each([&](int, const rk_nvmproj *p, float, float) {
            const float *q = nvm->points[p->point].pos;
            out.vertex(q[0], q[1], q[2]);
        });
        out.end();
    }
    if (cam->flags & NVMCAM_PLANAR) {
        out.begin(NVM_PRIM_LINES);
        out.color(0, 0, 1);
        // Lifts the crosses slightly off the photo plane, towards the outline's apex, so that they
        // don't coincide with the image.
        const float w = -0.01f * s;
        each([&](int j, const rk_nvmproj *, float u, float v) {
            // j counts skipped measurements too, so it can be compared with match directly. The
            // colour is set back afterwards, or the following crosses would take it as well.
            if (j == cam->match) out.color(1, 0, 1);
            f.vertex((u - CROSS) * s, (v - CROSS) * h, w);
            f.vertex((u + CROSS) * s, (v + CROSS) * h, w);
            f.vertex((u - CROSS) * s, (v + CROSS) * h, w);
            f.vertex((u + CROSS) * s, (v - CROSS) * h, w);
            if (j == cam->match) out.color(0, 0, 1);
        });
        out.end();
    }
    if (cam->flags & NVMCAM_MATCHING) {
        out.begin(NVM_PRIM_LINES);
        out.color(0, 0, 1);
        each([&](int j, const rk_nvmproj *p, float u, float v) {
            if (j == cam->match) out.color(1, 0, 1);
            const float *q = nvm->points[p->point].pos;
            out.vertex(q[0], q[1], q[2]);
            f.vertex(u * s, v * h, 0);
            if (j == cam->match) out.color(0, 0, 1);
        });
        out.end();
    }
    if (image) {
        out.texture(true);
        out.color(1, 1, 1);
        out.begin(NVM_PRIM_QUADS);
        // Without radial distortion the photo stays a rectangle and one quad is enough.
        if (cam->radial == 0) {
            out.texcoord(0, 0), f.vertex(-s, -h, 0);
            out.texcoord(1, 0), f.vertex(s, -h, 0);
            out.texcoord(1, 1), f.vertex(s, h, 0);
            out.texcoord(0, 1), f.vertex(-s, h, 0);
        } else {
            photo_mesh(cam, s, h, f);
        }
        out.end();
        // Texturing must end here, or the outline below would be drawn with it.
        out.texture(false);
    }
    if (cam->flags & NVMCAM_OUTLINE) {
        static const float corner[5][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}, {-1, -1}};
        out.color(1, 1, 1);
        out.begin(NVM_PRIM_LINE_STRIP);
        for (const auto &c : corner) f.vertex(c[0] * s, c[1] * h, 0);
        out.end();
        out.begin(NVM_PRIM_LINES);
        // The fifth corner only closes the strip above; the edges from the apex need the first
        // four.
        for (int k = 0; k < 4; k++) {
            f.vertex(0, 0, -s / 2);
            f.vertex(corner[k][0] * s, corner[k][1] * h, 0);
        }
        out.end();
    }
    return in;
}

void nvm_marker_walk(const rk_nvmcam *cam, float s, nvm_sink &out)
{
    const float h = cam->height * s / cam->width;
    float mx, my;
    // The same ideal position centres the range test in nvm_cam_walk, so the cross shows where
    // measurements are picked.
    nvm_marker_ideal(cam, &mx, &my);
    Frame f{cam, out};
    out.color(1, 0, 0);
    out.begin(NVM_PRIM_LINES);
    f.vertex((mx - MARKER) * s, my * h, 0);
    f.vertex((mx + MARKER) * s, my * h, 0);
    f.vertex(mx * s, (my - MARKER) * h, 0);
    f.vertex(mx * s, (my + MARKER) * h, 0);
    out.end();
}

unsigned nvm_is_displayed(const rk_nvmcam *cam)
{
    // The result is the masked flag bits, so test it for nonzero, not for 1.
    return cam->flags & NVMCAM_SHOWN;
}

void nvm_reindex_cams(rk_nvm *nvm)
{
    // Rebuilds the chain from the flags, so it has to run after they change. Each camera is put in
    // front: displayed cameras 0, 2 and 5 are chained as 5, 2, 0.
    nvm->displayed = nullptr;
    for (int i = 0; i < nvm->n_cams; i++)
        if (nvm_is_displayed(&nvm->cams[i])) {
            nvm->cams[i].next = nvm->displayed;
            nvm->displayed = &nvm->cams[i];
        }
}
