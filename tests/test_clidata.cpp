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
    {0x0, "camera", 1, 1, -1, 0x187, "Alter camera position and orientation"},
    {0x0, "bind", 1, 2, -1, 0x5ab, "Bind an action to key code"},
    {0x0, "keymap", 1, 2, -1, 0x8aa, "Work on specific keymap"},
    {0x0, "view", 1, 41, -1, 0x94a, "Change view parameters"},
    {0x0, "model", 1, 2, -1, 0xe5d, "Load or change model specifics"},
    {0x0, "light", 1, 136, -1, 0x1ea2, "Control light"},
    {0x0, "exit", 1, 145, -1, END, "Disconnect CLI"},
    {0x0, "exec", 1, 2, -1, 0x2060, "Execute a file"},
    {0x0, "flag", 1, 2, -1, 0x207a, "Set or reset miscellaneous flags"},
    {0x0, "status", 1, 160, -1, END, "Show camera, view, models and connections"},
    {0x187, "capture", 1, 2, -1, 0x39f, "Render and save into file"},
    {0x187, "log", 1, 4, -1, END, "Log current camera position"},
    {0x187, "change-log", 1, 2, -1, 0x3b1, "Change camera log file"},
    {0x187, "set", 1, 6, -1, 0x3c7, "Set camera position and angles"},
    {0x187, "configure", 1, 2, -1, 0x434, "Set unit steps"},
    {0x187, "slightly", 1, 13, -1, 0x187, "Multiply step by 0.1"},
    {0x187, "advance", 1, 14, -1, 0x4b4, "Walk forward in current yaw direction"},
    {0x187, "retreat", 1, 15, -1, 0x4b4, "Walk back in current yaw direction"},
    {0x187, "left", 1, 16, -1, 0x4b4, "Move 90 degrees left to current yaw"},
    {0x187, "right", 1, 17, -1, 0x4b4, "Move 90 degrees right to current yaw"},
    {0x187, "up", 1, 18, -1, 0x4b4, "Move up"},
    {0x187, "down", 1, 19, -1, 0x4b4, "Move down"},
    {0x187, "look", 1, 20, -1, 0x4ea, "Change current yaw or pitch"},
    {0x187, "fov", 1, 25, -1, 0x57e, "Change FOV"},
    {0x39f, "<string>", 2, 3, -1, END, "File name"},
    {0x3b1, "<string>", 2, 5, -1, END, "New file name"},
    {0x3c7, "<word>", 5, 7, -1, 0x3dc, "X coordinate"},
    {0x3dc, "<word>", 5, 8, -1, 0x3f1, "Y coordinate"},
    {0x3f1, "<word>", 5, 9, -1, 0x406, "Z coordinate"},
    {0x406, "<word>", 5, 10, -1, 0x41c, "Yaw (degrees)"},
    {0x41c, "<word>", 5, 11, -1, END, "Pitch (degrees)"},
    {0x434, "walk-step", 1, 2, -1, 0x47c, "Set walking step"},
    {0x434, "rotate-step", 1, 2, -1, 0x498, "Set rotation step"},
    {0x47c, "<word>", 5, 12, -1, END, "Unit step (degrees)"},
    {0x498, "<word>", 5, 12, -1, END, "Unit step (degrees)"},
    {0x4b4, "by", 1, 2, -1, 0x4d8, "Walk by a specified step"},
    {0x4d8, "<word>", 5, 12, -1, END, "Unit step"},
    {0x4ea, "left", 1, 21, -1, 0x541, "Look left"},
    {0x4ea, "right", 1, 22, -1, 0x541, "Look right"},
    {0x4ea, "up", 1, 23, -1, 0x541, "Look up"},
    {0x4ea, "down", 1, 24, -1, 0x541, "Look down"},
    {0x541, "by", 1, 2, -1, 0x562, "Yaw by specified step"},
    {0x562, "<word>", 5, 12, -1, END, "Unit step (degrees)"},
    {0x57e, "widen", 1, 26, -1, END, "Zoom out"},
    {0x57e, "narrow", 1, 27, -1, END, "Zoom in"},
    {0x5ab, "press", 1, 28, -1, 0x61e, "Bind key press"},
    {0x5ab, "hold", 1, 31, -1, 0x61e, "Bind key hold"},
    {0x5ab, "release", 1, 32, -1, 0x61e, "Bind key release"},
    {0x5ab, "drag", 1, 2, -1, 0x64c, "Bind mouse drag"},
    {0x61e, "<word>", 5, 29, -1, 0x634, "Keyboard code"},
    {0x634, "<string>", 2, 30, -1, END, "Command to bind"},
    {0x64c, "shift", 1, 33, -1, 0x64c, "Bind shifted mouse drag"},
    {0x64c, "left", 7, 34, 1, 0x6c0, "Bind drag w/left button"},
    {0x64c, "right", 7, 34, 2, 0x6c0, "Bind drag w/right button"},
    {0x6c0, "x-axis", 7, 35, 0, 0x6f9, "Bind X axis"},
    {0x6c0, "y-axis", 7, 35, 1, 0x6f9, "Bind Y axis"},
    {0x6f9, "<word>", 5, 36, -1, 0x708, "Factor"},
    {0x708, "none", 7, 37, 0, END, "Unbind mouse move action"},
    {0x708, "camera-pitch", 7, 37, 1, END, "Bind camera pitch angle"},
    {0x708, "camera-yaw", 7, 37, 2, END, "Bind camera yaw angle"},
    {0x708, "camera-depth", 7, 37, 3, END, "Bind camera Z position"},
    {0x708, "camera-offset", 7, 37, 4, END, "Bind camera X position"},
    {0x708, "camera-height", 7, 37, 5, END, "Bind camera Y position"},
    {0x708, "marker-x", 7, 37, 6, END, "Bind NVM raster X marker"},
    {0x708, "marker-y", 7, 37, 7, END, "Bind NVM raster Y marker"},
    {0x708, "mark-points", 7, 37, 8, END, "Mark points"},
    {0x708, "measure", 7, 37, 9, END, "Measurement tool"},
    {0x8aa, "activate", 1, 38, -1, 0x8e9, "Activate a specific keymap"},
    {0x8aa, "<word>", 5, 39, -1, 0x8fd, "Keymap name"},
    {0x8e9, "<word>", 5, 39, -1, END, "Keymap name"},
    {0x8fd, "description", 1, 40, -1, END, "Keymap description"},
    {0x8fd, "bind", 1, 2, -1, 0x5ab, "Bind a key in this keymap"},
    {0x94a, "set", 1, 2, -1, 0xa09, "Set unit steps"},
    {0x94a, "switch", 1, 2, -1, 0xb7a, "Change current view"},
    {0x94a, "zoom", 1, 27, -1, 0xc87, "Zoom in or out"},
    {0x94a, "clip", 1, 51, -1, 0xc87, "Clip in or out"},
    {0x94a, "fog", 1, 52, -1, 0xcd9, "Fog in or out"},
    {0x94a, "scan-overlay", 1, 152, -1, 0xdc4, "Draw the models over the photo"},
    {0xa09, "raster-size", 1, 42, -1, 0xa91, "Set raster size"},
    {0xa09, "raster-range", 1, 46, -1, 0xaee, "Set raster range"},
    {0xa09, "frame-budget", 1, 156, -1, 0xb4b, "Milliseconds a frame may take while moving"},
    {0xa91, "larger", 1, 43, -1, END, "Enlarge rasters"},
    {0xa91, "smaller", 1, 44, -1, END, "Shrink rasters"},
    {0xa91, "<word>", 5, 45, -1, END, "Raster size to configure"},
    {0xaee, "larger", 1, 43, -1, END, "Enlarge rasters"},
    {0xaee, "smaller", 1, 44, -1, END, "Shrink rasters"},
    {0xaee, "<word>", 5, 45, -1, END, "Raster size to configure"},
    {0xb4b, "<word>", 5, 157, -1, END, "Milliseconds, 0 for full detail always"},
    {0xb7a, "plan", 7, 47, 0, END, "Switch to top view"},
    {0xb7a, "profile", 7, 47, 1, END, "Switch to extended profile"},
    {0xb7a, "xsect", 7, 47, 2, END, "Cross-section"},
    {0xb7a, "caver", 7, 47, 3, END, "Perspective"},
    {0xb7a, "nvmcam", 7, 47, 4, END, "NVM camera"},
    {0xb7a, "fourview", 7, 47, 5, END, "Three orthogonal views + perspective"},
    {0xb7a, "compare", 7, 47, 6, END, "Compare perspective with NVM camera"},
    {0xc87, "in", 1, 48, -1, 0xcae, "Zoom in"},
    {0xc87, "out", 1, 50, -1, 0xcae, "Zoom out"},
    {0xcae, "by", 1, 2, -1, 0xcc5, "Zoom factor"},
    {0xcc5, "<word>", 5, 49, -1, END, "Zoom by ..."},
    {0xcd9, "on", 1, 53, -1, END, "Turn fog on"},
    {0xcd9, "off", 1, 54, -1, END, "Turn fog off"},
    {0xcd9, "set", 1, 6, -1, 0xd81, "Set fog distance"},
    {0xcd9, "in", 1, 48, -1, 0xcae, "Bring fog in"},
    {0xcd9, "out", 1, 50, -1, 0xcae, "Bring fog out"},
    {0xcd9, "slightly", 1, 13, -1, 0xd93, "Bring fog in or out slightly"},
    {0xd81, "<word>", 5, 55, -1, END, "Fog level"},
    {0xd93, "in", 1, 48, -1, 0xcae, "Bring fog in"},
    {0xd93, "out", 1, 50, -1, 0xcae, "Bring fog out"},
    {0xdc4, "more", 1, 153, -1, END, "Models more opaque by a quarter"},
    {0xdc4, "less", 1, 154, -1, END, "Models less opaque by a quarter"},
    {0xdc4, "<word>", 5, 155, -1, END, "Opacity of the models, 0 (photo only) to 1 (models only)"},
    {0xe5d, "<number>", 3, 56, -1, 0xe72, "Model number"},
    {0xe72, "load", 1, 2, -1, 0x100c, "Load model from file"},
    {0xe72, "save", 1, 2, -1, 0x101e, "Save model as ..."},
    {0xe72, "selection", 1, 59, -1, 0x1030, "Operations on selected points"},
    {0xe72, "compute-normals", 1, 64, -1, END, "(Re)compute normals"},
    {0xe72, "transform", 1, 65, -1, 0x10d3, "Apply an affine transformation to the model"},
    {0xe72, "display", 1, 86, -1, 0x146e, "Model displaying options"},
    {0xe72, "point", 1, 93, -1, 0x1521, "Manipulate model saved points"},
    {0xe72, "nvm", 1, 98, -1, 0x159a, "N-view match operations"},
    {0xe72, "undo", 1, 158, -1, END, "Undo the model's last edit"},
    {0xe72, "redo", 1, 159, -1, END, "Redo the edit last undone"},
    {0x100c, "<string>", 2, 57, -1, END, "File name"},
    {0x101e, "<string>", 2, 58, -1, END, "File name"},
    {0x1030, "delete", 1, 60, -1, END, "Delete current selection"},
    {0x1030, "undelete-all", 1, 61, -1, END, "Undelete all deleted points"},
    {0x1030, "reset", 1, 62, -1, END, "Reset the selection"},
    {0x1030, "fit-plane", 1, 63, -1, END, "Fit a plane to selection"},
    {0x10d3, "matrix", 1, 66, -1, 0x11eb, "Specify affine matrix"},
    {0x10d3, "pitch", 1, 79, -1, 0x136c, "Rotate around camera X axis"},
    {0x10d3, "yaw", 1, 81, -1, 0x1385, "Rotate around camera Y axis"},
    {0x10d3, "roll", 1, 82, -1, 0x139e, "Rotate around camera Z axis"},
    {0x10d3, "scale", 1, 2, -1, 0x13b7, "Scale uniformly using camera as origin"},
    {0x10d3, "to", 1, 2, -1, 0x13d1, "Find an affine transformation into another coordinate system"},
    {0x11eb, "x", 1, 2, -1, 0x121c, "Specify first row of the affine matrix"},
    {0x121c, "<word>", 5, 67, -1, 0x1231, "First column"},
    {0x1231, "<word>", 5, 68, -1, 0x1247, "Second column"},
    {0x1247, "<word>", 5, 69, -1, 0x125c, "Third column"},
    {0x125c, "<word>", 5, 70, -1, 0x126b, "Offset"},
    {0x126b, "y", 1, 2, -1, 0x129d, "Specify second row of the affine matrix"},
    {0x129d, "<word>", 5, 71, -1, 0x12b2, "First column"},
    {0x12b2, "<word>", 5, 72, -1, 0x12c8, "Second column"},
    {0x12c8, "<word>", 5, 73, -1, 0x12dd, "Third column"},
    {0x12dd, "<word>", 5, 74, -1, 0x12ec, "Offset"},
    {0x12ec, "z", 1, 2, -1, 0x131d, "Specify third row of the affine matrix"},
    {0x131d, "<word>", 5, 75, -1, 0x1332, "First column"},
    {0x1332, "<word>", 5, 76, -1, 0x1348, "Second column"},
    {0x1348, "<word>", 5, 77, -1, 0x135d, "Third column"},
    {0x135d, "<word>", 5, 78, -1, END, "Offset"},
    {0x136c, "<word>", 5, 80, -1, END, "Angle in degrees"},
    {0x1385, "<word>", 5, 80, -1, END, "Angle in degrees"},
    {0x139e, "<word>", 5, 80, -1, END, "Angle in degrees"},
    {0x13b7, "<word>", 5, 83, -1, END, "Scale coefficient"},
    {0x13d1, "<number>", 3, 84, -1, 0x1405, "Model defining the target coordinate system"},
    {0x1405, "using", 1, 2, -1, 0x1447, "Specify how many saved points to use to compute SVD"},
    {0x1447, "<number>", 3, 85, -1, END, "Number of saved points to use "},
    {0x146e, "refine", 1, 87, -1, END, "Add detail"},
    {0x146e, "generalize", 1, 88, -1, END, "Remove detail"},
    {0x146e, "none", 1, 89, -1, END, "Do not display this model"},
    {0x146e, "points", 1, 90, -1, END, "Display points"},
    {0x146e, "faces", 1, 91, -1, END, "Display faces"},
    {0x146e, "edges", 1, 92, -1, END, "Display edges"},
    {0x1521, "<number>", 3, 94, -1, 0x1536, "Point number"},
    {0x1536, "set-to", 1, 6, -1, 0x155b, "Set point coordinates"},
    {0x155b, "<word>", 5, 95, -1, 0x1570, "X coordinate"},
    {0x1570, "<word>", 5, 96, -1, 0x1585, "Y coordinate"},
    {0x1585, "<word>", 5, 97, -1, END, "Z coordinate"},
    {0x159a, "load", 1, 2, -1, 0x15d7, "Load NVM file"},
    {0x159a, "camera", 1, 101, -1, 0x1625, "Display camera data"},
    {0x15d7, "<number>", 3, 99, -1, 0x15ec, "NVM model ID"},
    {0x15ec, "from", 1, 2, -1, 0x1613, "Specify file to load from"},
    {0x1613, "<string>", 2, 100, -1, END, "File name"},
    {0x1625, "order-by", 1, 102, -1, 0x16cc, "Order cameras"},
    {0x1625, "next", 1, 106, -1, 0x17b3, "Select next camera"},
    {0x1625, "prev", 1, 107, -1, 0x17b3, "Select previous camera"},
    {0x1625, "current", 1, 108, -1, 0x17b3, "Select current camera"},
    {0x1625, "<word>", 5, 109, -1, 0x17b3, "Camera index or file name"},
    {0x16cc, "depth", 1, 103, -1, 0x1706, "Order cameras by distance from camera plane"},
    {0x1706, "offset", 1, 2, -1, 0x1768, "Find cameras slightly forward"},
    {0x1706, "first", 1, 105, -1, 0x17b3, "Configure actions with the first camera"},
    {0x1768, "<word>", 5, 104, -1, 0x177d, "Depth offset"},
    {0x177d, "first", 1, 105, -1, 0x17b3, "Configure actions with the first camera"},
    {0x17b3, "set-active", 1, 110, -1, 0x17b3, "Mark camera as active and show its image"},
    {0x17b3, "replace-active", 1, 111, -1, 0x17b3, "Mark camera as active and hide the previous cam"},
    {0x17b3, "refresh", 1, 112, -1, END, "Do not change anything, just refresh the view"},
    {0x17b3, "next-match", 1, 113, -1, 0x17b3, "Highlight next match"},
    {0x17b3, "prev-match", 1, 114, -1, 0x17b3, "Highlight previous match "},
    {0x17b3, "see", 1, 115, -1, 0x17b3, "Move scene camera so that it almost matches this camera"},
    {0x17b3, "look-through", 1, 151, -1, 0x17b3, "Put scene camera at this camera, along its axis, with its field of view"},
    {0x17b3, "show", 1, 116, -1, 0x19f4, "Show stuff"},
    {0x17b3, "hide", 1, 121, -1, 0x19f4, "Hide 2d/3d point relations"},
    {0x17b3, "reproject", 1, 122, -1, 0x1aea, "Reproject all 3d points onto this camera"},
    {0x17b3, "diag", 1, 132, -1, 0x1da0, "Diagnostics"},
    {0x19f4, "planar-points", 1, 117, -1, 0x0, "Show 3d points as seen on camera plane"},
    {0x19f4, "spatial-points", 1, 118, -1, 0x0, "Show 3d points seen by this camera"},
    {0x19f4, "matching", 1, 119, -1, 0x0, "Show lines connecting 2d with 3d points"},
    {0x19f4, "outline", 1, 120, -1, END, "Display camera outline"},
    {0x19f4, "image", 1, 110, -1, END, "Display camera image"},
    {0x1aea, "recolor-projectable", 1, 123, -1, 0x1aea, "Recolor all points projectable by this camera"},
    {0x1aea, "undelete-colorable", 1, 124, -1, 0x1aea, "Undelete points colorable by this camera"},
    {0x1aea, "delete-unprojectable", 1, 125, -1, 0x1aea, "Delete 3d points not projectable by this camera"},
    {0x1aea, "gray-unprojectable", 1, 126, -1, 0x1aea, "Mark unprojectable 3d points as gray"},
    {0x1aea, "dump-projectable", 1, 127, -1, 0x1aea, "Dump RGB color data for projectable points"},
    {0x1aea, "depth-tolerance", 1, 2, -1, 0x1cfb, "Specify depth map tolerance"},
    {0x1aea, "max-depth", 1, 2, -1, 0x1d38, "Ignore points farther than ..."},
    {0x1aea, "min-depth", 1, 2, -1, 0x1d63, "Ignore points closer than ..."},
    {0x1aea, "save-depths", 1, 2, -1, 0x1d8e, "Save a depth map"},
    {0x1cfb, "<word>", 5, 128, -1, 0x1aea, "Depth map tolerance for determining point visibility"},
    {0x1d38, "<word>", 5, 129, -1, 0x1aea, "Maximum distance from camera plane"},
    {0x1d63, "<word>", 5, 130, -1, 0x1aea, "Minimum distance from camera plane"},
    {0x1d8e, "<word>", 5, 131, -1, 0x1aea, "File name"},
    {0x1da0, "info", 1, 133, -1, END, "Dump camera information"},
    {0x1da0, "measurements", 1, 134, -1, END, "Dump measurements seen by this camera"},
    {0x1da0, "reproject", 1, 135, -1, 0x1e63, "Compute point reprojection"},
    {0x1da0, "project", 1, 150, -1, 0x1e63, "Compute where a point falls on the photo"},
    {0x1e63, "<word>", 5, 7, -1, 0x1e78, "X coordinate"},
    {0x1e78, "<word>", 5, 8, -1, 0x1e8d, "Y coordinate"},
    {0x1e8d, "<word>", 5, 9, -1, END, "Z coordinate"},
    {0x1ea2, "enable", 1, 137, -1, END, "Enable light"},
    {0x1ea2, "disable", 1, 138, -1, END, "Disable light"},
    {0x1ea2, "raise", 1, 139, -1, 0x1f9d, "Raise light"},
    {0x1ea2, "offset", 1, 104, -1, 0x1fab, "Offset light"},
    {0x1ea2, "set", 1, 6, -1, 0x1fb9, "Set light brightness"},
    {0x1ea2, "brighten", 1, 140, -1, 0x1fb9, "Brighten light"},
    {0x1ea2, "drop", 1, 144, -1, END, "Drop light at current camera position"},
    {0x1ea2, "drag", 1, 37, -1, END, "Drag light along"},
    {0x1f9d, "<word>", 5, 49, -1, END, "Units"},
    {0x1fab, "<word>", 5, 49, -1, END, "Units"},
    {0x1fb9, "quadratic", 1, 141, -1, 0x2036, "Change quadratic component"},
    {0x1fb9, "linear", 1, 142, -1, 0x2044, "Change linear component"},
    {0x1fb9, "constant", 1, 143, -1, 0x2052, "Change constant component"},
    {0x2036, "<word>", 5, 49, -1, END, "Units"},
    {0x2044, "<word>", 5, 49, -1, END, "Units"},
    {0x2052, "<word>", 5, 49, -1, END, "Units"},
    {0x2060, "<string>", 2, 146, -1, END, "File name to load"},
    {0x207a, "set", 1, 6, -1, 0x20c7, "Set a flag"},
    {0x207a, "clear", 1, 148, -1, 0x20c7, "Clear a flag"},
    {0x207a, "toggle", 1, 149, -1, 0x20c7, "Toggle a flag"},
    {0x20c7, "fix-lmb", 7, 147, 1, 0x20c7, "Act like left mouse button was constantly pressed"},
    {0x20c7, "log-all", 7, 147, 2, 0x20c7, "Log every camera movement"},
    {0x20c7, "keep-moving", 7, 147, 4, 0x20c7, "Keep moving forward"},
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
    static_assert(sizeof cli_tab == 8543);
    Walk w = walk_table();
    size_t nodes = 0;
    for (auto &[pos, list] : w.lists)
        nodes += list.size();
    EXPECT_EQ(w.lists.size(), 105u);
    EXPECT_EQ(nodes, 241u);

    // Lists are contiguous: each starts right after the previous one's zero,
    // and the last zero is the table's last byte.
    uint32_t expected = 0;
    for (auto &[pos, list] : w.lists) {
        EXPECT_EQ(pos, expected) << "gap or overlap before list " << pos;
        ASSERT_LT(w.listEnd[pos], CLI_TAB_SIZE);
        expected = w.listEnd[pos] + 1;
    }
    EXPECT_EQ(expected, CLI_TAB_SIZE);
    EXPECT_EQ(w.listEnd.rbegin()->second, 8542u);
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
    const std::set<uint32_t> expectShared{0x0, 0x187, 0x4b4, 0x541, 0x5ab, 0x61e, 0x64c, 0x6c0, 0x6f9, 0xc87,
                                          0xcae, 0x17b3, 0x19f4, 0x1aea, 0x1e63, 0x1fb9, 0x20c7};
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
        loop(0x187, "slightly", 0x187),
        loop(0x64c, "shift", 0x64c),
        loop(0x17b3, "set-active", 0x17b3),
        loop(0x17b3, "replace-active", 0x17b3),
        loop(0x17b3, "next-match", 0x17b3),
        loop(0x17b3, "prev-match", 0x17b3),
        loop(0x17b3, "see", 0x17b3),
        loop(0x17b3, "look-through", 0x17b3),
        loop(0x19f4, "planar-points", 0x0),
        loop(0x19f4, "spatial-points", 0x0),
        loop(0x19f4, "matching", 0x0),
        loop(0x1aea, "recolor-projectable", 0x1aea),
        loop(0x1aea, "undelete-colorable", 0x1aea),
        loop(0x1aea, "delete-unprojectable", 0x1aea),
        loop(0x1aea, "gray-unprojectable", 0x1aea),
        loop(0x1aea, "dump-projectable", 0x1aea),
        loop(0x1cfb, "<word>", 0x1aea),
        loop(0x1d38, "<word>", 0x1aea),
        loop(0x1d63, "<word>", 0x1aea),
        loop(0x1d8e, "<word>", 0x1aea),
        loop(0x20c7, "fix-lmb", 0x20c7),
        loop(0x20c7, "log-all", 0x20c7),
        loop(0x20c7, "keep-moving", 0x20c7),
    };
    EXPECT_EQ(loops, expectLoops);
}

} // namespace
