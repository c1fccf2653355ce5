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
    {0x0, "model", 1, 2, -1, 0xdb7, "Load or change model specifics"},
    {0x0, "light", 1, 136, -1, 0x1dfc, "Control light"},
    {0x0, "exit", 1, 145, -1, END, "Disconnect CLI"},
    {0x0, "exec", 1, 2, -1, 0x1fba, "Execute a file"},
    {0x0, "flag", 1, 2, -1, 0x1fd4, "Set or reset miscellaneous flags"},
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
    {0x912, "set", 1, 2, -1, 0x9d1, "Set unit steps"},
    {0x912, "switch", 1, 2, -1, 0xad4, "Change current view"},
    {0x912, "zoom", 1, 27, -1, 0xbe1, "Zoom in or out"},
    {0x912, "clip", 1, 51, -1, 0xbe1, "Clip in or out"},
    {0x912, "fog", 1, 52, -1, 0xc33, "Fog in or out"},
    {0x912, "scan-overlay", 1, 152, -1, 0xd1e, "Draw the models over the photo"},
    {0x9d1, "raster-size", 1, 42, -1, 0xa1a, "Set raster size"},
    {0x9d1, "raster-range", 1, 46, -1, 0xa77, "Set raster range"},
    {0xa1a, "larger", 1, 43, -1, END, "Enlarge rasters"},
    {0xa1a, "smaller", 1, 44, -1, END, "Shrink rasters"},
    {0xa1a, "<word>", 5, 45, -1, END, "Raster size to configure"},
    {0xa77, "larger", 1, 43, -1, END, "Enlarge rasters"},
    {0xa77, "smaller", 1, 44, -1, END, "Shrink rasters"},
    {0xa77, "<word>", 5, 45, -1, END, "Raster size to configure"},
    {0xad4, "plan", 7, 47, 0, END, "Switch to top view"},
    {0xad4, "profile", 7, 47, 1, END, "Switch to extended profile"},
    {0xad4, "xsect", 7, 47, 2, END, "Cross-section"},
    {0xad4, "caver", 7, 47, 3, END, "Perspective"},
    {0xad4, "nvmcam", 7, 47, 4, END, "NVM camera"},
    {0xad4, "fourview", 7, 47, 5, END, "Three orthogonal views + perspective"},
    {0xad4, "compare", 7, 47, 6, END, "Compare perspective with NVM camera"},
    {0xbe1, "in", 1, 48, -1, 0xc08, "Zoom in"},
    {0xbe1, "out", 1, 50, -1, 0xc08, "Zoom out"},
    {0xc08, "by", 1, 2, -1, 0xc1f, "Zoom factor"},
    {0xc1f, "<word>", 5, 49, -1, END, "Zoom by ..."},
    {0xc33, "on", 1, 53, -1, END, "Turn fog on"},
    {0xc33, "off", 1, 54, -1, END, "Turn fog off"},
    {0xc33, "set", 1, 6, -1, 0xcdb, "Set fog distance"},
    {0xc33, "in", 1, 48, -1, 0xc08, "Bring fog in"},
    {0xc33, "out", 1, 50, -1, 0xc08, "Bring fog out"},
    {0xc33, "slightly", 1, 13, -1, 0xced, "Bring fog in or out slightly"},
    {0xcdb, "<word>", 5, 55, -1, END, "Fog level"},
    {0xced, "in", 1, 48, -1, 0xc08, "Bring fog in"},
    {0xced, "out", 1, 50, -1, 0xc08, "Bring fog out"},
    {0xd1e, "more", 1, 153, -1, END, "Models more opaque by a quarter"},
    {0xd1e, "less", 1, 154, -1, END, "Models less opaque by a quarter"},
    {0xd1e, "<word>", 5, 155, -1, END, "Opacity of the models, 0 (photo only) to 1 (models only)"},
    {0xdb7, "<number>", 3, 56, -1, 0xdcc, "Model number"},
    {0xdcc, "load", 1, 2, -1, 0xf66, "Load model from file"},
    {0xdcc, "save", 1, 2, -1, 0xf78, "Save model as ..."},
    {0xdcc, "selection", 1, 59, -1, 0xf8a, "Operations on selected points"},
    {0xdcc, "compute-normals", 1, 64, -1, END, "(Re)compute normals"},
    {0xdcc, "transform", 1, 65, -1, 0x102d, "Apply an affine transformation to the model"},
    {0xdcc, "display", 1, 86, -1, 0x13c8, "Model displaying options"},
    {0xdcc, "point", 1, 93, -1, 0x147b, "Manipulate model saved points"},
    {0xdcc, "nvm", 1, 98, -1, 0x14f4, "N-view match operations"},
    {0xdcc, "undo", 1, 156, -1, END, "Undo the model's last edit"},
    {0xdcc, "redo", 1, 157, -1, END, "Redo the edit last undone"},
    {0xf66, "<string>", 2, 57, -1, END, "File name"},
    {0xf78, "<string>", 2, 58, -1, END, "File name"},
    {0xf8a, "delete", 1, 60, -1, END, "Delete current selection"},
    {0xf8a, "undelete-all", 1, 61, -1, END, "Undelete all deleted points"},
    {0xf8a, "reset", 1, 62, -1, END, "Reset the selection"},
    {0xf8a, "fit-plane", 1, 63, -1, END, "Fit a plane to selection"},
    {0x102d, "matrix", 1, 66, -1, 0x1145, "Specify affine matrix"},
    {0x102d, "pitch", 1, 79, -1, 0x12c6, "Rotate around camera X axis"},
    {0x102d, "yaw", 1, 81, -1, 0x12df, "Rotate around camera Y axis"},
    {0x102d, "roll", 1, 82, -1, 0x12f8, "Rotate around camera Z axis"},
    {0x102d, "scale", 1, 2, -1, 0x1311, "Scale uniformly using camera as origin"},
    {0x102d, "to", 1, 2, -1, 0x132b, "Find an affine transformation into another coordinate system"},
    {0x1145, "x", 1, 2, -1, 0x1176, "Specify first row of the affine matrix"},
    {0x1176, "<word>", 5, 67, -1, 0x118b, "First column"},
    {0x118b, "<word>", 5, 68, -1, 0x11a1, "Second column"},
    {0x11a1, "<word>", 5, 69, -1, 0x11b6, "Third column"},
    {0x11b6, "<word>", 5, 70, -1, 0x11c5, "Offset"},
    {0x11c5, "y", 1, 2, -1, 0x11f7, "Specify second row of the affine matrix"},
    {0x11f7, "<word>", 5, 71, -1, 0x120c, "First column"},
    {0x120c, "<word>", 5, 72, -1, 0x1222, "Second column"},
    {0x1222, "<word>", 5, 73, -1, 0x1237, "Third column"},
    {0x1237, "<word>", 5, 74, -1, 0x1246, "Offset"},
    {0x1246, "z", 1, 2, -1, 0x1277, "Specify third row of the affine matrix"},
    {0x1277, "<word>", 5, 75, -1, 0x128c, "First column"},
    {0x128c, "<word>", 5, 76, -1, 0x12a2, "Second column"},
    {0x12a2, "<word>", 5, 77, -1, 0x12b7, "Third column"},
    {0x12b7, "<word>", 5, 78, -1, END, "Offset"},
    {0x12c6, "<word>", 5, 80, -1, END, "Angle in degrees"},
    {0x12df, "<word>", 5, 80, -1, END, "Angle in degrees"},
    {0x12f8, "<word>", 5, 80, -1, END, "Angle in degrees"},
    {0x1311, "<word>", 5, 83, -1, END, "Scale coefficient"},
    {0x132b, "<number>", 3, 84, -1, 0x135f, "Model defining the target coordinate system"},
    {0x135f, "using", 1, 2, -1, 0x13a1, "Specify how many saved points to use to compute SVD"},
    {0x13a1, "<number>", 3, 85, -1, END, "Number of saved points to use "},
    {0x13c8, "refine", 1, 87, -1, END, "Add detail"},
    {0x13c8, "generalize", 1, 88, -1, END, "Remove detail"},
    {0x13c8, "none", 1, 89, -1, END, "Do not display this model"},
    {0x13c8, "points", 1, 90, -1, END, "Display points"},
    {0x13c8, "faces", 1, 91, -1, END, "Display faces"},
    {0x13c8, "edges", 1, 92, -1, END, "Display edges"},
    {0x147b, "<number>", 3, 94, -1, 0x1490, "Point number"},
    {0x1490, "set-to", 1, 6, -1, 0x14b5, "Set point coordinates"},
    {0x14b5, "<word>", 5, 95, -1, 0x14ca, "X coordinate"},
    {0x14ca, "<word>", 5, 96, -1, 0x14df, "Y coordinate"},
    {0x14df, "<word>", 5, 97, -1, END, "Z coordinate"},
    {0x14f4, "load", 1, 2, -1, 0x1531, "Load NVM file"},
    {0x14f4, "camera", 1, 101, -1, 0x157f, "Display camera data"},
    {0x1531, "<number>", 3, 99, -1, 0x1546, "NVM model ID"},
    {0x1546, "from", 1, 2, -1, 0x156d, "Specify file to load from"},
    {0x156d, "<string>", 2, 100, -1, END, "File name"},
    {0x157f, "order-by", 1, 102, -1, 0x1626, "Order cameras"},
    {0x157f, "next", 1, 106, -1, 0x170d, "Select next camera"},
    {0x157f, "prev", 1, 107, -1, 0x170d, "Select previous camera"},
    {0x157f, "current", 1, 108, -1, 0x170d, "Select current camera"},
    {0x157f, "<word>", 5, 109, -1, 0x170d, "Camera index or file name"},
    {0x1626, "depth", 1, 103, -1, 0x1660, "Order cameras by distance from camera plane"},
    {0x1660, "offset", 1, 2, -1, 0x16c2, "Find cameras slightly forward"},
    {0x1660, "first", 1, 105, -1, 0x170d, "Configure actions with the first camera"},
    {0x16c2, "<word>", 5, 104, -1, 0x16d7, "Depth offset"},
    {0x16d7, "first", 1, 105, -1, 0x170d, "Configure actions with the first camera"},
    {0x170d, "set-active", 1, 110, -1, 0x170d, "Mark camera as active and show its image"},
    {0x170d, "replace-active", 1, 111, -1, 0x170d, "Mark camera as active and hide the previous cam"},
    {0x170d, "refresh", 1, 112, -1, END, "Do not change anything, just refresh the view"},
    {0x170d, "next-match", 1, 113, -1, 0x170d, "Highlight next match"},
    {0x170d, "prev-match", 1, 114, -1, 0x170d, "Highlight previous match "},
    {0x170d, "see", 1, 115, -1, 0x170d, "Move scene camera so that it almost matches this camera"},
    {0x170d, "look-through", 1, 151, -1, 0x170d, "Put scene camera at this camera, along its axis, with its field of view"},
    {0x170d, "show", 1, 116, -1, 0x194e, "Show stuff"},
    {0x170d, "hide", 1, 121, -1, 0x194e, "Hide 2d/3d point relations"},
    {0x170d, "reproject", 1, 122, -1, 0x1a44, "Reproject all 3d points onto this camera"},
    {0x170d, "diag", 1, 132, -1, 0x1cfa, "Diagnostics"},
    {0x194e, "planar-points", 1, 117, -1, 0x0, "Show 3d points as seen on camera plane"},
    {0x194e, "spatial-points", 1, 118, -1, 0x0, "Show 3d points seen by this camera"},
    {0x194e, "matching", 1, 119, -1, 0x0, "Show lines connecting 2d with 3d points"},
    {0x194e, "outline", 1, 120, -1, END, "Display camera outline"},
    {0x194e, "image", 1, 110, -1, END, "Display camera image"},
    {0x1a44, "recolor-projectable", 1, 123, -1, 0x1a44, "Recolor all points projectable by this camera"},
    {0x1a44, "undelete-colorable", 1, 124, -1, 0x1a44, "Undelete points colorable by this camera"},
    {0x1a44, "delete-unprojectable", 1, 125, -1, 0x1a44, "Delete 3d points not projectable by this camera"},
    {0x1a44, "gray-unprojectable", 1, 126, -1, 0x1a44, "Mark unprojectable 3d points as gray"},
    {0x1a44, "dump-projectable", 1, 127, -1, 0x1a44, "Dump RGB color data for projectable points"},
    {0x1a44, "depth-tolerance", 1, 2, -1, 0x1c55, "Specify depth map tolerance"},
    {0x1a44, "max-depth", 1, 2, -1, 0x1c92, "Ignore points farther than ..."},
    {0x1a44, "min-depth", 1, 2, -1, 0x1cbd, "Ignore points closer than ..."},
    {0x1a44, "save-depths", 1, 2, -1, 0x1ce8, "Save a depth map"},
    {0x1c55, "<word>", 5, 128, -1, 0x1a44, "Depth map tolerance for determining point visibility"},
    {0x1c92, "<word>", 5, 129, -1, 0x1a44, "Maximum distance from camera plane"},
    {0x1cbd, "<word>", 5, 130, -1, 0x1a44, "Minimum distance from camera plane"},
    {0x1ce8, "<word>", 5, 131, -1, 0x1a44, "File name"},
    {0x1cfa, "info", 1, 133, -1, END, "Dump camera information"},
    {0x1cfa, "measurements", 1, 134, -1, END, "Dump measurements seen by this camera"},
    {0x1cfa, "reproject", 1, 135, -1, 0x1dbd, "Compute point reprojection"},
    {0x1cfa, "project", 1, 150, -1, 0x1dbd, "Compute where a point falls on the photo"},
    {0x1dbd, "<word>", 5, 7, -1, 0x1dd2, "X coordinate"},
    {0x1dd2, "<word>", 5, 8, -1, 0x1de7, "Y coordinate"},
    {0x1de7, "<word>", 5, 9, -1, END, "Z coordinate"},
    {0x1dfc, "enable", 1, 137, -1, END, "Enable light"},
    {0x1dfc, "disable", 1, 138, -1, END, "Disable light"},
    {0x1dfc, "raise", 1, 139, -1, 0x1ef7, "Raise light"},
    {0x1dfc, "offset", 1, 104, -1, 0x1f05, "Offset light"},
    {0x1dfc, "set", 1, 6, -1, 0x1f13, "Set light brightness"},
    {0x1dfc, "brighten", 1, 140, -1, 0x1f13, "Brighten light"},
    {0x1dfc, "drop", 1, 144, -1, END, "Drop light at current camera position"},
    {0x1dfc, "drag", 1, 37, -1, END, "Drag light along"},
    {0x1ef7, "<word>", 5, 49, -1, END, "Units"},
    {0x1f05, "<word>", 5, 49, -1, END, "Units"},
    {0x1f13, "quadratic", 1, 141, -1, 0x1f90, "Change quadratic component"},
    {0x1f13, "linear", 1, 142, -1, 0x1f9e, "Change linear component"},
    {0x1f13, "constant", 1, 143, -1, 0x1fac, "Change constant component"},
    {0x1f90, "<word>", 5, 49, -1, END, "Units"},
    {0x1f9e, "<word>", 5, 49, -1, END, "Units"},
    {0x1fac, "<word>", 5, 49, -1, END, "Units"},
    {0x1fba, "<string>", 2, 146, -1, END, "File name to load"},
    {0x1fd4, "set", 1, 6, -1, 0x2021, "Set a flag"},
    {0x1fd4, "clear", 1, 148, -1, 0x2021, "Clear a flag"},
    {0x1fd4, "toggle", 1, 149, -1, 0x2021, "Toggle a flag"},
    {0x2021, "fix-lmb", 7, 147, 1, 0x2021, "Act like left mouse button was constantly pressed"},
    {0x2021, "log-all", 7, 147, 2, 0x2021, "Log every camera movement"},
    {0x2021, "keep-moving", 7, 147, 4, 0x2021, "Keep moving forward"},
};
// clang-format on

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
    static_assert(sizeof cli_tab == 8377);
    Walk w = walk_table();
    size_t nodes = 0;
    for (auto &[pos, list] : w.lists)
        nodes += list.size();
    EXPECT_EQ(w.lists.size(), 104u);
    EXPECT_EQ(nodes, 238u);

    // Lists are contiguous: each starts right after the previous one's zero,
    // and the last zero is the table's last byte.
    uint32_t expected = 0;
    for (auto &[pos, list] : w.lists) {
        EXPECT_EQ(pos, expected) << "gap or overlap before list " << pos;
        ASSERT_LT(w.listEnd[pos], CLI_TAB_SIZE);
        expected = w.listEnd[pos] + 1;
    }
    EXPECT_EQ(expected, CLI_TAB_SIZE);
    EXPECT_EQ(w.listEnd.rbegin()->second, 8376u);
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
            EXPECT_EQ(pos, r.list);
            EXPECT_EQ(n.type, r.type);
            EXPECT_EQ(n.code, r.code);
            EXPECT_EQ(n.value, r.value);
            EXPECT_EQ(entry_of(n), r.entry);
            EXPECT_EQ(n.child, r.next);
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
    const std::set<uint32_t> expectShared{0x0,   0x14f, 0x47c, 0x509,  0x573,  0x5e6,  0x614,  0x688,
                                          0x6c1, 0xbe1, 0xc08, 0x170d, 0x194e, 0x1a44, 0x1dbd, 0x1f13, 0x2021};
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
        return std::to_string(list) + ":" + entry + ">" + std::to_string(to);
    };
    const std::set<std::string> expectLoops{
        loop(0x14f, "slightly", 0x14f),
        loop(0x614, "shift", 0x614),
        loop(0x170d, "set-active", 0x170d),
        loop(0x170d, "replace-active", 0x170d),
        loop(0x170d, "next-match", 0x170d),
        loop(0x170d, "prev-match", 0x170d),
        loop(0x170d, "see", 0x170d),
        loop(0x170d, "look-through", 0x170d),
        loop(0x1a44, "recolor-projectable", 0x1a44),
        loop(0x1a44, "undelete-colorable", 0x1a44),
        loop(0x1a44, "delete-unprojectable", 0x1a44),
        loop(0x1a44, "gray-unprojectable", 0x1a44),
        loop(0x1a44, "dump-projectable", 0x1a44),
        loop(0x1c55, "<word>", 0x1a44),
        loop(0x1c92, "<word>", 0x1a44),
        loop(0x1cbd, "<word>", 0x1a44),
        loop(0x1ce8, "<word>", 0x1a44),
        loop(0x2021, "fix-lmb", 0x2021),
        loop(0x2021, "log-all", 0x2021),
        loop(0x2021, "keep-moving", 0x2021),
        loop(0x194e, "planar-points", 0x0),
        loop(0x194e, "spatial-points", 0x0),
        loop(0x194e, "matching", 0x0),
    };
    EXPECT_EQ(loops, expectLoops);
}

} // namespace
