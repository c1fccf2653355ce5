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
    {0x0, "camera", 1, 1, -1, 0x1e7, "Alter camera position and orientation"},
    {0x0, "bind", 1, 2, -1, 0x60b, "Bind an action to key code"},
    {0x0, "keymap", 1, 2, -1, 0x970, "Work on specific keymap"},
    {0x0, "view", 1, 41, -1, 0xa10, "Change view parameters"},
    {0x0, "model", 1, 2, -1, 0x1054, "Load or change model specifics"},
    {0x0, "light", 1, 136, -1, 0x2280, "Control light"},
    {0x0, "exit", 1, 145, -1, END, "Disconnect CLI"},
    {0x0, "exec", 1, 2, -1, 0x243e, "Execute a file"},
    {0x0, "flag", 1, 2, -1, 0x2458, "Set or reset miscellaneous flags"},
    {0x0, "status", 1, 160, -1, END, "Show camera, view, models and connections"},
    {0x0, "pick", 1, 161, -1, 0x2584, "Pick the point under a window pixel"},
    {0x0, "measure", 1, 2, -1, 0x25f1, "Keep, list and save measurements"},
    {0x1e7, "capture", 1, 2, -1, 0x3ff, "Render and save into file"},
    {0x1e7, "log", 1, 4, -1, END, "Log current camera position"},
    {0x1e7, "change-log", 1, 2, -1, 0x411, "Change camera log file"},
    {0x1e7, "set", 1, 6, -1, 0x427, "Set camera position and angles"},
    {0x1e7, "configure", 1, 2, -1, 0x494, "Set unit steps"},
    {0x1e7, "slightly", 1, 13, -1, 0x1e7, "Multiply step by 0.1"},
    {0x1e7, "advance", 1, 14, -1, 0x514, "Walk forward in current yaw direction"},
    {0x1e7, "retreat", 1, 15, -1, 0x514, "Walk back in current yaw direction"},
    {0x1e7, "left", 1, 16, -1, 0x514, "Move 90 degrees left to current yaw"},
    {0x1e7, "right", 1, 17, -1, 0x514, "Move 90 degrees right to current yaw"},
    {0x1e7, "up", 1, 18, -1, 0x514, "Move up"},
    {0x1e7, "down", 1, 19, -1, 0x514, "Move down"},
    {0x1e7, "look", 1, 20, -1, 0x54a, "Change current yaw or pitch"},
    {0x1e7, "fov", 1, 25, -1, 0x5de, "Change FOV"},
    {0x3ff, "<string>", 2, 3, -1, END, "File name"},
    {0x411, "<string>", 2, 5, -1, END, "New file name"},
    {0x427, "<word>", 5, 7, -1, 0x43c, "X coordinate"},
    {0x43c, "<word>", 5, 8, -1, 0x451, "Y coordinate"},
    {0x451, "<word>", 5, 9, -1, 0x466, "Z coordinate"},
    {0x466, "<word>", 5, 10, -1, 0x47c, "Yaw (degrees)"},
    {0x47c, "<word>", 5, 11, -1, END, "Pitch (degrees)"},
    {0x494, "walk-step", 1, 2, -1, 0x4dc, "Set walking step"},
    {0x494, "rotate-step", 1, 2, -1, 0x4f8, "Set rotation step"},
    {0x4dc, "<word>", 5, 12, -1, END, "Unit step (degrees)"},
    {0x4f8, "<word>", 5, 12, -1, END, "Unit step (degrees)"},
    {0x514, "by", 1, 2, -1, 0x538, "Walk by a specified step"},
    {0x538, "<word>", 5, 12, -1, END, "Unit step"},
    {0x54a, "left", 1, 21, -1, 0x5a1, "Look left"},
    {0x54a, "right", 1, 22, -1, 0x5a1, "Look right"},
    {0x54a, "up", 1, 23, -1, 0x5a1, "Look up"},
    {0x54a, "down", 1, 24, -1, 0x5a1, "Look down"},
    {0x5a1, "by", 1, 2, -1, 0x5c2, "Yaw by specified step"},
    {0x5c2, "<word>", 5, 12, -1, END, "Unit step (degrees)"},
    {0x5de, "widen", 1, 26, -1, END, "Zoom out"},
    {0x5de, "narrow", 1, 27, -1, END, "Zoom in"},
    {0x60b, "press", 1, 28, -1, 0x67e, "Bind key press"},
    {0x60b, "hold", 1, 31, -1, 0x67e, "Bind key hold"},
    {0x60b, "release", 1, 32, -1, 0x67e, "Bind key release"},
    {0x60b, "drag", 1, 2, -1, 0x6ac, "Bind mouse drag"},
    {0x67e, "<word>", 5, 29, -1, 0x694, "Keyboard code"},
    {0x694, "<string>", 2, 30, -1, END, "Command to bind"},
    {0x6ac, "shift", 1, 33, -1, 0x6ac, "Bind shifted mouse drag"},
    {0x6ac, "left", 7, 34, 1, 0x720, "Bind drag w/left button"},
    {0x6ac, "right", 7, 34, 2, 0x720, "Bind drag w/right button"},
    {0x720, "x-axis", 7, 35, 0, 0x759, "Bind X axis"},
    {0x720, "y-axis", 7, 35, 1, 0x759, "Bind Y axis"},
    {0x759, "<word>", 5, 36, -1, 0x768, "Factor"},
    {0x768, "none", 7, 37, 0, END, "Unbind mouse move action"},
    {0x768, "camera-pitch", 7, 37, 1, END, "Bind camera pitch angle"},
    {0x768, "camera-yaw", 7, 37, 2, END, "Bind camera yaw angle"},
    {0x768, "camera-depth", 7, 37, 3, END, "Bind camera Z position"},
    {0x768, "camera-offset", 7, 37, 4, END, "Bind camera X position"},
    {0x768, "camera-height", 7, 37, 5, END, "Bind camera Y position"},
    {0x768, "marker-x", 7, 37, 6, END, "Bind NVM raster X marker"},
    {0x768, "marker-y", 7, 37, 7, END, "Bind NVM raster Y marker"},
    {0x768, "mark-points", 7, 37, 8, END, "Mark points"},
    {0x768, "measure", 7, 37, 9, END, "Measurement tool"},
    {0x768, "select-box", 7, 37, 10, END, "Select inside a rectangle"},
    {0x768, "select-lasso", 7, 37, 11, END, "Select inside a free-hand outline"},
    {0x970, "activate", 1, 38, -1, 0x9af, "Activate a specific keymap"},
    {0x970, "<word>", 5, 39, -1, 0x9c3, "Keymap name"},
    {0x9af, "<word>", 5, 39, -1, END, "Keymap name"},
    {0x9c3, "description", 1, 40, -1, END, "Keymap description"},
    {0x9c3, "bind", 1, 2, -1, 0x60b, "Bind a key in this keymap"},
    {0xa10, "set", 1, 2, -1, 0xb33, "Set unit steps"},
    {0xa10, "switch", 1, 2, -1, 0xd3f, "Change current view"},
    {0xa10, "zoom", 1, 27, -1, 0xe4c, "Zoom in or out"},
    {0xa10, "clip", 1, 51, -1, 0xe4c, "Clip in or out"},
    {0xa10, "fog", 1, 52, -1, 0xe9e, "Fog in or out"},
    {0xa10, "scan-overlay", 1, 152, -1, 0xf89, "Draw the models over the photo"},
    {0xa10, "fit", 1, 179, -1, END, "Fit the views to the models shown"},
    {0xa10, "keys", 1, 180, -1, 0x1022, "Show or hide the keys of the active keymap"},
    {0xb33, "raster-size", 1, 42, -1, 0xbdf, "Set raster size"},
    {0xb33, "raster-range", 1, 46, -1, 0xc3c, "Set raster range"},
    {0xb33, "frame-budget", 1, 156, -1, 0xc99, "Milliseconds a frame may take while moving"},
    {0xb33, "background", 1, 181, -1, 0xcc8, "Background colour"},
    {0xbdf, "larger", 1, 43, -1, END, "Enlarge rasters"},
    {0xbdf, "smaller", 1, 44, -1, END, "Shrink rasters"},
    {0xbdf, "<word>", 5, 45, -1, END, "Raster size to configure"},
    {0xc3c, "larger", 1, 43, -1, END, "Enlarge rasters"},
    {0xc3c, "smaller", 1, 44, -1, END, "Shrink rasters"},
    {0xc3c, "<word>", 5, 45, -1, END, "Raster size to configure"},
    {0xc99, "<word>", 5, 157, -1, END, "Milliseconds, 0 for full detail always"},
    {0xcc8, "toggle", 1, 149, -1, END, "Black or white, whichever it is not"},
    {0xcc8, "<word>", 5, 182, -1, 0xd10, "Red, 0 to 255"},
    {0xd10, "<word>", 5, 183, -1, 0xd28, "Green, 0 to 255"},
    {0xd28, "<word>", 5, 184, -1, END, "Blue, 0 to 255"},
    {0xd3f, "plan", 7, 47, 0, END, "Switch to top view"},
    {0xd3f, "profile", 7, 47, 1, END, "Switch to extended profile"},
    {0xd3f, "xsect", 7, 47, 2, END, "Cross-section"},
    {0xd3f, "caver", 7, 47, 3, END, "Perspective"},
    {0xd3f, "nvmcam", 7, 47, 4, END, "NVM camera"},
    {0xd3f, "fourview", 7, 47, 5, END, "Three orthogonal views + perspective"},
    {0xd3f, "compare", 7, 47, 6, END, "Compare perspective with NVM camera"},
    {0xe4c, "in", 1, 48, -1, 0xe73, "Zoom in"},
    {0xe4c, "out", 1, 50, -1, 0xe73, "Zoom out"},
    {0xe73, "by", 1, 2, -1, 0xe8a, "Zoom factor"},
    {0xe8a, "<word>", 5, 49, -1, END, "Zoom by ..."},
    {0xe9e, "on", 1, 53, -1, END, "Turn fog on"},
    {0xe9e, "off", 1, 54, -1, END, "Turn fog off"},
    {0xe9e, "set", 1, 6, -1, 0xf46, "Set fog distance"},
    {0xe9e, "in", 1, 48, -1, 0xe73, "Bring fog in"},
    {0xe9e, "out", 1, 50, -1, 0xe73, "Bring fog out"},
    {0xe9e, "slightly", 1, 13, -1, 0xf58, "Bring fog in or out slightly"},
    {0xf46, "<word>", 5, 55, -1, END, "Fog level"},
    {0xf58, "in", 1, 48, -1, 0xe73, "Bring fog in"},
    {0xf58, "out", 1, 50, -1, 0xe73, "Bring fog out"},
    {0xf89, "more", 1, 153, -1, END, "Models more opaque by a quarter"},
    {0xf89, "less", 1, 154, -1, END, "Models less opaque by a quarter"},
    {0xf89, "<word>", 5, 155, -1, END, "Opacity of the models, 0 (photo only) to 1 (models only)"},
    {0x1022, "on", 1, 53, -1, END, "Show the keys"},
    {0x1022, "off", 1, 54, -1, END, "Hide the keys"},
    {0x1054, "all", 1, 178, -1, 0x10a7, "Every loaded model (selection, select and display)"},
    {0x1054, "<number>", 3, 56, -1, 0x10a7, "Model number"},
    {0x10a7, "load", 1, 2, -1, 0x1269, "Load model from file"},
    {0x10a7, "save", 1, 2, -1, 0x127b, "Save model as ..."},
    {0x10a7, "selection", 1, 59, -1, 0x128d, "Operations on selected points"},
    {0x10a7, "compute-normals", 1, 64, -1, END, "(Re)compute normals"},
    {0x10a7, "transform", 1, 65, -1, 0x1330, "Apply an affine transformation to the model"},
    {0x10a7, "display", 1, 86, -1, 0x16cb, "Model displaying options"},
    {0x10a7, "point", 1, 93, -1, 0x1825, "Manipulate model saved points"},
    {0x10a7, "nvm", 1, 98, -1, 0x189e, "N-view match operations"},
    {0x10a7, "undo", 1, 158, -1, END, "Undo the model's last edit"},
    {0x10a7, "redo", 1, 159, -1, END, "Redo the edit last undone"},
    {0x10a7, "select", 1, 169, -1, 0x21a6, "Select points by position"},
    {0x1269, "<string>", 2, 57, -1, END, "File name"},
    {0x127b, "<string>", 2, 58, -1, END, "File name"},
    {0x128d, "delete", 1, 60, -1, END, "Delete current selection"},
    {0x128d, "undelete-all", 1, 61, -1, END, "Undelete all deleted points"},
    {0x128d, "reset", 1, 62, -1, END, "Reset the selection"},
    {0x128d, "fit-plane", 1, 63, -1, END, "Fit a plane to selection"},
    {0x1330, "matrix", 1, 66, -1, 0x1448, "Specify affine matrix"},
    {0x1330, "pitch", 1, 79, -1, 0x15c9, "Rotate around camera X axis"},
    {0x1330, "yaw", 1, 81, -1, 0x15e2, "Rotate around camera Y axis"},
    {0x1330, "roll", 1, 82, -1, 0x15fb, "Rotate around camera Z axis"},
    {0x1330, "scale", 1, 2, -1, 0x1614, "Scale uniformly using camera as origin"},
    {0x1330, "to", 1, 2, -1, 0x162e, "Find an affine transformation into another coordinate system"},
    {0x1448, "x", 1, 2, -1, 0x1479, "Specify first row of the affine matrix"},
    {0x1479, "<word>", 5, 67, -1, 0x148e, "First column"},
    {0x148e, "<word>", 5, 68, -1, 0x14a4, "Second column"},
    {0x14a4, "<word>", 5, 69, -1, 0x14b9, "Third column"},
    {0x14b9, "<word>", 5, 70, -1, 0x14c8, "Offset"},
    {0x14c8, "y", 1, 2, -1, 0x14fa, "Specify second row of the affine matrix"},
    {0x14fa, "<word>", 5, 71, -1, 0x150f, "First column"},
    {0x150f, "<word>", 5, 72, -1, 0x1525, "Second column"},
    {0x1525, "<word>", 5, 73, -1, 0x153a, "Third column"},
    {0x153a, "<word>", 5, 74, -1, 0x1549, "Offset"},
    {0x1549, "z", 1, 2, -1, 0x157a, "Specify third row of the affine matrix"},
    {0x157a, "<word>", 5, 75, -1, 0x158f, "First column"},
    {0x158f, "<word>", 5, 76, -1, 0x15a5, "Second column"},
    {0x15a5, "<word>", 5, 77, -1, 0x15ba, "Third column"},
    {0x15ba, "<word>", 5, 78, -1, END, "Offset"},
    {0x15c9, "<word>", 5, 80, -1, END, "Angle in degrees"},
    {0x15e2, "<word>", 5, 80, -1, END, "Angle in degrees"},
    {0x15fb, "<word>", 5, 80, -1, END, "Angle in degrees"},
    {0x1614, "<word>", 5, 83, -1, END, "Scale coefficient"},
    {0x162e, "<number>", 3, 84, -1, 0x1662, "Model defining the target coordinate system"},
    {0x1662, "using", 1, 2, -1, 0x16a4, "Specify how many saved points to use to compute SVD"},
    {0x16a4, "<number>", 3, 85, -1, END, "Number of saved points to use "},
    {0x16cb, "refine", 1, 87, -1, END, "Add detail"},
    {0x16cb, "generalize", 1, 88, -1, END, "Remove detail"},
    {0x16cb, "none", 1, 89, -1, END, "Do not display this model"},
    {0x16cb, "points", 1, 90, -1, END, "Display points"},
    {0x16cb, "faces", 1, 91, -1, END, "Display faces"},
    {0x16cb, "edges", 1, 92, -1, END, "Display edges"},
    {0x16cb, "color", 1, 185, -1, 0x17a5, "How the model is coloured"},
    {0x17a5, "file", 1, 186, -1, END, "The file's colours"},
    {0x17a5, "height", 1, 187, -1, END, "Colour by height"},
    {0x17a5, "uniform", 1, 188, -1, 0x180f, "One colour: R G B, 0 to 255"},
    {0x180f, "<word>", 5, 182, -1, 0xd10, "Red, 0 to 255"},
    {0x1825, "<number>", 3, 94, -1, 0x183a, "Point number"},
    {0x183a, "set-to", 1, 6, -1, 0x185f, "Set point coordinates"},
    {0x185f, "<word>", 5, 95, -1, 0x1874, "X coordinate"},
    {0x1874, "<word>", 5, 96, -1, 0x1889, "Y coordinate"},
    {0x1889, "<word>", 5, 97, -1, END, "Z coordinate"},
    {0x189e, "load", 1, 2, -1, 0x18db, "Load NVM file"},
    {0x189e, "camera", 1, 101, -1, 0x1929, "Display camera data"},
    {0x18db, "<number>", 3, 99, -1, 0x18f0, "NVM model ID"},
    {0x18f0, "from", 1, 2, -1, 0x1917, "Specify file to load from"},
    {0x1917, "<string>", 2, 100, -1, END, "File name"},
    {0x1929, "order-by", 1, 102, -1, 0x19d0, "Order cameras"},
    {0x1929, "next", 1, 106, -1, 0x1ab7, "Select next camera"},
    {0x1929, "prev", 1, 107, -1, 0x1ab7, "Select previous camera"},
    {0x1929, "current", 1, 108, -1, 0x1ab7, "Select current camera"},
    {0x1929, "<word>", 5, 109, -1, 0x1ab7, "Camera index or file name"},
    {0x19d0, "depth", 1, 103, -1, 0x1a0a, "Order cameras by distance from camera plane"},
    {0x1a0a, "offset", 1, 2, -1, 0x1a6c, "Find cameras slightly forward"},
    {0x1a0a, "first", 1, 105, -1, 0x1ab7, "Configure actions with the first camera"},
    {0x1a6c, "<word>", 5, 104, -1, 0x1a81, "Depth offset"},
    {0x1a81, "first", 1, 105, -1, 0x1ab7, "Configure actions with the first camera"},
    {0x1ab7, "set-active", 1, 110, -1, 0x1ab7, "Mark camera as active and show its image"},
    {0x1ab7, "replace-active", 1, 111, -1, 0x1ab7, "Mark camera as active and hide the previous cam"},
    {0x1ab7, "refresh", 1, 112, -1, END, "Do not change anything, just refresh the view"},
    {0x1ab7, "next-match", 1, 113, -1, 0x1ab7, "Highlight next match"},
    {0x1ab7, "prev-match", 1, 114, -1, 0x1ab7, "Highlight previous match "},
    {0x1ab7, "see", 1, 115, -1, 0x1ab7, "Move scene camera so that it almost matches this camera"},
    {0x1ab7, "look-through", 1, 151, -1, 0x1ab7, "Put scene camera at this camera, along its axis, with its field of view"},
    {0x1ab7, "show", 1, 116, -1, 0x1cf8, "Show stuff"},
    {0x1ab7, "hide", 1, 121, -1, 0x1cf8, "Hide 2d/3d point relations"},
    {0x1ab7, "reproject", 1, 122, -1, 0x1dee, "Reproject all 3d points onto this camera"},
    {0x1ab7, "diag", 1, 132, -1, 0x20a4, "Diagnostics"},
    {0x1cf8, "planar-points", 1, 117, -1, 0x0, "Show 3d points as seen on camera plane"},
    {0x1cf8, "spatial-points", 1, 118, -1, 0x0, "Show 3d points seen by this camera"},
    {0x1cf8, "matching", 1, 119, -1, 0x0, "Show lines connecting 2d with 3d points"},
    {0x1cf8, "outline", 1, 120, -1, END, "Display camera outline"},
    {0x1cf8, "image", 1, 110, -1, END, "Display camera image"},
    {0x1dee, "recolor-projectable", 1, 123, -1, 0x1dee, "Recolor all points projectable by this camera"},
    {0x1dee, "undelete-colorable", 1, 124, -1, 0x1dee, "Undelete points colorable by this camera"},
    {0x1dee, "delete-unprojectable", 1, 125, -1, 0x1dee, "Delete 3d points not projectable by this camera"},
    {0x1dee, "gray-unprojectable", 1, 126, -1, 0x1dee, "Mark unprojectable 3d points as gray"},
    {0x1dee, "dump-projectable", 1, 127, -1, 0x1dee, "Dump RGB color data for projectable points"},
    {0x1dee, "depth-tolerance", 1, 2, -1, 0x1fff, "Specify depth map tolerance"},
    {0x1dee, "max-depth", 1, 2, -1, 0x203c, "Ignore points farther than ..."},
    {0x1dee, "min-depth", 1, 2, -1, 0x2067, "Ignore points closer than ..."},
    {0x1dee, "save-depths", 1, 2, -1, 0x2092, "Save a depth map"},
    {0x1fff, "<word>", 5, 128, -1, 0x1dee, "Depth map tolerance for determining point visibility"},
    {0x203c, "<word>", 5, 129, -1, 0x1dee, "Maximum distance from camera plane"},
    {0x2067, "<word>", 5, 130, -1, 0x1dee, "Minimum distance from camera plane"},
    {0x2092, "<word>", 5, 131, -1, 0x1dee, "File name"},
    {0x20a4, "info", 1, 133, -1, END, "Dump camera information"},
    {0x20a4, "measurements", 1, 134, -1, END, "Dump measurements seen by this camera"},
    {0x20a4, "reproject", 1, 135, -1, 0x2167, "Compute point reprojection"},
    {0x20a4, "project", 1, 150, -1, 0x2167, "Compute where a point falls on the photo"},
    {0x2167, "<word>", 5, 7, -1, 0x217c, "X coordinate"},
    {0x217c, "<word>", 5, 8, -1, 0x2191, "Y coordinate"},
    {0x2191, "<word>", 5, 9, -1, END, "Z coordinate"},
    {0x21a6, "box", 1, 170, -1, 0x2202, "Add the points inside a box (user coordinates)"},
    {0x21a6, "clear", 1, 171, -1, END, "Clear the selection"},
    {0x2202, "<word>", 5, 172, -1, 0x2217, "Corner one X"},
    {0x2217, "<word>", 5, 173, -1, 0x222c, "Corner one Y"},
    {0x222c, "<word>", 5, 174, -1, 0x2241, "Corner one Z"},
    {0x2241, "<word>", 5, 175, -1, 0x2256, "Corner two X"},
    {0x2256, "<word>", 5, 176, -1, 0x226b, "Corner two Y"},
    {0x226b, "<word>", 5, 177, -1, END, "Corner two Z"},
    {0x2280, "enable", 1, 137, -1, END, "Enable light"},
    {0x2280, "disable", 1, 138, -1, END, "Disable light"},
    {0x2280, "raise", 1, 139, -1, 0x237b, "Raise light"},
    {0x2280, "offset", 1, 104, -1, 0x2389, "Offset light"},
    {0x2280, "set", 1, 6, -1, 0x2397, "Set light brightness"},
    {0x2280, "brighten", 1, 140, -1, 0x2397, "Brighten light"},
    {0x2280, "drop", 1, 144, -1, END, "Drop light at current camera position"},
    {0x2280, "drag", 1, 37, -1, END, "Drag light along"},
    {0x237b, "<word>", 5, 49, -1, END, "Units"},
    {0x2389, "<word>", 5, 49, -1, END, "Units"},
    {0x2397, "quadratic", 1, 141, -1, 0x2414, "Change quadratic component"},
    {0x2397, "linear", 1, 142, -1, 0x2422, "Change linear component"},
    {0x2397, "constant", 1, 143, -1, 0x2430, "Change constant component"},
    {0x2414, "<word>", 5, 49, -1, END, "Units"},
    {0x2422, "<word>", 5, 49, -1, END, "Units"},
    {0x2430, "<word>", 5, 49, -1, END, "Units"},
    {0x243e, "<string>", 2, 146, -1, END, "File name to load"},
    {0x2458, "set", 1, 6, -1, 0x24a5, "Set a flag"},
    {0x2458, "clear", 1, 148, -1, 0x24a5, "Clear a flag"},
    {0x2458, "toggle", 1, 149, -1, 0x24a5, "Toggle a flag"},
    {0x24a5, "fix-lmb", 7, 147, 1, 0x24a5, "Act like left mouse button was constantly pressed"},
    {0x24a5, "log-all", 7, 147, 2, 0x24a5, "Log every camera movement"},
    {0x24a5, "keep-moving", 7, 147, 4, 0x24a5, "Keep moving forward"},
    {0x24a5, "select-through", 7, 147, 32, 0x24a5, "Select through surfaces, not only what is seen"},
    {0x2584, "clear", 1, 162, -1, END, "Forget the picks"},
    {0x2584, "<word>", 5, 163, -1, 0x25ca, "Window x (pixels from the left)"},
    {0x25ca, "<word>", 5, 164, -1, END, "Window y (pixels from the top)"},
    {0x25f1, "add", 1, 165, -1, END, "Add the last pick pair, line or plane"},
    {0x25f1, "list", 1, 166, -1, END, "List the measurements kept"},
    {0x25f1, "clear", 1, 167, -1, END, "Forget the measurements kept"},
    {0x25f1, "save", 1, 2, -1, 0x269d, "Save the measurements as CSV"},
    {0x269d, "<string>", 2, 168, -1, END, "File name (.csv)"},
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
    static_assert(sizeof cli_tab == 9910);
    Walk w = walk_table();
    size_t nodes = 0;
    for (auto &[pos, list] : w.lists)
        nodes += list.size();
    EXPECT_EQ(w.lists.size(), 122u);
    EXPECT_EQ(nodes, 278u);

    // Lists are contiguous: each starts right after the previous one's zero,
    // and the last zero is the table's last byte.
    uint32_t expected = 0;
    for (auto &[pos, list] : w.lists) {
        EXPECT_EQ(pos, expected) << "gap or overlap before list " << pos;
        ASSERT_LT(w.listEnd[pos], CLI_TAB_SIZE);
        expected = w.listEnd[pos] + 1;
    }
    EXPECT_EQ(expected, CLI_TAB_SIZE);
    EXPECT_EQ(w.listEnd.rbegin()->second, 9909u);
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
                    EXPECT_NE(m.keyword, n.keyword) << "twice in one list";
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
    const std::set<uint32_t> expectShared{0x0, 0x1e7, 0x514, 0x5a1, 0x60b, 0x67e, 0x6ac, 0x720, 0x759, 0xd10,
                                          0xe4c, 0xe73, 0x10a7, 0x1ab7, 0x1cf8, 0x1dee, 0x2167, 0x2397, 0x24a5};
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
        loop(0x1e7, "slightly", 0x1e7),
        loop(0x6ac, "shift", 0x6ac),
        loop(0x1ab7, "set-active", 0x1ab7),
        loop(0x1ab7, "replace-active", 0x1ab7),
        loop(0x1ab7, "next-match", 0x1ab7),
        loop(0x1ab7, "prev-match", 0x1ab7),
        loop(0x1ab7, "see", 0x1ab7),
        loop(0x1ab7, "look-through", 0x1ab7),
        loop(0x1cf8, "planar-points", 0x0),
        loop(0x1cf8, "spatial-points", 0x0),
        loop(0x1cf8, "matching", 0x0),
        loop(0x1dee, "recolor-projectable", 0x1dee),
        loop(0x1dee, "undelete-colorable", 0x1dee),
        loop(0x1dee, "delete-unprojectable", 0x1dee),
        loop(0x1dee, "gray-unprojectable", 0x1dee),
        loop(0x1dee, "dump-projectable", 0x1dee),
        loop(0x1fff, "<word>", 0x1dee),
        loop(0x203c, "<word>", 0x1dee),
        loop(0x2067, "<word>", 0x1dee),
        loop(0x2092, "<word>", 0x1dee),
        loop(0x24a5, "fix-lmb", 0x24a5),
        loop(0x24a5, "log-all", 0x24a5),
        loop(0x24a5, "keep-moving", 0x24a5),
        loop(0x24a5, "select-through", 0x24a5),
    };
    EXPECT_EQ(loops, expectLoops);
}

} // namespace
