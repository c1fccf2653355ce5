// The command tree, written once as one row per node, and the table bytes
// `cli_tab` produced from it at compile time. Rows are grouped by list in the
// order the lists are laid out; the compile-time checks below refuse a tree
// that breaks a rule the parser relies on, so a wrong edit does not build.
#include "cli/clidata.h"

#include <string_view>

#include "base/common.h"

namespace
{

// Node lists. Each is named after the node (or command path) that leads to
// it; L_END stands for "no child list". Layout order: the root, then the child
// lists of its nodes depth first, each list once, at its first reference.
enum ListId : uint8_t {
    L_ROOT,
    L_CAMERA,
    L_CAPTURE,
    L_CHANGE_LOG,
    L_CAMERA_SET,
    L_CAMERA_SET_X,
    L_CAMERA_SET_Y,
    L_CAMERA_SET_Z,
    L_CAMERA_SET_YAW,
    L_CONFIGURE,
    L_WALK_STEP,
    L_ROTATE_STEP,
    L_MOVE,
    L_MOVE_BY,
    L_LOOK,
    L_LOOK_DIR,
    L_LOOK_BY,
    L_FOV,
    L_GO,
    L_GO_STATION,
    L_BIND,
    L_KEY_PHASE,
    L_BIND_KEY,
    L_DRAG,
    L_DRAG_BUTTON,
    L_DRAG_AXIS,
    L_DRAG_FACTOR,
    L_KEYMAP,
    L_ACTIVATE,
    L_KEYMAP_NAME,
    L_VIEW,
    L_VIEW_SET,
    L_RASTER_SIZE,
    L_RASTER_RANGE,
    L_FRAME_BUDGET,
    L_BACKGROUND,
    L_RGB_R,
    L_RGB_G,
    L_SWITCH,
    L_ZOOM,
    L_ZOOM_IN_OUT,
    L_ZOOM_BY,
    L_FOG,
    L_FOG_SET,
    L_FOG_SLIGHTLY,
    L_SCAN_OVERLAY,
    L_VIEW_KEYS,
    L_MODEL,
    L_MODEL_N,
    L_LOAD,
    L_SAVE,
    L_SELECTION,
    L_TRANSFORM,
    L_MATRIX,
    L_MATRIX_X,
    L_MATRIX_X0,
    L_MATRIX_X1,
    L_MATRIX_X2,
    L_MATRIX_X3,
    L_MATRIX_Y,
    L_MATRIX_Y0,
    L_MATRIX_Y1,
    L_MATRIX_Y2,
    L_MATRIX_Y3,
    L_MATRIX_Z,
    L_MATRIX_Z0,
    L_MATRIX_Z1,
    L_MATRIX_Z2,
    L_PITCH,
    L_YAW,
    L_ROLL,
    L_SCALE,
    L_TO,
    L_TO_MODEL,
    L_USING,
    L_DISPLAY,
    L_DISPLAY_COLOR,
    L_UNIFORM,
    L_POINT,
    L_POINT_N,
    L_SET_TO,
    L_SET_TO_STATION,
    L_SET_TO_X,
    L_SET_TO_Y,
    L_NVM,
    L_NVM_LOAD,
    L_NVM_ID,
    L_NVM_FROM,
    L_NVM_CAMERA,
    L_ORDER_BY,
    L_DEPTH,
    L_DEPTH_OFFSET,
    L_OFFSET_WORD,
    L_CAM_ACTIONS,
    L_SHOW,
    L_REPROJECT,
    L_DEPTH_TOLERANCE,
    L_MAX_DEPTH,
    L_MIN_DEPTH,
    L_SAVE_DEPTHS,
    L_DIAG,
    L_DIAG_REPROJECT,
    L_DIAG_X,
    L_DIAG_Y,
    L_SELECT,
    L_BOX,
    L_BOX_X0,
    L_BOX_Y0,
    L_BOX_Z0,
    L_BOX_X1,
    L_BOX_Y1,
    L_SURVEY,
    L_SURVEY_LIST,
    L_SURVEY_PART,
    L_SURVEY_COLOUR,
    L_SURVEY_DISTANCE,
    L_LIGHT,
    L_RAISE,
    L_LIGHT_OFFSET,
    L_LIGHT_SET,
    L_QUADRATIC,
    L_LINEAR,
    L_CONSTANT,
    L_EXEC,
    L_FLAG,
    L_FLAG_OP,
    L_PICK,
    L_PICK_X,
    L_MEASURE,
    L_MEASURE_SAVE,
    L_COUNT,
    L_END = 0xFF,
};

constexpr uint8_t KW = CLI_NODE_KEYWORD;
constexpr uint8_t VALUED = CLI_NODE_VALUED;
constexpr uint8_t STRING = CLI_NODE_STRING;
constexpr uint8_t NUMBER = CLI_NODE_NUMBER;
constexpr uint8_t WORD = CLI_NODE_WORD;

struct Row {
    ListId list;       // list the node belongs to
    const char *entry; // keyword, or the placeholder help shows for an argument node
    uint8_t type;      // CLI_NODE_*
    uint16_t code;     // CMD_*
    uint16_t value;    // valued keywords only
    ListId child;      // child list or L_END
    const char *help;  // exact, trailing blanks included
};

// clang-format off
constexpr Row kTree[] = {
//   list               entry                   type    code                       value                    child              help
    {L_ROOT,            "camera",               KW,     CMD_CAMERA,                0,                       L_CAMERA,          "Alter camera position and orientation"},
    {L_ROOT,            "bind",                 KW,     CMD_SHAPE,                 0,                       L_BIND,            "Bind an action to key code"},
    {L_ROOT,            "keymap",               KW,     CMD_SHAPE,                 0,                       L_KEYMAP,          "Work on specific keymap"},
    {L_ROOT,            "view",                 KW,     CMD_VIEW,                  0,                       L_VIEW,            "Change view parameters"},
    {L_ROOT,            "model",                KW,     CMD_SHAPE,                 0,                       L_MODEL,           "Load or change model specifics"},
    {L_ROOT,            "light",                KW,     CMD_LIGHT,                 0,                       L_LIGHT,           "Control light"},
    {L_ROOT,            "exit",                 KW,     CMD_EXIT,                  0,                       L_END,             "Disconnect CLI"},
    {L_ROOT,            "exec",                 KW,     CMD_SHAPE,                 0,                       L_EXEC,            "Execute a file"},
    {L_ROOT,            "flag",                 KW,     CMD_SHAPE,                 0,                       L_FLAG,            "Set or reset miscellaneous flags"},
    {L_ROOT,            "status",               KW,     CMD_STATUS,                0,                       L_END,             "Show camera, view, models and connections"},
    {L_ROOT,            "pick",                 KW,     CMD_PICK,                  0,                       L_PICK,            "Pick the point under a window pixel"},
    {L_ROOT,            "measure",              KW,     CMD_SHAPE,                 0,                       L_MEASURE,         "Keep, list and save measurements"},

    {L_CAMERA,          "capture",              KW,     CMD_SHAPE,                 0,                       L_CAPTURE,         "Render and save into file"},
    {L_CAMERA,          "log",                  KW,     CMD_LOG,                   0,                       L_END,             "Log current camera position"},
    {L_CAMERA,          "change-log",           KW,     CMD_SHAPE,                 0,                       L_CHANGE_LOG,      "Change camera log file"},
    {L_CAMERA,          "set",                  KW,     CMD_SET,                   0,                       L_CAMERA_SET,      "Set camera position and angles"},
    {L_CAMERA,          "configure",            KW,     CMD_SHAPE,                 0,                       L_CONFIGURE,       "Set unit steps"},
    {L_CAMERA,          "slightly",             KW,     CMD_SLIGHTLY,              0,                       L_CAMERA,          "Multiply step by 0.1"},
    {L_CAMERA,          "advance",              KW,     CMD_ADVANCE,               0,                       L_MOVE,            "Walk forward in current yaw direction"},
    {L_CAMERA,          "retreat",              KW,     CMD_RETREAT,               0,                       L_MOVE,            "Walk back in current yaw direction"},
    {L_CAMERA,          "left",                 KW,     CMD_LEFT,                  0,                       L_MOVE,            "Move 90 degrees left to current yaw"},
    {L_CAMERA,          "right",                KW,     CMD_RIGHT,                 0,                       L_MOVE,            "Move 90 degrees right to current yaw"},
    {L_CAMERA,          "up",                   KW,     CMD_UP,                    0,                       L_MOVE,            "Move up"},
    {L_CAMERA,          "down",                 KW,     CMD_DOWN,                  0,                       L_MOVE,            "Move down"},
    {L_CAMERA,          "look",                 KW,     CMD_LOOK,                  0,                       L_LOOK,            "Change current yaw or pitch"},
    {L_CAMERA,          "fov",                  KW,     CMD_FOV,                   0,                       L_FOV,             "Change FOV"},
    {L_CAMERA,          "go",                   KW,     CMD_SHAPE,                 0,                       L_GO,              "Go to a named place"},

    {L_CAPTURE,         "<string>",             STRING, CMD_CAPTURE_FILE,          0,                       L_END,             "File name"},

    {L_CHANGE_LOG,      "<string>",             STRING, CMD_CHANGE_LOG_FILE,       0,                       L_END,             "New file name"},

    {L_CAMERA_SET,      "<word>",               WORD,   CMD_X,                     0,                       L_CAMERA_SET_X,    "X coordinate"},

    {L_CAMERA_SET_X,    "<word>",               WORD,   CMD_Y,                     0,                       L_CAMERA_SET_Y,    "Y coordinate"},

    {L_CAMERA_SET_Y,    "<word>",               WORD,   CMD_Z,                     0,                       L_CAMERA_SET_Z,    "Z coordinate"},

    {L_CAMERA_SET_Z,    "<word>",               WORD,   CMD_SET_YAW,               0,                       L_CAMERA_SET_YAW,  "Yaw (degrees)"},

    {L_CAMERA_SET_YAW,  "<word>",               WORD,   CMD_SET_PITCH,             0,                       L_END,             "Pitch (degrees)"},

    {L_CONFIGURE,       "walk-step",            KW,     CMD_SHAPE,                 0,                       L_WALK_STEP,       "Set walking step"},
    {L_CONFIGURE,       "rotate-step",          KW,     CMD_SHAPE,                 0,                       L_ROTATE_STEP,     "Set rotation step"},

    {L_WALK_STEP,       "<word>",               WORD,   CMD_STEP,                  0,                       L_END,             "Unit step (degrees)"},

    {L_ROTATE_STEP,     "<word>",               WORD,   CMD_STEP,                  0,                       L_END,             "Unit step (degrees)"},

    {L_MOVE,            "by",                   KW,     CMD_SHAPE,                 0,                       L_MOVE_BY,         "Walk by a specified step"},

    {L_MOVE_BY,         "<word>",               WORD,   CMD_STEP,                  0,                       L_END,             "Unit step"},

    {L_LOOK,            "left",                 KW,     CMD_LOOK_LEFT,             0,                       L_LOOK_DIR,        "Look left"},
    {L_LOOK,            "right",                KW,     CMD_LOOK_RIGHT,            0,                       L_LOOK_DIR,        "Look right"},
    {L_LOOK,            "up",                   KW,     CMD_LOOK_UP,               0,                       L_LOOK_DIR,        "Look up"},
    {L_LOOK,            "down",                 KW,     CMD_LOOK_DOWN,             0,                       L_LOOK_DIR,        "Look down"},

    {L_LOOK_DIR,        "by",                   KW,     CMD_SHAPE,                 0,                       L_LOOK_BY,         "Yaw by specified step"},

    {L_LOOK_BY,         "<word>",               WORD,   CMD_STEP,                  0,                       L_END,             "Unit step (degrees)"},

    {L_FOV,             "widen",                KW,     CMD_WIDEN,                 0,                       L_END,             "Zoom out"},
    {L_FOV,             "narrow",               KW,     CMD_NARROW,                0,                       L_END,             "Zoom in"},

    {L_GO,              "station",              KW,     CMD_GO_STATION,            0,                       L_GO_STATION,      "Stand at a survey station, facing along its first leg"},

    {L_GO_STATION,      "<string>",             STRING, CMD_STATION_NAME,          0,                       L_END,             "Station name, or a unique ending of it"},

    {L_BIND,            "press",                KW,     CMD_PRESS,                 0,                       L_KEY_PHASE,       "Bind key press"},
    {L_BIND,            "hold",                 KW,     CMD_HOLD,                  0,                       L_KEY_PHASE,       "Bind key hold"},
    {L_BIND,            "release",              KW,     CMD_RELEASE,               0,                       L_KEY_PHASE,       "Bind key release"},
    {L_BIND,            "drag",                 KW,     CMD_SHAPE,                 0,                       L_DRAG,            "Bind mouse drag"},

    {L_KEY_PHASE,       "<word>",               WORD,   CMD_KEY,                   0,                       L_BIND_KEY,        "Keyboard code"},

    {L_BIND_KEY,        "<string>",             STRING, CMD_COMMAND,               0,                       L_END,             "Command to bind"},

    {L_DRAG,            "shift",                KW,     CMD_SHIFT,                 0,                       L_DRAG,            "Bind shifted mouse drag"},
    {L_DRAG,            "left",                 VALUED, CMD_BUTTON,                CMDV_BUTTON_LEFT,        L_DRAG_BUTTON,     "Bind drag w/left button"},
    {L_DRAG,            "right",                VALUED, CMD_BUTTON,                CMDV_BUTTON_RIGHT,       L_DRAG_BUTTON,     "Bind drag w/right button"},

    {L_DRAG_BUTTON,     "x-axis",               VALUED, CMD_AXIS,                  CMDV_X_AXIS,             L_DRAG_AXIS,       "Bind X axis"},
    {L_DRAG_BUTTON,     "y-axis",               VALUED, CMD_AXIS,                  CMDV_Y_AXIS,             L_DRAG_AXIS,       "Bind Y axis"},

    {L_DRAG_AXIS,       "<word>",               WORD,   CMD_FACTOR,                0,                       L_DRAG_FACTOR,     "Factor"},

    {L_DRAG_FACTOR,     "none",                 VALUED, CMD_DRAG_ACTION,           CMDV_DRAG_NONE,          L_END,             "Unbind mouse move action"},
    {L_DRAG_FACTOR,     "camera-pitch",         VALUED, CMD_DRAG_ACTION,           CMDV_DRAG_CAMERA_PITCH,  L_END,             "Bind camera pitch angle"},
    {L_DRAG_FACTOR,     "camera-yaw",           VALUED, CMD_DRAG_ACTION,           CMDV_DRAG_CAMERA_YAW,    L_END,             "Bind camera yaw angle"},
    {L_DRAG_FACTOR,     "camera-depth",         VALUED, CMD_DRAG_ACTION,           CMDV_DRAG_CAMERA_DEPTH,  L_END,             "Bind camera Z position"},
    {L_DRAG_FACTOR,     "camera-offset",        VALUED, CMD_DRAG_ACTION,           CMDV_DRAG_CAMERA_OFFSET, L_END,             "Bind camera X position"},
    {L_DRAG_FACTOR,     "camera-height",        VALUED, CMD_DRAG_ACTION,           CMDV_DRAG_CAMERA_HEIGHT, L_END,             "Bind camera Y position"},
    {L_DRAG_FACTOR,     "marker-x",             VALUED, CMD_DRAG_ACTION,           CMDV_DRAG_MARKER_X,      L_END,             "Bind NVM raster X marker"},
    {L_DRAG_FACTOR,     "marker-y",             VALUED, CMD_DRAG_ACTION,           CMDV_DRAG_MARKER_Y,      L_END,             "Bind NVM raster Y marker"},
    {L_DRAG_FACTOR,     "mark-points",          VALUED, CMD_DRAG_ACTION,           CMDV_DRAG_MARK_POINTS,   L_END,             "Mark points"},
    {L_DRAG_FACTOR,     "measure",              VALUED, CMD_DRAG_ACTION,           CMDV_DRAG_MEASURE,       L_END,             "Measurement tool"},
    {L_DRAG_FACTOR,     "select-box",           VALUED, CMD_DRAG_ACTION,           CMDV_DRAG_SELECT_BOX,    L_END,             "Select inside a rectangle"},
    {L_DRAG_FACTOR,     "select-lasso",         VALUED, CMD_DRAG_ACTION,           CMDV_DRAG_SELECT_LASSO,  L_END,             "Select inside a free-hand outline"},

    {L_KEYMAP,          "activate",             KW,     CMD_ACTIVATE,              0,                       L_ACTIVATE,        "Activate a specific keymap"},
    {L_KEYMAP,          "<word>",               WORD,   CMD_KEYMAP_NAME,           0,                       L_KEYMAP_NAME,     "Keymap name"},

    {L_ACTIVATE,        "<word>",               WORD,   CMD_KEYMAP_NAME,           0,                       L_END,             "Keymap name"},

    {L_KEYMAP_NAME,     "description",          KW,     CMD_DESCRIPTION,           0,                       L_END,             "Keymap description"},
    {L_KEYMAP_NAME,     "bind",                 KW,     CMD_SHAPE,                 0,                       L_BIND,            "Bind a key in this keymap"},

    {L_VIEW,            "set",                  KW,     CMD_SHAPE,                 0,                       L_VIEW_SET,        "Set unit steps"},
    {L_VIEW,            "switch",               KW,     CMD_SHAPE,                 0,                       L_SWITCH,          "Change current view"},
    {L_VIEW,            "zoom",                 KW,     CMD_ZOOM,                  0,                       L_ZOOM,            "Zoom in or out"},
    {L_VIEW,            "clip",                 KW,     CMD_CLIP,                  0,                       L_ZOOM,            "Clip in or out"},
    {L_VIEW,            "fog",                  KW,     CMD_FOG,                   0,                       L_FOG,             "Fog in or out"},
    {L_VIEW,            "scan-overlay",         KW,     CMD_SCAN_OVERLAY,          0,                       L_SCAN_OVERLAY,    "Draw the models over the photo"},
    {L_VIEW,            "fit",                  KW,     CMD_FIT,                   0,                       L_END,             "Fit the views to the models shown"},
    {L_VIEW,            "keys",                 KW,     CMD_KEYS,                  0,                       L_VIEW_KEYS,       "Show or hide the keys of the active keymap"},

    {L_VIEW_SET,        "raster-size",          KW,     CMD_RASTER_SIZE,           0,                       L_RASTER_SIZE,     "Set raster size"},
    {L_VIEW_SET,        "raster-range",         KW,     CMD_RASTER_RANGE,          0,                       L_RASTER_RANGE,    "Set raster range"},
    {L_VIEW_SET,        "frame-budget",         KW,     CMD_FRAME_BUDGET,          0,                       L_FRAME_BUDGET,    "Milliseconds a frame may take while moving"},
    {L_VIEW_SET,        "background",           KW,     CMD_BACKGROUND,            0,                       L_BACKGROUND,      "Background colour"},

    {L_RASTER_SIZE,     "larger",               KW,     CMD_LARGER,                0,                       L_END,             "Enlarge rasters"},
    {L_RASTER_SIZE,     "smaller",              KW,     CMD_SMALLER,               0,                       L_END,             "Shrink rasters"},
    {L_RASTER_SIZE,     "<word>",               WORD,   CMD_RASTER_VALUE,          0,                       L_END,             "Raster size to configure"},

    {L_RASTER_RANGE,    "larger",               KW,     CMD_LARGER,                0,                       L_END,             "Enlarge rasters"},
    {L_RASTER_RANGE,    "smaller",              KW,     CMD_SMALLER,               0,                       L_END,             "Shrink rasters"},
    {L_RASTER_RANGE,    "<word>",               WORD,   CMD_RASTER_VALUE,          0,                       L_END,             "Raster size to configure"},

    {L_FRAME_BUDGET,    "<word>",               WORD,   CMD_FRAME_BUDGET_MS,       0,                       L_END,             "Milliseconds, 0 for full detail always"},

    {L_BACKGROUND,      "toggle",               KW,     CMD_TOGGLE,                0,                       L_END,             "Black or white, whichever it is not"},
    {L_BACKGROUND,      "<word>",               WORD,   CMD_RED,                   0,                       L_RGB_R,           "Red, 0 to 255"},

    {L_RGB_R,           "<word>",               WORD,   CMD_GREEN,                 0,                       L_RGB_G,           "Green, 0 to 255"},

    {L_RGB_G,           "<word>",               WORD,   CMD_BLUE,                  0,                       L_END,             "Blue, 0 to 255"},

    {L_SWITCH,          "plan",                 VALUED, CMD_VIEW_MODE,             VIEW_PLAN,               L_END,             "Switch to top view"},
    {L_SWITCH,          "profile",              VALUED, CMD_VIEW_MODE,             VIEW_PROFILE,            L_END,             "Switch to extended profile"},
    {L_SWITCH,          "xsect",                VALUED, CMD_VIEW_MODE,             VIEW_XSECT,              L_END,             "Cross-section"},
    {L_SWITCH,          "caver",                VALUED, CMD_VIEW_MODE,             VIEW_CAVER,              L_END,             "Perspective"},
    {L_SWITCH,          "nvmcam",               VALUED, CMD_VIEW_MODE,             VIEW_NVMCAM,             L_END,             "NVM camera"},
    {L_SWITCH,          "fourview",             VALUED, CMD_VIEW_MODE,             VIEW_FOURVIEW,           L_END,             "Three orthogonal views + perspective"},
    {L_SWITCH,          "compare",              VALUED, CMD_VIEW_MODE,             VIEW_COMPARE,            L_END,             "Compare perspective with NVM camera"},

    {L_ZOOM,            "in",                   KW,     CMD_IN,                    0,                       L_ZOOM_IN_OUT,     "Zoom in"},
    {L_ZOOM,            "out",                  KW,     CMD_OUT,                   0,                       L_ZOOM_IN_OUT,     "Zoom out"},

    {L_ZOOM_IN_OUT,     "by",                   KW,     CMD_SHAPE,                 0,                       L_ZOOM_BY,         "Zoom factor"},

    {L_ZOOM_BY,         "<word>",               WORD,   CMD_AMOUNT,                0,                       L_END,             "Zoom by ..."},

    {L_FOG,             "on",                   KW,     CMD_ON,                    0,                       L_END,             "Turn fog on"},
    {L_FOG,             "off",                  KW,     CMD_OFF,                   0,                       L_END,             "Turn fog off"},
    {L_FOG,             "set",                  KW,     CMD_SET,                   0,                       L_FOG_SET,         "Set fog distance"},
    {L_FOG,             "in",                   KW,     CMD_IN,                    0,                       L_ZOOM_IN_OUT,     "Bring fog in"},
    {L_FOG,             "out",                  KW,     CMD_OUT,                   0,                       L_ZOOM_IN_OUT,     "Bring fog out"},
    {L_FOG,             "slightly",             KW,     CMD_SLIGHTLY,              0,                       L_FOG_SLIGHTLY,    "Bring fog in or out slightly"},

    {L_FOG_SET,         "<word>",               WORD,   CMD_FOG_LEVEL,             0,                       L_END,             "Fog level"},

    {L_FOG_SLIGHTLY,    "in",                   KW,     CMD_IN,                    0,                       L_ZOOM_IN_OUT,     "Bring fog in"},
    {L_FOG_SLIGHTLY,    "out",                  KW,     CMD_OUT,                   0,                       L_ZOOM_IN_OUT,     "Bring fog out"},

    {L_SCAN_OVERLAY,    "more",                 KW,     CMD_MORE,                  0,                       L_END,             "Models more opaque by a quarter"},
    {L_SCAN_OVERLAY,    "less",                 KW,     CMD_LESS,                  0,                       L_END,             "Models less opaque by a quarter"},
    {L_SCAN_OVERLAY,    "<word>",               WORD,   CMD_OPACITY,               0,                       L_END,             "Opacity of the models, 0 (photo only) to 1 (models only)"},

    {L_VIEW_KEYS,       "on",                   KW,     CMD_ON,                    0,                       L_END,             "Show the keys"},
    {L_VIEW_KEYS,       "off",                  KW,     CMD_OFF,                   0,                       L_END,             "Hide the keys"},

    {L_MODEL,           "all",                  KW,     CMD_MODEL_ALL,             0,                       L_MODEL_N,         "Every loaded model (selection, select and display)"},
    {L_MODEL,           "<number>",             NUMBER, CMD_MODEL_NUMBER,          0,                       L_MODEL_N,         "Model number"},

    {L_MODEL_N,         "load",                 KW,     CMD_SHAPE,                 0,                       L_LOAD,            "Load model from file"},
    {L_MODEL_N,         "save",                 KW,     CMD_SHAPE,                 0,                       L_SAVE,            "Save model as ..."},
    {L_MODEL_N,         "selection",            KW,     CMD_SELECTION,             0,                       L_SELECTION,       "Operations on selected points"},
    {L_MODEL_N,         "compute-normals",      KW,     CMD_COMPUTE_NORMALS,       0,                       L_END,             "(Re)compute normals"},
    {L_MODEL_N,         "transform",            KW,     CMD_TRANSFORM,             0,                       L_TRANSFORM,       "Apply an affine transformation to the model"},
    {L_MODEL_N,         "display",              KW,     CMD_DISPLAY,               0,                       L_DISPLAY,         "Model displaying options"},
    {L_MODEL_N,         "point",                KW,     CMD_POINT,                 0,                       L_POINT,           "Manipulate model saved points"},
    {L_MODEL_N,         "nvm",                  KW,     CMD_NVM,                   0,                       L_NVM,             "N-view match operations"},
    {L_MODEL_N,         "undo",                 KW,     CMD_UNDO,                  0,                       L_END,             "Undo the model's last edit"},
    {L_MODEL_N,         "redo",                 KW,     CMD_REDO,                  0,                       L_END,             "Redo the edit last undone"},
    {L_MODEL_N,         "select",               KW,     CMD_SELECT,                0,                       L_SELECT,          "Select points by position"},
    {L_MODEL_N,         "survey",               KW,     CMD_SURVEY,                0,                       L_SURVEY,          "Survey centreline: list, show, colour, distance"},

    {L_LOAD,            "<string>",             STRING, CMD_LOAD_FILE,             0,                       L_END,             "File name"},

    {L_SAVE,            "<string>",             STRING, CMD_SAVE_FILE,             0,                       L_END,             "File name"},

    {L_SELECTION,       "delete",               KW,     CMD_DELETE,                0,                       L_END,             "Delete current selection"},
    {L_SELECTION,       "undelete-all",         KW,     CMD_UNDELETE_ALL,          0,                       L_END,             "Undelete all deleted points"},
    {L_SELECTION,       "reset",                KW,     CMD_RESET,                 0,                       L_END,             "Reset the selection"},
    {L_SELECTION,       "fit-plane",            KW,     CMD_FIT_PLANE,             0,                       L_END,             "Fit a plane to selection"},

    {L_TRANSFORM,       "matrix",               KW,     CMD_MATRIX,                0,                       L_MATRIX,          "Specify affine matrix"},
    {L_TRANSFORM,       "pitch",                KW,     CMD_PITCH,                 0,                       L_PITCH,           "Rotate around camera X axis"},
    {L_TRANSFORM,       "yaw",                  KW,     CMD_YAW,                   0,                       L_YAW,             "Rotate around camera Y axis"},
    {L_TRANSFORM,       "roll",                 KW,     CMD_ROLL,                  0,                       L_ROLL,            "Rotate around camera Z axis"},
    {L_TRANSFORM,       "scale",                KW,     CMD_SHAPE,                 0,                       L_SCALE,           "Scale uniformly using camera as origin"},
    {L_TRANSFORM,       "to",                   KW,     CMD_SHAPE,                 0,                       L_TO,              "Find an affine transformation into another coordinate system"},

    {L_MATRIX,          "x",                    KW,     CMD_SHAPE,                 0,                       L_MATRIX_X,        "Specify first row of the affine matrix"},

    {L_MATRIX_X,        "<word>",               WORD,   CMD_MATRIX_X0,             0,                       L_MATRIX_X0,       "First column"},

    {L_MATRIX_X0,       "<word>",               WORD,   CMD_MATRIX_X1,             0,                       L_MATRIX_X1,       "Second column"},

    {L_MATRIX_X1,       "<word>",               WORD,   CMD_MATRIX_X2,             0,                       L_MATRIX_X2,       "Third column"},

    {L_MATRIX_X2,       "<word>",               WORD,   CMD_MATRIX_X3,             0,                       L_MATRIX_X3,       "Offset"},

    {L_MATRIX_X3,       "y",                    KW,     CMD_SHAPE,                 0,                       L_MATRIX_Y,        "Specify second row of the affine matrix"},

    {L_MATRIX_Y,        "<word>",               WORD,   CMD_MATRIX_Y0,             0,                       L_MATRIX_Y0,       "First column"},

    {L_MATRIX_Y0,       "<word>",               WORD,   CMD_MATRIX_Y1,             0,                       L_MATRIX_Y1,       "Second column"},

    {L_MATRIX_Y1,       "<word>",               WORD,   CMD_MATRIX_Y2,             0,                       L_MATRIX_Y2,       "Third column"},

    {L_MATRIX_Y2,       "<word>",               WORD,   CMD_MATRIX_Y3,             0,                       L_MATRIX_Y3,       "Offset"},

    {L_MATRIX_Y3,       "z",                    KW,     CMD_SHAPE,                 0,                       L_MATRIX_Z,        "Specify third row of the affine matrix"},

    {L_MATRIX_Z,        "<word>",               WORD,   CMD_MATRIX_Z0,             0,                       L_MATRIX_Z0,       "First column"},

    {L_MATRIX_Z0,       "<word>",               WORD,   CMD_MATRIX_Z1,             0,                       L_MATRIX_Z1,       "Second column"},

    {L_MATRIX_Z1,       "<word>",               WORD,   CMD_MATRIX_Z2,             0,                       L_MATRIX_Z2,       "Third column"},

    {L_MATRIX_Z2,       "<word>",               WORD,   CMD_MATRIX_Z3,             0,                       L_END,             "Offset"},

    {L_PITCH,           "<word>",               WORD,   CMD_ANGLE,                 0,                       L_END,             "Angle in degrees"},

    {L_YAW,             "<word>",               WORD,   CMD_ANGLE,                 0,                       L_END,             "Angle in degrees"},

    {L_ROLL,            "<word>",               WORD,   CMD_ANGLE,                 0,                       L_END,             "Angle in degrees"},

    {L_SCALE,           "<word>",               WORD,   CMD_SCALE_FACTOR,          0,                       L_END,             "Scale coefficient"},

    {L_TO,              "<number>",             NUMBER, CMD_TARGET_MODEL,          0,                       L_TO_MODEL,        "Model defining the target coordinate system"},

    {L_TO_MODEL,        "using",                KW,     CMD_SHAPE,                 0,                       L_USING,           "Specify how many saved points to use to compute SVD"},

    {L_USING,           "<number>",             NUMBER, CMD_USING_POINTS,          0,                       L_END,             "Number of saved points to use "},

    {L_DISPLAY,         "refine",               KW,     CMD_REFINE,                0,                       L_END,             "Add detail"},
    {L_DISPLAY,         "generalize",           KW,     CMD_GENERALIZE,            0,                       L_END,             "Remove detail"},
    {L_DISPLAY,         "none",                 KW,     CMD_DISPLAY_NONE,          0,                       L_END,             "Do not display this model"},
    {L_DISPLAY,         "points",               KW,     CMD_POINTS,                0,                       L_END,             "Display points"},
    {L_DISPLAY,         "faces",                KW,     CMD_FACES,                 0,                       L_END,             "Display faces"},
    {L_DISPLAY,         "edges",                KW,     CMD_EDGES,                 0,                       L_END,             "Display edges"},
    {L_DISPLAY,         "color",                KW,     CMD_COLOR,                 0,                       L_DISPLAY_COLOR,   "How the model is coloured"},

    {L_DISPLAY_COLOR,   "file",                 KW,     CMD_FILE,                  0,                       L_END,             "The file's colours"},
    {L_DISPLAY_COLOR,   "height",               KW,     CMD_HEIGHT,                0,                       L_END,             "Colour by height"},
    {L_DISPLAY_COLOR,   "uniform",              KW,     CMD_UNIFORM,               0,                       L_UNIFORM,         "One colour: R G B, 0 to 255"},
    {L_DISPLAY_COLOR,   "intensity",            KW,     CMD_INTENSITY,             0,                       L_END,             "Grey by a LAS file's intensities"},
    {L_DISPLAY_COLOR,   "classification",       KW,     CMD_CLASSIFICATION,        0,                       L_END,             "A LAS file's classes in their usual colours"},

    {L_UNIFORM,         "<word>",               WORD,   CMD_RED,                   0,                       L_RGB_R,           "Red, 0 to 255"},

    {L_POINT,           "<number>",             NUMBER, CMD_POINT_NUMBER,          0,                       L_POINT_N,         "Point number"},

    {L_POINT_N,         "set-to",               KW,     CMD_SET_TO,                0,                       L_SET_TO,          "Set point coordinates"},

    {L_SET_TO,          "station",              KW,     CMD_SHAPE,                 0,                       L_SET_TO_STATION,  "A survey station's position"},
    {L_SET_TO,          "<word>",               WORD,   CMD_POINT_X,               0,                       L_SET_TO_X,        "X coordinate"},

    {L_SET_TO_STATION,  "<string>",             STRING, CMD_POINT_STATION,         0,                       L_END,             "Station name, or a unique ending of it"},

    {L_SET_TO_X,        "<word>",               WORD,   CMD_POINT_Y,               0,                       L_SET_TO_Y,        "Y coordinate"},

    {L_SET_TO_Y,        "<word>",               WORD,   CMD_POINT_Z,               0,                       L_END,             "Z coordinate"},

    {L_NVM,             "load",                 KW,     CMD_SHAPE,                 0,                       L_NVM_LOAD,        "Load NVM file"},
    {L_NVM,             "camera",               KW,     CMD_NVM_CAMERA,            0,                       L_NVM_CAMERA,      "Display camera data"},

    {L_NVM_LOAD,        "<number>",             NUMBER, CMD_NVM_ID,                0,                       L_NVM_ID,          "NVM model ID"},

    {L_NVM_ID,          "from",                 KW,     CMD_SHAPE,                 0,                       L_NVM_FROM,        "Specify file to load from"},

    {L_NVM_FROM,        "<string>",             STRING, CMD_NVM_FILE,              0,                       L_END,             "File name"},

    {L_NVM_CAMERA,      "order-by",             KW,     CMD_ORDER_BY,              0,                       L_ORDER_BY,        "Order cameras"},
    {L_NVM_CAMERA,      "next",                 KW,     CMD_NEXT,                  0,                       L_CAM_ACTIONS,     "Select next camera"},
    {L_NVM_CAMERA,      "prev",                 KW,     CMD_PREV,                  0,                       L_CAM_ACTIONS,     "Select previous camera"},
    {L_NVM_CAMERA,      "current",              KW,     CMD_CURRENT,               0,                       L_CAM_ACTIONS,     "Select current camera"},
    {L_NVM_CAMERA,      "<word>",               WORD,   CMD_CAMERA_ID,             0,                       L_CAM_ACTIONS,     "Camera index or file name"},

    {L_ORDER_BY,        "depth",                KW,     CMD_DEPTH,                 0,                       L_DEPTH,           "Order cameras by distance from camera plane"},

    {L_DEPTH,           "offset",               KW,     CMD_SHAPE,                 0,                       L_DEPTH_OFFSET,    "Find cameras slightly forward"},
    {L_DEPTH,           "first",                KW,     CMD_FIRST,                 0,                       L_CAM_ACTIONS,     "Configure actions with the first camera"},

    {L_DEPTH_OFFSET,    "<word>",               WORD,   CMD_OFFSET,                0,                       L_OFFSET_WORD,     "Depth offset"},

    {L_OFFSET_WORD,     "first",                KW,     CMD_FIRST,                 0,                       L_CAM_ACTIONS,     "Configure actions with the first camera"},

    {L_CAM_ACTIONS,     "set-active",           KW,     CMD_SET_ACTIVE,            0,                       L_CAM_ACTIONS,     "Mark camera as active and show its image"},
    {L_CAM_ACTIONS,     "replace-active",       KW,     CMD_REPLACE_ACTIVE,        0,                       L_CAM_ACTIONS,     "Mark camera as active and hide the previous cam"},
    {L_CAM_ACTIONS,     "refresh",              KW,     CMD_REFRESH,               0,                       L_END,             "Do not change anything, just refresh the view"},
    {L_CAM_ACTIONS,     "next-match",           KW,     CMD_NEXT_MATCH,            0,                       L_CAM_ACTIONS,     "Highlight next match"},
    {L_CAM_ACTIONS,     "prev-match",           KW,     CMD_PREV_MATCH,            0,                       L_CAM_ACTIONS,     "Highlight previous match "},
    {L_CAM_ACTIONS,     "see",                  KW,     CMD_SEE,                   0,                       L_CAM_ACTIONS,     "Move scene camera so that it almost matches this camera"},
    {L_CAM_ACTIONS,     "look-through",         KW,     CMD_LOOK_THROUGH,          0,                       L_CAM_ACTIONS,     "Put scene camera at this camera, along its axis, with its field of view"},
    {L_CAM_ACTIONS,     "show",                 KW,     CMD_SHOW,                  0,                       L_SHOW,            "Show stuff"},
    {L_CAM_ACTIONS,     "hide",                 KW,     CMD_HIDE,                  0,                       L_SHOW,            "Hide 2d/3d point relations"},
    {L_CAM_ACTIONS,     "reproject",            KW,     CMD_REPROJECT,             0,                       L_REPROJECT,       "Reproject all 3d points onto this camera"},
    {L_CAM_ACTIONS,     "diag",                 KW,     CMD_DIAG,                  0,                       L_DIAG,            "Diagnostics"},

    {L_SHOW,            "planar-points",        KW,     CMD_PLANAR_POINTS,         0,                       L_ROOT,            "Show 3d points as seen on camera plane"},
    {L_SHOW,            "spatial-points",       KW,     CMD_SPATIAL_POINTS,        0,                       L_ROOT,            "Show 3d points seen by this camera"},
    {L_SHOW,            "matching",             KW,     CMD_MATCHING,              0,                       L_ROOT,            "Show lines connecting 2d with 3d points"},
    {L_SHOW,            "outline",              KW,     CMD_OUTLINE,               0,                       L_END,             "Display camera outline"},
    {L_SHOW,            "image",                KW,     CMD_IMAGE,                 0,                       L_END,             "Display camera image"},

    {L_REPROJECT,       "recolor-projectable",  KW,     CMD_RECOLOR_PROJECTABLE,   0,                       L_REPROJECT,       "Recolor all points projectable by this camera"},
    {L_REPROJECT,       "undelete-colorable",   KW,     CMD_UNDELETE_COLORABLE,    0,                       L_REPROJECT,       "Undelete points colorable by this camera"},
    {L_REPROJECT,       "delete-unprojectable", KW,     CMD_DELETE_UNPROJECTABLE,  0,                       L_REPROJECT,       "Delete 3d points not projectable by this camera"},
    {L_REPROJECT,       "gray-unprojectable",   KW,     CMD_GRAY_UNPROJECTABLE,    0,                       L_REPROJECT,       "Mark unprojectable 3d points as gray"},
    {L_REPROJECT,       "dump-projectable",     KW,     CMD_DUMP_PROJECTABLE,      0,                       L_REPROJECT,       "Dump RGB color data for projectable points"},
    {L_REPROJECT,       "depth-tolerance",      KW,     CMD_SHAPE,                 0,                       L_DEPTH_TOLERANCE, "Specify depth map tolerance"},
    {L_REPROJECT,       "max-depth",            KW,     CMD_SHAPE,                 0,                       L_MAX_DEPTH,       "Ignore points farther than ..."},
    {L_REPROJECT,       "min-depth",            KW,     CMD_SHAPE,                 0,                       L_MIN_DEPTH,       "Ignore points closer than ..."},
    {L_REPROJECT,       "save-depths",          KW,     CMD_SHAPE,                 0,                       L_SAVE_DEPTHS,     "Save a depth map"},

    {L_DEPTH_TOLERANCE, "<word>",               WORD,   CMD_DEPTH_TOLERANCE,       0,                       L_REPROJECT,       "Depth map tolerance for determining point visibility"},

    {L_MAX_DEPTH,       "<word>",               WORD,   CMD_MAX_DEPTH,             0,                       L_REPROJECT,       "Maximum distance from camera plane"},

    {L_MIN_DEPTH,       "<word>",               WORD,   CMD_MIN_DEPTH,             0,                       L_REPROJECT,       "Minimum distance from camera plane"},

    {L_SAVE_DEPTHS,     "<word>",               WORD,   CMD_SAVE_DEPTHS,           0,                       L_REPROJECT,       "File name"},

    {L_DIAG,            "info",                 KW,     CMD_INFO,                  0,                       L_END,             "Dump camera information"},
    {L_DIAG,            "measurements",         KW,     CMD_MEASUREMENTS,          0,                       L_END,             "Dump measurements seen by this camera"},
    {L_DIAG,            "reproject",            KW,     CMD_DIAG_REPROJECT,        0,                       L_DIAG_REPROJECT,  "Compute point reprojection"},
    {L_DIAG,            "project",              KW,     CMD_DIAG_PROJECT,          0,                       L_DIAG_REPROJECT,  "Compute where a point falls on the photo"},

    {L_DIAG_REPROJECT,  "<word>",               WORD,   CMD_X,                     0,                       L_DIAG_X,          "X coordinate"},

    {L_DIAG_X,          "<word>",               WORD,   CMD_Y,                     0,                       L_DIAG_Y,          "Y coordinate"},

    {L_DIAG_Y,          "<word>",               WORD,   CMD_Z,                     0,                       L_END,             "Z coordinate"},

    {L_SELECT,          "box",                  KW,     CMD_SELECT_BOX,            0,                       L_BOX,             "Add the points inside a box (user coordinates)"},
    {L_SELECT,          "clear",                KW,     CMD_SELECT_CLEAR,          0,                       L_END,             "Clear the selection"},

    {L_BOX,             "<word>",               WORD,   CMD_BOX_X0,                0,                       L_BOX_X0,          "Corner one X"},

    {L_BOX_X0,          "<word>",               WORD,   CMD_BOX_Y0,                0,                       L_BOX_Y0,          "Corner one Y"},

    {L_BOX_Y0,          "<word>",               WORD,   CMD_BOX_Z0,                0,                       L_BOX_Z0,          "Corner one Z"},

    {L_BOX_Z0,          "<word>",               WORD,   CMD_BOX_X1,                0,                       L_BOX_X1,          "Corner two X"},

    {L_BOX_X1,          "<word>",               WORD,   CMD_BOX_Y1,                0,                       L_BOX_Y1,          "Corner two Y"},

    {L_BOX_Y1,          "<word>",               WORD,   CMD_BOX_Z1,                0,                       L_END,             "Corner two Z"},

    {L_SURVEY,          "list",                 KW,     CMD_SHAPE,                 0,                       L_SURVEY_LIST,     "List stations or legs, one a line"},
    {L_SURVEY,          "show",                 KW,     CMD_SURVEY_SHOW,           0,                       L_SURVEY_PART,     "Show a part of the survey"},
    {L_SURVEY,          "hide",                 KW,     CMD_SURVEY_HIDE,           0,                       L_SURVEY_PART,     "Hide a part of the survey"},
    {L_SURVEY,          "colour",               KW,     CMD_SHAPE,                 0,                       L_SURVEY_COLOUR,   "Colour the legs"},
    {L_SURVEY,          "distance",             KW,     CMD_SHAPE,                 0,                       L_SURVEY_DISTANCE, "Report the legs' distance from a scan's walls"},

    {L_SURVEY_LIST,     "stations",             VALUED, CMD_SURVEY_LIST,           CMDV_LIST_STATIONS,      L_END,             "Name, position and flags of every station"},
    {L_SURVEY_LIST,     "legs",                 VALUED, CMD_SURVEY_LIST,           CMDV_LIST_LEGS,          L_END,             "Ends and kind of every leg"},

    {L_SURVEY_PART,     "splays",               VALUED, CMD_SURVEY_PART,           CMDV_PART_SPLAYS,        L_END,             "Splay legs and their ends"},
    {L_SURVEY_PART,     "surface",              VALUED, CMD_SURVEY_PART,           CMDV_PART_SURFACE,       L_END,             "Surface legs"},
    {L_SURVEY_PART,     "duplicates",           VALUED, CMD_SURVEY_PART,           CMDV_PART_DUPLICATES,    L_END,             "Duplicate legs"},
    {L_SURVEY_PART,     "stations",             VALUED, CMD_SURVEY_PART,           CMDV_PART_STATIONS,      L_END,             "Station crosses"},
    {L_SURVEY_PART,     "names",                VALUED, CMD_SURVEY_PART,           CMDV_PART_NAMES,         L_END,             "Station names"},

    {L_SURVEY_COLOUR,   "kind",                 VALUED, CMD_SURVEY_COLOUR,         CMDV_COLOUR_KIND,        L_END,             "By kind of leg"},
    {L_SURVEY_COLOUR,   "distance",             VALUED, CMD_SURVEY_COLOUR,         CMDV_COLOUR_DISTANCE,    L_END,             "By distance from the scan's walls"},

    {L_SURVEY_DISTANCE, "<number>",             NUMBER, CMD_SURVEY_SCAN,           0,                       L_END,             "Scan model number"},

    {L_LIGHT,           "enable",               KW,     CMD_ENABLE,                0,                       L_END,             "Enable light"},
    {L_LIGHT,           "disable",              KW,     CMD_DISABLE,               0,                       L_END,             "Disable light"},
    {L_LIGHT,           "raise",                KW,     CMD_RAISE,                 0,                       L_RAISE,           "Raise light"},
    {L_LIGHT,           "offset",               KW,     CMD_OFFSET,                0,                       L_LIGHT_OFFSET,    "Offset light"},
    {L_LIGHT,           "set",                  KW,     CMD_SET,                   0,                       L_LIGHT_SET,       "Set light brightness"},
    {L_LIGHT,           "brighten",             KW,     CMD_BRIGHTEN,              0,                       L_LIGHT_SET,       "Brighten light"},
    {L_LIGHT,           "drop",                 KW,     CMD_DROP,                  0,                       L_END,             "Drop light at current camera position"},
    {L_LIGHT,           "drag",                 KW,     CMD_LIGHT_DRAG,            0,                       L_END,             "Drag light along"},

    {L_RAISE,           "<word>",               WORD,   CMD_AMOUNT,                0,                       L_END,             "Units"},

    {L_LIGHT_OFFSET,    "<word>",               WORD,   CMD_AMOUNT,                0,                       L_END,             "Units"},

    {L_LIGHT_SET,       "quadratic",            KW,     CMD_QUADRATIC,             0,                       L_QUADRATIC,       "Change quadratic component"},
    {L_LIGHT_SET,       "linear",               KW,     CMD_LINEAR,                0,                       L_LINEAR,          "Change linear component"},
    {L_LIGHT_SET,       "constant",             KW,     CMD_CONSTANT,              0,                       L_CONSTANT,        "Change constant component"},

    {L_QUADRATIC,       "<word>",               WORD,   CMD_AMOUNT,                0,                       L_END,             "Units"},

    {L_LINEAR,          "<word>",               WORD,   CMD_AMOUNT,                0,                       L_END,             "Units"},

    {L_CONSTANT,        "<word>",               WORD,   CMD_AMOUNT,                0,                       L_END,             "Units"},

    {L_EXEC,            "<string>",             STRING, CMD_EXEC_FILE,             0,                       L_END,             "File name to load"},

    {L_FLAG,            "set",                  KW,     CMD_SET,                   0,                       L_FLAG_OP,         "Set a flag"},
    {L_FLAG,            "clear",                KW,     CMD_CLEAR,                 0,                       L_FLAG_OP,         "Clear a flag"},
    {L_FLAG,            "toggle",               KW,     CMD_TOGGLE,                0,                       L_FLAG_OP,         "Toggle a flag"},

    {L_FLAG_OP,         "fix-lmb",              VALUED, CMD_FLAG_NAME,             FLAG_FIX_LMB,            L_FLAG_OP,         "Act like left mouse button was constantly pressed"},
    {L_FLAG_OP,         "log-all",              VALUED, CMD_FLAG_NAME,             FLAG_LOG_ALL,            L_FLAG_OP,         "Log every camera movement"},
    {L_FLAG_OP,         "keep-moving",          VALUED, CMD_FLAG_NAME,             FLAG_KEEP_MOVING,        L_FLAG_OP,         "Keep moving forward"},
    {L_FLAG_OP,         "select-through",       VALUED, CMD_FLAG_NAME,             FLAG_SELECT_THROUGH,     L_FLAG_OP,         "Select through surfaces, not only what is seen"},
    {L_FLAG_OP,         "survey-through",       VALUED, CMD_FLAG_NAME,             FLAG_SURVEY_THROUGH,     L_FLAG_OP,         "Show survey legs and stations through surfaces"},

    {L_PICK,            "clear",                KW,     CMD_PICK_CLEAR,            0,                       L_END,             "Forget the picks"},
    {L_PICK,            "<word>",               WORD,   CMD_PICK_X,                0,                       L_PICK_X,          "Window x (pixels from the left)"},

    {L_PICK_X,          "<word>",               WORD,   CMD_PICK_Y,                0,                       L_END,             "Window y (pixels from the top)"},

    {L_MEASURE,         "add",                  KW,     CMD_MEASURE_ADD,           0,                       L_END,             "Add the last pick pair, line or plane"},
    {L_MEASURE,         "list",                 KW,     CMD_MEASURE_LIST,          0,                       L_END,             "List the measurements kept"},
    {L_MEASURE,         "clear",                KW,     CMD_MEASURE_CLEAR,         0,                       L_END,             "Forget the measurements kept"},
    {L_MEASURE,         "save",                 KW,     CMD_SHAPE,                 0,                       L_MEASURE_SAVE,    "Save the measurements as CSV"},

    {L_MEASURE_SAVE,    "<string>",             STRING, CMD_MEASURE_FILE,          0,                       L_END,             "File name (.csv)"},
};
// clang-format on

constexpr size_t kRows = sizeof kTree / sizeof kTree[0];

constexpr bool has_keyword(const Row &r)
{
    return cli_node_has_keyword(r.type);
}

constexpr size_t node_length(const Row &r)
{
    size_t n = 1 + 2 + 1 + 3 + 1 + std::string_view(r.help).size();
    if (has_keyword(r)) n += 1 + std::string_view(r.entry).size();
    if (r.type == VALUED) n += 2;
    return n;
}

// A failed check throws, which stops the compile-time evaluation with the
// message in the compiler's error output.
constexpr void require(bool ok, const char *what)
{
    if (!ok) throw what;
}

constexpr void check_row(const Row &r)
{
    require(r.list < L_COUNT, "node in an unknown list");
    require(r.child < L_COUNT || r.child == L_END, "unknown child list");
    require(node_length(r) <= 255, "node longer than 255 bytes");
    std::string_view entry(r.entry);
    switch (r.type) {
    case KW:
    case VALUED: require(!entry.empty() && entry[0] != '$' && entry[0] != '<', "bad keyword"); break;
    case STRING: require(entry == "<string>" && r.child == L_END, "a string node ends the command"); break;
    case NUMBER: require(entry == "<number>", "number placeholder"); break;
    case WORD: require(entry == "<word>", "word placeholder"); break;
    default: require(false, "node type the parser cannot match");
    }
    require(r.type == VALUED || r.value == 0, "value on a node that carries none");
}

// Within a list: keywords first, at most one argument node, and no keyword
// twice. A keyword may prefix another ("select", "selection"): a word that is
// a whole keyword means that keyword, a shorter one must fit only one.
constexpr void check_list(size_t first, size_t end)
{
    for (size_t i = first; i < end; ++i) {
        if (!has_keyword(kTree[i])) {
            require(i + 1 == end, "argument node not last in its list");
            continue;
        }
        std::string_view a(kTree[i].entry);
        for (size_t j = first; j < end; ++j)
            if (j != i && has_keyword(kTree[j]))
                require(std::string_view(kTree[j].entry) != a, "keyword twice in its list");
    }
}

struct Layout {
    ListId order[L_COUNT]{}; // lists in layout order
    size_t placed = 0;
    bool seen[L_COUNT]{};
    size_t firstRow[L_COUNT]{}; // rows of list l: firstRow[l] .. endRow[l]
    size_t endRow[L_COUNT]{};
    uint32_t pos[L_COUNT]{};
    size_t size = 0;
};

constexpr void place(Layout &lay, ListId l)
{
    lay.seen[l] = true;
    lay.order[lay.placed++] = l;
    for (size_t i = lay.firstRow[l]; i < lay.endRow[l]; ++i) {
        ListId c = kTree[i].child;
        if (c != L_END && !lay.seen[c]) place(lay, c);
    }
}

constexpr Layout make_layout()
{
    Layout lay;
    bool started[L_COUNT]{};
    for (size_t i = 0; i < kRows; ++i) {
        check_row(kTree[i]);
        ListId l = kTree[i].list;
        if (i == 0 || kTree[i - 1].list != l) {
            require(!started[l], "rows of one list are not together");
            started[l] = true;
            lay.firstRow[l] = i;
        }
        lay.endRow[l] = i + 1;
    }
    for (size_t l = 0; l < L_COUNT; ++l) {
        require(started[l], "empty list");
        check_list(lay.firstRow[l], lay.endRow[l]);
    }
    place(lay, L_ROOT);
    require(lay.placed == L_COUNT, "list not reachable from the root");
    for (size_t k = 0; k < L_COUNT; ++k) {
        ListId l = lay.order[k];
        // Keeps the tree above readable as the table: its rows run in layout order.
        require(k == 0 || lay.firstRow[l] == lay.endRow[lay.order[k - 1]], "rows not in layout order");
        lay.pos[l] = (uint32_t)lay.size;
        for (size_t i = lay.firstRow[l]; i < lay.endRow[l]; ++i)
            lay.size += node_length(kTree[i]);
        lay.size += 1;
    }
    return lay;
}

constexpr Layout kLayout = make_layout();
static_assert(kLayout.size == CLI_TAB_SIZE, "command tree does not give the table size");

struct TabBytes {
    unsigned char b[CLI_TAB_SIZE];
};

constexpr size_t put_text(TabBytes &t, size_t at, std::string_view s)
{
    t.b[at++] = (unsigned char)s.size();
    for (char ch : s)
        t.b[at++] = (unsigned char)ch;
    return at;
}

constexpr size_t put_node(TabBytes &t, size_t at, const Row &r)
{
    uint32_t child = r.child == L_END ? CLI_NO_CHILD : kLayout.pos[r.child];
    t.b[at++] = (unsigned char)node_length(r);
    t.b[at++] = (unsigned char)(r.code >> 8);
    t.b[at++] = (unsigned char)r.code;
    t.b[at++] = r.type;
    t.b[at++] = (unsigned char)(child >> 16);
    t.b[at++] = (unsigned char)(child >> 8);
    t.b[at++] = (unsigned char)child;
    at = put_text(t, at, r.help);
    if (has_keyword(r)) at = put_text(t, at, r.entry);
    if (r.type == VALUED) {
        t.b[at++] = (unsigned char)(r.value >> 8);
        t.b[at++] = (unsigned char)r.value;
    }
    return at;
}

constexpr TabBytes make_table()
{
    TabBytes t{};
    size_t at = 0;
    for (ListId l : kLayout.order) {
        for (size_t i = kLayout.firstRow[l]; i < kLayout.endRow[l]; ++i)
            at = put_node(t, at, kTree[i]);
        t.b[at++] = 0;
    }
    return t;
}

constexpr TabBytes kTable = make_table();

} // namespace

const unsigned char (&cli_tab)[CLI_TAB_SIZE] = kTable.b;
