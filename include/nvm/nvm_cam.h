// Photo cameras' display lists and the one camera image texture: which
// camera holds the texture, when a camera's list is rebuilt, the raster
// marker. Lists and the texture go through the graphics layer (base/gfx.h),
// which hands back list names that the camera keeps in `list` while
// NVMCAM_LIST is set; these run on the window's thread.
#pragma once

#include "nvm/nvm.h"

// Decodes the camera's photo (scaled to the layer's largest texture, or to
// st->tuning.maxTexture when the layer names none) into
// state.recon.nvmTexture. 1 when it is there now; 0 when the photo could not
// be read (nvm_image_failure says why).
int nvm_load_texture(rk_state *st, rk_nvm *nvm, rk_nvmcam *cam);
// Hands the texture to `cam` when it is active (dropping it from any other
// camera, which is rebuilt first) or takes it away when it is not, then
// builds cam's display list anew when it shows anything. The image size is
// read from the photo's header first when it is unknown.
void nvm_relist_cam(rk_state *st, rk_nvm *nvm, rk_nvmcam *cam);
// flags = (flags | set) & ~clear, then nvm_relist_cam and nvm_reindex_cams.
void nvm_alter_cam(rk_state *st, rk_nvm *nvm, rk_nvmcam *cam, unsigned set, unsigned clear);
// What the photo-camera view shows in place of a photo that did not load:
// "no image: <file>: <reason>" while the camera whose photo it was is still
// its reconstruction's active camera; "" otherwise.
const char *nvm_texture_failure();
// Forgets the failure text when it belongs to one of nvm's cameras (the
// reconstruction is being released).
void nvm_texture_forget(const rk_nvm *nvm);
// Moves texturedCam's raster marker by `amount` along x (axis 0) or y (1),
// held within -1..1. Nothing without a camera image on view.
void nvm_marker_move(rk_state *st, int axis, float amount);
// Deletes the camera's display list, if it has one, and clears NVMCAM_LIST.
void nvm_cam_unlist(rk_state *st, rk_nvmcam *cam);
