// Shared records of Orkal: the one global application record `state` and the
// model, vertex, triangle, transform, camera and per-view records every module
// reaches through it. Nothing here allocates; `orkal_init` (base/orkal.h)
// sets the defaults.
//
// Records of higher folders are only named here, so that the state can hold
// them without the floor knowing what they are.
#pragma once

#include <cstdint>
#include <cstdio>

struct rk_nvm;     // nvm/nvm.h
struct rk_nvmcam;  // nvm/nvm.h
struct rk_survey;  // model/survey.h
struct rk_keymap;  // cmd/cliexec.h
struct cli_conn;   // cmd/cliops.h
struct serv;       // server/server.h

constexpr int RK_MAX_MODELS = 10;
constexpr int RK_MAX_SAVED_POINTS = 128;
constexpr int RK_MAX_DECIMATION = 16;
constexpr int RK_VIEWS = 5;  // per-view parameters for plan, profile, xsect, caver, nvmcam

// Model-to-world (and modelview) transform: 16 floats, column-major as OpenGL
// keeps them. Entry 4j + i is row i, column j; the translation is m[12..14].
struct rk_affine {
    float m[16];
};

// Scene camera. +Y is up; yaw 0 looks along +X and grows towards +Z; angles in
// radians, pitch kept within +-89 degrees by cam_pitch.
struct rk_cam {
    float x, y, z;
    float yaw, pitch;
};

struct rk_vertex {
    float x, y, z;     // model coordinates
    float nx, ny, nz;  // unit normal, valid with MODEL_NORMALS
    uint8_t r, g, b;   // colour, valid with MODEL_COLORS
};

struct rk_triangle {
    uint32_t idx[3];  // vertex indices, each below nv
};

// Bits of rk_model::flags.
enum : uint32_t {
    MODEL_LOADED = 0x01,    // vertex and triangle arrays present
    MODEL_POINTS = 0x02,    // display as points
    MODEL_FACES = 0x04,     // display as faces
    MODEL_COLORS = 0x10,    // vertices carry colours
    MODEL_EDGES = 0x20,     // display faces as outlines
    MODEL_NORMALS = 0x40,   // vertices carry normals
    MODEL_LISTED = 0x80,    // display list exists
    MODEL_DISPLAY_CHOSEN = 0x100,  // a command chose points, faces, edges or none
    MODEL_LIGHT_NORMALS = 0x200,   // normals computed for lighting only: saving leaves them out
};

// Levels of detail of a model (model/offloader_lod.h). Level 0 is the
// model's own list; the coarser ones are thinner seeded subsets of it. Each
// level is compiled in pieces, consecutive display lists from `list`.
constexpr int RK_LOD_LEVELS = 5;
struct rk_lod_level {
    uint32_t dec;          // decimation level of the subset
    uint32_t range;        // array elements walked per piece
    uint32_t pieces;       // pieces the level is split into
    uint32_t built;        // pieces compiled since the model last changed
    uint32_t list;         // first list name, 0 = none reserved
    uint32_t lists;        // list names reserved from `list`
    uint64_t elements;     // elements of the built pieces
};
struct rk_model_lod {
    uint32_t levels;       // levels in use, 0 until the model is first listed
    uint32_t drawn;        // level the graphics layer draws
    rk_lod_level level[RK_LOD_LEVELS];
};

// Where a model's floats lie. A file is y-up (the scene's own frame: north
// +X, up +Y, east +Z) or z-up (x east, y north, z up: survey data); a z-up
// file's positions and normals are turned into the scene when it loads and
// back when it saves. Positions are kept in single precision about the
// model's own origin, chosen from its points so that none loses more than
// the file's own precision (base/orkal_shift.h).
struct rk_model_frame {
    double origin[3];      // in the file's frame: file position = stored position turned back + origin
    double precision;      // what the file keeps: the error a stored position may have, metres
                           // (half a LAS file's scale; 0.1 mm for text and doubles)
    uint8_t upZ;           // the file is z-up
    uint8_t upAsked;       // 'y' or 'z' asked for when loading, 0 = by format
    uint8_t upFile;        // 'y' or 'z' when the file says (a PLY Orkal saved), 0 = it does not
    uint8_t originFixed;   // the origin is chosen for the load under way
    uint8_t floats;        // the file holds floats: a float's precision at their own magnitude is all they have
    uint8_t turned;        // the reader stored a z-up file's points in the scene's axes already
    float place[3];        // where the floats are drawn: the origin less the display origin, scene axes
};

// What a model keeps of the file it was loaded from: enough to copy a LAS
// file's records at save time, so that the attributes Orkal does not hold
// (intensity, classification, returns, GPS time, extra bytes ...) survive a
// cleaning without taking memory, and to tell whether the file changed since.
enum : uint8_t {
    RK_COLOR_OWN = 0,        // the model's own colours
    RK_COLOR_INTENSITY = 1,  // a LAS file's intensities as grey
    RK_COLOR_CLASS = 2,      // a LAS file's classes in their usual colours
};
struct rk_model_source {
    uint8_t las;             // a LAS file read from a regular file: its records can be read again
    uint8_t lasZip;          // the file is LAZ: the records are those of the LAS it decodes to
    uint8_t lasMinor;        // its version 1.<minor>
    uint8_t lasFormat;       // its point format, 0..10
    uint8_t lasColor16;      // its colours are 16-bit: the model holds their high bytes
    uint16_t lasLength;      // bytes of one point record
    uint32_t lasPointOffset; // where the records start
    double lasScale[3];      // the header's scale and offset
    double lasOffset[3];
    uint64_t size;           // the file as loaded: size, modification time (ns since the epoch), device, inode
    int64_t mtime;
    uint64_t dev, ino;
    char attrs[192];         // what the file carries beside positions, colours and normals; "" none
    uint8_t colorBy;         // RK_COLOR_*: what the display list colours by
    uint8_t *shown;          // the colours of colorBy, 3 bytes a vertex; owned, null with RK_COLOR_OWN
};

// How a model is coloured (model N display color ...): by the file's colours
// (a model whose file has none carries the ramp by height it got when it
// loaded, so for it the two are one), by a ramp over the model's own height,
// or in one colour. The colours the model holds, and saves, stay as they are.
enum : uint8_t { RK_COLOR_FILE = 0, RK_COLOR_HEIGHT = 1, RK_COLOR_UNIFORM = 2 };
struct rk_model_color {
    uint8_t mode;          // RK_COLOR_FILE, _HEIGHT or _UNIFORM; a LAS attribute's colours (rk_model_source) go first
    uint8_t rgb[3];        // the uniform colour
    float low, high;       // the ramp's lowest and highest height (model y), set with RK_COLOR_HEIGHT
};

struct rk_model {
    char *filename;             // owned copy (strdup), set before off_load
    uint32_t decRate;           // decimation level 0..16, 0 = all elements
    uint32_t decSeed;           // seed of the decimation sequence
    uint32_t displayList;       // GL list name, valid while MODEL_LISTED
    uint32_t flags;             // MODEL_* bits
    rk_nvm *nvm;                // attached reconstruction or null
    rk_survey *survey;          // what a survey model holds besides its points (model/survey.h), or null
    rk_affine transform;        // model to world
    float modelview[16];        // modelview captured when last drawn
    float savedPoints[RK_MAX_SAVED_POINTS][3];
    rk_vertex *v;               // nv vertices
    rk_triangle *t;             // nf triangles
    uint32_t nv;
    uint32_t nf;
    float planeCenter[3];       // centre of the last plane fit
    float **planeAxes;          // 3x3 row pointers: column 0 normal, 1 and 2 in plane; null = no plane
    float planeSize;            // half side of the drawn plane patch
    float planeDip;             // degrees
    float planeDipDir;          // degrees
    unsigned char *mv;          // marked vertices, one bit each, nv/8 + 1 bytes
    unsigned char *dv;          // deleted vertices, one bit each, nv/8 + 1 bytes
    rk_model_lod lod;           // the levels of detail drawn instead of the whole list
    struct rk_undo *undo;       // edit history (model/offloader_undo.h); null = none yet
    rk_model_frame frame;       // up axis and origin of the file
    rk_model_source source;     // the file it came from
    rk_model_color color;       // how it is coloured when drawn
};

// Vertex bit sets: vertex i is bit (i mod 8) of byte i / 8, least significant first.
inline bool rk_bit(const unsigned char *set, uint32_t i) { return (set[i >> 3] >> (i & 7)) & 1; }
inline void rk_bit_set(unsigned char *set, uint32_t i) { set[i >> 3] |= (unsigned char)(1u << (i & 7)); }
inline void rk_bit_clear(unsigned char *set, uint32_t i) { set[i >> 3] &= (unsigned char)~(1u << (i & 7)); }
inline size_t rk_bitset_bytes(uint32_t nv) { return (size_t)nv / 8 + 1; }

struct rk_view {
    float zoom;        // half-width of an orthographic view, world units
    float clip;        // half-depth of an orthographic view
    float fog;         // end distance of linear fog, 0 = none
    float rasterSize;  // NVM raster size (only the caver entry is read)
};

// View modes.
enum : int32_t {
    VIEW_PLAN = 0,
    VIEW_PROFILE = 1,
    VIEW_XSECT = 2,
    VIEW_CAVER = 3,
    VIEW_NVMCAM = 4,
    VIEW_FOURVIEW = 5,
    VIEW_COMPARE = 6,
};

// Bits of rk_state::miscFlags.
enum : uint8_t {
    FLAG_FIX_LMB = 0x01,
    FLAG_LOG_ALL = 0x02,
    FLAG_KEEP_MOVING = 0x04,
    FLAG_WARP_PENDING = 0x08,  // internal: pointer warp pending
    FLAG_MEASURE_VALID = 0x10, // internal: measurement line valid
    FLAG_SELECT_THROUGH = 0x20, // outlines select everything inside, not only what is seen
    FLAG_SURVEY_THROUGH = 0x40, // survey legs and stations show through the scans' surfaces
};

// The graphics layer that draws for the logic (gfx.h): which one is in use and
// what it was asked to do, so that tests can ask whether a frame was drawn.
struct rk_gfx_ops;  // gfx.h
struct rk_gfx {
    const rk_gfx_ops *ops;  // GL or headless; orkal_init picks headless
    uint32_t frames;        // frames drawn
    uint32_t shown;         // frames shown (swapped to the window)
    uint32_t relists;       // display lists built
    uint32_t captures;      // pictures captured
    uint32_t camLists;      // photo camera display lists built
    uint32_t textures;      // camera images put into the texture
    int lightOn;            // last lighting switch asked for, -1 none yet
};

// Window size in pixels, set by the reshape callback.
struct rk_window {
    uint32_t winWidth, winHeight;
};

// Key, pointer and measurement state of the input callbacks.
constexpr int RK_OUTLINE_MAX = 1024;  // points of a free-hand outline

struct rk_input {
    uint8_t keyDown;         // key held, 0 = none
    int32_t mouseButtons;    // bit 1 left, 2 right
    int32_t mouseX, mouseY;
    int32_t mouseModifiers;  // 1 = shift
    int32_t pressX, pressY;
    int32_t motionX, motionY;
    float measureFrom[2], measureTo[2];  // the measured line in the cross-section's eye plane
    float measureLine[2][3];             // its ends in the scene, where it was drawn
    uint8_t lineMeasured;                // measureLine holds the last line measured
    float markCircle[3];                 // x, y, r in the cross-section's eye plane while marking; r 0 = none
    uint16_t outlineAction;              // CMDV_DRAG_SELECT_BOX or _LASSO while one is drawn, else 0
    uint16_t outlineCount;               // outline points held
    uint8_t outlineBox;                  // the outline is a rectangle between its two points
    float outline[RK_OUTLINE_MAX][2];    // window pixels from the top-left; a box holds its two corners
};

// The head lamp.
struct rk_light {
    uint8_t lightDropped;    // 1 = light stays at lightPos
    float lightRaise;
    float lightOffset;
    float lightQuadratic;
    float lightLinear;
    float lightConstant;
    float lightPos[3];
};

// The view mode and the per-view parameters.
struct rk_viewing {
    int32_t viewMode;        // VIEW_*
    float fov;               // degrees, perspective view
    float zoomStep;
    rk_view views[RK_VIEWS];
    float scanOverlay;       // opacity of the models over the photo, 0 (photo only) .. 1 (models only)
    uint8_t background[3];   // the colour behind the models, black at the start
    uint8_t keysShown;       // the keys overlay is on (view keys)
    char *keysText;          // its lines while it is on, made from the keymaps (cmd/cliexec.h); owned
};

// Keymaps, all owned through the list `keymaps`.
struct rk_keys {
    rk_keymap *keymaps;      // newest first
    rk_keymap *activeKeymap;
    rk_keymap *rootKeymap;
};

// Where commands come from: the local interpreter, the command server and
// the command files now executing.
struct rk_sources {
    serv *server;            // command server made by -p, or null; owned
    cli_conn *localConn;     // the quiet local interpreter's connection; owned
    uint32_t outputSeq;      // sequence number of framed command output
    int execDepth;           // "exec" files now running
    uint32_t failures;       // command-file lines and command-line loads that failed
    bool batch;              // -b: no window; failures are told with file and line
    bool noKeymap;           // -n: neither orkal.ini nor the shipped keymap is run
    // Where the answer of the command now running goes when a connection
    // sent it (orkal_answer, base/orkal.h); null for the local interpreter.
    void (*answer)(void *to, const char *text, unsigned length);
    void *answerTo;          // handed to answer
};

// The reconstruction being looked at through the photo-camera view.
struct rk_recon {
    uint32_t nvmTexture;     // GL texture holding the current NVM camera image
    rk_nvmcam *texturedCam;  // camera whose image is in nvmTexture
    float rasterRange;
};

// The display origin: scene positions (the camera, saved points, what the
// models are drawn at) are kept relative to it, in the scene's y-up axes:
// user position = scene position + d, turned into the user's frame
// (orkal_shift.h). Fixed by the first model loaded, at its own origin; it
// never changes afterwards. `upZ` is the user's frame: the up axis of the
// first model loaded, unless -u chose it first.
struct rk_shift {
    double d[3];             // scene axes, metres
    uint8_t active;          // 1 when d is not zero
    uint8_t fixed;           // 1 once a model fixed it
    uint8_t upZ;             // the user's frame is z-up (x east, y north, z up)
    uint8_t upChosen;        // -u chose the user's frame before any model
    uint8_t upDefault;       // 'y' or 'z' for models loaded after -u; 0 = by format
};

// The pace of the picture and of movement: what a frame may cost while the
// camera moves, what frames have cost, and the timer ticks that held keys
// and keep-moving have been given (render_pace.h).
struct rk_pace {
    float frameBudget;       // ms a frame may take while moving; 0 = always full detail
    double (*clock)();       // ms on a monotonic clock; null: every tick counts one step
    double tickAt;           // the time up to which ticks were given to held keys
    double tickEnd;          // when the last timer tick ended
    uint8_t repeating;       // the last tick repeated a held key or keep-moving
    uint8_t deferFrames;     // frames asked for now are drawn once afterwards
    uint8_t frameWanted;     // a frame was asked for while deferred
    uint8_t detail;          // the last frame showed full detail
    uint32_t partDone;       // parts of the full-detail frame drawn so far, 0 = none under way
    double nsPerElement;     // learned cost of drawing one point or triangle
    double changedAt;        // when the camera or view last changed
    rk_cam camDrawn;         // the camera and view of the last frame
    int32_t viewDrawn;
};

// Tuning of the loaders, the photo decoder and the reprojection: sizes and
// thread counts that trade memory and cores for speed, never what a result
// holds. orkal_init sets the defaults (in brackets); the program keeps them,
// and tests, benchmarks and fuzz targets change them only between
// operations, to reach the threaded paths with small inputs or to compare
// one strategy with another.
struct rk_tuning {
    // Threads of the OFF and NVM loaders [2]. 2 or more: large blocks of
    // whole lines are parsed on both cores. 1: the same parsing on one
    // thread. 0 or less: the OFF loader reads every line as a 511-character
    // piece converted by strtof and strtol, the reference the other modes
    // must match exactly; the NVM loader parses on one thread, as with 1.
    int loadThreads;
    // OFF: blocks of lines smaller than this are parsed on one thread [1 MiB].
    size_t offSplitBytes;
    // NVM: bytes read from the file at a time, at least 2 * NVM_LINE [8 MiB];
    // the smallest block of point lines given to two threads [1 MiB]; the
    // size of the pieces such a block is cut into [256 KiB]; and how many
    // bytes of point lines make the loader reserve room up front for every
    // measurement they could hold, so that the array never moves [64 MiB].
    size_t nvmBlockBytes;
    size_t nvmSplitBytes;
    size_t nvmChunkBytes;
    size_t nvmReserveBytes;
    // Largest side of a camera photo put into the texture when the graphics
    // layer names no limit of its own; 0 = no limit [0].
    int maxTexture;
    // Most bytes a decoded RGBA photo may take, and a reprojection's depth
    // map of one float per pixel; larger ones are refused [1 GiB].
    size_t imageLimit;
    // Threads for reprojection; 0 = one per core [0].
    int reprojectThreads;
    // Most bytes for the rasteriser's two helping tables together (projected
    // vertices, triangles sorted by stripe); a table that does not fit is
    // done without, which takes longer [56 MiB].
    size_t reprojectBudget;
};

// The status line at the bottom of the window: the last error or notice
// (orkal_message, base/orkal.h), shown for a while from the first frame that
// draws it (view/render.h).
struct rk_message {
    char text[256];          // one line; empty when there is none
    uint8_t error;           // 1 an error, 0 a notice
    double shownAt;          // when a frame first showed it (orkal_now), 0 before
    uint8_t drawn;           // the last frame showed it
};

// A point picked on screen: the model, its vertex and where that lies as
// the model lies now.
struct rk_pick {
    int32_t model;
    uint32_t vertex;
    double user[3];   // user coordinates (survey coordinates when shifted)
    float scene[3];   // the scene position it is drawn at
    uint8_t decimals; // what the model's file keeps: the decimals that tell the position
};

enum : uint8_t { RK_MEASURE_NONE, RK_MEASURE_PICKS, RK_MEASURE_LINE, RK_MEASURE_PLANE };

// A kept measurement: two picked points, a measured line or a fitted plane.
struct rk_measurement {
    uint8_t kind;          // RK_MEASURE_*
    uint8_t decimals;      // of the coordinates
    int32_t model[2];      // the models of the two ends, -1 where none
    char *file[2];         // owned copies of their file names, or null
    double p[2][3];        // the ends in user coordinates (a plane: its centre, then nothing)
    double length, horizontal, height, bearing, dip, dipDir;
};

// Picks on screen and the measurement list.
struct rk_measures {
    rk_pick picks[2];
    uint8_t picked;            // picks held, 0..2; a third starts a new pair
    uint8_t last;              // RK_MEASURE_* made last: what `measure add` keeps
    int32_t planeModel;        // the model whose plane was fitted last
    rk_measurement *list;      // owned, count of capacity used
    uint32_t count, capacity;
};

struct rk_state {
    rk_model models[RK_MAX_MODELS];
    rk_cam cam;
    rk_cam camLogged;        // camera as last written by log-all
    uint32_t verbosity;      // debug level, one per -v
    uint32_t modelsLoaded;   // slots 0..modelsLoaded-1 are in use
    char errorText[256];     // last error, written only by orkal_error
    uint8_t miscFlags;       // FLAG_* bits
    float walkStep;
    float rotateStep;        // radians
    FILE *camLog;            // camera log, stdout by default; owned unless stdout or stderr
    rk_window window;
    rk_input input;
    rk_light light;
    rk_viewing view;
    rk_keys keys;
    rk_sources sources;
    rk_recon recon;
    rk_gfx gfx;
    rk_shift shift;          // local = user - shift (orkal_shift.h)
    rk_message message;      // the status line
    uint8_t camPlaced;       // 1 once a camera set command placed the camera
    rk_pace pace;            // frame budget, level of detail, held-key ticks
    rk_tuning tuning;        // sizes and thread counts of the heavy work (above)
    rk_measures measures;    // picks and kept measurements (view/render_measure.h)
    char title[128];         // the window's title for the keymap in use; empty: ORKAL_TITLE
};

extern rk_state state;

// Allocation failure is fatal: the process stops with an assertion message
// naming the allocation as the program documents it, the module and the line:
//   RK_ALLOC(m->v = ..., "(m->v = (struct rk_vertex*) malloc(...))", "offloader", 400);
[[noreturn]] void orkal_alloc_failed(const char *expr, const char *module, int line);
#define RK_ALLOC(expr, text, module, line) \
    do { if (!(expr)) orkal_alloc_failed(text, module, line); } while (0)
