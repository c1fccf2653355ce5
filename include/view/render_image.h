// Image files: writing a picture as PNG or JPEG. The picture replaces the
// file only once it is completely written.
#pragma once

#include "base/common.h"

// Writes the w x h RGB picture whose rows (top row first, 3 bytes a pixel)
// `rows` points at to `file`: JPEG when the name ends in .jpg or .jpeg (any
// case), PNG otherwise, through orkal_file.h: an existing file is replaced
// only once the picture is complete and keeps its owner, permissions and
// other hard links; a symbolic link stays a link to the new picture. 1 on success; 0 with the
// reason in st->errorText.
int orkal_write_image(rk_state *st, const char *file, int w, int h, unsigned char **rows);
