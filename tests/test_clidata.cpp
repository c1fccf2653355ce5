// The command table: the produced bytes against the tree written out here
// row by row as the command reference gives it (list position, entry, type,
// code, value, child list position, help), plus the table's structural rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cli/clidata.h"

namespace
{

constexpr uint32_t END = 0xFFFFFF;
constexpr int NONE = -1;

struct RefRow {
    uint32_t list;
    const char *entry;
    int type;
    int code;
    int value; // NONE: the node carries no value
    uint32_t next;
    const char *help;
};

// clang-format off
const RefRow kRef[] = {
    {0x0, "camera", 1, 1, -1, 0x14f, "Alter camera position and orientation"},
    {0x0, "bind", 1, 2, -1, 0x573, "Bind an action to key code"},
    {0x0, "keymap", 1, 2, -1, 0x872, "Work on specific keymap"},
    {0x0, "view", 1, 41, -1, 0x912, "Change view parameters"},
    {0x0, "model", 1, 2, -1, 0xceb, "Load or change model specifics"},
    {0x0, "light", 1, 136, -1, 0x1c4f, "Control light"},
    {0x0, "exit", 1, 145, -1, END, "Disconnect CLI"},
    {0x0, "exec", 1, 2, -1, 0x1e0d, "Execute a file"},
    {0x0, "flag", 1, 2, -1, 0x1e27, "Set or reset miscellaneous flags"},
    {0x0, "status", 1, 150, -1, END, "Show camera, view, models and connections"},
    {0x14f, "capture", 1, 2, -1, 0x367, "Render and save into file"},
    {0x14f, "log", 1, 4, -1, END, "Log current camera position"},
    {0x14f, "change-log", 1, 2, -1, 0x379, "Change camera log file"},
    {0x14f, "set", 1, 6, -1, 0x38f, "Set camera position and angles"},
    {0x14f, "configure", 1, 2, -1, 0x3fc, "Set unit steps"},
    {0x14f, "slightly", 1, 13, -1, 0x14f, "Multiply step by 0.1"},
    {0x14f, "advance", 1, 14, -1, 0x47c, "Walk forward in current yaw direction"},
    {0x14f, "retreat", 1, 15, -1, 0x47c, "Walk back in current yaw direction"},
    {0x14f, "left", 1, 16, -1, 0x47c, "Move 90 degrees left to current yaw"},
    {0x14f, "right", 1, 17, -1, 0x47c, "Move 90 degrees right to current yaw"},
    {0x14f, "up", 1, 18, -1, 0x47c, "Move up"},
    {0x14f, "down", 1, 19, -1, 0x47c, "Move down"},
    {0x14f, "look", 1, 20, -1, 0x4b2, "Change current yaw or pitch"},
    {0x14f, "fov", 1, 25, -1, 0x546, "Change FOV"},
    {0x367, "<string>", 2, 3, -1, END, "File name"},
    {0x379, "<string>", 2, 5, -1, END, "New file name"},
    {0x38f, "<word>", 5, 7, -1, 0x3a4, "X coordinate"},
    {0x3a4, "<word>", 5, 8, -1, 0x3b9, "Y coordinate"},
    {0x3b9, "<word>", 5, 9, -1, 0x3ce, "Z coordinate"},
    {0x3ce, "<word>", 5, 10, -1, 0x3e4, "Yaw (degrees)"},
    {0x3e4, "<word>", 5, 11, -1, END, "Pitch (degrees)"},
    {0x3fc, "walk-step", 1, 2, -1, 0x444, "Set walking step"},
    {0x3fc, "rotate-step", 1, 2, -1, 0x460, "Set rotation step"},
    {0x444, "<word>", 5, 12, -1, END, "Unit step (degrees)"},
    {0x460, "<word>", 5, 12, -1, END, "Unit step (degrees)"},
    {0x47c, "by", 1, 2, -1, 0x4a0, "Walk by a specified step"},
    {0x4a0, "<word>", 5, 12, -1, END, "Unit step"},
    {0x4b2, "left", 1, 21, -1, 0x509, "Look left"},
    {0x4b2, "right", 1, 22, -1, 0x509, "Look right"},
    {0x4b2, "up", 1, 23, -1, 0x509, "Look up"},
    {0x4b2, "down", 1, 24, -1, 0x509, "Look down"},
    {0x509, "by", 1, 2, -1, 0x52a, "Yaw by specified step"},
    {0x52a, "<word>", 5, 12, -1, END, "Unit step (degrees)"},
    {0x546, "widen", 1, 26, -1, END, "Zoom out"},
    {0x546, "narrow", 1, 27, -1, END, "Zoom in"},
    {0x573, "press", 1, 28, -1, 0x5e6, "Bind key press"},
    {0x573, "hold", 1, 31, -1, 0x5e6, "Bind key hold"},
    {0x573, "release", 1, 32, -1, 0x5e6, "Bind key release"},
    {0x573, "drag", 1, 2, -1, 0x614, "Bind mouse drag"},
    {0x5e6, "<word>", 5, 29, -1, 0x5fc, "Keyboard code"},
    {0x5fc, "<string>", 2, 30, -1, END, "Command to bind"},
    {0x614, "shift", 1, 33, -1, 0x614, "Bind shifted mouse drag"},
    {0x614, "left", 7, 34, 1, 0x688, "Bind drag w/left button"},
    {0x614, "right", 7, 34, 2, 0x688, "Bind drag w/right button"},
    {0x688, "x-axis", 7, 35, 0, 0x6c1, "Bind X axis"},
    {0x688, "y-axis", 7, 35, 1, 0x6c1, "Bind Y axis"},
    {0x6c1, "<word>", 5, 36, -1, 0x6d0, "Factor"},
    {0x6d0, "none", 7, 37, 0, END, "Unbind mouse move action"},
    {0x6d0, "camera-pitch", 7, 37, 1, END, "Bind camera pitch angle"},
    {0x6d0, "camera-yaw", 7, 37, 2, END, "Bind camera yaw angle"},
    {0x6d0, "camera-depth", 7, 37, 3, END, "Bind camera Z position"},
    {0x6d0, "camera-offset", 7, 37, 4, END, "Bind camera X position"},
    {0x6d0, "camera-height", 7, 37, 5, END, "Bind camera Y position"},
    {0x6d0, "marker-x", 7, 37, 6, END, "Bind NVM raster X marker"},
    {0x6d0, "marker-y", 7, 37, 7, END, "Bind NVM raster Y marker"},
    {0x6d0, "mark-points", 7, 37, 8, END, "Mark points"},
    {0x6d0, "measure", 7, 37, 9, END, "Measurement tool"},
    {0x872, "activate", 1, 38, -1, 0x8b1, "Activate a specific keymap"},
    {0x872, "<word>", 5, 39, -1, 0x8c5, "Keymap name"},
    {0x8b1, "<word>", 5, 39, -1, END, "Keymap name"},
    {0x8c5, "description", 1, 40, -1, END, "Keymap description"},
    {0x8c5, "bind", 1, 2, -1, 0x573, "Bind a key in this keymap"},
    {0x912, "set", 1, 2, -1, 0x99e, "Set unit steps"},
    {0x912, "switch", 1, 2, -1, 0xaa1, "Change current view"},
    {0x912, "zoom", 1, 27, -1, 0xbae, "Zoom in or out"},
    {0x912, "clip", 1, 51, -1, 0xbae, "Clip in or out"},
    {0x912, "fog", 1, 52, -1, 0xc00, "Fog in or out"},
    {0x99e, "raster-size", 1, 42, -1, 0x9e7, "Set raster size"},
    {0x99e, "raster-range", 1, 46, -1, 0xa44, "Set raster range"},
    {0x9e7, "larger", 1, 43, -1, END, "Enlarge rasters"},
    {0x9e7, "smaller", 1, 44, -1, END, "Shrink rasters"},
    {0x9e7, "<word>", 5, 45, -1, END, "Raster size to configure"},
    {0xa44, "larger", 1, 43, -1, END, "Enlarge rasters"},
    {0xa44, "smaller", 1, 44, -1, END, "Shrink rasters"},
    {0xa44, "<word>", 5, 45, -1, END, "Raster size to configure"},
    {0xaa1, "plan", 7, 47, 0, END, "Switch to top view"},
    {0xaa1, "profile", 7, 47, 1, END, "Switch to extended profile"},
    {0xaa1, "xsect", 7, 47, 2, END, "Cross-section"},
    {0xaa1, "caver", 7, 47, 3, END, "Perspective"},
    {0xaa1, "nvmcam", 7, 47, 4, END, "NVM camera"},
    {0xaa1, "fourview", 7, 47, 5, END, "Three orthogonal views + perspective"},
    {0xaa1, "compare", 7, 47, 6, END, "Compare perspective with NVM camera"},
    {0xbae, "in", 1, 48, -1, 0xbd5, "Zoom in"},
    {0xbae, "out", 1, 50, -1, 0xbd5, "Zoom out"},
    {0xbd5, "by", 1, 2, -1, 0xbec, "Zoom factor"},
    {0xbec, "<word>", 5, 49, -1, END, "Zoom by ..."},
    {0xc00, "on", 1, 53, -1, END, "Turn fog on"},
    {0xc00, "off", 1, 54, -1, END, "Turn fog off"},
    {0xc00, "set", 1, 6, -1, 0xca8, "Set fog distance"},
    {0xc00, "in", 1, 48, -1, 0xbd5, "Bring fog in"},
    {0xc00, "out", 1, 50, -1, 0xbd5, "Bring fog out"},
    {0xc00, "slightly", 1, 13, -1, 0xcba, "Bring fog in or out slightly"},
    {0xca8, "<word>", 5, 55, -1, END, "Fog level"},
    {0xcba, "in", 1, 48, -1, 0xbd5, "Bring fog in"},
    {0xcba, "out", 1, 50, -1, 0xbd5, "Bring fog out"},
    {0xceb, "<number>", 3, 56, -1, 0xd00, "Model number"},
    {0xd00, "load", 1, 2, -1, 0xe4d, "Load model from file"},
    {0xd00, "save", 1, 2, -1, 0xe5f, "Save model as ..."},
    {0xd00, "selection", 1, 59, -1, 0xe71, "Operations on selected points"},
    {0xd00, "compute-normals", 1, 64, -1, END, "(Re)compute normals"},
    {0xd00, "transform", 1, 65, -1, 0xf14, "Apply an affine transformation to the model"},
    {0xd00, "display", 1, 86, -1, 0x12af, "Model displaying options"},
    {0xd00, "point", 1, 93, -1, 0x1362, "Manipulate model saved points"},
    {0xd00, "nvm", 1, 98, -1, 0x13db, "N-view match operations"},
    {0xe4d, "<string>", 2, 57, -1, END, "File name"},
    {0xe5f, "<string>", 2, 58, -1, END, "File name"},
    {0xe71, "delete", 1, 60, -1, END, "Delete current selection"},
    {0xe71, "undelete-all", 1, 61, -1, END, "Undelete all deleted points"},
    {0xe71, "reset", 1, 62, -1, END, "Reset the selection"},
    {0xe71, "fit-plane", 1, 63, -1, END, "Fit a plane to selection"},
    {0xf14, "matrix", 1, 66, -1, 0x102c, "Specify affine matrix"},
    {0xf14, "pitch", 1, 79, -1, 0x11ad, "Rotate around camera X axis"},
    {0xf14, "yaw", 1, 81, -1, 0x11c6, "Rotate around camera Y axis"},
    {0xf14, "roll", 1, 82, -1, 0x11df, "Rotate around camera Z axis"},
    {0xf14, "scale", 1, 2, -1, 0x11f8, "Scale uniformly using camera as origin"},
    {0xf14, "to", 1, 2, -1, 0x1212, "Find an affine transformation into another coordinate system"},
    {0x102c, "x", 1, 2, -1, 0x105d, "Specify first row of the affine matrix"},
    {0x105d, "<word>", 5, 67, -1, 0x1072, "First column"},
    {0x1072, "<word>", 5, 68, -1, 0x1088, "Second column"},
    {0x1088, "<word>", 5, 69, -1, 0x109d, "Third column"},
    {0x109d, "<word>", 5, 70, -1, 0x10ac, "Offset"},
    {0x10ac, "y", 1, 2, -1, 0x10de, "Specify second row of the affine matrix"},
    {0x10de, "<word>", 5, 71, -1, 0x10f3, "First column"},
    {0x10f3, "<word>", 5, 72, -1, 0x1109, "Second column"},
    {0x1109, "<word>", 5, 73, -1, 0x111e, "Third column"},
    {0x111e, "<word>", 5, 74, -1, 0x112d, "Offset"},
    {0x112d, "z", 1, 2, -1, 0x115e, "Specify third row of the affine matrix"},
    {0x115e, "<word>", 5, 75, -1, 0x1173, "First column"},
    {0x1173, "<word>", 5, 76, -1, 0x1189, "Second column"},
    {0x1189, "<word>", 5, 77, -1, 0x119e, "Third column"},
    {0x119e, "<word>", 5, 78, -1, END, "Offset"},
    {0x11ad, "<word>", 5, 80, -1, END, "Angle in degrees"},
    {0x11c6, "<word>", 5, 80, -1, END, "Angle in degrees"},
    {0x11df, "<word>", 5, 80, -1, END, "Angle in degrees"},
    {0x11f8, "<word>", 5, 83, -1, END, "Scale coefficient"},
    {0x1212, "<number>", 3, 84, -1, 0x1246, "Model defining the target coordinate system"},
    {0x1246, "using", 1, 2, -1, 0x1288, "Specify how many saved points to use to compute SVD"},
    {0x1288, "<number>", 3, 85, -1, END, "Number of saved points to use "},
    {0x12af, "refine", 1, 87, -1, END, "Add detail"},
    {0x12af, "generalize", 1, 88, -1, END, "Remove detail"},
    {0x12af, "none", 1, 89, -1, END, "Do not display this model"},
    {0x12af, "points", 1, 90, -1, END, "Display points"},
    {0x12af, "faces", 1, 91, -1, END, "Display faces"},
    {0x12af, "edges", 1, 92, -1, END, "Display edges"},
    {0x1362, "<number>", 3, 94, -1, 0x1377, "Point number"},
    {0x1377, "set-to", 1, 6, -1, 0x139c, "Set point coordinates"},
    {0x139c, "<word>", 5, 95, -1, 0x13b1, "X coordinate"},
    {0x13b1, "<word>", 5, 96, -1, 0x13c6, "Y coordinate"},
    {0x13c6, "<word>", 5, 97, -1, END, "Z coordinate"},
    {0x13db, "load", 1, 2, -1, 0x1418, "Load NVM file"},
    {0x13db, "camera", 1, 101, -1, 0x1466, "Display camera data"},
    {0x1418, "<number>", 3, 99, -1, 0x142d, "NVM model ID"},
    {0x142d, "from", 1, 2, -1, 0x1454, "Specify file to load from"},
    {0x1454, "<string>", 2, 100, -1, END, "File name"},
    {0x1466, "order-by", 1, 102, -1, 0x150d, "Order cameras"},
    {0x1466, "next", 1, 106, -1, 0x15f4, "Select next camera"},
    {0x1466, "prev", 1, 107, -1, 0x15f4, "Select previous camera"},
    {0x1466, "current", 1, 108, -1, 0x15f4, "Select current camera"},
    {0x1466, "<word>", 5, 109, -1, 0x15f4, "Camera index or file name"},
    {0x150d, "depth", 1, 103, -1, 0x1547, "Order cameras by distance from camera plane"},
    {0x1547, "offset", 1, 2, -1, 0x15a9, "Find cameras slightly forward"},
    {0x1547, "first", 1, 105, -1, 0x15f4, "Configure actions with the first camera"},
    {0x15a9, "<word>", 5, 104, -1, 0x15be, "Depth offset"},
    {0x15be, "first", 1, 105, -1, 0x15f4, "Configure actions with the first camera"},
    {0x15f4, "set-active", 1, 110, -1, 0x15f4, "Mark camera as active and show its image"},
    {0x15f4, "replace-active", 1, 111, -1, 0x15f4, "Mark camera as active and hide the previous cam"},
    {0x15f4, "refresh", 1, 112, -1, END, "Do not change anything, just refresh the view"},
    {0x15f4, "next-match", 1, 113, -1, 0x15f4, "Highlight next match"},
    {0x15f4, "prev-match", 1, 114, -1, 0x15f4, "Highlight previous match "},
    {0x15f4, "see", 1, 115, -1, 0x15f4, "Move scene camera so that it almost matches this camera"},
    {0x15f4, "show", 1, 116, -1, 0x17d9, "Show stuff"},
    {0x15f4, "hide", 1, 121, -1, 0x17d9, "Hide 2d/3d point relations"},
    {0x15f4, "reproject", 1, 122, -1, 0x18cf, "Reproject all 3d points onto this camera"},
    {0x15f4, "diag", 1, 132, -1, 0x1b85, "Diagnostics"},
    {0x17d9, "planar-points", 1, 117, -1, 0x0, "Show 3d points as seen on camera plane"},
    {0x17d9, "spatial-points", 1, 118, -1, 0x0, "Show 3d points seen by this camera"},
    {0x17d9, "matching", 1, 119, -1, 0x0, "Show lines connecting 2d with 3d points"},
    {0x17d9, "outline", 1, 120, -1, END, "Display camera outline"},
    {0x17d9, "image", 1, 110, -1, END, "Display camera image"},
    {0x18cf, "recolor-projectable", 1, 123, -1, 0x18cf, "Recolor all points projectable by this camera"},
    {0x18cf, "undelete-colorable", 1, 124, -1, 0x18cf, "Undelete points colorable by this camera"},
    {0x18cf, "delete-unprojectable", 1, 125, -1, 0x18cf, "Delete 3d points not projectable by this camera"},
    {0x18cf, "gray-unprojectable", 1, 126, -1, 0x18cf, "Mark unprojectable 3d points as gray"},
    {0x18cf, "dump-projectable", 1, 127, -1, 0x18cf, "Dump RGB color data for projectable points"},
    {0x18cf, "depth-tolerance", 1, 2, -1, 0x1ae0, "Specify depth map tolerance"},
    {0x18cf, "max-depth", 1, 2, -1, 0x1b1d, "Ignore points farther than ..."},
    {0x18cf, "min-depth", 1, 2, -1, 0x1b48, "Ignore points closer than ..."},
    {0x18cf, "save-depths", 1, 2, -1, 0x1b73, "Save a depth map"},
    {0x1ae0, "<word>", 5, 128, -1, 0x18cf, "Depth map tolerance for determining point visibility"},
    {0x1b1d, "<word>", 5, 129, -1, 0x18cf, "Maximum distance from camera plane"},
    {0x1b48, "<word>", 5, 130, -1, 0x18cf, "Minimum distance from camera plane"},
    {0x1b73, "<word>", 5, 131, -1, 0x18cf, "File name"},
    {0x1b85, "info", 1, 133, -1, END, "Dump camera information"},
    {0x1b85, "measurements", 1, 134, -1, END, "Dump measurements seen by this camera"},
    {0x1b85, "reproject", 1, 135, -1, 0x1c10, "Compute point reprojection"},
    {0x1c10, "<word>", 5, 7, -1, 0x1c25, "X coordinate"},
    {0x1c25, "<word>", 5, 8, -1, 0x1c3a, "Y coordinate"},
    {0x1c3a, "<word>", 5, 9, -1, END, "Z coordinate"},
    {0x1c4f, "enable", 1, 137, -1, END, "Enable light"},
    {0x1c4f, "disable", 1, 138, -1, END, "Disable light"},
    {0x1c4f, "raise", 1, 139, -1, 0x1d4a, "Raise light"},
    {0x1c4f, "offset", 1, 104, -1, 0x1d58, "Offset light"},
    {0x1c4f, "set", 1, 6, -1, 0x1d66, "Set light brightness"},
    {0x1c4f, "brighten", 1, 140, -1, 0x1d66, "Brighten light"},
    {0x1c4f, "drop", 1, 144, -1, END, "Drop light at current camera position"},
    {0x1c4f, "drag", 1, 37, -1, END, "Drag light along"},
    {0x1d4a, "<word>", 5, 49, -1, END, "Units"},
    {0x1d58, "<word>", 5, 49, -1, END, "Units"},
    {0x1d66, "quadratic", 1, 141, -1, 0x1de3, "Change quadratic component"},
    {0x1d66, "linear", 1, 142, -1, 0x1df1, "Change linear component"},
    {0x1d66, "constant", 1, 143, -1, 0x1dff, "Change constant component"},
    {0x1de3, "<word>", 5, 49, -1, END, "Units"},
    {0x1df1, "<word>", 5, 49, -1, END, "Units"},
    {0x1dff, "<word>", 5, 49, -1, END, "Units"},
    {0x1e0d, "<string>", 2, 146, -1, END, "File name to load"},
    {0x1e27, "set", 1, 6, -1, 0x1e74, "Set a flag"},
    {0x1e27, "clear", 1, 148, -1, 0x1e74, "Clear a flag"},
    {0x1e27, "toggle", 1, 149, -1, 0x1e74, "Toggle a flag"},
    {0x1e74, "fix-lmb", 7, 147, 1, 0x1e74, "Act like left mouse button was constantly pressed"},
    {0x1e74, "log-all", 7, 147, 2, 0x1e74, "Log every camera movement"},
    {0x1e74, "keep-moving", 7, 147, 4, 0x1e74, "Keep moving forward"},
};
// clang-format on

// The reference positions are those of the tree without "status", the root
// command that tells what the viewer shows: its node, the last of the root
// list, moves every later list by its length.
constexpr uint32_t kStatusNode = 1 + 2 + 1 + 3 + 1 + 41 + 1 + 6;

constexpr uint32_t moved(uint32_t pos)
{
    return pos == 0 || pos == END ? pos : pos + kStatusNode;
}

// A node decoded straight from the bytes, independently of cli_node_read.
struct RawNode {
    uint32_t pos, length;
    int code, type, value;
    uint32_t child;
    std::string help, keyword;
    uint32_t fieldBytes; // sum of the fields present
};

RawNode decode(uint32_t pos)
{
    const unsigned char *p = cli_tab + pos;
    RawNode n{};
    n.pos = pos;
    n.length = p[0];
    n.code = p[1] * 256 + p[2];
    n.type = p[3];
    n.child = p[4] * 65536u + p[5] * 256u + p[6];
    uint32_t at = 7;
    n.help.assign((const char *)p + at + 1, p[at]);
    at += 1 + p[at];
    n.value = NONE;
    if (n.type == 1 || n.type == 7) {
        n.keyword.assign((const char *)p + at + 1, p[at]);
        at += 1 + p[at];
    }
    if (n.type == 7) {
        n.value = p[at] * 256 + p[at + 1];
        at += 2;
    }
    n.fieldBytes = at;
    return n;
}

struct Walk {
    std::map<uint32_t, std::vector<RawNode>> lists; // by position
    std::map<uint32_t, uint32_t> listEnd;           // position of the terminating zero
};

// Follows child positions from the root; each list is read once.
Walk walk_table()
{
    Walk w;
    std::vector<uint32_t> todo{0};
    while (!todo.empty()) {
        uint32_t pos = todo.back();
        todo.pop_back();
        if (w.lists.count(pos)) continue;
        std::vector<RawNode> &nodes = w.lists[pos];
        uint32_t at = pos;
        while (at < CLI_TAB_SIZE && cli_tab[at] != 0) {
            nodes.push_back(decode(at));
            at += cli_tab[at];
        }
        w.listEnd[pos] = at;
        for (const RawNode &n : nodes)
            if (n.child != END) todo.push_back(n.child);
    }
    return w;
}

std::string entry_of(const RawNode &n)
{
    return n.keyword.empty() ? cli_node_placeholder((uint8_t)n.type) : n.keyword;
}

TEST(CommandTable, WalkVisitsAllListsAndNodesAndTilesTheTable)
{
    static_assert(sizeof cli_tab == 7948 + kStatusNode);
    Walk w = walk_table();
    size_t nodes = 0;
    for (auto &[pos, list] : w.lists)
        nodes += list.size();
    EXPECT_EQ(w.lists.size(), 103u);
    EXPECT_EQ(nodes, 231u);

    // Lists are contiguous: each starts right after the previous one's zero,
    // and the last zero is the table's last byte.
    uint32_t expected = 0;
    for (auto &[pos, list] : w.lists) {
        EXPECT_EQ(pos, expected) << "gap or overlap before list " << pos;
        ASSERT_LT(w.listEnd[pos], CLI_TAB_SIZE);
        expected = w.listEnd[pos] + 1;
    }
    EXPECT_EQ(expected, CLI_TAB_SIZE);
    EXPECT_EQ(w.listEnd.rbegin()->second, 7947u + kStatusNode);
}

TEST(CommandTable, EveryNodeMatchesTheReferenceTree)
{
    Walk w = walk_table();
    size_t i = 0;
    const size_t rows = std::size(kRef);
    for (auto &[pos, list] : w.lists) {
        for (const RawNode &n : list) {
            ASSERT_LT(i, rows) << "more nodes than reference rows";
            const RefRow &r = kRef[i++];
            SCOPED_TRACE("row " + std::to_string(i) + " " + r.entry);
            EXPECT_EQ(pos, moved(r.list));
            EXPECT_EQ(n.type, r.type);
            EXPECT_EQ(n.code, r.code);
            EXPECT_EQ(n.value, r.value);
            EXPECT_EQ(entry_of(n), r.entry);
            EXPECT_EQ(n.child, moved(r.next));
            EXPECT_EQ(n.help, r.help);
            EXPECT_EQ(n.length, n.fieldBytes) << "bytes after the last field";
        }
    }
    EXPECT_EQ(i, rows);
}

TEST(CommandTable, NodeReaderAgreesWithTheBytes)
{
    Walk w = walk_table();
    for (auto &[pos, list] : w.lists) {
        for (const RawNode &raw : list) {
            rk_clinode n = cli_node_read(cli_tab, raw.pos);
            SCOPED_TRACE(entry_of(raw));
            EXPECT_EQ(n.pos, raw.pos);
            EXPECT_EQ(n.length, raw.length);
            EXPECT_EQ(n.type, raw.type);
            EXPECT_EQ(n.code, raw.code);
            EXPECT_EQ(n.child, raw.child);
            EXPECT_EQ(std::string(n.help, n.helpLength), raw.help);
            if (cli_node_has_keyword(n.type)) {
                EXPECT_EQ(std::string(n.keyword, n.keywordLength), raw.keyword);
            } else {
                EXPECT_EQ(n.keyword, nullptr);
            }
            EXPECT_EQ(n.value, raw.value == NONE ? 0 : raw.value);
        }
        rk_clinode end = cli_node_read(cli_tab, w.listEnd[pos]);
        EXPECT_EQ(end.length, 0);
        if (!list.empty()) {
            EXPECT_EQ(cli_node_next(cli_node_read(cli_tab, list.back().pos)), w.listEnd[pos]);
        }
    }
}

// The rules the parser's matching depends on.
TEST(CommandTable, ListsKeepTheMatchingRules)
{
    Walk w = walk_table();
    for (auto &[pos, list] : w.lists) {
        SCOPED_TRACE("list " + std::to_string(pos));
        EXPECT_FALSE(list.empty());
        for (size_t i = 0; i < list.size(); ++i) {
            const RawNode &n = list[i];
            EXPECT_TRUE(n.type == 1 || n.type == 2 || n.type == 3 || n.type == 5 || n.type == 7) << n.type;
            if (n.type == 2) {
                EXPECT_EQ(n.child, END) << "a string ends the command";
            }
            if (n.keyword.empty()) {
                EXPECT_EQ(i + 1, list.size()) << "argument node must come last, alone";
                continue;
            }
            EXPECT_NE(n.keyword[0], '$');
            for (const RawNode &m : list) {
                if (&m != &n && !m.keyword.empty()) {
                    EXPECT_FALSE(m.keyword.starts_with(n.keyword)) << n.keyword << " prefixes " << m.keyword;
                }
            }
        }
    }
}

TEST(CommandTable, SharedListsAndLoops)
{
    Walk w = walk_table();
    std::map<uint32_t, int> refs;
    for (auto &[pos, list] : w.lists)
        for (const RawNode &n : list)
            if (n.child != END) refs[n.child]++;
    std::set<uint32_t> shared;
    for (auto &[pos, count] : refs)
        if (count > 1) shared.insert(pos);
    // Besides the lists shared along different paths, the root list (after
    // planar-points, spatial-points and matching) and the drag list (after
    // "drag" and its own "shift") are each named by several nodes.
    std::set<uint32_t> expectShared;
    for (uint32_t p : {0x0, 0x14f, 0x47c, 0x509, 0x573, 0x5e6, 0x614, 0x688, 0x6c1, 0xbae, 0xbd5, 0x15f4, 0x17d9,
                       0x18cf, 0x1d66, 0x1e74})
        expectShared.insert(moved(p));
    EXPECT_EQ(shared, expectShared);

    // Loops: nodes whose child list is their own list or one on the path that
    // led to it from the root, found depth first in node order.
    std::set<std::string> loops;
    std::vector<uint32_t> path;
    std::set<uint32_t> done;
    auto visit = [&](auto &self, uint32_t pos) -> void {
        path.push_back(pos);
        done.insert(pos);
        for (const RawNode &n : w.lists[pos]) {
            if (n.child == END) continue;
            if (std::find(path.begin(), path.end(), n.child) != path.end())
                loops.insert(std::to_string(pos) + ":" + entry_of(n) + ">" + std::to_string(n.child));
            else if (!done.count(n.child))
                self(self, n.child);
        }
        path.pop_back();
    };
    visit(visit, 0);
    auto loop = [](uint32_t list, const char *entry, uint32_t to) {
        return std::to_string(moved(list)) + ":" + entry + ">" + std::to_string(moved(to));
    };
    const std::set<std::string> expectLoops{
        loop(0x14f, "slightly", 0x14f),
        loop(0x614, "shift", 0x614),
        loop(0x15f4, "set-active", 0x15f4),
        loop(0x15f4, "replace-active", 0x15f4),
        loop(0x15f4, "next-match", 0x15f4),
        loop(0x15f4, "prev-match", 0x15f4),
        loop(0x15f4, "see", 0x15f4),
        loop(0x18cf, "recolor-projectable", 0x18cf),
        loop(0x18cf, "undelete-colorable", 0x18cf),
        loop(0x18cf, "delete-unprojectable", 0x18cf),
        loop(0x18cf, "gray-unprojectable", 0x18cf),
        loop(0x18cf, "dump-projectable", 0x18cf),
        loop(0x1ae0, "<word>", 0x18cf),
        loop(0x1b1d, "<word>", 0x18cf),
        loop(0x1b48, "<word>", 0x18cf),
        loop(0x1b73, "<word>", 0x18cf),
        loop(0x1e74, "fix-lmb", 0x1e74),
        loop(0x1e74, "log-all", 0x1e74),
        loop(0x1e74, "keep-moving", 0x1e74),
        loop(0x17d9, "planar-points", 0x0),
        loop(0x17d9, "spatial-points", 0x0),
        loop(0x17d9, "matching", 0x0),
    };
    EXPECT_EQ(loops, expectLoops);
}

} // namespace
