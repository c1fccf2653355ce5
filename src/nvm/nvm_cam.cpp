// Photo cameras' display lists and the one camera image texture: who holds
// the texture, when a camera's list is rebuilt, and the raster marker. The
// drawing itself is decided by nvm_cam_walk and compiled by the graphics
// layer.
#include "nvm/nvm_cam.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "base/gfx.h"
#include "base/orkal.h"
#include "nvm/nvm_display.h"
#include "nvm/nvm_image.h"

namespace {

std::string textureFailure;           // why the photo-camera view has no image
const rk_nvmcam *failedCam = nullptr;  // the camera whose photo that was

void set_failure(const rk_nvmcam *cam, const char *text)
{
    failedCam = cam;
    textureFailure = text;
}

bool is_active(const rk_nvm *nvm, const rk_nvmcam *cam) { return cam->index == nvm->active; }

// A new display list for the camera when it shows anything; none otherwise.
void build_list(rk_state *st, rk_nvm *nvm, rk_nvmcam *cam, bool image)
{
    nvm_cam_unlist(st, cam);
    if (!nvm_is_displayed(cam)) return;
    nvm_cam_size(st, nvm, cam);
    if (image) nvm->lastShown = nvm->active;
    cam->list = orkal_gfx_cam_list(st, nvm, cam, image);
    cam->flags |= NVMCAM_LIST;
}

} // namespace

void nvm_cam_unlist(rk_state *st, rk_nvmcam *cam)
{
    if (cam->flags & NVMCAM_LIST) orkal_gfx_cam_unlist(st, cam->list);
    cam->flags &= ~(unsigned)NVMCAM_LIST;
    cam->list = 0;
}

int nvm_load_texture(rk_state *st, rk_nvm *nvm, rk_nvmcam *cam)
{
    (void)nvm;
    // The decoder reduces photos larger than the largest texture; geometry
    // keeps the camera's true size. A layer without a limit of its own
    // (headless) leaves it to the tuning.
    const int limit = orkal_gfx_max_texture(st);
    const int maxSide = limit > 0 ? limit : st->tuning.maxTexture;
    int w = 0, h = 0;
    unsigned char *pixels = nvm_load_jpeg(st, cam, maxSide, &w, &h);
    if (!pixels) return 0;
    orkal_gfx_texture(st, pixels, w, h);
    orkal_debug(st, 2, "Loaded texture (%dx%d)\n", w, h);
    free(pixels);
    return 1;
}

void nvm_relist_cam(rk_state *st, rk_nvm *nvm, rk_nvmcam *cam)
{
    rk_nvmcam *&textured = st->recon.texturedCam;
    if (!is_active(nvm, cam)) {
        if (textured == cam) textured = nullptr;
        if (failedCam == cam) set_failure(nullptr, "");
    } else if (textured != cam) {
        // The camera that held the texture loses its image quad first; it
        // may be the active camera of another reconstruction, which keeps
        // its active camera but no longer its image.
        if (textured) {
            rk_nvmcam *other = textured;
            textured = nullptr;
            build_list(st, other->nvm, other, false);
        }
        if (nvm_load_texture(st, nvm, cam)) {
            textured = cam;
            set_failure(nullptr, "");
        } else {
            textured = nullptr;
            set_failure(cam, nvm_image_failure());
            orkal_debug(st, 1, "Failed to load texture %s!", cam->filename);
        }
    }

    build_list(st, nvm, cam, is_active(nvm, cam) && textured == cam);
}

void nvm_alter_cam(rk_state *st, rk_nvm *nvm, rk_nvmcam *cam, unsigned set, unsigned clear)
{
    cam->flags = (cam->flags | set) & ~clear;
    nvm_relist_cam(st, nvm, cam);
    nvm_reindex_cams(nvm);
}

const char *nvm_texture_failure()
{
    // The text speaks for its camera only while that camera is the active one.
    if (!failedCam || failedCam->nvm->active != failedCam->index) return "";
    return textureFailure.c_str();
}

void nvm_texture_forget(const rk_nvm *nvm)
{
    if (failedCam && failedCam >= nvm->cams && failedCam < nvm->cams + nvm->n_cams) set_failure(nullptr, "");
}

void nvm_marker_move(rk_state *st, int axis, float amount)
{
    rk_nvmcam *cam = st->recon.texturedCam;
    if (!cam) return;
    float &m = axis == 0 ? cam->markerX : cam->markerY;
    m = std::clamp(m + amount, -1.0f, 1.0f);
}
