// The command table: the whole command language as one read-only byte table,
// `cli_tab`. The parser walks it from byte 0 (the root list); handlers never
// see it, only the codes of the nodes that matched, so the codes are named
// here (CMD_*) and the values of valued keywords too (CMDV_*, VIEW_*, FLAG_*).
//
// Layout. The table is a run of node lists; a list is a run of nodes ended by
// one zero byte. A node is byte-packed, multi-byte integers big-endian:
//
//   [0]        node length in bytes, counting this byte (0 here = end of list)
//   [1..2]     code
//   [3]        type (CLI_NODE_*)
//   [4..6]     child list position from the start of the table, or CLI_NO_CHILD
//   [7]        help length h, then h bytes of help text (not terminated)
//   then, for keywords (types 1 and 7) only: keyword length k, k keyword bytes
//   then, for valued keywords (type 7) only: 16-bit value
//
// Walking a list: start at its position, read nodes with cli_node_read and step
// to node.pos + node.length until the length byte is 0.
//
// Code names. CMD_ plus the keyword in upper case, '-' written '_'
// (CMD_ADVANCE, CMD_FIT_PLANE). Where one keyword text has different codes in
// different lists, the later one carries its parent keyword in front
// (CMD_LOOK_LEFT, CMD_NVM_CAMERA, CMD_DIAG_REPROJECT, CMD_DISPLAY_NONE).
// Argument nodes (word, number, string) are named after what they hold
// (CMD_CAPTURE_FILE, CMD_MODEL_NUMBER, CMD_FOG_LEVEL); the word after a keyword
// that only shapes the command takes that keyword's name (CMD_DEPTH_TOLERANCE,
// CMD_MAX_DEPTH). A code shared by several nodes has one name for its role
// (CMD_SET, CMD_X, CMD_STEP, CMD_IN, CMD_AMOUNT, CMD_ZOOM, CMD_OFFSET,
// CMD_DRAG_ACTION) plus alias names for other keywords carrying it
// (CMD_SET_TO, CMD_NARROW, CMD_IMAGE, CMD_LIGHT_DRAG). CMD_SHAPE (2) marks
// keywords that only give the command its shape; no handler looks for it.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t CLI_TAB_SIZE = 10992;

// The table bytes; pass as the command tree to cli_init.
extern const unsigned char (&cli_tab)[CLI_TAB_SIZE];

// Node types.
enum : uint8_t {
    CLI_NODE_KEYWORD = 1, // keyword
    CLI_NODE_STRING = 2,  // rest of the line
    CLI_NODE_NUMBER = 3,  // one word that is a whole integer
    CLI_NODE_IP = 4,      // IP address: known to help only, never in the table
    CLI_NODE_WORD = 5,    // one blank-delimited word of any content
    CLI_NODE_EOL = 6,     // end of line: known to help only, never in the table
    CLI_NODE_VALUED = 7,  // keyword with a 16-bit value
};

constexpr uint32_t CLI_NO_CHILD = 0xFFFFFF;

// Node codes. The comment gives the command path (<word>, <number>, <string>
// are argument nodes).
enum : uint16_t {
    CMD_CAMERA = 1,          // camera
    CMD_SHAPE = 2,           // bind, keymap, model, exec, flag, by, from, ... (never tested)
    CMD_CAPTURE_FILE = 3,    // camera capture <string>
    CMD_LOG = 4,             // camera log
    CMD_CHANGE_LOG_FILE = 5, // camera change-log <string>
    CMD_SET = 6,             // every "set" and "set-to"
    CMD_SET_TO = CMD_SET,    // model <n> point <n> set-to
    CMD_X = 7,               // camera set <word>, ... diag reproject|project <word>
    CMD_Y = 8,               // second coordinate of the same two commands
    CMD_Z = 9,               // third coordinate of the same two commands
    CMD_SET_YAW = 10,        // camera set x y z <word> (degrees)
    CMD_SET_PITCH = 11,      // camera set x y z yaw <word> (degrees)
    CMD_STEP = 12,           // every unit-step word (configure, move by, look by)
    CMD_SLIGHTLY = 13,       // camera slightly
    CMD_ADVANCE = 14,        // camera advance
    CMD_RETREAT = 15,        // camera retreat
    CMD_LEFT = 16,           // camera left
    CMD_RIGHT = 17,          // camera right
    CMD_UP = 18,             // camera up
    CMD_DOWN = 19,           // camera down
    CMD_LOOK = 20,           // camera look
    CMD_LOOK_LEFT = 21,      // camera look left
    CMD_LOOK_RIGHT = 22,     // camera look right
    CMD_LOOK_UP = 23,        // camera look up
    CMD_LOOK_DOWN = 24,      // camera look down
    CMD_FOV = 25,            // camera fov
    CMD_WIDEN = 26,          // camera fov widen
    CMD_ZOOM = 27,           // view zoom, camera fov narrow
    CMD_NARROW = CMD_ZOOM,   // camera fov narrow
    CMD_PRESS = 28,          // bind press
    CMD_KEY = 29,            // bind press|hold|release <word>
    CMD_COMMAND = 30,        // bind press|hold|release <word> <string>
    CMD_HOLD = 31,           // bind hold
    CMD_RELEASE = 32,        // bind release
    CMD_SHIFT = 33,          // bind drag shift
    CMD_BUTTON = 34,         // bind drag left|right (value CMDV_BUTTON_*)
    CMD_AXIS = 35,           // bind drag <button> x-axis|y-axis (value CMDV_*_AXIS)
    CMD_FACTOR = 36,         // bind drag <button> <axis> <word>
    CMD_DRAG_ACTION = 37,    // bind drag ... <factor> none|camera-pitch|... (value CMDV_DRAG_*); light drag
    CMD_LIGHT_DRAG = CMD_DRAG_ACTION, // light drag
    CMD_ACTIVATE = 38,                // keymap activate
    CMD_KEYMAP_NAME = 39,             // keymap <word>, keymap activate <word>
    CMD_DESCRIPTION = 40,             // keymap <word> description
    CMD_VIEW = 41,                    // view
    CMD_RASTER_SIZE = 42,             // view set raster-size
    CMD_LARGER = 43,                  // view set raster-size|raster-range larger
    CMD_SMALLER = 44,                 // view set raster-size|raster-range smaller
    CMD_RASTER_VALUE = 45,            // view set raster-size|raster-range <word>
    CMD_RASTER_RANGE = 46,            // view set raster-range
    CMD_VIEW_MODE = 47,               // view switch plan|profile|... (value VIEW_*)
    CMD_IN = 48,                      // view zoom|clip|fog in, view fog slightly in
    CMD_AMOUNT = 49,                  // view zoom|clip|fog in|out by <word>; units word of light commands
    CMD_OUT = 50,                     // view zoom|clip|fog out, view fog slightly out
    CMD_CLIP = 51,                    // view clip
    CMD_FOG = 52,                     // view fog
    CMD_ON = 53,                      // view fog on, view keys on
    CMD_OFF = 54,                     // view fog off, view keys off
    CMD_FOG_LEVEL = 55,               // view fog set <word>
    CMD_MODEL_NUMBER = 56,            // model <number>
    CMD_LOAD_FILE = 57,               // model <n> load <string>
    CMD_SAVE_FILE = 58,               // model <n> save <string>
    CMD_SELECTION = 59,               // model <n> selection
    CMD_DELETE = 60,                  // model <n> selection delete
    CMD_UNDELETE_ALL = 61,            // model <n> selection undelete-all
    CMD_RESET = 62,                   // model <n> selection reset
    CMD_FIT_PLANE = 63,               // model <n> selection fit-plane
    CMD_COMPUTE_NORMALS = 64,         // model <n> compute-normals
    CMD_TRANSFORM = 65,               // model <n> transform
    CMD_MATRIX = 66,                  // model <n> transform matrix
    // model <n> transform matrix x a b c d y a b c d z a b c d: row r (x 0,
    // y 1, z 2), column c (0..2, 3 = offset) is CMD_MATRIX_X0 + 4 * r + c.
    CMD_MATRIX_X0 = 67,
    CMD_MATRIX_X1 = 68,
    CMD_MATRIX_X2 = 69,
    CMD_MATRIX_X3 = 70,
    CMD_MATRIX_Y0 = 71,
    CMD_MATRIX_Y1 = 72,
    CMD_MATRIX_Y2 = 73,
    CMD_MATRIX_Y3 = 74,
    CMD_MATRIX_Z0 = 75,
    CMD_MATRIX_Z1 = 76,
    CMD_MATRIX_Z2 = 77,
    CMD_MATRIX_Z3 = 78,
    CMD_PITCH = 79,                 // model <n> transform pitch
    CMD_ANGLE = 80,                 // model <n> transform pitch|yaw|roll <word>
    CMD_YAW = 81,                   // model <n> transform yaw
    CMD_ROLL = 82,                  // model <n> transform roll
    CMD_SCALE_FACTOR = 83,          // model <n> transform scale <word>
    CMD_TARGET_MODEL = 84,          // model <n> transform to <number>
    CMD_USING_POINTS = 85,          // model <n> transform to <n> using <number>
    CMD_DISPLAY = 86,               // model <n> display
    CMD_REFINE = 87,                // model <n> display refine
    CMD_GENERALIZE = 88,            // model <n> display generalize
    CMD_DISPLAY_NONE = 89,          // model <n> display none
    CMD_POINTS = 90,                // model <n> display points
    CMD_FACES = 91,                 // model <n> display faces
    CMD_EDGES = 92,                 // model <n> display edges
    CMD_POINT = 93,                 // model <n> point
    CMD_POINT_NUMBER = 94,          // model <n> point <number>
    CMD_POINT_X = 95,               // model <n> point <n> set-to <word>
    CMD_POINT_Y = 96,               // model <n> point <n> set-to x <word>
    CMD_POINT_Z = 97,               // model <n> point <n> set-to x y <word>
    CMD_NVM = 98,                   // model <n> nvm
    CMD_NVM_ID = 99,                // model <n> nvm load <number>
    CMD_NVM_FILE = 100,             // model <n> nvm load <n> from <string>
    CMD_NVM_CAMERA = 101,           // model <n> nvm camera
    CMD_ORDER_BY = 102,             // ... nvm camera order-by
    CMD_DEPTH = 103,                // ... nvm camera order-by depth
    CMD_OFFSET = 104,               // ... order-by depth offset <word>; light offset
    CMD_FIRST = 105,                // ... order-by depth [offset <word>] first
    CMD_NEXT = 106,                 // ... nvm camera next
    CMD_PREV = 107,                 // ... nvm camera prev
    CMD_CURRENT = 108,              // ... nvm camera current
    CMD_CAMERA_ID = 109,            // ... nvm camera <word> (index or file name)
    CMD_SET_ACTIVE = 110,           // camera action set-active; show|hide image
    CMD_IMAGE = CMD_SET_ACTIVE,     // camera action show|hide image
    CMD_REPLACE_ACTIVE = 111,       // camera action replace-active
    CMD_REFRESH = 112,              // camera action refresh
    CMD_NEXT_MATCH = 113,           // camera action next-match
    CMD_PREV_MATCH = 114,           // camera action prev-match
    CMD_SEE = 115,                  // camera action see
    CMD_SHOW = 116,                 // camera action show
    CMD_PLANAR_POINTS = 117,        // camera action show|hide planar-points
    CMD_SPATIAL_POINTS = 118,       // camera action show|hide spatial-points
    CMD_MATCHING = 119,             // camera action show|hide matching
    CMD_OUTLINE = 120,              // camera action show|hide outline
    CMD_HIDE = 121,                 // camera action hide
    CMD_REPROJECT = 122,            // camera action reproject
    CMD_RECOLOR_PROJECTABLE = 123,  // reproject option recolor-projectable
    CMD_UNDELETE_COLORABLE = 124,   // reproject option undelete-colorable
    CMD_DELETE_UNPROJECTABLE = 125, // reproject option delete-unprojectable
    CMD_GRAY_UNPROJECTABLE = 126,   // reproject option gray-unprojectable
    CMD_DUMP_PROJECTABLE = 127,     // reproject option dump-projectable
    CMD_DEPTH_TOLERANCE = 128,      // reproject option depth-tolerance <word>
    CMD_MAX_DEPTH = 129,            // reproject option max-depth <word>
    CMD_MIN_DEPTH = 130,            // reproject option min-depth <word>
    CMD_SAVE_DEPTHS = 131,          // reproject option save-depths <word>
    CMD_DIAG = 132,                 // camera action diag
    CMD_INFO = 133,                 // ... diag info
    CMD_MEASUREMENTS = 134,         // ... diag measurements
    CMD_DIAG_REPROJECT = 135,       // ... diag reproject (then CMD_X, CMD_Y, CMD_Z)
    CMD_LIGHT = 136,                // light
    CMD_ENABLE = 137,               // light enable
    CMD_DISABLE = 138,              // light disable
    CMD_RAISE = 139,                // light raise
    CMD_BRIGHTEN = 140,             // light brighten
    CMD_QUADRATIC = 141,            // light set|brighten quadratic
    CMD_LINEAR = 142,               // light set|brighten linear
    CMD_CONSTANT = 143,             // light set|brighten constant
    CMD_DROP = 144,                 // light drop
    CMD_EXIT = 145,                 // exit
    CMD_EXEC_FILE = 146,            // exec <string>
    CMD_FLAG_NAME = 147,            // flag set|clear|toggle fix-lmb|log-all|keep-moving (value FLAG_*)
    CMD_CLEAR = 148,                // flag clear
    CMD_TOGGLE = 149,               // flag toggle, view set background toggle
    CMD_DIAG_PROJECT = 150,         // ... diag project (then CMD_X, CMD_Y, CMD_Z)
    CMD_LOOK_THROUGH = 151,         // camera action look-through
    CMD_SCAN_OVERLAY = 152,         // view scan-overlay
    CMD_MORE = 153,                 // view scan-overlay more
    CMD_LESS = 154,                 // view scan-overlay less
    CMD_OPACITY = 155,              // view scan-overlay <word>
    CMD_FRAME_BUDGET = 156,         // view set frame-budget
    CMD_FRAME_BUDGET_MS = 157,      // view set frame-budget <word>
    CMD_UNDO = 158,                 // model <n> undo
    CMD_REDO = 159,                 // model <n> redo
    CMD_STATUS = 160,               // status
    CMD_PICK = 161,                 // pick
    CMD_PICK_CLEAR = 162,           // pick clear
    CMD_PICK_X = 163,               // pick <word>
    CMD_PICK_Y = 164,               // pick <word> <word>
    CMD_MEASURE_ADD = 165,          // measure add
    CMD_MEASURE_LIST = 166,         // measure list
    CMD_MEASURE_CLEAR = 167,        // measure clear
    CMD_MEASURE_FILE = 168,         // measure save <string>
    CMD_SELECT = 169,               // model <n> select
    CMD_SELECT_BOX = 170,           // model <n> select box
    CMD_SELECT_CLEAR = 171,         // model <n> select clear
    CMD_BOX_X0 = 172,               // model <n> select box <word> (then Y0, Z0, X1, Y1, Z1)
    CMD_BOX_Y0 = 173,
    CMD_BOX_Z0 = 174,
    CMD_BOX_X1 = 175,
    CMD_BOX_Y1 = 176,
    CMD_BOX_Z1 = 177,
    CMD_MODEL_ALL = 178,            // model all ... (selection, select and display commands)
    CMD_COLOR = 179,                // model <n> display color
    CMD_INTENSITY = 180,            // model <n> display color intensity
    CMD_CLASSIFICATION = 181,       // model <n> display color classification
    CMD_GO_STATION = 182,           // camera go station
    CMD_STATION_NAME = 183,         // camera go station <string>
    CMD_SURVEY = 184,               // model <n> survey
    CMD_SURVEY_LIST = 185,          // model <n> survey list stations|legs (value CMDV_LIST_*)
    CMD_SURVEY_SHOW = 186,          // model <n> survey show
    CMD_SURVEY_HIDE = 187,          // model <n> survey hide
    CMD_SURVEY_PART = 188,          // model <n> survey show|hide <part> (value SURVEY_SHOW_*)
    CMD_SURVEY_COLOUR = 189,        // model <n> survey colour kind|distance (value SURVEY_COLOUR_*)
    CMD_SURVEY_SCAN = 190,          // model <n> survey distance <number>
    CMD_POINT_STATION = 191,        // model <n> point <p> set-to station <string>
    CMD_FIT = 192,                  // view fit
    CMD_KEYS = 193,                 // view keys [on|off]
    CMD_BACKGROUND = 194,           // view set background toggle|<word> <word> <word>
    CMD_RED = 195,                  // view set background <word>, model <n> display color uniform <word>
    CMD_GREEN = 196,                // ... the second word of the same two commands
    CMD_BLUE = 197,                 // ... their third word
    CMD_FILE = 198,                 // model <n> display color file
    CMD_HEIGHT = 199,               // model <n> display color height
    CMD_UNIFORM = 200,              // model <n> display color uniform
};

// Values of valued keywords. View modes use VIEW_* and flag names FLAG_*
// (common.h).
enum : uint16_t {
    CMDV_BUTTON_LEFT = 1,
    CMDV_BUTTON_RIGHT = 2,
};
enum : uint16_t {
    CMDV_X_AXIS = 0,
    CMDV_Y_AXIS = 1,
};
enum : uint16_t {
    CMDV_DRAG_NONE = 0,
    CMDV_DRAG_CAMERA_PITCH = 1,
    CMDV_DRAG_CAMERA_YAW = 2,
    CMDV_DRAG_CAMERA_DEPTH = 3,  // camera Z position
    CMDV_DRAG_CAMERA_OFFSET = 4, // camera X position
    CMDV_DRAG_CAMERA_HEIGHT = 5, // camera Y position
    CMDV_DRAG_MARKER_X = 6,      // NVM raster marker
    CMDV_DRAG_MARKER_Y = 7,
    CMDV_DRAG_MARK_POINTS = 8,
    CMDV_DRAG_MEASURE = 9,
    CMDV_DRAG_SELECT_BOX = 10,   // outline drags: act when the button comes up
    CMDV_DRAG_SELECT_LASSO = 11,
};
// model N survey list stations|legs
enum : uint16_t { CMDV_LIST_STATIONS = 0, CMDV_LIST_LEGS = 1 };
// model N survey show|hide <part>: the bits of what a survey shows (SURVEY_SHOW_*, model/survey.h)
enum : uint16_t {
    CMDV_PART_SPLAYS = 0x01,
    CMDV_PART_SURFACE = 0x02,
    CMDV_PART_DUPLICATES = 0x04,
    CMDV_PART_STATIONS = 0x08,
    CMDV_PART_NAMES = 0x10,
};
// model N survey colour kind|distance (SURVEY_COLOUR_*, model/survey.h)
enum : uint16_t { CMDV_COLOUR_KIND = 0, CMDV_COLOUR_DISTANCE = 1 };

// One node decoded. Texts point into the table and are not terminated.
struct rk_clinode {
    uint32_t pos;     // byte position of the node
    uint8_t length;   // node length; 0 = this position ends the list
    uint8_t type;     // CLI_NODE_*
    uint16_t code;    // CMD_*
    uint32_t child;   // child list position, CLI_NO_CHILD = none
    const char *help; // helpLength bytes
    uint8_t helpLength;
    const char *keyword; // keywordLength bytes; null for argument nodes
    uint8_t keywordLength;
    uint16_t value; // valued keywords only, else 0
};

constexpr bool cli_node_has_keyword(uint8_t type)
{
    return type == CLI_NODE_KEYWORD || type == CLI_NODE_VALUED;
}

// Decodes the node at `pos` of `tree`. At a list's end only `pos` and
// `length` (0) are set.
inline rk_clinode cli_node_read(const unsigned char *tree, uint32_t pos)
{
    const unsigned char *p = tree + pos;
    rk_clinode n{};
    n.pos = pos;
    n.length = p[0];
    if (!n.length) return n;
    n.code = (uint16_t)(p[1] << 8 | p[2]);
    n.type = p[3];
    n.child = (uint32_t)p[4] << 16 | (uint32_t)p[5] << 8 | p[6];
    n.helpLength = p[7];
    n.help = (const char *)p + 8;
    const unsigned char *q = p + 8 + n.helpLength;
    if (cli_node_has_keyword(n.type)) {
        n.keywordLength = q[0];
        n.keyword = (const char *)q + 1;
        q += 1 + n.keywordLength;
        if (n.type == CLI_NODE_VALUED) n.value = (uint16_t)(q[0] << 8 | q[1]);
    }
    return n;
}

// Position of the node after `n` in its list (the list's end byte after the last node).
inline uint32_t cli_node_next(const rk_clinode &n)
{
    return n.pos + n.length;
}

// What help shows in place of the keyword for an argument node: "<string>",
// "<number>", "<ip>", "<word>", "<CR>", or "<?>" for an unknown type.
// Keywords show themselves, so this gives "<?>" for them too.
constexpr const char *cli_node_placeholder(uint8_t type)
{
    switch (type) {
    case CLI_NODE_STRING: return "<string>";
    case CLI_NODE_NUMBER: return "<number>";
    case CLI_NODE_IP: return "<ip>";
    case CLI_NODE_WORD: return "<word>";
    case CLI_NODE_EOL: return "<CR>";
    default: return "<?>";
    }
}
