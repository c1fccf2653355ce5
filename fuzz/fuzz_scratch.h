// Command inputs name files (model N save, camera capture, camera
// change-log, exec ...). The command targets run in a private folder made at
// start-up, emptied before every input and removed at exit, and refuse
// inputs that could name anything outside it: any '/', "..", '~' or '$'.
#pragma once
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace fuzz_scratch_detail {
inline std::string &folder()
{
    static std::string path;
    return path;
}
inline void remove_folder() { std::error_code e; std::filesystem::remove_all(folder(), e); }
} // namespace fuzz_scratch_detail

// Makes the private folder and moves into it; aborts when it cannot, since
// running the commands anywhere else is not safe.
inline void fuzz_scratch_enter()
{
    char name[] = "/tmp/orkal-fuzz-XXXXXX";
    if (!mkdtemp(name) || chdir(name) != 0) {
        perror("fuzz: scratch folder");
        abort();
    }
    fuzz_scratch_detail::folder() = name;
    atexit(fuzz_scratch_detail::remove_folder);
}

// True when the input may run: it names nothing outside the folder.
inline bool fuzz_scratch_allows(const uint8_t *data, size_t size)
{
    for (size_t i = 0; i < size; i++) {
        if (data[i] == '/' || data[i] == '~' || data[i] == '$' || data[i] == '\\') return false;
        if (data[i] == '.' && i + 1 < size && data[i + 1] == '.') return false;
    }
    return true;
}

// Empties the folder so that no input sees another's files; aborts when the
// process is no longer inside it (a command changed the working folder).
inline void fuzz_scratch_clean()
{
    namespace fs = std::filesystem;
    std::error_code e;
    if (fs::current_path(e) != fs::path(fuzz_scratch_detail::folder())) {
        fprintf(stderr, "fuzz: the working folder changed to %s\n", fs::current_path(e).c_str());
        abort();
    }
    for (const fs::directory_entry &d : fs::directory_iterator(".", e)) fs::remove_all(d.path(), e);
}
