// Structure-from-motion reconstructions in N-View Match (NVM) form, attached
// to a model: the cameras that photographed the scene (pose, focal length,
// image file), the 3-D points, and the measurements linking each point to the
// cameras that saw it.
//
// Camera model: p = rot · (X − center); the ideal image position is
// (focal · p.x / p.z, focal · p.y / p.z) relative to the image centre, image
// x to the right and y downwards; the camera's radial distortion moves it to
// where the photo shows it (nvm_lens.h).
//
// Measurements come in two forms. Classic files give them relative to the
// image centre. Files from today's tools (COLMAP) give absolute pixel
// positions from the image's top-left corner. A reconstruction with at least
// one measurement and none negative is read as absolute (`absolute` set);
// its positions stay as the file gives them and nvm_proj_norm moves them to
// the centre once the camera's image size is known. Classic files, which
// have measurements on every side of the centre, are used exactly as read.
//
// Image sizes: width and height are 0 after loading and are read from the
// image file's header (nvm_cam_size) the first time an operation needs them.
//
// Ownership: a model slot owns its reconstruction (rk_model::nvm); the
// record owns its cameras, points, measurements, indices and names, all
// allocated once per load. Loading a new one releases the old. Results are 1
// for success and 0 with the reason in st->errorText; nothing here prints
// but debug lines.
//
// The subsystem's files: this header (loading and releasing), nvm_select.h
// (finding, ordering and stepping cameras), nvm_image.h (photos),
// nvm_display.h (what a camera's drawing holds), nvm_cam.h (camera display
// lists and the image texture, through the graphics seam) and
// nvm_reproject.h (recolouring and cleaning the model from a photo). The GL
// side of the cameras is gl/render_nvm.h.
#pragma once

#include <cstdio>

#include "base/common.h"

// Camera display bits of rk_nvmcam::flags.
enum : unsigned {
    NVMCAM_LIST = 0x02,      // `list` holds a compiled display list
    NVMCAM_PLANAR = 0x08,    // crosses on the image rectangle
    NVMCAM_SPATIAL = 0x10,   // the measured 3-D points
    NVMCAM_MATCHING = 0x20,  // lines from 3-D points to the image rectangle
    NVMCAM_OUTLINE = 0x40,   // image rectangle and pyramid
    NVMCAM_SHOWN = 0x78,     // the four shown parts
};

// Reprojection option bits.
enum : unsigned {
    REPROJ_RECOLOR = 0x01,
    REPROJ_DELETE = 0x02,
    REPROJ_GRAY = 0x04,
    REPROJ_UNDELETE = 0x08,
    REPROJ_DUMP = 0x10,
};

constexpr int NVM_LINE = 8192;        // line buffer of the NVM reader
constexpr int NVM_MAX_CAMS = 65536;
constexpr int NVM_MAX_POINTS = 100000000;

struct rk_nvmproj {
    int point;   // index of the measured point
    int camera;  // index of the measuring camera, 0 <= camera < n_cams
    float x, y;  // pixels: from the image centre, or from the top-left corner when nvm->absolute
};

struct rk_nvmpoint {
    float pos[3];   // model coordinates
    int n_projs;    // measurement count as read (a negative count reads none)
    int firstProj;  // index in projs of the first of its n_projs measurements
};

struct rk_nvmcam {
    rk_nvmcam *next;     // next in the reconstruction's displayed list
    rk_nvm *nvm;         // owning reconstruction
    int index;           // position in cams
    char *filename;      // owned: image file name as the file gives it
    float width, height; // image size in pixels, 0 until known
    float center[3];     // camera centre, model coordinates
    float focal;         // pixels
    float radial;        // the file's radial distortion (nvm_lens.h); 0 when the line has none
    float rot[3][3];     // row-major rotation from model to camera coordinates
    unsigned flags;      // NVMCAM_* bits
    unsigned list;       // GL display list, valid with NVMCAM_LIST
    int n_projs;         // measurements made by this camera
    int firstIndex;      // first slot of its run in projIndex
    int match;           // highlighted measurement, position within its run
    float markerX, markerY;  // raster marker, normalised image units (-1..1)
    float depth;         // sort key of nvm_order_cams
};

struct rk_nvm {
    char *filename;        // owned: the path given to the loader
    char *dirname;         // owned: the path up to its last '/', "." without one
    int n_cams;            // 1..65536
    int n_points;          // 1..100000000
    int n_projs;           // measurements stored
    rk_model *model;       // the slot it belongs to (not owned)
    rk_nvmcam *cams;       // owned, n_cams, file order
    rk_nvmpoint *points;   // owned, n_points, file order
    rk_nvmproj *projs;     // owned, n_projs used, point by point in file order
    rk_nvmcam *displayed;  // head of the list of cameras that show something
    int active;            // camera whose image is shown, -1 for none
    int lastShown;         // camera whose image was last put into a list
    unsigned *projIndex;   // owned, n_projs: measurement indices grouped by camera
    unsigned *camIndex;    // owned, n_cams: stepping order
    int absolute;          // 1: measurements are absolute pixel positions (see above)
};

// ---- loading and releasing (nvm.cpp) ----

// Reads model `index` (from 0; negative means 0) of the NVM file `filename`
// and attaches it to `model`, releasing the reconstruction it held. 1 on
// success; 0 with "Cannot load <file>: <reason>" (or "Cannot open ...") in
// st->errorText, the slot left exactly as it was.
int nvm_load(rk_state *st, rk_model *model, const char *filename, int index);

// How nvm_load parses point lines is st->tuning (common.h): loadThreads 2
// (the default) splits large blocks between two threads, 1 or 0 parses on
// one; nvmBlockBytes, nvmSplitBytes and nvmChunkBytes size the blocks read,
// the smallest block split and its pieces, and nvmReserveBytes the point
// lines that reserve room for all their measurements up front. Tests and the
// fuzz target make the sizes small so that short files cross blocks and take
// the two-thread path.

// Releases the record and everything it owns; null is ignored. GL lists and
// state.recon.texturedCam are the caller's: see nvm_release.
void nvm_free(rk_nvm *nvm);

// Releases a reconstruction that may have been displayed: deletes its
// cameras' display lists, drops st->texturedCam when it points into it, then
// nvm_free. Camera lists go through the graphics layer (gfx.h).
void nvm_release(rk_state *st, rk_nvm *nvm);

// Line reading into a caller's NVM_LINE-byte buffer.
// Cuts the line at its first carriage return and at its first line feed.
void nvm_trim(char *line);
// The next non-empty trimmed line, or null at the end of the file.
char *nvm_fgets(char *buffer, FILE *file);
// Skips `count` models (a count line, then that many non-empty lines, twice
// per model). 1, or 0 when a count line is missing or not a clean number, or
// a block ends early.
int nvm_skipto(rk_state *st, FILE *file, int count);

// Token reading: each takes the rest of a line and returns the rest after
// the token, or null when there is no token or it does not convert in full;
// null in gives null out, so only the last result of a chain needs a test.
char *nvm_popstring(char *rest, char **token);
char *nvm_popfloat(char *rest, float *value);
char *nvm_popint(char *rest, long *value);  // strtol with base detection

// Error reporters of the loader: release the partial record (may be null),
// close the file (may be null) and return 0 with the message in errorText.
int nvm_error(rk_state *st, const char *filename, const char *reason, FILE *file, rk_nvm *nvm);
int nvm_error_str(rk_state *st, const char *filename, const char *reason, const char *detail, FILE *file,
                  rk_nvm *nvm);
int nvm_error_num(rk_state *st, const char *filename, const char *reason, int number, FILE *file, rk_nvm *nvm);
