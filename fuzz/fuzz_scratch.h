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

// Empties the folder so that no input sees another's files, then writes the
// files commands can load: "cave.off" (a small coloured mesh), "cave.nvm"
// (two cameras over it) and its photo "p.png". Aborts when the process is no
// longer inside the folder (a command changed the working folder).
inline void fuzz_scratch_clean()
{
    namespace fs = std::filesystem;
    std::error_code e;
    if (fs::current_path(e) != fs::path(fuzz_scratch_detail::folder())) {
        fprintf(stderr, "fuzz: the working folder changed to %s\n", fs::current_path(e).c_str());
        abort();
    }
    for (const fs::directory_entry &d : fs::directory_iterator(".", e)) fs::remove_all(d.path(), e);
    static const char off[] = "COFF\n5 4 0\n0 0 5 255 0 0\n1 0 5 0 255 0\n0 1 5 0 0 255\n1 1 6 9 9 9\n"
                              "0.5 0.5 20 1 2 3\n3 0 1 2\n3 1 3 2\n3 0 1 4\n3 2 3 4\n";
    static const char nvm[] = "NVM_V3\n2\np.png 4 1 0 0 0 0.5 0.5 0 0 0\nq.png 8 0.7071 0 0.7071 0 -3 0 5 0 0\n"
                              "3\n0 0 5 1 2 3 2 0 1 1 1 2 2\n1 1 6 4 5 6 1 0 3 3\n0.5 0.5 20 7 8 9 0\n";
    // An 8 x 8 grey PNG.
    static const unsigned char png[] = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
        0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x08, 0x08, 0x00, 0x00, 0x00, 0x00, 0xe1, 0x64, 0xe1, 0x57, 0x00,
        0x00, 0x00, 0x53, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x01, 0x48, 0x00, 0xb7, 0xff, 0x00, 0x00, 0x01,
        0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x00, 0x1e, 0x1f, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x00, 0x3c,
        0x3d, 0x3e, 0x3f, 0x40, 0x41, 0x42, 0x43, 0x00, 0x5a, 0x5b, 0x5c, 0x5d, 0x5e, 0x5f, 0x60, 0x61, 0x00,
        0x78, 0x79, 0x7a, 0x7b, 0x7c, 0x7d, 0x7e, 0x7f, 0x00, 0x96, 0x97, 0x98, 0x99, 0x9a, 0x9b, 0x9c, 0x9d,
        0x00, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xbb, 0x00, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8,
        0xd9, 0x6d, 0x36, 0x1b, 0x21, 0x96, 0x1c, 0x30, 0x6a, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44,
        0xae, 0x42, 0x60, 0x82
    };
    auto put = [](const char *name, const void *bytes, size_t size) {
        FILE *f = fopen(name, "wb");
        if (!f || fwrite(bytes, 1, size, f) != size || fclose(f) != 0) abort();
    };
    put("cave.off", off, sizeof off - 1);
    put("cave.nvm", nvm, sizeof nvm - 1);
    put("p.png", png, sizeof png);
}
