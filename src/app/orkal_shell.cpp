// The application shell: what the program does with its command line
// (options in order, model files, command files, the camera log, the command
// server), loading a model into the next free slot, and tearing the state
// down for tests that start again.
#include "app/orkal_shell.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <unistd.h>

#include "base/gfx.h"
#include "base/orkal.h"
#include "cmd/cliexec.h"
#include "cmd/cliops.h"
#include "model/offloader.h"
#include "nvm/nvm.h"
#include "server/server.h"
#include "view/render_measure.h"

void orkal_free(rk_state *st)
{
    const rk_gfx_ops *ops = st->gfx.ops;
    for (rk_model &m : st->models) {
        off_unload(st, &m);
        free(m.filename);
        free(m.planeAxes);  // one allocation, rows included
        m.filename = nullptr;
        m.planeAxes = nullptr;
        nvm_release(st, m.nvm);
        m.nvm = nullptr;
    }
    orkal_measure_clear(st);
    free(st->view.keysText);
    cl_free_keymaps(st);
    cli_free_internal(st);
    server_close(st->sources.server);
    st->sources.server = nullptr;
    if (st->camLog && st->camLog != stdout && st->camLog != stderr) fclose(st->camLog);
    orkal_init(st);
    orkal_gfx_use(st, ops ? ops : &orkal_gfx_headless);
}

void load(const char *name)
{
    if (state.modelsLoaded > RK_MAX_MODELS - 1) {
        fprintf(stderr, "Cannot load %s, too many models (up to %d supported by this build)\n", name,
                RK_MAX_MODELS);
        return;
    }
    rk_model *m = &state.models[state.modelsLoaded];
    free(m->filename); // the name of an earlier failed load into this slot
    RK_ALLOC(m->filename = strdup(name), "(state.models[state.modelsLoaded].filename = strdup(name))", "main",
             39);
    if (!off_load(&state, m)) {
        fprintf(stderr, "Cannot load model: %s\n", state.errorText);
        state.sources.failures++;
        // Also in the window, which would otherwise stay black without a word.
        orkal_message(&state, 1, "Cannot load model: %s", state.errorText);
        return;
    }
    off_show_default(m);
    state.modelsLoaded++;
    orkal_message(&state, 0, "Loaded %s: %u vertices, %u faces", name, m->nv, m->nf);
}

// A level outside 0..16, or a word that is not a whole number, is refused:
// taking a typo as some other level would thin the model unasked.
static int main_set_decimation(const char *text)
{
    bool digits = *text && strspn(text, "0123456789") == strlen(text);
    long level = digits ? strtol(text, nullptr, 10) : -1;  // too many digits saturate, and are refused
    if (level < 0 || level > RK_MAX_DECIMATION) {
        fprintf(stderr, "Decimation level must be a whole number from 0 to %d: %s\n", RK_MAX_DECIMATION, text);
        return 0;
    }
    for (uint32_t i = state.modelsLoaded; i < RK_MAX_MODELS; i++) state.models[i].decRate = (uint32_t)level;
    return 1;
}

static void main_set_seed(int seed)
{
    for (uint32_t i = state.modelsLoaded; i < RK_MAX_MODELS; i++) state.models[i].decSeed = (uint32_t)seed;
}

// -u z|y: the up axis of the models loaded after it; before any model is
// loaded it also chooses the user's frame.
static bool main_set_up(const char *arg)
{
    if (strcmp(arg, "z") && strcmp(arg, "y")) {
        fprintf(stderr, "orkal: -u takes z or y, not '%s'\n", arg);
        return false;
    }
    state.shift.upDefault = (uint8_t)arg[0];
    if (!state.shift.fixed) state.shift.upZ = arg[0] == 'z', state.shift.upChosen = 1;
    return true;
}

static void main_usage()
{
    fputs("Usage: orkal [options] <model file> [<model file 2> ...]\n"
          "  Model files: OFF, PLY, LAS, XYZ or PTS, told apart by their content\n"
          "  Options are handled in the order given and end at the first model file.\n"
          "  -v     Say more: traces of keys, drags, bindings and loading (repeat for more)\n"
          "  -d <l> Decimation level 0..16 of the models loaded after it\n"
          "  -D <s> Decimation seed of the models loaded after it\n"
          "  -m <f> Load a model now (after -d, -D and -u)\n"
          "  -u z|y Up axis of the models loaded after it: z (x east, y north, z up) or y;\n"
          "         before any model, also the frame of the coordinates you read and type\n"
          "         (default: by format, LAS XYZ PTS and survey-coordinate PLY z-up)\n"
          "  -p <p> Listen for command connections on this TCP port (see orkal-send)\n"
          "  -a <a> Address to listen on (default: 127.0.0.1); give it before -p\n"
          "  -c <f> Run a command file\n"
          "  -l <f> Write the camera log to this file (default: standard output)\n"
          "  -n     No keymap: run neither orkal.ini nor the shipped keymap\n"
          "  -b     Batch: no window; run orkal.ini and the -c files, then exit (1 if a command failed)\n"
          "  -h     Print this text and exit, after the options before it (no window either way)\n"
          "Without orkal.ini in the current folder the shipped keymap (examples/orkal.ini) is used.\n",
          stdout);
}

int orkal_run_file(const char *name)
{
    FILE *f = fopen(name, "r");
    if (!f) return 0;
    state.errorText[0] = 0;
    int ok = cli_load(&state, nullptr, f, name);  // none: the local interpreter
    fclose(f);
    if (ok) return 1;
    if (!state.errorText[0]) return 0;  // opened, but not readable (a folder)
    fprintf(stderr, "%s\n", state.errorText);
    state.sources.failures++;
    return -1;
}

// Handles the options in command-line order; returns -1 to go on, otherwise
// the exit status.
int orkal_options(int argc, char **argv)
{
    const char *ctrlAddr = "127.0.0.1";
    // The latest -a; the server keeps a copy of its own.
    std::unique_ptr<char, decltype(&free)> ownAddr(nullptr, free);
    int c;
    // The leading '+' keeps glibc from permuting: options end at the first file name.
    while ((c = getopt(argc, argv, ORKAL_OPTIONS)) != -1) {
        switch (c) {
        case 'b': break;  // orkal_batch_asked saw it before start-up
        case 'n': state.sources.noKeymap = true; break;
        case 'v': state.verbosity++; break;
        case 'd':
            if (!main_set_decimation(optarg)) return 1;
            break;
        case 'D': main_set_seed(atoi(optarg)); break;
        case 'm': load(optarg); break;
        case 'u':
            if (!main_set_up(optarg)) return 1;
            break;
        case 'h': main_usage(); return 0;
        case 'a': {
            char *copy;
            RK_ALLOC(copy = strdup(optarg), "(ctrlAddr = (char*) strdup(optarg))", "main", 111);
            ownAddr.reset(copy);
            ctrlAddr = copy;
            break;
        }
        case 'p': {
            long value = strtol(optarg, nullptr, 10);
            int port = value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : (int)value;
            // A port is digits only: "40o0" must not quietly become port 40.
            bool digits = *optarg && strspn(optarg, "0123456789") == strlen(optarg);
            server_close(state.sources.server);  // a later -p replaces an earlier one
            state.sources.server = digits ? server_init(port, ctrlAddr, SERVER_MAX_CONNS, 16777216, &state, sv_connect,
                                                        sv_disconnect, sv_input)
                                          : nullptr;
            if (!state.sources.server) {
                orkal_debug(&state, 1, "CLI server: %s\n", digits ? server_error() : "the port is not a number");
                fprintf(stderr, "Unable to initialize the CLI server at port %d\n", port);
                return 1;
            }
            for (int i = 0; const char *where = server_bound_address(state.sources.server, i); i++)
                orkal_debug(&state, 1, "Initialized CLI server at %s:%d\n", where, port);
            break;
        }
        case 'c':
            switch (orkal_run_file(optarg)) {
            case 0: fprintf(stderr, "Cannot open %s for execution\n", optarg); return 1;
            case -1: return 1;
            default: break;
            }
            break;
        case 'l': {
            FILE *f = fopen(optarg, "w");
            if (!f) {
                perror("fopen");
                return 1;
            }
            if (state.camLog && state.camLog != stdout) fclose(state.camLog);
            state.camLog = f;
            break;
        }
        default: break;  // getopt has already complained
        }
    }
    return -1;
}

bool orkal_batch_asked(int argc, char **argv)
{
    // A first pass over the options, silent, before anything starts: the
    // window is made before the options are handled in order. A run that
    // only prints the usage needs no window either.
    int saved = opterr;
    opterr = 0;
    bool batch = false;
    for (int c; (c = getopt(argc, argv, ORKAL_OPTIONS)) != -1;)
        if (c == 'b' || c == 'h') batch = true;
    opterr = saved;
    optind = 0;
    return batch;
}

int orkal_run_init()
{
    if (state.sources.noKeymap) {
        orkal_message(&state, 0, "No keymap (-n): keys do nothing; commands come from -c files and the console");
        return 0;
    }
    if (access("orkal.ini", F_OK) == 0 || state.sources.batch) {
        orkal_run_file("orkal.ini");
        return 1;
    }
    orkal_debug(&state, 1, "No orkal.ini here: using the shipped keymap\n");
    FILE *f = fmemopen((void *)orkal_shipped_keymap, orkal_shipped_keymap_size, "r");
    if (!f) return 0;
    cli_load(&state, nullptr, f, "orkal.ini (shipped)");
    fclose(f);
    return 1;
}

int orkal_batch(int argc, char **argv)
{
    orkal_init(&state);
    orkal_gfx_use(&state, &orkal_gfx_headless);
    state.sources.batch = true;
    cli_init_internal(&state);
    int status = orkal_options(argc, argv);
    if (status >= 0) return status;
    orkal_run_init();
    for (int i = optind; i < argc; i++) load(argv[i]);
    fflush(state.camLog);
    return state.sources.failures ? 1 : 0;
}
