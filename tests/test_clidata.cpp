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

// Marks a node with no child list. It is the largest number the three-byte child field can hold
// and lies far beyond the 10992-byte table, so it cannot be confused with a real position.
// Position 0 could not serve, because it is the root list and three nodes do lead back to it.
constexpr uint32_t END = 0xFFFFFF;
// A stored value is two unsigned bytes, 0 to 65535, so a negative number keeps "no value" apart
// from a real 0 such as the one "x-axis" carries.
constexpr int NONE = -1;

// Rows must stand in ascending list position and, within a list, in byte order, because the
// comparison pairs them with the walked nodes purely by running index. A row inserted in the wrong
// place makes the rows after it mismatch too.
struct RefRow {
    // Byte offset of the list holding the node, not of the node itself, so sibling rows repeat it.
    uint32_t list;
    // The keyword for types 1 and 7. For the argument types 2, 3 and 5 no text is stored, and this
    // is the placeholder derived from the type.
    const char *entry;
    int type;
    // Not unique: "left" and "right" under the drag list share code 34, and code 12 serves several
    // step arguments.
    int code;
    // Tells apart nodes that share a code: with code 34, "left" carries 1 and "right" carries 2.
    // Under "flag" the values are separate bits: 1, 2, 4, 32 and 64.
    int value; // NONE: the node carries no value
    // Offset of the list to continue with after this node, or END. It may point backwards, even to
    // the node's own list, as "slightly" does in 0x1e7.
    uint32_t next;
    const char *help;
};

// clang-format off
const RefRow kRef[] = {
    {0x0, "camera", 1, 1, -1, 0x1e7, "Alter camera position and orientation"},
    {0x0, "bind", 1, 2, -1, 0x69e, "Bind an action to key code"},
    {0x0, "keymap", 1, 2, -1, 0xa03, "Work on specific keymap"},
    {0x0, "view", 1, 41, -1, 0xaa3, "Change view parameters"},
    {0x0, "model", 1, 2, -1, 0x10e7, "Load or change model specifics"},
    {0x0, "light", 1, 136, -1, 0x2673, "Control light"},
    {0x0, "exit", 1, 145, -1, END, "Disconnect CLI"},
    {0x0, "exec", 1, 2, -1, 0x2831, "Execute a file"},
    {0x0, "flag", 1, 2, -1, 0x284b, "Set or reset miscellaneous flags"},
    {0x0, "status", 1, 160, -1, END, "Show camera, view, models and connections"},
    {0x0, "pick", 1, 161, -1, 0x29be, "Pick the point under a window pixel"},
    {0x0, "measure", 1, 2, -1, 0x2a2b, "Keep, list and save measurements"},
    {0x1e7, "capture", 1, 2, -1, 0x41d, "Render and save into file"},
    {0x1e7, "log", 1, 4, -1, END, "Log current camera position"},
    {0x1e7, "change-log", 1, 2, -1, 0x42f, "Change camera log file"},
    {0x1e7, "set", 1, 6, -1, 0x445, "Set camera position and angles"},
    {0x1e7, "configure", 1, 2, -1, 0x4b2, "Set unit steps"},
    {0x1e7, "slightly", 1, 13, -1, 0x1e7, "Multiply step by 0.1"},
    {0x1e7, "advance", 1, 14, -1, 0x532, "Walk forward in current yaw direction"},
    {0x1e7, "retreat", 1, 15, -1, 0x532, "Walk back in current yaw direction"},
    {0x1e7, "left", 1, 16, -1, 0x532, "Move 90 degrees left to current yaw"},
    {0x1e7, "right", 1, 17, -1, 0x532, "Move 90 degrees right to current yaw"},
    {0x1e7, "up", 1, 18, -1, 0x532, "Move up"},
    {0x1e7, "down", 1, 19, -1, 0x532, "Move down"},
    {0x1e7, "look", 1, 20, -1, 0x568, "Change current yaw or pitch"},
    {0x1e7, "fov", 1, 25, -1, 0x5fc, "Change FOV"},
    {0x1e7, "go", 1, 2, -1, 0x629, "Go to a named place"},
    {0x41d, "<string>", 2, 3, -1, END, "File name"},
    {0x42f, "<string>", 2, 5, -1, END, "New file name"},
    {0x445, "<word>", 5, 7, -1, 0x45a, "X coordinate"},
    {0x45a, "<word>", 5, 8, -1, 0x46f, "Y coordinate"},
    {0x46f, "<word>", 5, 9, -1, 0x484, "Z coordinate"},
    {0x484, "<word>", 5, 10, -1, 0x49a, "Yaw (degrees)"},
    {0x49a, "<word>", 5, 11, -1, END, "Pitch (degrees)"},
    {0x4b2, "walk-step", 1, 2, -1, 0x4fa, "Set walking step"},
    {0x4b2, "rotate-step", 1, 2, -1, 0x516, "Set rotation step"},
    {0x4fa, "<word>", 5, 12, -1, END, "Unit step (degrees)"},
    {0x516, "<word>", 5, 12, -1, END, "Unit step (degrees)"},
    {0x532, "by", 1, 2, -1, 0x556, "Walk by a specified step"},
    {0x556, "<word>", 5, 12, -1, END, "Unit step"},
    {0x568, "left", 1, 21, -1, 0x5bf, "Look left"},
    {0x568, "right", 1, 22, -1, 0x5bf, "Look right"},
    {0x568, "up", 1, 23, -1, 0x5bf, "Look up"},
    {0x568, "down", 1, 24, -1, 0x5bf, "Look down"},
    {0x5bf, "by", 1, 2, -1, 0x5e0, "Yaw by specified step"},
    {0x5e0, "<word>", 5, 12, -1, END, "Unit step (degrees)"},
    {0x5fc, "widen", 1, 26, -1, END, "Zoom out"},
    {0x5fc, "narrow", 1, 27, -1, END, "Zoom in"},
    {0x629, "station", 1, 182, -1, 0x66f, "Stand at a survey station, facing along its first leg"},
    {0x66f, "<string>", 2, 183, -1, END, "Station name, or a unique ending of it"},
    {0x69e, "press", 1, 28, -1, 0x711, "Bind key press"},
    {0x69e, "hold", 1, 31, -1, 0x711, "Bind key hold"},
    {0x69e, "release", 1, 32, -1, 0x711, "Bind key release"},
    {0x69e, "drag", 1, 2, -1, 0x73f, "Bind mouse drag"},
    {0x711, "<word>", 5, 29, -1, 0x727, "Keyboard code"},
    {0x727, "<string>", 2, 30, -1, END, "Command to bind"},
    {0x73f, "shift", 1, 33, -1, 0x73f, "Bind shifted mouse drag"},
    {0x73f, "left", 7, 34, 1, 0x7b3, "Bind drag w/left button"},
    {0x73f, "right", 7, 34, 2, 0x7b3, "Bind drag w/right button"},
    {0x7b3, "x-axis", 7, 35, 0, 0x7ec, "Bind X axis"},
    {0x7b3, "y-axis", 7, 35, 1, 0x7ec, "Bind Y axis"},
    {0x7ec, "<word>", 5, 36, -1, 0x7fb, "Factor"},
    {0x7fb, "none", 7, 37, 0, END, "Unbind mouse move action"},
    {0x7fb, "camera-pitch", 7, 37, 1, END, "Bind camera pitch angle"},
    {0x7fb, "camera-yaw", 7, 37, 2, END, "Bind camera yaw angle"},
    {0x7fb, "camera-depth", 7, 37, 3, END, "Bind camera Z position"},
    {0x7fb, "camera-offset", 7, 37, 4, END, "Bind camera X position"},
    {0x7fb, "camera-height", 7, 37, 5, END, "Bind camera Y position"},
    {0x7fb, "marker-x", 7, 37, 6, END, "Bind NVM raster X marker"},
    {0x7fb, "marker-y", 7, 37, 7, END, "Bind NVM raster Y marker"},
    {0x7fb, "mark-points", 7, 37, 8, END, "Mark points"},
    {0x7fb, "measure", 7, 37, 9, END, "Measurement tool"},
    {0x7fb, "select-box", 7, 37, 10, END, "Select inside a rectangle"},
    {0x7fb, "select-lasso", 7, 37, 11, END, "Select inside a free-hand outline"},
    {0xa03, "activate", 1, 38, -1, 0xa42, "Activate a specific keymap"},
    {0xa03, "<word>", 5, 39, -1, 0xa56, "Keymap name"},
    {0xa42, "<word>", 5, 39, -1, END, "Keymap name"},
    {0xa56, "description", 1, 40, -1, END, "Keymap description"},
    {0xa56, "bind", 1, 2, -1, 0x69e, "Bind a key in this keymap"},
    {0xaa3, "set", 1, 2, -1, 0xbc6, "Set unit steps"},
    {0xaa3, "switch", 1, 2, -1, 0xdd2, "Change current view"},
    {0xaa3, "zoom", 1, 27, -1, 0xedf, "Zoom in or out"},
    {0xaa3, "clip", 1, 51, -1, 0xedf, "Clip in or out"},
    {0xaa3, "fog", 1, 52, -1, 0xf31, "Fog in or out"},
    {0xaa3, "scan-overlay", 1, 152, -1, 0x101c, "Draw the models over the photo"},
    {0xaa3, "fit", 1, 192, -1, END, "Fit the views to the models shown"},
    {0xaa3, "keys", 1, 193, -1, 0x10b5, "Show or hide the keys of the active keymap"},
    {0xbc6, "raster-size", 1, 42, -1, 0xc72, "Set raster size"},
    {0xbc6, "raster-range", 1, 46, -1, 0xccf, "Set raster range"},
    {0xbc6, "frame-budget", 1, 156, -1, 0xd2c, "Milliseconds a frame may take while moving"},
    {0xbc6, "background", 1, 194, -1, 0xd5b, "Background colour"},
    {0xc72, "larger", 1, 43, -1, END, "Enlarge rasters"},
    {0xc72, "smaller", 1, 44, -1, END, "Shrink rasters"},
    {0xc72, "<word>", 5, 45, -1, END, "Raster size to configure"},
    {0xccf, "larger", 1, 43, -1, END, "Enlarge rasters"},
    {0xccf, "smaller", 1, 44, -1, END, "Shrink rasters"},
    {0xccf, "<word>", 5, 45, -1, END, "Raster size to configure"},
    {0xd2c, "<word>", 5, 157, -1, END, "Milliseconds, 0 for full detail always"},
    {0xd5b, "toggle", 1, 149, -1, END, "Black or white, whichever it is not"},
    {0xd5b, "<word>", 5, 195, -1, 0xda3, "Red, 0 to 255"},
    {0xda3, "<word>", 5, 196, -1, 0xdbb, "Green, 0 to 255"},
    {0xdbb, "<word>", 5, 197, -1, END, "Blue, 0 to 255"},
    {0xdd2, "plan", 7, 47, 0, END, "Switch to top view"},
    {0xdd2, "profile", 7, 47, 1, END, "Switch to extended profile"},
    {0xdd2, "xsect", 7, 47, 2, END, "Cross-section"},
    {0xdd2, "caver", 7, 47, 3, END, "Perspective"},
    {0xdd2, "nvmcam", 7, 47, 4, END, "NVM camera"},
    {0xdd2, "fourview", 7, 47, 5, END, "Three orthogonal views + perspective"},
    {0xdd2, "compare", 7, 47, 6, END, "Compare perspective with NVM camera"},
    {0xedf, "in", 1, 48, -1, 0xf06, "Zoom in"},
    {0xedf, "out", 1, 50, -1, 0xf06, "Zoom out"},
    {0xf06, "by", 1, 2, -1, 0xf1d, "Zoom factor"},
    {0xf1d, "<word>", 5, 49, -1, END, "Zoom by ..."},
    {0xf31, "on", 1, 53, -1, END, "Turn fog on"},
    {0xf31, "off", 1, 54, -1, END, "Turn fog off"},
    {0xf31, "set", 1, 6, -1, 0xfd9, "Set fog distance"},
    {0xf31, "in", 1, 48, -1, 0xf06, "Bring fog in"},
    {0xf31, "out", 1, 50, -1, 0xf06, "Bring fog out"},
    {0xf31, "slightly", 1, 13, -1, 0xfeb, "Bring fog in or out slightly"},
    {0xfd9, "<word>", 5, 55, -1, END, "Fog level"},
    {0xfeb, "in", 1, 48, -1, 0xf06, "Bring fog in"},
    {0xfeb, "out", 1, 50, -1, 0xf06, "Bring fog out"},
    {0x101c, "more", 1, 153, -1, END, "Models more opaque by a quarter"},
    {0x101c, "less", 1, 154, -1, END, "Models less opaque by a quarter"},
    {0x101c, "<word>", 5, 155, -1, END, "Opacity of the models, 0 (photo only) to 1 (models only)"},
    {0x10b5, "on", 1, 53, -1, END, "Show the keys"},
    {0x10b5, "off", 1, 54, -1, END, "Hide the keys"},
    {0x10e7, "all", 1, 178, -1, 0x113a, "Every loaded model (selection, select and display)"},
    {0x10e7, "<number>", 3, 56, -1, 0x113a, "Model number"},
    {0x113a, "load", 1, 2, -1, 0x133a, "Load model from file"},
    {0x113a, "save", 1, 2, -1, 0x134c, "Save model as ..."},
    {0x113a, "selection", 1, 59, -1, 0x135e, "Operations on selected points"},
    {0x113a, "compute-normals", 1, 64, -1, END, "(Re)compute normals"},
    {0x113a, "transform", 1, 65, -1, 0x1401, "Apply an affine transformation to the model"},
    {0x113a, "display", 1, 86, -1, 0x179c, "Model displaying options"},
    {0x113a, "point", 1, 93, -1, 0x196a, "Manipulate model saved points"},
    {0x113a, "nvm", 1, 98, -1, 0x1a3d, "N-view match operations"},
    {0x113a, "undo", 1, 158, -1, END, "Undo the model's last edit"},
    {0x113a, "redo", 1, 159, -1, END, "Redo the edit last undone"},
    {0x113a, "select", 1, 169, -1, 0x2345, "Select points by position"},
    {0x113a, "survey", 1, 184, -1, 0x241f, "Survey centreline: list, show, colour, distance"},
    {0x133a, "<string>", 2, 57, -1, END, "File name"},
    {0x134c, "<string>", 2, 58, -1, END, "File name"},
    {0x135e, "delete", 1, 60, -1, END, "Delete current selection"},
    {0x135e, "undelete-all", 1, 61, -1, END, "Undelete all deleted points"},
    {0x135e, "reset", 1, 62, -1, END, "Reset the selection"},
    {0x135e, "fit-plane", 1, 63, -1, END, "Fit a plane to selection"},
    {0x1401, "matrix", 1, 66, -1, 0x1519, "Specify affine matrix"},
    {0x1401, "pitch", 1, 79, -1, 0x169a, "Rotate around camera X axis"},
    {0x1401, "yaw", 1, 81, -1, 0x16b3, "Rotate around camera Y axis"},
    {0x1401, "roll", 1, 82, -1, 0x16cc, "Rotate around camera Z axis"},
    {0x1401, "scale", 1, 2, -1, 0x16e5, "Scale uniformly using camera as origin"},
    {0x1401, "to", 1, 2, -1, 0x16ff, "Find an affine transformation into another coordinate system"},
    {0x1519, "x", 1, 2, -1, 0x154a, "Specify first row of the affine matrix"},
    {0x154a, "<word>", 5, 67, -1, 0x155f, "First column"},
    {0x155f, "<word>", 5, 68, -1, 0x1575, "Second column"},
    {0x1575, "<word>", 5, 69, -1, 0x158a, "Third column"},
    {0x158a, "<word>", 5, 70, -1, 0x1599, "Offset"},
    {0x1599, "y", 1, 2, -1, 0x15cb, "Specify second row of the affine matrix"},
    {0x15cb, "<word>", 5, 71, -1, 0x15e0, "First column"},
    {0x15e0, "<word>", 5, 72, -1, 0x15f6, "Second column"},
    {0x15f6, "<word>", 5, 73, -1, 0x160b, "Third column"},
    {0x160b, "<word>", 5, 74, -1, 0x161a, "Offset"},
    {0x161a, "z", 1, 2, -1, 0x164b, "Specify third row of the affine matrix"},
    {0x164b, "<word>", 5, 75, -1, 0x1660, "First column"},
    {0x1660, "<word>", 5, 76, -1, 0x1676, "Second column"},
    {0x1676, "<word>", 5, 77, -1, 0x168b, "Third column"},
    {0x168b, "<word>", 5, 78, -1, END, "Offset"},
    {0x169a, "<word>", 5, 80, -1, END, "Angle in degrees"},
    {0x16b3, "<word>", 5, 80, -1, END, "Angle in degrees"},
    {0x16cc, "<word>", 5, 80, -1, END, "Angle in degrees"},
    {0x16e5, "<word>", 5, 83, -1, END, "Scale coefficient"},
    {0x16ff, "<number>", 3, 84, -1, 0x1733, "Model defining the target coordinate system"},
    {0x1733, "using", 1, 2, -1, 0x1775, "Specify how many saved points to use to compute SVD"},
    {0x1775, "<number>", 3, 85, -1, END, "Number of saved points to use "},
    {0x179c, "refine", 1, 87, -1, END, "Add detail"},
    {0x179c, "generalize", 1, 88, -1, END, "Remove detail"},
    {0x179c, "none", 1, 89, -1, END, "Do not display this model"},
    {0x179c, "points", 1, 90, -1, END, "Display points"},
    {0x179c, "faces", 1, 91, -1, END, "Display faces"},
    {0x179c, "edges", 1, 92, -1, END, "Display edges"},
    {0x179c, "color", 1, 179, -1, 0x1876, "How the model is coloured"},
    {0x1876, "file", 1, 198, -1, END, "The file's colours"},
    {0x1876, "height", 1, 199, -1, END, "Colour by height"},
    {0x1876, "uniform", 1, 200, -1, 0x1954, "One colour: R G B, 0 to 255"},
    {0x1876, "intensity", 1, 180, -1, END, "Grey by a LAS file's intensities"},
    {0x1876, "classification", 1, 181, -1, END, "A LAS file's classes in their usual colours"},
    {0x1954, "<word>", 5, 195, -1, 0xda3, "Red, 0 to 255"},
    {0x196a, "<number>", 3, 94, -1, 0x197f, "Point number"},
    {0x197f, "set-to", 1, 6, -1, 0x19a4, "Set point coordinates"},
    {0x19a4, "station", 1, 2, -1, 0x19e4, "A survey station's position"},
    {0x19a4, "<word>", 5, 95, -1, 0x1a13, "X coordinate"},
    {0x19e4, "<string>", 2, 191, -1, END, "Station name, or a unique ending of it"},
    {0x1a13, "<word>", 5, 96, -1, 0x1a28, "Y coordinate"},
    {0x1a28, "<word>", 5, 97, -1, END, "Z coordinate"},
    {0x1a3d, "load", 1, 2, -1, 0x1a7a, "Load NVM file"},
    {0x1a3d, "camera", 1, 101, -1, 0x1ac8, "Display camera data"},
    {0x1a7a, "<number>", 3, 99, -1, 0x1a8f, "NVM model ID"},
    {0x1a8f, "from", 1, 2, -1, 0x1ab6, "Specify file to load from"},
    {0x1ab6, "<string>", 2, 100, -1, END, "File name"},
    {0x1ac8, "order-by", 1, 102, -1, 0x1b6f, "Order cameras"},
    {0x1ac8, "next", 1, 106, -1, 0x1c56, "Select next camera"},
    {0x1ac8, "prev", 1, 107, -1, 0x1c56, "Select previous camera"},
    {0x1ac8, "current", 1, 108, -1, 0x1c56, "Select current camera"},
    {0x1ac8, "<word>", 5, 109, -1, 0x1c56, "Camera index or file name"},
    {0x1b6f, "depth", 1, 103, -1, 0x1ba9, "Order cameras by distance from camera plane"},
    {0x1ba9, "offset", 1, 2, -1, 0x1c0b, "Find cameras slightly forward"},
    {0x1ba9, "first", 1, 105, -1, 0x1c56, "Configure actions with the first camera"},
    {0x1c0b, "<word>", 5, 104, -1, 0x1c20, "Depth offset"},
    {0x1c20, "first", 1, 105, -1, 0x1c56, "Configure actions with the first camera"},
    {0x1c56, "set-active", 1, 110, -1, 0x1c56, "Mark camera as active and show its image"},
    {0x1c56, "replace-active", 1, 111, -1, 0x1c56, "Mark camera as active and hide the previous cam"},
    {0x1c56, "refresh", 1, 112, -1, END, "Do not change anything, just refresh the view"},
    {0x1c56, "next-match", 1, 113, -1, 0x1c56, "Highlight next match"},
    {0x1c56, "prev-match", 1, 114, -1, 0x1c56, "Highlight previous match "},
    {0x1c56, "see", 1, 115, -1, 0x1c56, "Move scene camera so that it almost matches this camera"},
    {0x1c56, "look-through", 1, 151, -1, 0x1c56, "Put scene camera at this camera, along its axis, with its field of view"},
    {0x1c56, "show", 1, 116, -1, 0x1e97, "Show stuff"},
    {0x1c56, "hide", 1, 121, -1, 0x1e97, "Hide 2d/3d point relations"},
    {0x1c56, "reproject", 1, 122, -1, 0x1f8d, "Reproject all 3d points onto this camera"},
    {0x1c56, "diag", 1, 132, -1, 0x2243, "Diagnostics"},
    {0x1e97, "planar-points", 1, 117, -1, 0x0, "Show 3d points as seen on camera plane"},
    {0x1e97, "spatial-points", 1, 118, -1, 0x0, "Show 3d points seen by this camera"},
    {0x1e97, "matching", 1, 119, -1, 0x0, "Show lines connecting 2d with 3d points"},
    {0x1e97, "outline", 1, 120, -1, END, "Display camera outline"},
    {0x1e97, "image", 1, 110, -1, END, "Display camera image"},
    {0x1f8d, "recolor-projectable", 1, 123, -1, 0x1f8d, "Recolor all points projectable by this camera"},
    {0x1f8d, "undelete-colorable", 1, 124, -1, 0x1f8d, "Undelete points colorable by this camera"},
    {0x1f8d, "delete-unprojectable", 1, 125, -1, 0x1f8d, "Delete 3d points not projectable by this camera"},
    {0x1f8d, "gray-unprojectable", 1, 126, -1, 0x1f8d, "Mark unprojectable 3d points as gray"},
    {0x1f8d, "dump-projectable", 1, 127, -1, 0x1f8d, "Dump RGB color data for projectable points"},
    {0x1f8d, "depth-tolerance", 1, 2, -1, 0x219e, "Specify depth map tolerance"},
    {0x1f8d, "max-depth", 1, 2, -1, 0x21db, "Ignore points farther than ..."},
    {0x1f8d, "min-depth", 1, 2, -1, 0x2206, "Ignore points closer than ..."},
    {0x1f8d, "save-depths", 1, 2, -1, 0x2231, "Save a depth map"},
    {0x219e, "<word>", 5, 128, -1, 0x1f8d, "Depth map tolerance for determining point visibility"},
    {0x21db, "<word>", 5, 129, -1, 0x1f8d, "Maximum distance from camera plane"},
    {0x2206, "<word>", 5, 130, -1, 0x1f8d, "Minimum distance from camera plane"},
    {0x2231, "<word>", 5, 131, -1, 0x1f8d, "File name"},
    {0x2243, "info", 1, 133, -1, END, "Dump camera information"},
    {0x2243, "measurements", 1, 134, -1, END, "Dump measurements seen by this camera"},
    {0x2243, "reproject", 1, 135, -1, 0x2306, "Compute point reprojection"},
    {0x2243, "project", 1, 150, -1, 0x2306, "Compute where a point falls on the photo"},
    {0x2306, "<word>", 5, 7, -1, 0x231b, "X coordinate"},
    {0x231b, "<word>", 5, 8, -1, 0x2330, "Y coordinate"},
    {0x2330, "<word>", 5, 9, -1, END, "Z coordinate"},
    {0x2345, "box", 1, 170, -1, 0x23a1, "Add the points inside a box (user coordinates)"},
    {0x2345, "clear", 1, 171, -1, END, "Clear the selection"},
    {0x23a1, "<word>", 5, 172, -1, 0x23b6, "Corner one X"},
    {0x23b6, "<word>", 5, 173, -1, 0x23cb, "Corner one Y"},
    {0x23cb, "<word>", 5, 174, -1, 0x23e0, "Corner one Z"},
    {0x23e0, "<word>", 5, 175, -1, 0x23f5, "Corner two X"},
    {0x23f5, "<word>", 5, 176, -1, 0x240a, "Corner two Y"},
    {0x240a, "<word>", 5, 177, -1, END, "Corner two Z"},
    {0x241f, "list", 1, 2, -1, 0x24f6, "List stations or legs, one a line"},
    {0x241f, "show", 1, 186, -1, 0x255c, "Show a part of the survey"},
    {0x241f, "hide", 1, 187, -1, 0x255c, "Hide a part of the survey"},
    {0x241f, "colour", 1, 2, -1, 0x2607, "Colour the legs"},
    {0x241f, "distance", 1, 2, -1, 0x2659, "Report the legs' distance from a scan's walls"},
    {0x24f6, "stations", 7, 185, 0, END, "Name, position and flags of every station"},
    {0x24f6, "legs", 7, 185, 1, END, "Ends and kind of every leg"},
    {0x255c, "splays", 7, 188, 1, END, "Splay legs and their ends"},
    {0x255c, "surface", 7, 188, 2, END, "Surface legs"},
    {0x255c, "duplicates", 7, 188, 4, END, "Duplicate legs"},
    {0x255c, "stations", 7, 188, 8, END, "Station crosses"},
    {0x255c, "names", 7, 188, 16, END, "Station names"},
    {0x2607, "kind", 7, 189, 0, END, "By kind of leg"},
    {0x2607, "distance", 7, 189, 1, END, "By distance from the scan's walls"},
    {0x2659, "<number>", 3, 190, -1, END, "Scan model number"},
    {0x2673, "enable", 1, 137, -1, END, "Enable light"},
    {0x2673, "disable", 1, 138, -1, END, "Disable light"},
    {0x2673, "raise", 1, 139, -1, 0x276e, "Raise light"},
    {0x2673, "offset", 1, 104, -1, 0x277c, "Offset light"},
    {0x2673, "set", 1, 6, -1, 0x278a, "Set light brightness"},
    {0x2673, "brighten", 1, 140, -1, 0x278a, "Brighten light"},
    {0x2673, "drop", 1, 144, -1, END, "Drop light at current camera position"},
    {0x2673, "drag", 1, 37, -1, END, "Drag light along"},
    {0x276e, "<word>", 5, 49, -1, END, "Units"},
    {0x277c, "<word>", 5, 49, -1, END, "Units"},
    {0x278a, "quadratic", 1, 141, -1, 0x2807, "Change quadratic component"},
    {0x278a, "linear", 1, 142, -1, 0x2815, "Change linear component"},
    {0x278a, "constant", 1, 143, -1, 0x2823, "Change constant component"},
    {0x2807, "<word>", 5, 49, -1, END, "Units"},
    {0x2815, "<word>", 5, 49, -1, END, "Units"},
    {0x2823, "<word>", 5, 49, -1, END, "Units"},
    {0x2831, "<string>", 2, 146, -1, END, "File name to load"},
    {0x284b, "set", 1, 6, -1, 0x2898, "Set a flag"},
    {0x284b, "clear", 1, 148, -1, 0x2898, "Clear a flag"},
    {0x284b, "toggle", 1, 149, -1, 0x2898, "Toggle a flag"},
    {0x2898, "fix-lmb", 7, 147, 1, 0x2898, "Act like left mouse button was constantly pressed"},
    {0x2898, "log-all", 7, 147, 2, 0x2898, "Log every camera movement"},
    {0x2898, "keep-moving", 7, 147, 4, 0x2898, "Keep moving forward"},
    {0x2898, "select-through", 7, 147, 32, 0x2898, "Select through surfaces, not only what is seen"},
    {0x2898, "survey-through", 7, 147, 64, 0x2898, "Show survey legs and stations through surfaces"},
    {0x29be, "clear", 1, 162, -1, END, "Forget the picks"},
    {0x29be, "<word>", 5, 163, -1, 0x2a04, "Window x (pixels from the left)"},
    {0x2a04, "<word>", 5, 164, -1, END, "Window y (pixels from the top)"},
    {0x2a2b, "add", 1, 165, -1, END, "Add the last pick pair, line or plane"},
    {0x2a2b, "list", 1, 166, -1, END, "List the measurements kept"},
    {0x2a2b, "clear", 1, 167, -1, END, "Forget the measurements kept"},
    {0x2a2b, "save", 1, 2, -1, 0x2ad7, "Save the measurements as CSV"},
    {0x2ad7, "<string>", 2, 168, -1, END, "File name (.csv)"},
};
// clang-format on

// A node decoded straight from the bytes, independently of cli_node_read.
struct RawNode {
    // The length is the node's own first byte, so a node can span at most 255 bytes, that byte
    // included.
    uint32_t pos, length;
    // The value is NONE unless the type is 7, which differs from cli_node_read, where a missing
    // value reads as 0.
    int code, type, value;
    uint32_t child;
    // Copies of the text, since the table stores counted strings with no terminator. An empty
    // keyword is how the tests recognise an argument node.
    std::string help, keyword;
    // Counted from the node's start, the length byte included, so it can be compared directly with
    // the stored length.
    uint32_t fieldBytes; // sum of the fields present
};

// Fixed fields take bytes 0 to 6: length, code (2), type, child (3). Then come the counted help
// text, the counted keyword for types 1 and 7, and a two-byte value for type 7. The position must
// be the start of a node, not a list's terminating zero, because no check is made here. The
// "<string>" node at 0x41d has the 9-byte help "File name", giving 7 + 1 + 9 = 17 bytes.
RawNode decode(uint32_t pos)
{
    // Unsigned bytes matter: a count or high byte above 127 would turn negative through a signed
    // char.
    const unsigned char *p = cli_tab + pos;
    RawNode n{};
    n.pos = pos;
    n.length = p[0];
    // Multi-byte numbers are stored high byte first: code 200 is the bytes 0 and 200.
    n.code = p[1] * 256 + p[2];
    n.type = p[3];
    // Three bytes, high first. Child 0x1e7 is stored as 0, 1, 231, giving 0 + 256 + 231 = 487.
    n.child = p[4] * 65536u + p[5] * 256u + p[6];
    uint32_t at = 7;
    // The byte at this offset is the text's length and the text starts one further on, so the
    // explicit count keeps the copy from running into the next field.
    n.help.assign((const char *)p + at + 1, p[at]);
    at += 1 + p[at];
    // Replaces the 0 left by the initialisation, which would look like a real value.
    n.value = NONE;
    // Argument nodes have no keyword field at all, not even a zero count. Reading one for them
    // would take the following node's length byte as a text length.
    if (n.type == 1 || n.type == 7) {
        n.keyword.assign((const char *)p + at + 1, p[at]);
        at += 1 + p[at];
    }
    // The value sits behind the keyword, so this works only after the keyword has been stepped
    // over. "kind" in list 0x2607 adds up to 7 + 1 + 14 + 1 + 4 + 2 = 29 bytes.
    if (n.type == 7) {
        n.value = p[at] * 256 + p[at + 1];
        at += 2;
    }
    // Computed from the fields alone, without using the length byte, which makes it an independent
    // check on that byte.
    n.fieldBytes = at;
    return n;
}

// Both maps are filled with the same keys. Their ordering by position is relied on: the tiling
// test needs neighbours in table order, and the reference test needs the order of kRef.
struct Walk {
    std::map<uint32_t, std::vector<RawNode>> lists; // by position
    // For the root list this is 0x1e6, one byte before the next list at 0x1e7. A list without a
    // terminator inside the table gets a position at or past the table's size.
    std::map<uint32_t, uint32_t> listEnd;           // position of the terminating zero
};

// Follows child positions from the root; each list is read once.
Walk walk_table()
{
    Walk w;
    // Positions may be queued more than once: six nodes of list 0x1e7 push 0x532. The repeats are
    // dropped when they are taken out.
    std::vector<uint32_t> todo{0};
    while (!todo.empty()) {
        uint32_t pos = todo.back();
        todo.pop_back();
        // Ends the walk despite the loops in the table. It has to come before the indexing below,
        // which creates the entry and thereby marks the list as read.
        if (w.lists.count(pos)) continue;
        std::vector<RawNode> &nodes = w.lists[pos];
        uint32_t at = pos;
        // A zero length byte ends a list. The bound comes first so that a missing terminator stops
        // the walk at the table's end instead of reading beyond it.
        while (at < CLI_TAB_SIZE && cli_tab[at] != 0) {
            nodes.push_back(decode(at));
            // Steps by the stored length, as a reader of the table would, not by the decoded field
            // sum. The length is nonzero here, so the loop always advances.
            at += cli_tab[at];
        }
        // Recorded for an empty list too, where it equals the list's own position.
        w.listEnd[pos] = at;
        // Leaves are skipped, since END is not a position in the table. Which child is taken first
        // does not matter, because the maps sort the result.
        for (const RawNode &n : nodes)
            if (n.child != END) todo.push_back(n.child);
    }
    return w;
}

// Gives argument nodes a printable name, so they can be compared with the reference rows and used
// in failure messages and loop labels.
std::string entry_of(const RawNode &n)
{
    // The placeholder depends on the type alone, so "<word>" does not tell one argument from
    // another. It still names a node within its list, as a list holds at most one argument node.
    return n.keyword.empty() ? cli_node_placeholder((uint8_t)n.type) : n.keyword;
}

// Since the walk reaches lists only through child positions, a list that no node leads to shows up
// here as a gap, and a child position pointing into the middle of a list as an overlap.
TEST(CommandTable, WalkVisitsAllListsAndNodesAndTilesTheTable)
{
    // A changed table size stops the build, so the counts below and the last position have to be
    // revisited together with it.
    static_assert(sizeof cli_tab == 10992);
    Walk w = walk_table();
    size_t nodes = 0;
    for (auto &[pos, list] : w.lists)
        nodes += list.size();
    // These totals catch a list or node that vanished or appeared even if the remaining bytes
    // still tile. The node count equals the number of rows in kRef.
    EXPECT_EQ(w.lists.size(), 130u);
    EXPECT_EQ(nodes, 302u);

    // Lists are contiguous: each starts right after the previous one's zero,
    // and the last zero is the table's last byte.
    uint32_t expected = 0;
    // The map yields lists by rising position, so comparing with the running end is enough. The
    // list at 0x41d has one 17-byte node and its zero, 18 bytes, so the next must start at 0x42f.
    for (auto &[pos, list] : w.lists) {
        EXPECT_EQ(pos, expected) << "gap or overlap before list " << pos;
        // Fatal, because a list that ran off the table has no terminator and the following start
        // positions would mean nothing.
        ASSERT_LT(w.listEnd[pos], CLI_TAB_SIZE);
        // One past the terminating zero, which belongs to the list it closes.
        expected = w.listEnd[pos] + 1;
    }
    // Rules out bytes left over behind the last list.
    EXPECT_EQ(expected, CLI_TAB_SIZE);
    // The last key is the list at 0x2ad7, 10967: its single node takes 7 + 1 + 16 = 24 bytes,
    // which puts the zero at 10991.
    EXPECT_EQ(w.listEnd.rbegin()->second, 10991u);
}

// Goes through lists by position and nodes in byte order while one index runs through kRef. A
// missing or extra node shifts what follows, so the first failing row is the one to look at.
TEST(CommandTable, EveryNodeMatchesTheReferenceTree)
{
    Walk w = walk_table();
    // Declared outside the loops because it counts across lists, not within one.
    size_t i = 0;
    const size_t rows = std::size(kRef);
    for (auto &[pos, list] : w.lists) {
        for (const RawNode &n : list) {
            // Must come before the row is fetched: with surplus nodes the index would otherwise
            // run past the array. Being fatal, it also ends the test there.
            ASSERT_LT(i, rows) << "more nodes than reference rows";
            const RefRow &r = kRef[i++];
            // The index has already been advanced, so the reported rows count from 1 and "camera"
            // is row 1.
            SCOPED_TRACE("row " + std::to_string(i) + " " + r.entry);
            // Checks where the list begins, so a help text that grew by one byte fails in the
            // lists behind it even if their contents are unchanged.
            EXPECT_EQ(pos, r.list);
            EXPECT_EQ(n.type, r.type);
            EXPECT_EQ(n.code, r.code);
            EXPECT_EQ(n.value, r.value);
            // The left side is a std::string, so this compares the characters and not two
            // pointers.
            EXPECT_EQ(entry_of(n), r.entry);
            EXPECT_EQ(n.child, r.next);
            EXPECT_EQ(n.help, r.help);
            // The walk trusted the stored length to find the next node, and this confirms that it
            // matches the fields. A mismatch means padding or a length that cuts a field off.
            EXPECT_EQ(n.length, n.fieldBytes) << "bytes after the last field";
        }
    }
    // Covers the opposite of the check inside the loop: a table that ends early leaves reference
    // rows unused.
    EXPECT_EQ(i, rows);
}

// Ties cli_node_read to the layout as decoded in this test, so an error in the reader cannot hide
// behind itself. Positions come from the walk, so the reader is tried on the nodes and terminators
// of the lists reached from the root.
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
            // The reader hands out a pointer and a length; the text has no terminator, so it must
            // not be used as a plain C string.
            EXPECT_EQ(std::string(n.help, n.helpLength), raw.help);
            // Asks the library's own predicate, which ties it to the reader: where it says there
            // is no keyword, the pointer has to be null.
            if (cli_node_has_keyword(n.type)) {
                EXPECT_EQ(std::string(n.keyword, n.keywordLength), raw.keyword);
            } else {
                // Null rather than an empty text, so callers must test before building a string
                // from it.
                EXPECT_EQ(n.keyword, nullptr);
            }
            // The reader has no marker for a missing value, so 0 from it is ambiguous. "plan"
            // really carries 0, while "camera" has none, and only the type tells them apart.
            EXPECT_EQ(n.value, raw.value == NONE ? 0 : raw.value);
        }
        // Reading at a terminator is allowed and reports length 0, which is how a caller sees the
        // end of a list. For the last list this is the final byte of the table.
        rk_clinode end = cli_node_read(cli_tab, w.listEnd[pos]);
        EXPECT_EQ(end.length, 0);
        if (!list.empty()) {
            // Stepping on from the last node yields the terminator's position, not a special end
            // value. The caller has to read there and see the zero length. For list 0x41d that is
            // 0x41d + 17 = 0x42e.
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
        // A node without continuation must use END. A child position that lands on a zero byte
        // would produce an empty list and fail here.
        EXPECT_FALSE(list.empty());
        for (size_t i = 0; i < list.size(); ++i) {
            const RawNode &n = list[i];
            // Types 4 and 6 do not occur in the table. A new type also needs its layout added to
            // decode, which treats anything other than 1 and 7 as having no keyword.
            EXPECT_TRUE(n.type == 1 || n.type == 2 || n.type == 3 || n.type == 5 || n.type == 7) << n.type;
            // Types 3 and 5 may be followed by more, as the X, Y and Z arguments are.
            if (n.type == 2) {
                EXPECT_EQ(n.child, END) << "a string ends the command";
            }
            if (n.keyword.empty()) {
                // Being last also limits a list to one argument node. In list 0xa03 "activate"
                // stands before "<word>", so the fixed word is met first by anything that goes
                // through the list in order.
                EXPECT_EQ(i + 1, list.size()) << "argument node must come last, alone";
                // The remaining checks concern keyword text, which an argument node lacks.
                continue;
            }
            // Reserves a leading dollar sign: a new keyword must not begin with it.
            EXPECT_NE(n.keyword[0], '$');
            for (const RawNode &m : list) {
                // Compares addresses to leave out the node itself, which works because both are
                // references into the same vector. Argument nodes are skipped, having no keyword
                // to clash. A duplicate is reported twice, once from each side.
                if (&m != &n && !m.keyword.empty()) {
                    EXPECT_NE(m.keyword, n.keyword) << "twice in one list";
                }
            }
        }
    }
}

// Pins the links between lists, so that redirecting a child position to an equal-looking copy, or
// closing a new loop, is noticed even where the texts still read the same.
TEST(CommandTable, SharedListsAndLoops)
{
    Walk w = walk_table();
    // Counts the nodes naming a list, not the lists they stand in, so 0x532 gets 6 although all
    // six are siblings. The start at the root adds nothing: its 3 come from nodes in 0x1e97.
    std::map<uint32_t, int> refs;
    for (auto &[pos, list] : w.lists)
        for (const RawNode &n : list)
            if (n.child != END) refs[n.child]++;
    std::set<uint32_t> shared;
    // A list named once is left out, even if that one node closes a loop with it.
    for (auto &[pos, count] : refs)
        if (count > 1) shared.insert(pos);
    // Besides the lists shared along different paths, the root list (after
    // planar-points, spatial-points and matching) and the drag list (after
    // "drag" and its own "shift") are each named by several nodes.
    const std::set<uint32_t> expectShared{0x0, 0x1e7, 0x532, 0x5bf, 0x69e, 0x711, 0x73f, 0x7b3, 0x7ec, 0xda3,
                                          0xedf, 0xf06, 0x113a, 0x1c56, 0x1e97, 0x1f8d, 0x2306, 0x255c, 0x278a, 0x2898};
    // Comparing whole sets fails in both directions: for a list that became shared and for one
    // that no longer is.
    EXPECT_EQ(shared, expectShared);

    // Loops: nodes whose child list is their own list or one on the path that
    // led to it from the root, found depth first in node order.
    std::set<std::string> loops;
    // The lists from the root to the one being visited, and nothing else. Membership here is what
    // makes a link a loop.
    std::vector<uint32_t> path;
    // Lists entered at any time. It keeps shared lists from being visited again, but it must not
    // be used to detect loops: "retreat" finds 0x532 already done through "advance", which is
    // sharing only.
    std::set<uint32_t> done;
    // The lambda receives itself as an argument because it cannot name itself. The return type is
    // spelled out because the recursive call uses it before it could be deduced.
    auto visit = [&](auto &self, uint32_t pos) -> void {
        path.push_back(pos);
        done.insert(pos);
        // Indexing adds no entries here: walk_table has already read the lists that child
        // positions lead to.
        for (const RawNode &n : w.lists[pos]) {
            if (n.child == END) continue;
            // Tested before the done set, since a list on the path is also done and the loop would
            // otherwise be passed over in silence. "matching" in 0x1e97 leads to 0x0, which is on
            // the path throughout, and so is recorded.
            if (std::find(path.begin(), path.end(), n.child) != path.end())
                loops.insert(std::to_string(pos) + ":" + entry_of(n) + ">" + std::to_string(n.child));
            else if (!done.count(n.child))
                self(self, n.child);
        }
        // Restores the path for the caller. Without it finished siblings would stay on the path,
        // and links to shared lists would be reported as loops.
        path.pop_back();
    };
    // Starting at the root matters: where a cycle spans several lists, the link counted as closing
    // it depends on the side it is entered from. For 0x1f8d and 0x219e it is the "<word>" node
    // leading back.
    visit(visit, 0);
    // Must build exactly the text the visit inserts, decimal positions included, or the sets can
    // never match.
    auto loop = [](uint32_t list, const char *entry, uint32_t to) {
        return std::to_string(list) + ":" + entry + ">" + std::to_string(to);
    };
    const std::set<std::string> expectLoops{
        loop(0x1e7, "slightly", 0x1e7),
        loop(0x73f, "shift", 0x73f),
        loop(0x1c56, "set-active", 0x1c56),
        loop(0x1c56, "replace-active", 0x1c56),
        loop(0x1c56, "next-match", 0x1c56),
        loop(0x1c56, "prev-match", 0x1c56),
        loop(0x1c56, "see", 0x1c56),
        loop(0x1c56, "look-through", 0x1c56),
        loop(0x1e97, "planar-points", 0x0),
        loop(0x1e97, "spatial-points", 0x0),
        loop(0x1e97, "matching", 0x0),
        loop(0x1f8d, "recolor-projectable", 0x1f8d),
        loop(0x1f8d, "undelete-colorable", 0x1f8d),
        loop(0x1f8d, "delete-unprojectable", 0x1f8d),
        loop(0x1f8d, "gray-unprojectable", 0x1f8d),
        loop(0x1f8d, "dump-projectable", 0x1f8d),
        loop(0x219e, "<word>", 0x1f8d),
        loop(0x21db, "<word>", 0x1f8d),
        loop(0x2206, "<word>", 0x1f8d),
        loop(0x2231, "<word>", 0x1f8d),
        loop(0x2898, "fix-lmb", 0x2898),
        loop(0x2898, "log-all", 0x2898),
        loop(0x2898, "keep-moving", 0x2898),
        loop(0x2898, "select-through", 0x2898),
        loop(0x2898, "survey-through", 0x2898),
    };
    // Loops let one command line go on within a list, such as several flags after "set". Adding or
    // removing one changes what can be typed, so both sets must be updated on purpose.
    EXPECT_EQ(loops, expectLoops);
}

} // namespace
