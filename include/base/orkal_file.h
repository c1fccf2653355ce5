// Files the program writes (saved models, captured pictures): replaced only
// once their new content is complete.
//
// orkal_file_open decides how the file is written:
// - a regular file, or a new name, normally gets a temporary file beside it
//   that is renamed over it at the end, so a failure leaves the old file as
//   it was. The temporary file takes the old file's owner and mode (a new
//   file gets 0666 less the umask).
// - where a rename cannot keep what the file is (a file with other hard
//   links, a file whose owner this user cannot give to a new file, as in a
//   sticky folder) or the folder allows no new file (a read-only folder
//   holding a writable file), the file is written in place: the content is
//   first collected in memory, the space it needs is reserved, and only then
//   is the old file overwritten and cut to its new length.
// - a device or pipe is written directly.
// Symbolic links are followed to the file they name; a link that names no
// file yet creates that file.
//
// Results are 1 for success and 0 for failure with the errno value in
// `err`; the callers word their own messages.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

enum orkal_file_how {
    ORKAL_FILE_REPLACE,   // temporary file renamed over the target
    ORKAL_FILE_IN_PLACE,  // collected in memory, then written over the target
    ORKAL_FILE_STREAM,    // device or pipe, written as it comes
};

struct orkal_file {
    int fd = -1;         // where the content goes: orkal_file_write, or the caller's own writes
    int err = 0;         // first errno of the output; 0 while all went well
    int how = ORKAL_FILE_REPLACE;
    bool replaceFailed = false;  // the content was complete but could not take the target's place
    std::string target;  // the file finally written, symbolic links followed
    std::string temp;    // the temporary file beside it (ORKAL_FILE_REPLACE)
    int targetFd = -1;   // the target, opened for writing (ORKAL_FILE_IN_PLACE)
};

// Prepares writing `path`. 1 with f->fd open; 0 with f->err set when the file
// cannot be written at all (missing folder, a folder, no permission, a loop
// of links), nothing then having been created or changed.
int orkal_file_open(orkal_file *f, const char *path);

// Writes all n bytes to f->fd; after the first failure nothing more is
// written. 1 while all went well; 0 with f->err.
int orkal_file_write(orkal_file *f, const void *data, size_t n);

// A stdio stream of its own on a copy of f->fd, for encoders that write to a
// FILE; the caller closes it before orkal_file_commit. On failure it drops the
// content (orkal_file_abort) and returns null with errno set.
FILE *orkal_file_stream(orkal_file *f);

// Puts the content in place and closes everything. 1 when the target holds
// the new content; 0 with f->err when any of it failed (also when f->err was
// already set by the caller's own writes), the target then keeping its old
// content, except when writing in place ran into an I/O error.
int orkal_file_commit(orkal_file *f);

// Drops the content: closes everything and removes the temporary file; the
// target is untouched.
void orkal_file_abort(orkal_file *f);
